// Grouped and aggregate graph selects: GROUP BY and the aggregate outputs (COUNT(*),
// COUNT(DISTINCT …), SUM, AVG, MIN, MAX) of SELECT … FROM MATCH …. The MATCH select runner
// hands such a select here instead of projecting one row per binding.
//
// Stages, in order:
//   1. the start set; LIMIT 0 answers nothing;
//   2. the shortcuts (match_shortcuts.cpp): shapes that count walks or group by the nodes
//      at one end without building bindings and payloads; each answers exactly what the
//      general road would, groups in the order their first binding was reached;
//   3. the general road (match_fold.cpp): the bindings folded into one set of accumulators
//      per group as the expansion reaches them, every condition, label and filter function
//      applied per binding, documents read once per node; the path of a select that reads
//      one is walked again for each group's first binding only;
//   4. groups in first-seen order, one object each, cut to the LIMIT.
// Nothing is cut before grouping: a LIMIT counts groups, never bindings. Every road draws on
// the expansion's work budget (binding pays per walk, counting per edge followed), and
// counts use checked arithmetic.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "core/result_row.h"
#include "query/match_query.h"

namespace qv {

class Database;

// Whether the select groups or has an aggregate output, so that it takes this road.
bool match_select_aggregates(const MatchQuery& q);

// SUM, AVG, MIN and MAX read numbers; a bare name bound to a node, an edge or a path has
// none. Throws QueryError InvalidValue for such an argument rather than reading it as 0.
void refuse_value_aggregates_of_bare_variables(const MatchQuery& q);

// The rows of a grouped or aggregate select: an empty slug and an object keyed by output
// alias, one per group. Throws QueryError past the work budget or when a count overflows.
std::vector<ResultRow> execute_match_aggregate(const Database& db, const MatchQuery& q);

// Tests switch the shortcuts off to compare them with the general road, and read which
// shortcut (1 to 5) answered this thread's last aggregate select, 0 for the general road.
void set_match_aggregate_shortcuts(bool enabled);
bool match_aggregate_shortcuts();
int last_match_aggregate_shortcut();
// Tests switch the fold off too, so that grouping over projected rows answers every select
// the shortcuts leave, to compare the two.
void set_match_aggregate_fold(bool enabled);
bool match_aggregate_fold();

// The group key text: each value's key (write_value_key; null for a missing one) joined by
// NUL.
std::string group_key_text(std::span<const JsonValue* const> values);

}  // namespace qv
