// Parsing `execute` statements with parse_statement (tokenizing, the nesting check and the
// statement parser), one thread, beside sqlite3_prepare_v2 + finalize of the same SQL on a
// database holding the table: microseconds per statement for the shapes an application sends
// most, and the ratio peer / ours (above 1: we are faster).
//
// What is timed, and why the ratio is not the same work: ours parses only; our statements
// resolve their table and fields as they run, so there is nothing compiled to time apart from
// the run. sqlite3's prepare also resolves names, plans and generates its bytecode. The ratio
// is our parse against the peer's whole prepare.
//
// Before timing, the statements run once, in order, on both sides (ours through `execute` on
// an in-memory database) and their results are compared: the rows each reports, and for the
// CREATE TABLE the number of columns it named in the table made. The benchmark prints them and stops with an
// error where they differ.
//
//   statement_parse_bench [SECONDS_PER_ROW]

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/database.h"
#include "parse_bench_common.h"
#include "sql/statement_parser.h"
#include "statements/statement_executor.h"

namespace {

using bench::peer_exec;
using bench::prepare_peer;

struct Row {
  std::string name;
  std::string sql;
  std::string made_table;  // a CREATE TABLE's table: its columns are the check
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
      {"UPDATE ... WHERE _key", "UPDATE people SET age = 32, city = 'Bergen' WHERE _key = 'ali'",
       ""},
      {"DELETE, two conditions", "DELETE FROM people WHERE age > 30 AND city = 'Oslo'", ""},
      // A table of its own: the peer refuses to prepare a CREATE of a table it holds.
      {"CREATE TABLE, generated column",
       "CREATE TABLE people2 (_key TEXT PRIMARY KEY, first TEXT, last TEXT, age INTEGER, "
       "full TEXT GENERATED ALWAYS AS (first || ' ' || last) STORED, seen_at TIMESTAMPTZ)",
       "people2"},
  };
}

// The check of one statement on the peer: the rows it changed, or the columns of the table
// it made.
size_t peer_result(sqlite3* peer, const Row& r) {
  peer_exec(peer, r.sql.c_str());
  if (r.made_table.empty()) return static_cast<size_t>(sqlite3_changes(peer));
  return bench::peer_rows(peer,
                          ("SELECT * FROM pragma_table_xinfo('" + r.made_table + "')").c_str());
}

size_t our_result(qv::Database& db, const Row& r) {
  const uint64_t n = qv::execute(db, r.sql);
  if (r.made_table.empty()) return n;
  // Every table of ours also gets the two row timestamps, which the statement did not name.
  size_t named = 0;
  for (const qv::FieldDef& f : db.schemas.at(r.made_table).fields) {
    named += f.name != "_created_unix" && f.name != "_updated_unix";
  }
  return named;
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
  sqlite3* peer = nullptr;
  sqlite3_open(":memory:", &peer);
  peer_exec(peer, "CREATE TABLE people(_key TEXT PRIMARY KEY, name TEXT, age INTEGER, city TEXT)");
  qv::Database db;
  std::vector<std::pair<size_t, size_t>> checks;
  for (const Row& r : rows()) checks.emplace_back(our_result(db, r), peer_result(peer, r));
  // The timed prepares run against the peer as the statements left it; they prepare
  // the CREATE TABLE only, so drop its table again.
  peer_exec(peer, "DROP TABLE people2");

  std::printf("%-34s %12s %12s %8s %14s\n", "statement", "ours us", "sqlite3 us", "ratio",
              "result (q/s)");
  size_t sink = 0;
  bool differ = false;
  size_t i = 0;
  for (const Row& r : rows()) {
    const auto [ours, theirs] =
        bench::interleaved(budget, [&] { sink += qv::parse_statement(r.sql).index(); },
                           [&] { prepare_peer(peer, r.sql.c_str()); });
    const auto [q, s] = checks[i++];
    differ |= q != s;
    std::printf("%-34s %12.2f %12.2f %7.2fx %6zu/%-7zu\n", r.name.c_str(), ours * 1e6,
                theirs * 1e6, theirs / ours, q, s);
  }
  if (bench::finish(peer, "statement_parse_bench",
                    "(ratio: sqlite3's whole prepare over our parse alone, which resolves no "
                    "names and plans\n nothing: our statements do that as they run. Above 1: "
                    "ours is faster.)\n",
                    differ) != 0) {
    return 1;
  }
  if (sink == static_cast<size_t>(-1)) std::puts("");
  return 0;
}
