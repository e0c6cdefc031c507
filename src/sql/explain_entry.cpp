/*
 * Compiles SQL text into plan rows, and for the analyzed form also runs the query and appends a
 * row with its row count and elapsed seconds.
 */
#include "sql/explain_entry.h"

#include <chrono>

#include "exec/explain.h"
#include "exec/query_runner.h"
#include "sql/compile_select.h"
#include "sql/query_entry.h"

namespace qv {

std::vector<ResultRow> explain_plan(const Database& db, std::string_view text) {
  return explain_plan_rows(db, compile_select(text, {}));
}

std::vector<ResultRow> explain_analyze(const Database& db, std::string_view text) {
  // The clock covers compilation and execution; a steady clock never runs backwards.
  auto start = std::chrono::steady_clock::now();
  uint64_t rows = run_query_plan(query(db, text)).size();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // Compiles the text a second time, after the clock has stopped, so building the plan rows adds
  // nothing to the measured time.
  std::vector<ResultRow> plan = explain_plan(db, text);
  plan.push_back(analyze_row(rows, elapsed.count()));
  return plan;
}

}  // namespace qv
