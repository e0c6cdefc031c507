// EXPLAIN: a parsed read query described as rows of {"step", "detail", "seq", "index"} for a
// collection pipeline, or one row naming the graph form; and the "Actual Results" row that
// EXPLAIN ANALYZE appends after running the query. The SQL entry (compiling the text,
// timing the run) sits above this, with the front end.
#pragma once

#include <cstdint>
#include <vector>

#include "exec/compiled_query.h"
#include "query/select_query.h"

namespace qv {

class Database;

// One row per step, or one row for a graph form. Never runs the query.
std::vector<ResultRow> explain_plan_rows(const Database& db, const SelectQuery& query);
// The label and detail of one step; `collection` is the pipeline's first Collection step,
// which decides the index flag.
ResultRow explain_step_row(const Database& db, const Step& step, uint64_t seq,
                           std::optional<uint64_t> collection);
// {"rows": n, "step": "Actual Results", "time_ms": "12.346"}; a negative time reads 0.
ResultRow analyze_row(uint64_t rows, double elapsed_seconds);

}  // namespace qv
