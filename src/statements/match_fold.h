// The general road of aggregate graph selects (match_aggregate.h, stage 3): the pattern's
// bindings are folded into one set of accumulators per group as the expansion reaches them
// (stream_match_pattern), so no binding row is held. A binding stays node and edge ids;
// each node's document is read once, when a condition, a group key or an accumulator first
// needs it, and only what they need is kept of it (numbers, and the keys of values in one
// table, each distinct value once). What the fold holds counts against the query's memory
// budget: the groups with their first binding, accumulators and DISTINCT sets, the values'
// table by its bytes, the facts read per node. The outputs that are not aggregates are read
// from each group's first binding, projected as the row road projects it.
#pragma once

#include <optional>
#include <vector>

#include "common/json_value.h"
#include "statements/match_shortcuts.h"

namespace qv {

// The groups' output objects in first-seen order (before the LIMIT); none when the select
// needs what the fold does not keep: a path variable, or the walk of a variable-length
// hop's edge variable. Throws QueryError past the work or memory budget.
std::optional<std::vector<JsonValue>> fold_match_aggregate(const AggregateShape& s);

}  // namespace qv
