#include "statements/match_select_runner.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json_writer.h"
#include "common/overloaded.h"
#include "common/seahash.h"
#include "core/database.h"
#include "exec/graph_vector_uses.h"
#include "exec/index_seed.h"
#include "exec/match_expand.h"
#include "exec/match_filter.h"
#include "exec/match_rows.h"
#include "exec/query_statement.h"
#include "query/merge_sort.h"
#include "query/query_error.h"
#include "query/value_compare.h"
#include "statements/join_fold.h"
#include "statements/match_aggregate.h"
#include "statements/match_shortcuts.h"
#include "statements/match_select_parts.h"

namespace qv {

namespace {

// Aliases the runner adds for its own use; they never reach the caller.
constexpr std::string_view kOrderKey = "__order_key__";
constexpr std::string_view kScoreNode = "__score_node__";

// The parser gives a condition on a WITH column only to WITH stages, which apply it
// themselves (match_with.cpp); a select built by hand with one on its first pattern has no
// row for it to name, and is refused rather than answered as if the condition held.
void refuse_row_references(const MatchQuery& q) {
  if (q.graph) return;  // the export reads only the pattern and its conditions
  for (const MatchCondition& c : q.conditions) {
    if (!c.value.is_literal()) {
      throw QueryError::invalid_value(
          "a condition on a WITH column needs a WITH stage in a MATCH select");
    }
  }
  refuse_value_aggregates_of_bare_variables(q);
}

// A variable named twice in the pattern binds one node, so (a)-->(a) is a cycle. Per hop:
// the earlier hop whose node it must equal (kStartNode for the start); empty when no
// variable repeats.
constexpr size_t kStartNode = SIZE_MAX;
std::vector<std::optional<size_t>> repeated_variables(const MatchQuery& q) {
  std::vector<std::optional<size_t>> same_as(q.hops.size());
  bool repeats = false;
  for (size_t i = 0; i < q.hops.size(); ++i) {
    if (q.start_var && q.hops[i].target == *q.start_var) {
      same_as[i] = kStartNode;
      repeats = true;
      continue;
    }
    for (size_t j = 0; j < i; ++j) {
      if (q.hops[j].target == q.hops[i].target) {
        same_as[i] = j;
        repeats = true;
        break;
      }
    }
  }
  if (!repeats) same_as.clear();
  return same_as;
}

// Drops the rows whose repeated variables bound different nodes.
void drop_rows_breaking_repeats(std::vector<MatchRow>& rows,
                                const std::vector<std::optional<size_t>>& same_as) {
  if (same_as.empty()) return;
  std::erase_if(rows, [&](const MatchRow& r) {
    for (size_t i = 0; i < same_as.size() && i < r.hop_ids.size(); ++i) {
      if (!same_as[i]) continue;
      const uint64_t other = *same_as[i] == kStartNode ? r.start_id : r.hop_ids[*same_as[i]];
      if (r.hop_ids[i] != other) return true;
    }
    return false;
  });
}

bool has_walked_edge_variable(std::span<const HopPattern> hops) {
  for (const HopPattern& h : hops) {
    if (h.max_hops > 1 && h.edge_var) return true;
  }
  return false;
}

}  // namespace

namespace {

// What pattern_rows makes of the matches of its pattern, in their order: repeated variables,
// hop conditions and filter functions applied, then the named rows; `matches_held` is what
// the matches hold, handed over with them when they are kept.
uint64_t end_node(const MatchRow& r) { return r.hop_ids.empty() ? r.start_id : r.hop_ids.back(); }

// The matches that bind repeated variables alike and pass what the options test on them.
std::vector<MatchRow> filter_matches(const Database& db, const MatchQuery& q,
                                     std::vector<MatchRow> rows, const PatternRowsOptions& how) {
  drop_rows_breaking_repeats(rows, repeated_variables(q));
  if (how.hop_conditions) {
    rows = match_pattern_rows(db, std::move(rows), q.conditions, hop_variable_positions(q.hops));
  }
  if (how.filters != nullptr && !q.filters.empty()) {
    std::erase_if(rows, [&](const MatchRow& r) {
      return !match_filters_hold(db, q.filters, *how.filters, end_node(r));
    });
  }
  return rows;
}

BoundRows bind_matches(const Database& db, const MatchQuery& q, std::vector<MatchRow> rows,
                       const PatternRowsOptions& how, HeldBytes& matches_held) {
  const bool walked_edges = how.walked_edges && has_walked_edge_variable(q.hops);
  rows = filter_matches(db, q, std::move(rows), how);
  BoundRows out;
  if (how.project && how.fields != nullptr) {
    // As project_match_rows builds them, from documents read down to the fields.
    absl::flat_hash_set<uint64_t> wanted;
    for (const MatchRow& r : rows) {
      if (q.start_var) wanted.insert(r.start_id);
      wanted.insert(r.hop_ids.begin(), r.hop_ids.end());
    }
    const std::vector<uint64_t> ids(wanted.begin(), wanted.end());
    PayloadMap payloads;
    load_rows_fields(db, ids, payloads, *how.fields, true);
    const std::vector<HopLanes> lanes = hop_edge_lanes(db, q.hops);
    PathVarsInput in;
    in.start_var = q.start_var;
    in.payloads = &payloads;
    in.hops = q.hops;
    in.edge_attributes = true;
    in.hop_lanes = lanes;
    in.path_var = q.path_var;
    in.held = &out.held;
    out.rows = path_vars_to_json(db, rows, in);
    if (walked_edges) bind_walked_edges(db, rows, q.hops, out.rows);
  } else if (how.project) {
    out.rows =
        project_match_rows(db, rows, q.hops, q.start_var, true, nullptr, q.path_var, &out.held);
    if (walked_edges) bind_walked_edges(db, rows, q.hops, out.rows);
  }
  out.start_ids.reserve(rows.size());
  out.final_ids.reserve(rows.size());
  for (const MatchRow& r : rows) {
    out.start_ids.push_back(r.start_id);
    out.final_ids.push_back(end_node(r));
  }
  if (how.keep_matches) {
    out.matches = std::move(rows);
    out.held.take(matches_held);
  }
  return out;
}

// Whether the expansion must record the nodes its walks pass for the rows pattern_rows makes.
bool rows_track_paths(const MatchQuery& q, const PatternRowsOptions& how) {
  return (how.walked_edges && has_walked_edge_variable(q.hops)) || how.keep_matches ||
         q.path_var.has_value();
}

// The key lookup of a one-hop pattern whose target's "_key" a condition fixes; none where
// the expansion answers.
std::optional<std::vector<MatchRow>> rows_by_key(const Database& db,
                                                 std::span<const uint64_t> starts,
                                                 const MatchQuery& q,
                                                 const PatternRowsOptions& how) {
  // The key lookup builds the target's slug from its label; without one, "_key" names a
  // document member that the slug alone cannot find, so the walk answers instead.
  if (!how.hop_conditions || q.hops.size() != 1 || !q.hops[0].target_label) return std::nullopt;
  return lookup_by_key_condition(db, starts, q.hops, q.conditions);
}

}  // namespace

BoundRows pattern_rows(const Database& db, std::span<const uint64_t> starts, const MatchQuery& q,
                       const PatternRowsOptions& how) {
  ExpandOptions options;
  options.limit = how.limit;
  options.track_paths = rows_track_paths(q, how);
  // Slugs serve the path value, the walked edges and the export only.
  options.record_slugs = options.track_paths;
  HeldBytes matches_held;
  options.held = &matches_held;
  std::optional<std::vector<MatchRow>> rows = rows_by_key(db, starts, q, how);
  if (!rows) rows = expand_match_pattern(db, starts, q.hops, options);
  return bind_matches(db, q, std::move(*rows), how, matches_held);
}

namespace {

void keep_members(JsonValue& doc, const std::vector<std::string>& fields) {
  if (!doc.is_object()) return;
  JsonValue::Object kept;
  for (const std::string& f : fields) {
    if (const JsonValue* v = doc.as_object().find(f)) kept.insert_or_assign(f, *v);
  }
  doc = JsonValue::object(std::move(kept));
}

}  // namespace

BoundRows bind_match_pattern(const Database& db, const MatchQuery& q,
                             std::optional<uint64_t> limit) {
  return bind_match_pattern(db, q, limit, nullptr);
}

namespace {

// The row of a pattern of one node at a start node; none without a node.
std::optional<BindingRow> start_node_row(const Database& db, const MatchQuery& q, uint64_t id,
                                         const std::vector<std::string>* fields) {
  std::optional<BindingRow> row = node_payload_for_id(db, q.start_var, id);
  // Held down to the members the caller reads, as the hop road holds its nodes.
  if (row && fields != nullptr && q.start_var) keep_members(row->at(*q.start_var), *fields);
  return row;
}

// The options bind_match_pattern expands its pattern with.
PatternRowsOptions bind_options(const MatchQuery& q, const MatchFilterScores& scores,
                                const std::vector<std::string>* fields) {
  PatternRowsOptions how;
  how.hop_conditions = true;
  how.filters = &scores;
  how.walked_edges = match_uses_path_variable(q);
  how.fields = fields;
  return how;
}

// The conditions the expansion of a pattern with hops leaves to the bound rows: on the start
// variable and on edge variables, tested on the document and the edge's metadata.
std::vector<MatchCondition> conditions_on_rows(const MatchQuery& q) {
  NameSet tested;
  for (const HopPattern& h : q.hops) tested.insert(h.target);
  // A hop target that shares the start variable's name is tested again on the row.
  if (q.start_var) tested.erase(*q.start_var);
  std::vector<MatchCondition> rest;
  for (const MatchCondition& c : q.conditions) {
    if (!tested.contains(c.var)) rest.push_back(c);
  }
  return rest;
}

void keep_rows_where(BoundRows& bound, std::span<const MatchCondition> conditions) {
  if (conditions.empty()) return;
  size_t kept = 0;
  for (size_t i = 0; i < bound.rows.size(); ++i) {
    if (!join_where_holds(conditions, bound.rows[i])) continue;
    if (kept != i) {
      bound.rows[kept] = std::move(bound.rows[i]);
      bound.start_ids[kept] = bound.start_ids[i];
      bound.final_ids[kept] = bound.final_ids[i];
    }
    ++kept;
  }
  bound.rows.resize(kept);
  bound.start_ids.resize(kept);
  bound.final_ids.resize(kept);
}

}  // namespace

BoundRows bind_match_pattern(const Database& db, const MatchQuery& q,
                             std::optional<uint64_t> limit,
                             const std::vector<std::string>* fields) {
  const std::vector<uint64_t> starts = start_node_ids(db, q.start);
  const MatchFilterScores scores = prepare_match_filters(db, q.filters);
  BoundRows bound;
  if (q.hops.empty()) {
    for (uint64_t id : starts) {
      if (!match_filters_hold(db, q.filters, scores, id)) continue;
      if (std::optional<BindingRow> row = start_node_row(db, q, id, fields)) {
        bound.held.add(approx_bytes(*row));
        bound.rows.push_back(std::move(*row));
        bound.start_ids.push_back(id);
        bound.final_ids.push_back(id);
      }
    }
    keep_rows_where(bound, q.conditions);
  } else {
    // Stopping the expansion early is sound only when nothing below drops a row.
    const bool drops =
        !q.conditions.empty() || !q.filters.empty() || !repeated_variables(q).empty();
    PatternRowsOptions how = bind_options(q, scores, fields);
    if (!drops) how.limit = limit;
    bound = pattern_rows(db, starts, q, how);
    keep_rows_where(bound, conditions_on_rows(q));
  }
  if (limit && bound.rows.size() > *limit) {
    bound.rows.resize(*limit);
    bound.start_ids.resize(*limit);
    bound.final_ids.resize(*limit);
  }
  return bound;
}

namespace {

// The matches of the pattern from the starts, in expansion order, handed to `take` a part at
// a time with what they hold (the key lookup's at once: its rows are the target's incoming
// edges, few and found together); `take` may throw to stop the walk.
void stream_match_parts(const Database& db, const MatchQuery& q,
                        std::span<const uint64_t> starts, const PatternRowsOptions& how,
                        absl::FunctionRef<void(std::vector<MatchRow>&&, HeldBytes&)> take) {
  if (std::optional<std::vector<MatchRow>> by_key = rows_by_key(db, starts, q, how)) {
    HeldBytes held;
    take(std::move(*by_key), held);
    return;
  }
  // The first parts small, so that a caller stopping after a few rows walks little; later
  // ones large enough that what each part costs beyond its rows (the documents it reads, a
  // stage's pattern expanded from the nodes it names) is spread over many walks.
  constexpr size_t kFirstPart = 16;
  constexpr size_t kLargestPart = 4096;
  size_t part_size = kFirstPart;
  std::vector<MatchRow> part;
  HeldBytes part_held;
  stream_match_pattern(
      db, starts, q.hops,
      [&](const MatchRow& r) {
        part_held.add(approx_bytes(r));
        part.push_back(r);
        if (part.size() < part_size) return;
        part_size = std::min(2 * part_size, kLargestPart);
        take(std::exchange(part, {}), part_held);
        part_held.release();
      },
      rows_track_paths(q, how));
  if (!part.empty()) take(std::move(part), part_held);
}

}  // namespace

void stream_pattern_rows(const Database& db, std::span<const uint64_t> starts,
                         const MatchQuery& q, const PatternRowsOptions& how,
                         absl::FunctionRef<void(BoundRows&&)> take) {
  stream_match_parts(db, q, starts, how, [&](std::vector<MatchRow>&& matches, HeldBytes& held) {
    BoundRows bound = bind_matches(db, q, std::move(matches), how, held);
    held.release();
    if (!bound.final_ids.empty()) take(std::move(bound));
  });
}

void stream_bound_pattern(const Database& db, const MatchQuery& q,
                          const std::vector<std::string>* fields,
                          absl::FunctionRef<void(BoundRows&&)> take) {
  if (q.hops.empty()) {
    // A row per start node: as many as the collection holds, bound at once.
    BoundRows bound = bind_match_pattern(db, q, std::nullopt, fields);
    if (!bound.rows.empty()) take(std::move(bound));
    return;
  }
  const std::vector<uint64_t> starts = start_node_ids(db, q.start);
  const MatchFilterScores scores = prepare_match_filters(db, q.filters);
  const PatternRowsOptions how = bind_options(q, scores, fields);
  const std::vector<MatchCondition> rest = conditions_on_rows(q);
  stream_match_parts(db, q, starts, how, [&](std::vector<MatchRow>&& matches, HeldBytes& held) {
    BoundRows bound = bind_matches(db, q, std::move(matches), how, held);
    held.release();
    keep_rows_where(bound, rest);
    if (!bound.rows.empty()) take(std::move(bound));
  });
}

bool stream_pattern_matches(const Database& db, const MatchQuery& q,
                            absl::FunctionRef<void(std::span<const MatchRow>)> take) {
  if (q.hops.empty()) {
    // Every condition of a pattern of one node is tested on its document.
    if (!q.conditions.empty()) return false;
    const MatchFilterScores scores = prepare_match_filters(db, q.filters);
    std::vector<MatchRow> part;
    for (uint64_t id : start_node_ids(db, q.start)) {
      if (!db.has_node(id) || !match_filters_hold(db, q.filters, scores, id)) continue;
      MatchRow row;
      row.start_id = id;
      part.push_back(std::move(row));
      if (part.size() == 4096) take(std::exchange(part, {}));
    }
    if (!part.empty()) take(part);
    return true;
  }
  if (!conditions_on_rows(q).empty()) return false;
  const MatchFilterScores scores = prepare_match_filters(db, q.filters);
  const PatternRowsOptions how = bind_options(q, scores, nullptr);
  if (rows_track_paths(q, how)) return false;
  const std::vector<uint64_t> starts = start_node_ids(db, q.start);
  stream_match_parts(db, q, starts, how, [&](std::vector<MatchRow>&& matches, HeldBytes& held) {
    matches = filter_matches(db, q, std::move(matches), how);
    if (!matches.empty()) take(matches);
    held.release();
  });
  return true;
}

BoundRows bind_pattern_matches(const Database& db, const MatchQuery& q,
                               std::vector<MatchRow> matches,
                               const std::vector<std::string>* fields) {
  if (q.hops.empty()) {
    BoundRows bound;
    for (const MatchRow& m : matches) {
      if (std::optional<BindingRow> row = start_node_row(db, q, m.start_id, fields)) {
        bound.held.add(approx_bytes(*row));
        bound.rows.push_back(std::move(*row));
        bound.start_ids.push_back(m.start_id);
        bound.final_ids.push_back(m.start_id);
      }
    }
    return bound;
  }
  PatternRowsOptions how;
  how.fields = fields;
  HeldBytes held;
  return bind_matches(db, q, std::move(matches), how, held);
}

JsonValue::Object project_match_outputs(std::span<const MatchOutput> outputs,
                                        std::span<const BindingRow> rows) {
  JsonValue::Object o;
  for (const MatchOutput& m : outputs) {
    // A bare variable (property "*") stands for its whole bound value.
    const auto* p = std::get_if<OutputExpr::Prop>(&m.expr.value);
    if (p != nullptr && p->prop == "*") {
      if (rows.empty()) continue;
      auto it = rows.front().find(p->var);
      o.insert_or_assign(m.alias, it == rows.front().end() ? JsonValue() : it->second);
      continue;
    }
    // The member a row select sorts by goes to the sort as the row holds it: a column shows
    // a missing member as null, but missing sorts before null.
    if (p != nullptr && m.alias == kOrderKey) {
      if (rows.empty()) continue;
      auto it = rows.front().find(p->var);
      const JsonValue* v = it == rows.front().end() ? nullptr : it->second.get(p->prop);
      if (v != nullptr) o.insert_or_assign(m.alias, *v);
      continue;
    }
    project_row_column(o, m.expr, m.alias, rows);
  }
  return o;
}

bool has_aggregate_output(std::span<const MatchOutput> outputs) {
  for (const MatchOutput& o : outputs) {
    if (is_aggregate_output(o.expr)) return true;
  }
  return false;
}

namespace {

// Binds, filters and projects: the rows of the select before DISTINCT, ORDER BY and a
// LIMIT that the runner kept for itself. Each row's id is the node its pattern ended on,
// for the score order; the runner clears it.
std::vector<ResultRow> execute_match_select(const Database& db, const MatchQuery& q,
                                            const RowsKept* kept = nullptr) {
  if (q.limit && *q.limit == 0) return {};
  if (q.with_stages) return run_with_road(db, q, kept);
  if (match_select_aggregates(q)) return execute_match_aggregate(db, q);
  BoundRows bound = bind_match_pattern(db, q, q.limit);
  std::vector<ResultRow> out;
  out.reserve(bound.rows.size());
  for (size_t i = 0; i < bound.rows.size(); ++i) {
    out.push_back(ResultRow{
        "", JsonValue::object(project_match_outputs(q.outputs, std::span(&bound.rows[i], 1))),
        bound.final_ids[i]});
  }
  return out;
}

// The DISTINCT key: the row key of the payload without its "__" members (an object's
// members are held in ascending key order); the empty text without a payload.
std::string distinct_key(const ResultRow& row) {
  if (!row.payload) return {};
  std::string key;
  write_row_key(*row.payload, key, [](std::string_view name) { return name.starts_with("__"); });
  return key;
}

// DISTINCT rows of member columns alone are the groups of those members, in the order
// their first binding is met, each showing its first binding's values: turned into that
// grouping, the fold holds one group per distinct row instead of a row per binding (after
// WITH stages, the last stage's rows folded as they are made). False, with the query
// untouched, for any other select.
bool distinct_as_groups(MatchQuery& q) {
  if (q.group_by || q.outputs.empty()) return false;
  // The first pattern's path is read only where no stage follows it.
  if (!q.with_stages && (q.path_var || match_uses_path_variable(q))) return false;
  std::vector<std::pair<std::string, std::string>> keys;
  for (const MatchOutput& o : q.outputs) {
    const auto* p = std::get_if<OutputExpr::Prop>(&o.expr.value);
    if (p == nullptr || p->prop == "*" || p->prop.find('.') != std::string::npos) return false;
    keys.emplace_back(p->var, p->prop);
  }
  q.group_by = std::move(keys);
  q.distinct = false;
  return true;
}

// The distinct rows of a row select over a pattern of one node, in the order their first
// binding is met, each with its node id: each node is projected as it is read and kept only
// when its row is new, so the select holds its distinct rows rather than a row per node.
// The nodes, filters and conditions are bind_match_pattern's for such a pattern.
std::vector<ResultRow> distinct_node_rows(const Database& db, const MatchQuery& q) {
  const std::vector<uint64_t> starts = start_node_ids(db, q.start);
  const MatchFilterScores scores = prepare_match_filters(db, q.filters);
  absl::flat_hash_set<std::string> seen;
  std::vector<ResultRow> out;
  HeldBytes held;
  for (uint64_t id : starts) {
    if (!match_filters_hold(db, q.filters, scores, id)) continue;
    std::optional<BindingRow> row = node_payload_for_id(db, q.start_var, id);
    if (!row) continue;
    if (!q.conditions.empty() && !join_where_holds(q.conditions, *row)) continue;
    ResultRow r{"", JsonValue::object(project_match_outputs(q.outputs, std::span(&*row, 1))), id};
    std::string key = distinct_key(r);
    const uint64_t key_bytes = key.size() + sizeof(std::string);
    if (!seen.insert(std::move(key)).second) continue;
    held.add(approx_bytes(*r.payload) + sizeof(ResultRow) + key_bytes);
    out.push_back(std::move(r));
  }
  return out;
}

// The distinct rows of a row select over hops, as distinct_node_rows gives them for one
// node: the expansion is streamed, and its bindings are bound, tested and projected a chunk
// at a time as bind_match_pattern binds them all, so the select holds its distinct rows and
// one chunk rather than a row per binding. A select whose path is read (a path variable, a
// walked edge variable) streams its bindings with their paths.
std::vector<ResultRow> distinct_pattern_rows(const Database& db, const MatchQuery& q) {
  const bool walked_edges = match_uses_path_variable(q);
  const bool paths = walked_edges || q.path_var.has_value();
  // Outputs that read the path only through its length need neither its nodes nor its
  // relationships.
  bool length_only = q.path_var.has_value() &&
                     std::none_of(q.conditions.begin(), q.conditions.end(),
                                  [&](const MatchCondition& c) { return c.var == *q.path_var; });
  for (const MatchOutput& o : q.outputs) {
    if (!length_only) break;
    const auto* a = std::get_if<OutputExpr::PathAttr>(&o.expr.value);
    if (a != nullptr && a->var == *q.path_var) {
      length_only = a->attr == OutputExpr::PathAttribute::Length;
    } else {
      length_only = !expr_references_column(o.expr, *q.path_var);
    }
  }
  const std::vector<uint64_t> starts = start_node_ids(db, q.start);
  const MatchFilterScores scores = prepare_match_filters(db, q.filters);
  const std::vector<std::optional<size_t>> same_as = repeated_variables(q);
  const VariablePositions positions = hop_variable_positions(q.hops);
  // Hop targets are tested on the walk; the start and edge variables on the bound row.
  const std::vector<MatchCondition> rest = conditions_on_rows(q);
  // Only the documents of variables the outputs or those conditions read are loaded.
  NameSet needed;
  auto note_needed = [&](const std::string& name) {
    if (std::any_of(q.outputs.begin(), q.outputs.end(),
                    [&](const MatchOutput& o) { return expr_references_column(o.expr, name); }) ||
        std::any_of(rest.begin(), rest.end(), [&](const MatchCondition& c) { return c.var == name; })) {
      needed.insert(name);
    }
  };
  if (q.start_var) note_needed(*q.start_var);
  for (const HopPattern& h : q.hops) note_needed(h.target);
  const std::optional<std::string> start_var =
      q.start_var && needed.contains(*q.start_var) ? q.start_var : std::nullopt;
  absl::flat_hash_set<std::string> seen;
  std::vector<ResultRow> out;
  HeldBytes held;
  auto take = [&](std::vector<MatchRow> rows) {
    drop_rows_breaking_repeats(rows, same_as);
    rows = match_pattern_rows(db, std::move(rows), q.conditions, positions);
    auto end_node = [](const MatchRow& r) {
      return r.hop_ids.empty() ? r.start_id : r.hop_ids.back();
    };
    if (!q.filters.empty()) {
      std::erase_if(rows, [&](const MatchRow& r) {
        return !match_filters_hold(db, q.filters, scores, end_node(r));
      });
    }
    HeldBytes bound_held;
    std::vector<BindingRow> bound = project_match_rows(
        db, rows, q.hops, start_var, true, &needed, q.path_var, &bound_held, length_only);
    if (walked_edges) bind_walked_edges(db, rows, q.hops, bound);
    for (size_t i = 0; i < bound.size(); ++i) {
      if (!rest.empty() && !join_where_holds(rest, bound[i])) continue;
      ResultRow r{"", JsonValue::object(project_match_outputs(q.outputs, std::span(&bound[i], 1))),
                  end_node(rows[i])};
      std::string key = distinct_key(r);
      const uint64_t key_bytes = key.size() + sizeof(std::string);
      if (!seen.insert(std::move(key)).second) continue;
      held.add(approx_bytes(*r.payload) + sizeof(ResultRow) + key_bytes);
      out.push_back(std::move(r));
    }
  };
  // The key lookup gives the few rows into one target, as the row road takes them; its
  // rows record no path.
  if (!paths && q.hops.size() == 1 && q.hops[0].target_label) {
    if (auto by_key = lookup_by_key_condition(db, starts, q.hops, q.conditions)) {
      take(std::move(*by_key));
      return out;
    }
  }
  // A chunk's bound rows are a passing cost beside the distinct ones.
  constexpr size_t kChunk = 4096;
  std::vector<MatchRow> chunk;
  stream_match_pattern(
      db, starts, q.hops,
      [&](const MatchRow& row) {
        chunk.push_back(row);
        if (chunk.size() == kChunk) take(std::exchange(chunk, {}));
      },
      paths);
  take(std::move(chunk));
  return out;
}

// The row's value of the ORDER BY column; missing without one.
const JsonValue* sort_value(const ResultRow& row, std::string_view column) {
  if (!row.payload || !row.payload->is_object()) return nullptr;
  return row.payload->as_object().find(column);
}

// The ids carried the node each row ended on for the score order; a graph select's rows
// stand for no single document.
std::vector<ResultRow> clear_ids(std::vector<ResultRow> rows) {
  for (ResultRow& r : rows) r.id = 0;
  return rows;
}

void remove_member(std::vector<ResultRow>& rows, std::string_view name) {
  for (ResultRow& row : rows) {
    if (row.payload && row.payload->is_object()) row.payload->as_object().erase(name);
  }
}

// The members of the collection with the key a lookup slug names, as the expansion over
// the collection's members would keep them, in member order: the node filed under that slug
// when it is a member, and the members filed under other slugs that are listed there.
std::vector<uint64_t> collection_key_members(const Database& db, uint64_t collection,
                                             uint64_t lookup_id) {
  std::vector<uint64_t> found;
  if (db.has_node(lookup_id)) found.push_back(lookup_id);
  db.foreign_members.append_listed(lookup_id, db.topology ? &*db.topology : nullptr, found);
  if (found.size() > 1 || (found.size() == 1 && found[0] != lookup_id)) {
    return members_among(db, collection, found, true);
  }
  if (found.empty()) return found;
  NodeRef n = db.node(lookup_id);
  if (!n || seahash(n->collection) != collection) return {};
  return found;
}

}  // namespace

std::vector<uint64_t> start_node_ids(const Database& db, const StartSpec& start) {
  if (start.member_of != 0 && (start.kind == StartSpec::Kind::SingleNode ||
                               start.kind == StartSpec::Kind::NodeList)) {
    std::vector<uint64_t> out;
    if (start.kind == StartSpec::Kind::SingleNode) {
      out = collection_key_members(db, start.member_of, start.hash);
    } else {
      absl::flat_hash_set<uint64_t> seen;
      for (uint64_t id : start.ids) {
        for (uint64_t m : collection_key_members(db, start.member_of, id)) {
          if (seen.insert(m).second) out.push_back(m);
        }
      }
    }
    return out;
  }
  switch (start.kind) {
    case StartSpec::Kind::SingleNode:
      if (db.node(start.hash)) return {start.hash};
      return {};
    case StartSpec::Kind::CollectionNodes:
      return db.collection_members(start.hash).value_or(std::vector<uint64_t>{});
    case StartSpec::Kind::AllNodes:
      return db.all_node_ids();
    case StartSpec::Kind::NodeList: {
      std::vector<uint64_t> out;
      for (uint64_t id : start.ids) {
        if (db.node(id)) out.push_back(id);
      }
      return out;
    }
  }
  return {};
}

bool expr_mentions_any_name(const NumExpr& expr, std::span<const std::string> names) {
  return std::visit(
      Overloaded{
          [&](const NumExpr::Prop& p) {
            for (const std::string& n : names) {
              if (n == p.var) return true;
            }
            return false;
          },
          [](const NumExpr::Lit&) { return false; },
          [&](const auto& bin) {
            return expr_mentions_any_name(*bin.left, names) ||
                   expr_mentions_any_name(*bin.right, names);
          },
      },
      expr.value());
}

bool match_uses_path_variable(const MatchQuery& q) {
  std::vector<std::string> names;
  for (const HopPattern& h : q.hops) {
    if (h.max_hops > 1 && h.edge_var) names.push_back(*h.edge_var);
  }
  if (names.empty()) return false;
  auto named = [&](std::string_view var) {
    for (const std::string& n : names) {
      if (n == var) return true;
    }
    return false;
  };
  auto output_uses = [&](const OutputExpr& e) {
    return std::visit(
        Overloaded{
            [&](const OutputExpr::Sum& s) { return expr_mentions_any_name(s.expr, names); },
            [&](const OutputExpr::Avg& s) { return expr_mentions_any_name(s.expr, names); },
            [&](const OutputExpr::Min& s) { return expr_mentions_any_name(s.expr, names); },
            [&](const OutputExpr::Max& s) { return expr_mentions_any_name(s.expr, names); },
            [&](const OutputExpr::CountValue& s) { return expr_mentions_any_name(s.expr, names); },
            [&](const OutputExpr::Text& t) {
              for (const std::string& n : names) {
                if (expr_tree_mentions_name(t.expr, n)) return true;
              }
              return false;
            },
            [&](const OutputExpr::Case& c) {
              for (const auto& [cond, value] : c.branches) {
                if (named(cond.var)) return true;
              }
              return false;
            },
            [](const OutputExpr::Count&) { return false; },
            [](const OutputExpr::Now&) { return false; },
            [&](const OutputExpr::Var& v) { return named(v.var); },
            [&](const OutputExpr::PathAttr& p) { return named(p.var); },
            [&](const OutputExpr::VarProp& p) { return named(p.var); },
        },
        e.value);
  };
  for (const MatchOutput& o : q.outputs) {
    if (output_uses(o.expr)) return true;
  }
  for (const MatchCondition& c : q.conditions) {
    if (named(c.var)) return true;
  }
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) {
      if (named(var)) return true;
    }
  }
  if (q.order_by) {
    if (const auto* k = std::get_if<MatchOrder::Key>(&q.order_by->value)) {
      size_t dot = k->key.find('.');
      if (dot != std::string::npos && named(std::string_view(k->key).substr(0, dot))) return true;
    }
  }
  return false;
}

