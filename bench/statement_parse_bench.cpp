// Parsing `execute` statements with parse_statement (tokenizing, the nesting check and the
// statement parser), one thread: microseconds per statement for the shapes an application
// sends most. No peer runs beside it here; the figures are ours alone.
//
//   statement_parse_bench [SECONDS_PER_ROW]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/statement_parser.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  std::string name;
  std::string sql;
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
       "INSERT INTO people (_key, name, age, city) VALUES ('ali', 'Ali', 31, 'Oslo')"},
      {"INSERT, 1000 rows", many},
      {"UPDATE ... WHERE _key", "UPDATE people SET age = 32, city = 'Bergen' WHERE _key = 'ali'"},
      {"DELETE, two conditions", "DELETE FROM people WHERE age > 30 AND city = 'Oslo'"},
      {"CREATE TABLE, generated column",
       "CREATE TABLE people (_key TEXT PRIMARY KEY, first TEXT, last TEXT, age INTEGER, "
       "full TEXT GENERATED ALWAYS AS (first || ' ' || last) STORED, seen_at TIMESTAMPTZ)"},
  };
}

// Seconds per call, over at least `budget` seconds.
double per_call(const std::string& sql, double budget) {
  size_t calls = 0;
  size_t sink = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 8; ++i) sink += qv::parse_statement(sql).index();
    calls += 8;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < budget);
  if (sink == static_cast<size_t>(-1)) std::puts("");
  return elapsed / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
  std::printf("%-34s %14s\n", "statement", "us / call");
  for (const Row& r : rows()) {
    std::printf("%-34s %14.2f\n", r.name.c_str(), per_call(r.sql, budget) * 1e6);
  }
  return 0;
}
