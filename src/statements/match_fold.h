// The general road of aggregate graph selects (match_aggregate.h, stage 3): the pattern's
// bindings are folded into one set of accumulators per group as the expansion reaches them
// (stream_match_pattern), so no binding row is held. A binding stays node and edge ids;
// each node's document is read once, when a condition, a group key or an accumulator first
// needs it, down to the top-level members they name (whole when a key takes the bound value
// itself, or when those members turn out to be most of the documents' bytes), and only what
// they need is kept of it (numbers, and the keys of values in one table, each distinct value
// once). What the fold holds counts against the query's memory budget: the groups with their
// first binding, accumulators and DISTINCT sets, the values' table by its bytes, the facts
// read per node. The outputs that are not aggregates are read from each group's first
// binding, projected as the row road projects it; when they read the path or a walked edge
// variable, the expansion runs again with paths as far as the last group's first binding.
#pragma once

#include <absl/functional/function_ref.h>

#include <optional>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "exec/match_rows.h"
#include "exec/match_walk_count.h"
#include "query/match_query.h"
#include "statements/match_shortcuts.h"

namespace qv {

// The groups' output objects in first-seen order (before the LIMIT); none when the select
// needs what the fold does not keep: a path variable or the walk of a variable-length hop's
// edge variable read by a condition, a key or an aggregate (the parser admits none of
// these today), or by any output of a single labelled hop (whose key lookup records no
// path). Throws QueryError past the work or memory budget.
std::optional<std::vector<JsonValue>> fold_match_aggregate(const AggregateShape& s);

// Bindings handed to a fold one at a time, each with the number of walks it stands for.
using WeightedRows =
    absl::FunctionRef<void(absl::FunctionRef<void(const MatchRow&, uint64_t weight)>)>;

// The same groups over bindings of s.q's pattern (its start variable and hops) that the
// caller makes and `produce` hands to the fold one at a time, in the order the groups are to
// follow, instead of the expansion from s.starts: the rows a WITH stage carrying one node
// makes through its pattern from that node. A binding of weight w folds as w alike bindings
// would (COUNT adds w, SUM and AVG add w times the number). None, before `produce` runs,
// when the fold declines the select or a path is read (the first bindings are not walked
// again).
std::optional<std::vector<JsonValue>> fold_match_rows(const AggregateShape& s,
                                                     WeightedRows produce);

// The bindings of s.q's pattern (conditions, filter functions and repeated variables applied
// as the fold applies them) counted per node bound to `var`, nodes in the order their first
// binding is met; a node without a readable document is left out (it binds null, which names
// no node). Holds one entry per node, not a row per walk. None when `var` is not a node of
// the pattern, or the pattern reads a path or what the fold does not keep.
std::optional<std::vector<NodeWalks>> count_bindings_per_node(const AggregateShape& s,
                                                              std::string_view var);

// The rows a WITH stage that aggregates makes from the select's own pattern (s.q's start,
// hops, conditions and filter functions), folded the same way: one row per group of equal
// plain item values in first-seen order, each item's alias bound to the value on the
// group's first binding (plain items) or to its accumulator (COUNT, SUM, AVG, MIN, MAX, as
// the WITH road's grouping of rows gives them). No group without a binding. None when the
// pattern reads a path or a walked edge variable, or needs what fold_match_aggregate does
// not keep.
std::optional<std::vector<BindingRow>> fold_with_stage(const AggregateShape& s,
                                                       const WithStage& stage);

}  // namespace qv
