// Compiling collection SELECTs: tokenizing, the nesting check, the SELECT parser and the
// pipeline it builds, beside sqlite3_prepare_v2 + finalize of the same statements on tables
// with those columns, one thread, in one run. Prints microseconds per statement, statements
// per second and the ratio.
//
//   sql_parse_bench [SECONDS_PER_ROW]

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "parse_bench_common.h"
#include "sql/compile_select.h"

namespace {

using bench::per_call;
using bench::prepare_peer;

struct Row {
  const char* name;
  const char* ours;
  const char* sqlite;
};

const Row kRows[] = {
    {"point lookup by _key", "SELECT * FROM users WHERE _key = 'ali'",
     "SELECT * FROM users WHERE _key = 'ali'"},
    {"filter + ORDER BY + LIMIT",
     "SELECT name, age FROM users WHERE age > 30 AND city = 'Paris' ORDER BY age DESC LIMIT 10",
     "SELECT name, age FROM users WHERE age > 30 AND city = 'Paris' ORDER BY age DESC LIMIT 10"},
    {"GROUP BY / HAVING",
     "SELECT city, COUNT(*) AS n, AVG(age) AS a FROM users GROUP BY city HAVING COUNT(*) > 5",
     "SELECT city, COUNT(*) AS n, AVG(age) AS a FROM users GROUP BY city HAVING COUNT(*) > 5"},
    // The peer's BM25 is FTS5's, over a full-text table of the same column.
    {"score projection ordered by BM25",
     "SELECT title, BM25(body, 'graph database') AS s FROM docs ORDER BY s LIMIT 20",
     "SELECT title, bm25(docs) AS s FROM docs WHERE docs MATCH 'graph database' ORDER BY s "
     "LIMIT 20"},
};

size_t compile_ours(const char* text) {
  qv::SelectQuery q = qv::compile_select(text, {});
  return q.value.index() + 1;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const char* schema =
      "CREATE TABLE users(_key TEXT PRIMARY KEY, name TEXT, age INTEGER, city TEXT);"
      "CREATE VIRTUAL TABLE docs USING fts5(title, body);";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite3: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::printf("%-34s %11s %11s %13s %7s\n", "statement", "quorvel us", "sqlite3 us",
              "quorvel /s", "ratio");
  size_t sink = 0;
  for (const Row& row : kRows) {
    // Interleaved halves keep the ratio fair when the machine's load drifts.
    double ours = 0, peer = 0;
    for (int round = 0; round < 2; ++round) {
      ours += per_call(seconds / 4, [&] { sink += compile_ours(row.ours); });
      peer += per_call(seconds / 4, [&] { prepare_peer(db, row.sqlite); });
    }
    ours /= 2;
    peer /= 2;
    std::printf("%-34s %11.2f %11.2f %13.0f %7.1f\n", row.name, ours * 1e6, peer * 1e6,
                1.0 / ours, peer / ours);
  }
  std::printf("(ratio: sqlite3's time over ours; above 1 means quorvel is faster)\n");
  sqlite3_close(db);
  return sink == 0 ? 1 : 0;
}
