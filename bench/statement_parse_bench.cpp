// Parsing `execute` statements with parse_statement (tokenizing, the nesting check and the
// statement parser), one thread, beside sqlite3_prepare_v2 + finalize of the same SQL on a
// database holding the table: microseconds per statement for the shapes an application
// sends most, and the ratio peer / ours (above 1: we are faster).
//
//   statement_parse_bench [SECONDS_PER_ROW]

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "parse_bench_common.h"
#include "sql/statement_parser.h"

namespace {

using bench::per_call;
using bench::prepare_peer;

struct Row {
  std::string name;
  std::string sql;
  std::string peer_sql;  // where the peer needs other text (empty: the same)
};

std::vector<Row> rows() {
  std::string many = "INSERT INTO people (_key, name, age, city) VALUES ";
  for (int i = 0; i < 1000; ++i) {
    if (i) many += ", ";
    many += "('p" + std::to_string(i) + "', 'Name " + std::to_string(i) + "', " +
            std::to_string(20 + i % 50) + ", 'Oslo')";
  }
  return {
      {"INSERT, one row",
       "INSERT INTO people (_key, name, age, city) VALUES ('ali', 'Ali', 31, 'Oslo')", ""},
      {"INSERT, 1000 rows", many, ""},
      {"UPDATE ... WHERE _key", "UPDATE people SET age = 32, city = 'Bergen' WHERE _key = 'ali'", ""},
      {"DELETE, two conditions", "DELETE FROM people WHERE age > 30 AND city = 'Oslo'", ""},
      {"CREATE TABLE, generated column",
       "CREATE TABLE people (_key TEXT PRIMARY KEY, first TEXT, last TEXT, age INTEGER, "
       "full TEXT GENERATED ALWAYS AS (first || ' ' || last) STORED, seen_at TIMESTAMPTZ)",
       // The peer refuses to prepare a CREATE of a table it already holds.
       "CREATE TABLE people2 (_key TEXT PRIMARY KEY, first TEXT, last TEXT, age INTEGER, "
       "full TEXT GENERATED ALWAYS AS (first || ' ' || last) STORED, seen_at TIMESTAMPTZ)"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE people(_key TEXT PRIMARY KEY, name TEXT, age INTEGER, city TEXT)",
               nullptr, nullptr, nullptr);
  std::printf("%-34s %12s %12s %8s\n", "statement", "ours us", "sqlite3 us", "ratio");
  size_t sink = 0;
  for (const Row& r : rows()) {
    const char* peer_text = r.peer_sql.empty() ? r.sql.c_str() : r.peer_sql.c_str();
    // Alternating halves, so that a slow spell of the machine falls on both sides.
    double ours = 0;
    double peer = 0;
    for (int round = 0; round < 2; ++round) {
      ours += per_call(budget / 2, [&] { sink += qv::parse_statement(r.sql).index(); });
      peer += per_call(budget / 2, [&] { prepare_peer(db, peer_text); });
    }
    std::printf("%-34s %12.2f %12.2f %7.2fx\n", r.name.c_str(), ours / 2 * 1e6, peer / 2 * 1e6,
                peer / ours);
  }
  sqlite3_close(db);
  if (sink == static_cast<size_t>(-1)) std::puts("");
  return 0;
}