namespace {

// Whether a node (`edges` false) or an edge variable of any pattern of the select is `name`.
bool binds_variable(const MatchQuery& q, std::string_view name, bool edges) {
  auto in_pattern = [&](const std::optional<std::string>& start,
                        std::span<const HopPattern> hops) {
    if (!edges && start == name) return true;
    for (const HopPattern& h : hops) {
      if (edges ? h.edge_var == name : h.target == name) return true;
    }
    return false;
  };
  if (in_pattern(q.start_var, q.hops)) return true;
  if (q.with_stages) {
    for (const WithStage& s : *q.with_stages) {
      if (in_pattern(s.start_var, s.hops)) return true;
    }
  }
  return false;
}

// The variable of the node each row of the select ends on, when it has one.
std::optional<std::string> end_variable(const MatchQuery& q) {
  const std::optional<std::string>* start = &q.start_var;
  std::span<const HopPattern> hops = q.hops;
  if (q.with_stages && !q.with_stages->empty()) {
    start = &q.with_stages->back().start_var;
    hops = q.with_stages->back().hops;
  }
  if (!hops.empty()) return hops.back().target;
  return *start;
}

// The member of each row holding the document of the node a score order names, added as a
// hidden output; empty when the expression names no variable and rows are scored on the
// node they end on. A name the select binds to no node is refused, as is a grouped select,
// whose rows stand for many nodes.
std::string_view add_scored_node(MatchQuery& q, const MatchOrder::Score& score) {
  if (!score.var) return {};
  const std::string& var = *score.var;
  if (binds_variable(q, var, true)) {
    throw QueryError::invalid_value(fmt::format(
        "ORDER BY VECTOR_L2, BM25, SEARCH_SCORE and ST_DISTANCE read a node, and '{}' is an "
        "edge",
        var));
  }
  if (!binds_variable(q, var, false)) {
    throw QueryError::invalid_value(
        fmt::format("ORDER BY names '{}', which the MATCH pattern does not bind", var));
  }
  if (score.reads_end) {
    const std::optional<std::string> end = end_variable(q);
    if (end != var) {
      throw QueryError::invalid_value(
          fmt::format("a score ORDER BY reads one node; it names both '{}' and '{}'", var,
                      end.value_or("the node the pattern ends on")));
    }
  }
  if (match_select_aggregates(q)) {
    throw QueryError::invalid_value(fmt::format(
        "a grouped MATCH select cannot be ordered by a score of '{}': its rows stand for many "
        "nodes",
        var));
  }
  q.outputs.push_back(MatchOutput{OutputExpr{OutputExpr::Prop{{var, "*"}}}, std::string(kScoreNode)});
  return kScoreNode;
}

}  // namespace

