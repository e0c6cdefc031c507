// Internal to the aggregate road (match_aggregate.cpp): the shape of one aggregate select
// that the shortcuts and the general road share, the bindings of its pattern, and the five
// shortcuts that answer common shapes by counting instead of binding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "exec/match_expand.h"
#include "exec/match_filter.h"
#include "exec/match_walk_count.h"
#include "query/graph_expr.h"
#include "query/match_query.h"
#include "query/match_row.h"

namespace qv {

class Database;

struct AggregateShape {
  const Database& db;
  const MatchQuery& q;
  std::span<const uint64_t> starts;
  VariablePositions positions;  // hop target -> hop index
  // An edge variable is read by an output, condition or GROUP BY key.
  bool edge_var_used = false;
  bool track_paths = false;
  // Per hop, the earlier hop (or kRepeatsStart) whose node it must equal; empty when no
  // variable is named twice.
  std::vector<std::optional<size_t>> same_as;
};
inline constexpr size_t kRepeatsStart = SIZE_MAX;

AggregateShape aggregate_shape(const Database& db, const MatchQuery& q,
                               std::span<const uint64_t> starts);

// Adds with the expansion's overflow error.
inline void add_count(uint64_t& into, uint64_t n) {
  if (n > UINT64_MAX - into) throw_match_count_overflow();
  into += n;
}

// Every binding of the pattern, no limit: the `_key` lookup where it applies, else the
// expansion (against the work budget); variables named twice bind one node; literal
// conditions on hop variables applied. Conditions on the start variable and on edge
// variables are left to the caller.
std::vector<MatchRow> aggregate_pattern_bindings(const AggregateShape& s, bool record_slugs);

// Writes one non-aggregate output over the rows of a group as the grouping over binding
// rows does: a bare variable is its whole bound value in the first row (null without one),
// anything else project_row_column's.
void project_group_output(JsonValue::Object& out, const MatchOutput& m,
                          std::span<const BindingRow> group);

// The walks of s.q's pattern per node its last hop ends on, nodes in the order the expansion
// first reaches each, counted rather than bound; none when the pattern has conditions, filter
// functions or a variable named twice (whose bindings the fold tests one at a time).
std::optional<std::vector<NodeWalks>> count_walks_to_each_end(const AggregateShape& s);

// The answer of the first shortcut that takes the select (groups in first-reached order,
// before the LIMIT), or none when every shortcut declines; `taken` is set to its number.
std::optional<std::vector<JsonValue>> try_match_shortcuts(const AggregateShape& s, int& taken);

}  // namespace qv
