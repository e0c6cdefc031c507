// EXPLAIN from SQL text: the plan rows of a SELECT without running it, and EXPLAIN ANALYZE,
// which runs it under a clock and appends the "Actual Results" row. What the binding's
// `explain` calls.
#pragma once

#include <string_view>
#include <vector>

#include "exec/compiled_query.h"

namespace qv {

class Database;

// The text compiled with no parameters (no SHOW road); throws QueryError.
std::vector<ResultRow> explain_plan(const Database& db, std::string_view text);
// The query run as `query` would (SHOW texts run, then fail at the plan), then the plan rows
// and the measured row. Throws QueryError.
std::vector<ResultRow> explain_analyze(const Database& db, std::string_view text);

}  // namespace qv