std::vector<ResultRow> run_match_select(const Database& db, MatchQuery q) {
  // A caller that opened no query budget (a direct call) gets one for this select.
  MatchBudgetScope budget;
  refuse_row_references(q);
  if (q.graph) return export_match_graph(db, q);
  std::optional<MatchOrder::Key> order;
  std::optional<MatchOrder::Score> score;
  if (q.order_by) {
    if (auto* k = std::get_if<MatchOrder::Key>(&q.order_by->value)) {
      order = std::move(*k);
    } else {
      score = std::get<MatchOrder::Score>(std::move(q.order_by->value));
    }
  }
  q.order_by.reset();
  // The groups read the documents' members, which hold no vectors: rows showing one are
  // thinned by the rows themselves.
  if (q.distinct && !order && !score && !graph_outputs_show_vectors(db, q) &&
      distinct_as_groups(q)) {
    return clear_ids(execute_match_select(db, q));
  }
  if (!q.distinct && !order && !score) return clear_ids(execute_match_select(db, q));

  // Everything that needs the finished rows runs here, so the limit waits until the end.
  const std::optional<uint64_t> limit = std::exchange(q.limit, std::nullopt);
  std::string column;
  bool hidden_order = false;
  if (order) {
    // A row select, staged or not, sorts by the member itself (project_match_outputs), also
    // when the key is the alias of a column showing it; a grouped select by the column.
    const bool member_sort = !match_select_aggregates(q);
    const size_t dot = order->key.find('.');
    std::optional<OutputExpr::Prop> aliased;
    if (dot == std::string::npos && member_sort) {
      for (const MatchOutput& o : q.outputs) {
        const auto* p = std::get_if<OutputExpr::Prop>(&o.expr.value);
        if (o.alias == order->key && p != nullptr && p->prop != "*") aliased = *p;
      }
    }
    if (dot == std::string::npos && !aliased) {
      column = order->key;
    } else {
      std::string var = aliased ? aliased->var : order->key.substr(0, dot);
      std::string field = aliased ? aliased->prop : order->key.substr(dot + 1);
      for (const MatchOutput& o : q.outputs) {
        const auto* p = std::get_if<OutputExpr::Prop>(&o.expr.value);
        if (!member_sort && p != nullptr && p->var == var && p->prop == field) {
          column = o.alias;
          break;
        }
      }
      if (column.empty()) {
        column = kOrderKey;
        hidden_order = true;
        q.outputs.push_back(MatchOutput{
            OutputExpr{OutputExpr::Prop{{std::move(var), std::move(field)}}}, column});
      }
    }
  }

  const std::string_view score_member = score ? add_scored_node(q, *score) : std::string_view();
  // DISTINCT keeps its distinct rows as they come, over one node or over hops; any other
  // select's rows are all bound first, then thinned.
  const bool distinct_as_read =
      q.distinct && !score && !q.with_stages && !match_select_aggregates(q);
  // The one order of values every sort of rows uses.
  auto sort_rows = [&](std::vector<ResultRow>& rows) {
    const bool ascending = order->ascending;
    stable_merge_sort(rows, [&](const ResultRow& a, const ResultRow& b) {
      const int c =
          static_cast<int>(order_json_values(sort_value(a, column), sort_value(b, column)));
      return ascending ? c : -c;
    });
  };
  // Rows sorted by a column and cut by the LIMIT, where nothing but the sort stands between
  // the rows made and the cut, can be cut as they are made. Left for later: a score order or
  // DISTINCT under a LIMIT still holds every row made before the cut.
  std::optional<RowsKept> kept;
  if (order && limit && !score && !q.distinct) kept.emplace(RowsKept{*limit, sort_rows});
  std::vector<ResultRow> rows = !distinct_as_read
                                    ? execute_match_select(db, q, kept ? &*kept : nullptr)
                                : q.hops.empty() ? distinct_node_rows(db, q)
                                                 : distinct_pattern_rows(db, q);
  if (q.distinct && !distinct_as_read) {
    absl::flat_hash_set<std::string> seen;
    std::erase_if(rows, [&](const ResultRow& r) { return !seen.insert(distinct_key(r)).second; });
  }
  if (score) {
    order_rows_by_score(db, score->expr, score->ascending, rows,
                        ScoredNode{score_member, score->var.value_or("")});
  }
  if (order) sort_rows(rows);
  if (limit && rows.size() > *limit) rows.resize(*limit);
  if (hidden_order) remove_member(rows, kOrderKey);
  if (!score_member.empty()) remove_member(rows, kScoreNode);
  return clear_ids(std::move(rows));
}

void install_match_select_runner() {
  MatchServices services;
  services.run_match_select = [](const Database& db, const MatchQuery& q) {
    return run_match_select(db, q);
  };
  // A join item's rows are its pattern's rows as a select binds them: edge variables hold
  // their metadata, and every condition and filter function of the item applies.
  services.run_pattern = [](const Database& db, const MatchQuery& q) {
    return bind_match_pattern(db, q, std::nullopt).rows;
  };
  install_match_services(std::move(services));
  // A join's aggregates fold with this layer's accumulators; whoever can run a join's
  // pattern items can fold its aggregates too.
  install_join_fold_runner();
}

}  // namespace qv
