// Compiling collection SELECTs beside sqlite3_prepare_v2 + finalize of the same statements,
// one thread, in one run. Both sides hold the same small data: ours a database with the
// collections (and a BM25 index on docs.body), sqlite3 tables with those columns.
//
// What is timed, and why the ratio is not the same work: ours is `qv::query` against the
// database, everything our engine does before the first row (tokenizing, the nesting check,
// the SELECT parser and the pipeline it builds); our engine looks up collections and picks
// its indexes when the steps run, so that part of the work is not in our figure. sqlite3's
// prepare also resolves names, plans and generates its bytecode. Read the ratio as "what each
// engine pays before it can run the query", not as parser against parser.
//
// Before timing, each statement runs once on both sides and the row counts are compared; the
// benchmark prints them and stops with an error where they differ.
//
//   sql_parse_bench [SECONDS_PER_ROW]

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/database.h"
#include "exec/query_runner.h"
#include "parse_bench_common.h"
#include "sql/query_entry.h"

namespace {

using bench::peer_exec;
using bench::peer_rows;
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
    // The peer's BM25 is FTS5's, over a full-text table of the same column; OR, because our
    // BM25 scores a document holding any word of the query.
    {"score projection ordered by BM25",
     "SELECT title, BM25(body, 'graph database') AS s FROM docs ORDER BY s LIMIT 20",
     "SELECT title, bm25(docs) AS s FROM docs WHERE docs MATCH 'graph OR database' ORDER BY s "
     "LIMIT 20"},
};

const char* const kCities[] = {"Paris", "Oslo", "Rome", "Lima", "Pune"};
const char* const kWords[] = {"graph", "database", "index", "query", "storage", "engine"};

// The same users and documents on both sides: 200 users over five cities and a sixth city
// of four (which HAVING drops), and 60 documents, 40 of them holding a word of the query.
void load(qv::Database& db, sqlite3* peer) {
  peer_exec(peer,
            "CREATE TABLE users(_key TEXT PRIMARY KEY, name TEXT, age INTEGER, city TEXT);"
            "CREATE VIRTUAL TABLE docs USING fts5(title, body); BEGIN");
  for (int i = 0; i < 200; ++i) {
    const std::string key = i == 0 ? "ali" : fmt::format("u{}", i);
    const std::string city = i % 50 == 1 ? "Nuuk" : kCities[i % 5];
    const int age = 18 + (i * 7) % 50;
    db.put("users/" + key, R"({"_collection":"users","name":"User )" + std::to_string(i) +
                               R"(","age":)" + std::to_string(age) + R"(,"city":")" + city +
                               "\"}");
    peer_exec(peer, ("INSERT INTO users VALUES ('" + key + "', 'User " + std::to_string(i) +
                     "', " + std::to_string(age) + ", '" + city + "')")
                        .c_str());
  }
  for (int i = 0; i < 60; ++i) {
    const std::string body = std::string(kWords[i % 6]) + " " + kWords[(i / 6) % 6] + " notes";
    const std::string title = "Doc " + std::to_string(i);
    db.put("docs/d" + std::to_string(i), R"({"_collection":"docs","title":")" + title +
                                             R"(","body":")" + body + "\"}");
    peer_exec(peer, ("INSERT INTO docs VALUES ('" + title + "', '" + body + "')").c_str());
  }
  peer_exec(peer, "COMMIT");
  db.rebuild_bm25_index("body");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  sqlite3* peer = nullptr;
  sqlite3_open(":memory:", &peer);
  qv::Database db;
  load(db, peer);
  std::printf("%-34s %11s %11s %13s %7s %12s\n", "statement", "quorvel us", "sqlite3 us",
              "quorvel /s", "ratio", "rows (q/s)");
  size_t sink = 0;
  bool differ = false;
  for (const Row& row : kRows) {
    const size_t ours_rows = qv::run_query_plan(qv::query(db, row.ours)).size();
    const size_t their_rows = peer_rows(peer, row.sqlite);
    differ |= ours_rows != their_rows;
    const auto [ours, theirs] =
        bench::interleaved(seconds, [&] { sink += qv::query(db, row.ours).steps.size(); },
                           [&] { prepare_peer(peer, row.sqlite); });
    std::printf("%-34s %11.2f %11.2f %13.0f %7.1f %5zu/%-6zu\n", row.name, ours * 1e6,
                theirs * 1e6, 1.0 / ours, theirs / ours, ours_rows, their_rows);
  }
  if (bench::finish(
          peer, "sql_parse_bench",
          "(ratio: sqlite3 prepare over our qv::query, which resolves no names and plans "
          "nothing:\n our collections and indexes are looked up when the steps run. Above 1: "
          "ours is faster.)\n",
          differ) != 0) {
    return 1;
  }
  return sink == 0 ? 1 : 0;
}
