// Compiling graph selects: tokenizing, the nesting check, form choice and the MATCH select
// parser (compile_select, as a query runs it), beside sqlite3_prepare_v2 + finalize of the
// equivalent joins over a nodes table and an edges table, one thread, in one run. Prints
// microseconds per statement and the ratio. The collection SELECT rows are sql_parse_bench's.
//
//   match_parse_bench [SECONDS_PER_ROW]

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "parse_bench_common.h"
#include "sql/compile_select.h"

namespace {

using bench::per_call;
using bench::prepare_peer;

struct Row {
  const char* name;
  const char* match;
  const char* sqlite;
};

const Row kRows[] = {
    {"two hops, WHERE, ORDER BY, LIMIT",
     "SELECT b.name, c.name FROM MATCH (a:people)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a.age > 30 "
     "AND c.city = 'Paris' ORDER BY c.name LIMIT 10",
     "SELECT b.name, c.name FROM nodes a JOIN edges e1 ON e1.src = a.id AND e1.type = 'KNOWS' "
     "JOIN nodes b ON b.id = e1.dst JOIN edges e2 ON e2.src = b.id AND e2.type = 'KNOWS' "
     "JOIN nodes c ON c.id = e2.dst WHERE a.label = 'people' AND a.age > 30 AND c.city = 'Paris' "
     "ORDER BY c.name LIMIT 10"},
    {"GROUP BY with aggregates",
     "SELECT a.city, COUNT(*) AS n, AVG(b.age) AS mean_age FROM MATCH (a:people)-[:KNOWS]->(b) "
     "GROUP BY a.city",
     "SELECT a.city, COUNT(*) AS n, AVG(b.age) AS mean_age FROM nodes a JOIN edges e ON e.src = "
     "a.id AND e.type = 'KNOWS' JOIN nodes b ON b.id = e.dst WHERE a.label = 'people' "
     "GROUP BY a.city"},
    {"variable-length hop",
     "SELECT b.name FROM MATCH (a:people)-[:KNOWS*1..3]->(b) WHERE a._key = 'ali'",
     "WITH RECURSIVE reach(id, depth) AS (SELECT id, 0 FROM nodes WHERE key = 'people/ali' "
     "UNION SELECT e.dst, r.depth + 1 FROM reach r JOIN edges e ON e.src = r.id AND e.type = "
     "'KNOWS' WHERE r.depth < 3) SELECT n.name FROM reach r JOIN nodes n ON n.id = r.id WHERE "
     "r.depth >= 1"},
    {"one WITH stage",
     "SELECT r.name FROM MATCH (a:people) WITH a.city, COUNT(*) AS n MATCH (c:cities WHERE name "
     "= city)-[:IN]->(r) WHERE r.size > n",
     "SELECT r.name FROM (SELECT city, COUNT(*) AS n FROM nodes WHERE label = 'people' GROUP BY "
     "city) w JOIN nodes c ON c.label = 'cities' AND c.name = w.city JOIN edges e ON e.src = c.id "
     "AND e.type = 'IN' JOIN nodes r ON r.id = e.dst WHERE r.size > w.n"},
};

size_t parse_ours(const char* text) {
  qv::SelectQuery q = qv::compile_select(text, {});
  return std::get<qv::SelectQuery::Match>(q.value).query.outputs.size();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const char* schema =
      "CREATE TABLE nodes(id INTEGER PRIMARY KEY, key TEXT UNIQUE, label TEXT, name TEXT, "
      "age INTEGER, city TEXT, size INTEGER);"
      "CREATE TABLE edges(src INTEGER, dst INTEGER, type TEXT);"
      "CREATE INDEX edges_src ON edges(src, type);";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite3: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::printf("%-34s %12s %12s %8s\n", "statement", "quorvel us", "sqlite3 us", "ratio");
  size_t sink = 0;
  for (const Row& row : kRows) {
    // Interleaved halves keep the ratio fair when the machine's load drifts.
    double ours = 0, peer = 0;
    for (int round = 0; round < 2; ++round) {
      ours += per_call(seconds / 4, [&] { sink += parse_ours(row.match); });
      peer += per_call(seconds / 4, [&] { prepare_peer(db, row.sqlite); });
    }
    std::printf("%-34s %12.2f %12.2f %8.1f\n", row.name, ours / 2 * 1e6, peer / 2 * 1e6,
                peer / ours);
  }
  std::printf("(ratio: sqlite3's time over ours; above 1 means quorvel is faster)\n");
  sqlite3_close(db);
  return sink == 0 ? 1 : 0;
}
