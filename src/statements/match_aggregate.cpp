/*
 * Answers a grouped or aggregate MATCH select by offering it to three roads in turn: the
 * shortcuts, the fold, then grouping over fully bound rows. The first two may decline with no
 * value, and the last takes whatever is left. aggregate_shape works out once, from the query
 * alone, what the first two both need, above all which hops repeat a name already bound. Groups
 * are found by a text key and kept in first-seen order, and values_to_rows cuts them to the LIMIT
 * at the end of whichever road answered.
 */
#include "statements/match_aggregate.h"
#include "statements/match_select_parts.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "common/json_writer.h"
#include "core/absl_string.h"
#include "core/database.h"
#include "exec/match_expand.h"
#include "exec/match_filter.h"
#include "exec/match_rows.h"
#include "query/query_error.h"
#include "query/value_compare.h"
#include "statements/match_fold.h"
#include "statements/match_select_runner.h"
#include "statements/match_shortcuts.h"

namespace qv {

namespace {

// Atomic because the switches are shared by all threads, and one may be flipped while another
// thread runs a select.
std::atomic<bool> g_shortcuts{true};
std::atomic<bool> g_fold{true};
// Kept per thread, so a select running elsewhere cannot overwrite the number before its caller
// reads it.
thread_local int t_last_shortcut = 0;

// Stands in for a missing key value, so that a binding without the property falls into the same
// group as one that stores null.
const JsonValue kNull;

// ---- grouping over projected binding rows

const JsonValue* row_value(const BindingRow& row, std::string_view var, std::string_view field) {
  auto it = row.find(absl_view(var));
  return it == row.end() ? nullptr : it->second.get(field);
}

// Maps each key text to a place in `groups`, so the answer follows the rows' order and not the
// hash map's. Rows with keys a, b, a give two groups: the first holds rows 0 and 2, the second row
// 1.
std::vector<JsonValue> group_binding_rows(const MatchQuery& q, std::span<const BindingRow> rows) {
  auto object_over = [&](std::span<const BindingRow> group) {
    JsonValue::Object o;
    for (const MatchOutput& m : q.outputs) project_group_output(o, m, group);
    return JsonValue::object(std::move(o));
  };
  // All rows form one group here, even when there are none, so an aggregate without GROUP BY still
  // answers one object.
  if (!q.group_by) return {object_over(rows)};
  absl::flat_hash_map<std::string, size_t> index;
  std::vector<std::vector<BindingRow>> groups;
  HeldBytes held;  // the groups' copies of the rows
  std::vector<const JsonValue*> key_values(q.group_by->size());
  for (const BindingRow& row : rows) {
    held.add(approx_bytes(row));
    for (size_t k = 0; k < key_values.size(); ++k) {
      key_values[k] = row_value(row, (*q.group_by)[k].first, (*q.group_by)[k].second);
    }
    // A new key is given the current size of `groups`, which is the place of the group added on
    // the next line. Nothing may be added to `groups` between the two.
    auto [it, fresh] = index.try_emplace(group_key_text(key_values), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(row);
  }
  std::vector<JsonValue> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(object_over(g));
  return out;
}

std::vector<ResultRow> values_to_rows(std::vector<JsonValue> values,
                                      std::optional<uint64_t> limit) {
  // The size test matters: resize with a LIMIT above the number of groups would pad the answer
  // with empty values.
  if (limit && values.size() > *limit) values.resize(*limit);
  std::vector<ResultRow> out;
  out.reserve(values.size());
  for (JsonValue& v : values) out.push_back(ResultRow{"", std::move(v), 0});
  return out;
}

}  // namespace

// Follows the names in scope from the first pattern through each WITH stage, then tests the
// outputs against the last scope. After WITH n AS m, n.age AS a, the name m is still a node and
// SUM(m) throws, while a is a plain value and SUM(a) passes.
void refuse_value_aggregates_of_bare_variables(const MatchQuery& q) {
  // The names bound to nodes, edges and paths when the outputs are read: a WITH stage keeps
  // only its items' aliases (an item that is a bare name passes its binding on) and adds
  // its own pattern's variables.
  NameSet bound;
  auto add_pattern = [&](const std::optional<std::string>& start,
                         std::span<const HopPattern> hops) {
    if (start) bound.insert(*start);
    for (const HopPattern& h : hops) {
      bound.insert(h.target);
      if (h.edge_var) bound.insert(*h.edge_var);
    }
  };
  add_pattern(q.start_var, q.hops);
  if (q.path_var) bound.insert(*q.path_var);
  if (q.with_stages) {
    for (const WithStage& stage : *q.with_stages) {
      // Built beside `bound` and swapped in after the loop, because every item of a stage refers
      // to the names as they stood before it.
      NameSet kept;
      for (const WithItem& item : stage.items) {
        // An item may have no expression, so the pointer is tested before it is read. Aggregates
        // and computed items yield values, which leave the scope.
        const auto* name = item.expr && item.agg == WithAgg::Plain
                               ? std::get_if<WithExpr::Name>(&item.expr->value)
                               : nullptr;
        if (name != nullptr && bound.contains(name->name)) kept.insert(item.alias);
      }
      bound = std::move(kept);
      add_pattern(stage.start_var, stage.hops);
    }
  }
  for (const MatchOutput& o : q.outputs) {
    const NumExpr* arg = value_argument(o.expr);
    if (arg == nullptr) continue;
    for (const auto& [var, field] : collect_condition_fields(*arg)) {
      // A name outside `bound` may be a WITH alias that holds a number, so it is let through.
      if (field != "*" || !bound.contains(var)) continue;
      throw QueryError::invalid_value(fmt::format(
          "aggregate over the bare variable {}: SUM, AVG, MIN and MAX need a property, as in "
          "{}.field",
          var, var));
    }
  }
}

// Shared by the fold and by group_binding_rows. The fold hands in at most the group's first
// binding, so an output sent here by it cannot rely on seeing the whole group.
void project_group_output(JsonValue::Object& out, const MatchOutput& m,
                          std::span<const BindingRow> group) {
  // A bare variable (property "*") stands for its whole bound value, as on the row road.
  const auto* p = std::get_if<OutputExpr::Prop>(&m.expr.value);
  if (p != nullptr && p->prop == "*") {
    const JsonValue* v = nullptr;
    // A group is empty only for a select without GROUP BY that met no binding; front() would then
    // be undefined, and the output is null instead.
    if (!group.empty()) {
      auto it = group.front().find(absl_view(p->var));
      if (it != group.front().end()) v = &it->second;
    }
    out.insert_or_assign(m.alias, v != nullptr ? *v : JsonValue());
    return;
  }
  project_row_column(out, m.expr, m.alias, group);
}

bool match_select_aggregates(const MatchQuery& q) {
  if (q.group_by) return true;
  return std::any_of(q.outputs.begin(), q.outputs.end(),
                     [](const MatchOutput& o) { return is_aggregate_output(o.expr); });
}

void set_match_aggregate_shortcuts(bool enabled) { g_shortcuts = enabled; }
bool match_aggregate_shortcuts() { return g_shortcuts; }
int last_match_aggregate_shortcut() { return t_last_shortcut; }
void set_match_aggregate_fold(bool enabled) { g_fold = enabled; }
bool match_aggregate_fold() { return g_fold; }

// The separator goes between values only, so neighbouring keys do not run together and a single
// value's text is its key unchanged.
std::string group_key_text(std::span<const JsonValue* const> values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text.push_back('\0');
    write_value_key(values[i] != nullptr ? *values[i] : kNull, text);
  }
  return text;
}

// Only reads the query; no binding is expanded here.
AggregateShape aggregate_shape(const Database& db, const MatchQuery& q,
                               std::span<const uint64_t> starts) {
  AggregateShape s{db, q, starts, hop_variable_positions(q.hops), false, false, {}};
  std::vector<std::string> edge_names;
  for (const HopPattern& h : q.hops) {
    if (h.edge_var) edge_names.push_back(*h.edge_var);
  }
  auto edge_named = [&](std::string_view var) {
    return std::find(edge_names.begin(), edge_names.end(), var) != edge_names.end();
  };
  if (!edge_names.empty()) {
    for (const MatchOutput& o : q.outputs) {
      const auto& v = o.expr.value;
      // An arithmetic argument can mention an edge in any of its leaves, so the whole expression
      // is searched. The other branches compare the one variable they name.
      if (const NumExpr* arg = value_argument(o.expr)) {
        s.edge_var_used |= expr_mentions_any_name(*arg, edge_names);
      } else if (const auto* p = std::get_if<OutputExpr::Prop>(&v)) {
        s.edge_var_used |= edge_named(p->var);
      } else if (const auto* p = std::get_if<OutputExpr::PathAvg>(&v)) {
        s.edge_var_used |= edge_named(p->var);
      } else if (const auto* p = std::get_if<OutputExpr::PathSum>(&v)) {
        s.edge_var_used |= edge_named(p->var);
      } else if (const auto* p = std::get_if<OutputExpr::PathMin>(&v)) {
        s.edge_var_used |= edge_named(p->var);
      } else if (const auto* p = std::get_if<OutputExpr::PathMax>(&v)) {
        s.edge_var_used |= edge_named(p->var);
      }
    }
    for (const MatchCondition& c : q.conditions) s.edge_var_used |= edge_named(c.var);
    if (q.group_by) {
      for (const auto& [var, field] : *q.group_by) s.edge_var_used |= edge_named(var);
    }
  }
  s.track_paths = match_uses_path_variable(q) || q.path_var.has_value();
  bool repeats = false;
  // For each hop, the earliest place that binds the same name. Pattern (a)-(b)-(a) gives {none,
  // kRepeatsStart}; (x)-(b)-(c)-(b) gives {none, none, 0}. A third use of a name also points at
  // the first, so one comparison per hop is enough.
  s.same_as.resize(q.hops.size());
  for (size_t i = 0; i < q.hops.size(); ++i) {
    if (q.start_var && q.hops[i].target == *q.start_var) {
      s.same_as[i] = kRepeatsStart;
      repeats = true;
      continue;
    }
    for (size_t j = 0; j < i; ++j) {
      if (q.hops[j].target == q.hops[i].target) {
        s.same_as[i] = j;
        repeats = true;
        break;
      }
    }
  }
  // An empty list tells the readers of the shape that no name repeats, and they skip the check for
  // every row.
  if (!repeats) s.same_as.clear();
  return s;
}

std::vector<MatchRow> aggregate_pattern_bindings(const AggregateShape& s, bool record_slugs) {
  const MatchQuery& q = s.q;
  std::vector<MatchRow> rows;
  // The key lookup builds the target's slug from its label; without one the walk answers.
  std::optional<std::vector<MatchRow>> by_key;
  if (q.hops.size() == 1 && q.hops[0].target_label) {
    by_key = lookup_by_key_condition(s.db, s.starts, q.hops, q.conditions);
  }
  // An empty list from the lookup is an answer, meaning no bindings. Only the absence of a list
  // sends the pattern to the walk.
  if (by_key) {
    rows = std::move(*by_key);
  } else {
    ExpandOptions options;
    options.track_paths = s.track_paths;
    options.record_slugs = record_slugs;
    rows = expand_match_pattern(s.db, s.starts, q.hops, options);
  }
  if (!s.same_as.empty()) {
    // Drops bindings where a repeated name landed on two different nodes. With {none,
    // kRepeatsStart} and start 7, hops 3, 7 stay and hops 3, 9 go. Running it before the
    // conditions spares them the dropped rows.
    std::erase_if(rows, [&](const MatchRow& r) {
      for (size_t i = 0; i < s.same_as.size() && i < r.hop_ids.size(); ++i) {
        if (!s.same_as[i]) continue;
        const size_t at = *s.same_as[i];
        // kRepeatsStart is no index, so it is tested first. Any other value is an earlier hop than
        // i and lies within hop_ids.
        const uint64_t other = at == kRepeatsStart ? r.start_id : r.hop_ids[at];
        if (r.hop_ids[i] != other) return true;
      }
      return false;
    });
  }
  return match_pattern_rows(s.db, std::move(rows), q.conditions, s.positions);
}

std::vector<ResultRow> execute_match_aggregate(const Database& db, const MatchQuery& q) {
  // Reset before the early return too, so a LIMIT 0 select does not report the shortcut of the
  // select before it.
  t_last_shortcut = 0;
  // Needed for an aggregate without GROUP BY as well, which would otherwise build its one row.
  if (q.limit && *q.limit == 0) return {};
  // Grouping over the row road's own binding: every condition, filter function, repeated
  // variable and walked edge applied as for a plain select, so the groups hold its rows.
  auto group_bound_rows = [&] {
    BoundRows bound = bind_match_pattern(db, q, std::nullopt);
    // Without GROUP BY the empty rows go on, to become the single object of an aggregate over
    // nothing.
    if (bound.rows.empty() && q.group_by) return std::vector<ResultRow>{};
    return values_to_rows(group_binding_rows(q, bound.rows), q.limit);
  };
  const std::vector<uint64_t> starts = start_node_ids(db, q.start);
  const AggregateShape s = aggregate_shape(db, q, starts);
  // No shortcut could honour a filter function; a pattern of one node has no walk to count.
  if (g_shortcuts && q.filters.empty() && !q.hops.empty()) {
    if (std::optional<std::vector<JsonValue>> answer = try_match_shortcuts(s, t_last_shortcut)) {
      return values_to_rows(std::move(*answer), q.limit);
    }
  }
  // The fold declines, among others, a condition whose value is not a literal and an aggregate
  // that reads the path.
  if (g_fold) {
    if (std::optional<std::vector<JsonValue>> answer = fold_match_aggregate(s)) {
      return values_to_rows(std::move(*answer), q.limit);
    }
  }
  return group_bound_rows();
}

}  // namespace qv
