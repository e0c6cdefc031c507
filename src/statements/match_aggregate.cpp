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
#include "statements/match_select_runner.h"
#include "statements/match_shortcuts.h"

namespace qv {

namespace {

std::atomic<bool> g_shortcuts{true};
thread_local int t_last_shortcut = 0;

const JsonValue kNull;

// ---- the aggregate road: accumulators over bindings held as node ids

struct Accumulator {
  enum class Kind : uint8_t { Count, Sum, SumCount, Min, Max, Distinct, Key, Expr };
  Kind kind = Kind::Expr;
  double value = 0.0;
  uint64_t count = 0;
  size_t key = 0;  // GROUP BY position of a Key output
  absl::flat_hash_set<std::string> distinct;
};

struct Group {
  std::vector<JsonValue> keys;
  std::vector<Accumulator> accs;
};

// Groups in first-seen order with a lookup by key text.
struct Groups {
  absl::flat_hash_map<std::string, size_t> index;
  std::vector<Group> list;
};

const NumExpr* value_argument(const OutputExpr& e) {
  if (const auto* s = std::get_if<OutputExpr::Sum>(&e.value)) return &s->expr;
  if (const auto* s = std::get_if<OutputExpr::Avg>(&e.value)) return &s->expr;
  if (const auto* s = std::get_if<OutputExpr::Min>(&e.value)) return &s->expr;
  if (const auto* s = std::get_if<OutputExpr::Max>(&e.value)) return &s->expr;
  return nullptr;
}

// The GROUP BY position of a field output that is itself a key.
std::optional<size_t> key_position(const MatchQuery& q, const OutputExpr& e) {
  const auto* p = std::get_if<OutputExpr::Prop>(&e.value);
  if (p == nullptr || !q.group_by) return std::nullopt;
  for (size_t i = 0; i < q.group_by->size(); ++i) {
    if ((*q.group_by)[i].first == p->var && (*q.group_by)[i].second == p->prop) return i;
  }
  return std::nullopt;
}

std::vector<Accumulator> initial_accumulators(const MatchQuery& q) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<Accumulator> accs;
  accs.reserve(q.outputs.size());
  for (const MatchOutput& o : q.outputs) {
    Accumulator a;
    const auto& v = o.expr.value;
    if (std::holds_alternative<OutputExpr::Count>(v)) {
      a.kind = Accumulator::Kind::Count;
    } else if (std::holds_alternative<OutputExpr::Sum>(v)) {
      a.kind = Accumulator::Kind::Sum;
      a.value = -0.0;  // the identity of IEEE addition, as the row evaluator sums
    } else if (std::holds_alternative<OutputExpr::Avg>(v)) {
      a.kind = Accumulator::Kind::SumCount;
      a.value = -0.0;
    } else if (std::holds_alternative<OutputExpr::Min>(v)) {
      a.kind = Accumulator::Kind::Min;
      a.value = kInf;
    } else if (std::holds_alternative<OutputExpr::Max>(v)) {
      a.kind = Accumulator::Kind::Max;
      a.value = -kInf;
    } else if (std::holds_alternative<OutputExpr::CountDistinct>(v)) {
      a.kind = Accumulator::Kind::Distinct;
    } else if (std::optional<size_t> k = key_position(q, o.expr)) {
      a.kind = Accumulator::Kind::Key;
      a.key = *k;
    }
    accs.push_back(std::move(a));
  }
  return accs;
}

JsonValue float_or_null(double d) {
  return std::isfinite(d) ? JsonValue::from_f64(d) : JsonValue();
}

JsonValue render(const Accumulator& a, const Group& g, const OutputExpr& expr) {
  switch (a.kind) {
    case Accumulator::Kind::Count:
      return JsonValue::from_u64(a.count);
    case Accumulator::Kind::Sum:
      return a.count > 0 ? float_or_null(a.value) : JsonValue::from_f64(0.0);
    case Accumulator::Kind::SumCount:
      return a.count > 0 ? float_or_null(a.value / static_cast<double>(a.count)) : JsonValue();
    case Accumulator::Kind::Min:
    case Accumulator::Kind::Max:
      return float_or_null(a.value);
    case Accumulator::Kind::Distinct:
      return JsonValue::from_u64(a.distinct.size());
    case Accumulator::Kind::Key:
      return a.key < g.keys.size() ? g.keys[a.key] : JsonValue();
    case Accumulator::Kind::Expr:
      break;
  }
  // Only NOW reaches here on this road: evaluated with no row bound.
  return eval_sql_expr(expr, {});
}

std::vector<JsonValue> finish_groups(const MatchQuery& q, Groups groups) {
  std::vector<JsonValue> out;
  out.reserve(groups.list.size());
  for (const Group& g : groups.list) {
    JsonValue::Object o;
    for (size_t i = 0; i < q.outputs.size(); ++i) {
      o.insert_or_assign(q.outputs[i].alias, render(g.accs[i], g, q.outputs[i].expr));
    }
    out.push_back(JsonValue::object(std::move(o)));
  }
  return out;
}

bool names_hop_variable(const AggregateShape& s, std::string_view var) {
  return s.positions.contains(absl_view(var));
}

// Whether the accumulators over ids answer the select: every output an aggregate over hop
// variables, COUNT(*), NOW or a GROUP BY key; every condition a literal on a hop variable
// (the bindings already passed them); nothing read from the start variable.
bool aggregate_road_fits(const AggregateShape& s) {
  const MatchQuery& q = s.q;
  bool any_aggregate = false;
  std::vector<std::string> hop_names;
  for (const HopPattern& h : q.hops) hop_names.push_back(h.target);
  for (const MatchOutput& o : q.outputs) {
    const auto& v = o.expr.value;
    if (is_aggregate_output(o.expr)) any_aggregate = true;
    if (const NumExpr* arg = value_argument(o.expr)) {
      for (const auto& [var, field] : collect_condition_fields(*arg)) {
        if (!names_hop_variable(s, var)) return false;
      }
    } else if (const auto* d = std::get_if<OutputExpr::CountDistinct>(&v)) {
      if (!names_hop_variable(s, d->var)) return false;
    } else if (std::holds_alternative<OutputExpr::Count>(v) ||
               std::holds_alternative<OutputExpr::Now>(v)) {
    } else if (!key_position(q, o.expr)) {
      return false;
    }
  }
  if (!any_aggregate) return false;
  for (const MatchCondition& c : q.conditions) {
    if (!c.value.is_literal() || !names_hop_variable(s, c.var)) return false;
  }
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) {
      if (!names_hop_variable(s, var)) return false;
    }
  }
  if (q.start_var) {
    // A hop that repeats the start variable binds the same node, but its reads come from
    // the start's document on the other roads; keep them there.
    if (names_hop_variable(s, *q.start_var)) return false;
  }
  return true;
}

std::vector<JsonValue> aggregate_bindings(const AggregateShape& s, std::span<const MatchRow> rows) {
  const MatchQuery& q = s.q;
  const Database& db = s.db;
  // The variables whose documents the accumulators read.
  NameSet wanted;
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) wanted.insert(var);
  }
  for (const MatchOutput& o : q.outputs) {
    if (const auto* d = std::get_if<OutputExpr::CountDistinct>(&o.expr.value)) {
      wanted.insert(d->var);
    }
    if (const NumExpr* arg = value_argument(o.expr)) {
      for (const auto& [var, field] : collect_condition_fields(*arg)) wanted.insert(var);
    }
  }
  std::vector<size_t> wanted_positions;
  for (const auto& [var, pos] : s.positions) {
    if (wanted.contains(var)) wanted_positions.push_back(pos);
  }
  // Each wanted document once, front to back through the payload store.
  absl::flat_hash_set<uint64_t> ids;
  for (const MatchRow& r : rows) {
    for (size_t p : wanted_positions) {
      if (p < r.hop_ids.size()) ids.insert(r.hop_ids[p]);
    }
  }
  std::vector<std::pair<uint64_t, PayloadLocation>> located;
  located.reserve(ids.size());
  for (uint64_t id : ids) {
    if (std::optional<PayloadLocation> loc = db.payload_location(id)) {
      located.emplace_back(id, *loc);
    }
  }
  std::sort(located.begin(), located.end(),
            [](const auto& x, const auto& y) { return x.second.offset < y.second.offset; });
  PayloadMap payloads;
  payloads.reserve(located.size());
  for (const auto& [id, loc] : located) {
    if (std::optional<JsonValue> doc = db.payload_value(id, loc)) {
      payloads.emplace(id, std::move(*doc));
    }
  }

  const std::vector<Accumulator> initial = initial_accumulators(q);
  const size_t nkeys = q.group_by ? q.group_by->size() : 0;
  Groups groups;
  std::vector<const JsonValue*> key_values(nkeys);
  for (const MatchRow& r : rows) {
    const IdRow row{r.hop_ids, &s.positions, &payloads};
    for (size_t k = 0; k < nkeys; ++k) {
      key_values[k] = lookup_row_value(row, (*q.group_by)[k].first, (*q.group_by)[k].second);
    }
    auto [it, fresh] = groups.index.try_emplace(group_key_text(key_values), groups.list.size());
    if (fresh) {
      Group g;
      for (const JsonValue* v : key_values) g.keys.push_back(v ? *v : JsonValue());
      g.accs = initial;
      groups.list.push_back(std::move(g));
    }
    Group& g = groups.list[it->second];
    for (size_t i = 0; i < q.outputs.size(); ++i) {
      Accumulator& a = g.accs[i];
      const OutputExpr& e = q.outputs[i].expr;
      switch (a.kind) {
        case Accumulator::Kind::Count:
          add_count(a.count, 1);
          break;
        case Accumulator::Kind::Sum:
          a.value += eval_row_score(*value_argument(e), row);
          add_count(a.count, 1);
          break;
        case Accumulator::Kind::SumCount:
          a.value += eval_row_score(*value_argument(e), row);
          add_count(a.count, 1);
          break;
        case Accumulator::Kind::Min: {
          const double x = eval_row_score(*value_argument(e), row);
          if (x < a.value) a.value = x;  // NaN compares false and leaves it
          break;
        }
        case Accumulator::Kind::Max: {
          const double x = eval_row_score(*value_argument(e), row);
          if (x > a.value) a.value = x;
          break;
        }
        case Accumulator::Kind::Distinct: {
          const auto& d = std::get<OutputExpr::CountDistinct>(e.value);
          if (d.prop == "*") {
            // A bare variable counts the distinct nodes it binds.
            const size_t at = s.positions.find(absl_view(d.var))->second;
            if (at < r.hop_ids.size()) a.distinct.insert(std::to_string(r.hop_ids[at]));
          } else if (const JsonValue* v = lookup_row_value(row, d.var, d.prop)) {
            std::string key;
            write_value_key(*v, key);
            a.distinct.insert(std::move(key));
          }
          break;
        }
        case Accumulator::Kind::Key:
        case Accumulator::Kind::Expr:
          break;
      }
    }
  }
  // An aggregate without GROUP BY answers one row even over no binding.
  if (groups.list.empty() && !q.group_by) groups.list.push_back(Group{{}, initial});
  return finish_groups(q, std::move(groups));
}

// ---- grouping over projected binding rows

const JsonValue* row_value(const BindingRow& row, std::string_view var, std::string_view field) {
  auto it = row.find(absl_view(var));
  return it == row.end() ? nullptr : it->second.get(field);
}

std::vector<JsonValue> group_binding_rows(const MatchQuery& q, std::span<const BindingRow> rows) {
  auto object_over = [&](std::span<const BindingRow> group) {
    JsonValue::Object o;
    for (const MatchOutput& m : q.outputs) {
      // A bare variable (property "*") stands for its whole bound value, as on the row road.
      const auto* p = std::get_if<OutputExpr::Prop>(&m.expr.value);
      if (p != nullptr && p->prop == "*") {
        const JsonValue* v = nullptr;
        if (!group.empty()) {
          auto it = group.front().find(absl_view(p->var));
          if (it != group.front().end()) v = &it->second;
        }
        o.insert_or_assign(m.alias, v != nullptr ? *v : JsonValue());
        continue;
      }
      project_row_column(o, m.expr, m.alias, group);
    }
    return JsonValue::object(std::move(o));
  };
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
  if (limit && values.size() > *limit) values.resize(*limit);
  std::vector<ResultRow> out;
  out.reserve(values.size());
  for (JsonValue& v : values) out.push_back(ResultRow{"", std::move(v), 0});
  return out;
}

}  // namespace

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
      NameSet kept;
      for (const WithItem& item : stage.items) {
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
      if (field != "*" || !bound.contains(var)) continue;
      throw QueryError::invalid_value(fmt::format(
          "aggregate over the bare variable {}: SUM, AVG, MIN and MAX need a property, as in "
          "{}.field",
          var, var));
    }
  }
}

bool is_aggregate_output(const OutputExpr& e) {
  return std::holds_alternative<OutputExpr::Count>(e.value) || is_value_aggregate(e);
}

bool is_value_aggregate(const OutputExpr& e) {
  return std::holds_alternative<OutputExpr::CountDistinct>(e.value) ||
         std::holds_alternative<OutputExpr::Sum>(e.value) ||
         std::holds_alternative<OutputExpr::Avg>(e.value) ||
         std::holds_alternative<OutputExpr::Min>(e.value) ||
         std::holds_alternative<OutputExpr::Max>(e.value);
}

bool match_select_aggregates(const MatchQuery& q) {
  if (q.group_by) return true;
  return std::any_of(q.outputs.begin(), q.outputs.end(),
                     [](const MatchOutput& o) { return is_aggregate_output(o.expr); });
}

void set_match_aggregate_shortcuts(bool enabled) { g_shortcuts = enabled; }
bool match_aggregate_shortcuts() { return g_shortcuts; }
int last_match_aggregate_shortcut() { return t_last_shortcut; }

std::string group_key_text(std::span<const JsonValue* const> values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text.push_back('\0');
    write_value_key(values[i] != nullptr ? *values[i] : kNull, text);
  }
  return text;
}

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
  if (by_key) {
    rows = std::move(*by_key);
  } else {
    ExpandOptions options;
    options.track_paths = s.track_paths;
    options.record_slugs = record_slugs;
    rows = expand_match_pattern(s.db, s.starts, q.hops, options);
  }
  if (!s.same_as.empty()) {
    std::erase_if(rows, [&](const MatchRow& r) {
      for (size_t i = 0; i < s.same_as.size() && i < r.hop_ids.size(); ++i) {
        if (!s.same_as[i]) continue;
        const size_t at = *s.same_as[i];
        const uint64_t other = at == kRepeatsStart ? r.start_id : r.hop_ids[at];
        if (r.hop_ids[i] != other) return true;
      }
      return false;
    });
  }
  return match_pattern_rows(s.db, std::move(rows), q.conditions, s.positions);
}

std::vector<ResultRow> execute_match_aggregate(const Database& db, const MatchQuery& q) {
  t_last_shortcut = 0;
  if (q.limit && *q.limit == 0) return {};
  // Grouping over the row road's own binding: every condition, filter function, repeated
  // variable and walked edge applied as for a plain select, so the groups hold its rows.
  auto group_bound_rows = [&] {
    BoundRows bound = bind_match_pattern(db, q, std::nullopt);
    if (bound.rows.empty() && q.group_by) return std::vector<ResultRow>{};
    return values_to_rows(group_binding_rows(q, bound.rows), q.limit);
  };
  // No shortcut could honour a filter function, and a pattern of one node has nothing to
  // count.
  if (!q.filters.empty() || q.hops.empty()) return group_bound_rows();

  const std::vector<uint64_t> starts = start_node_ids(db, q.start);
  const AggregateShape s = aggregate_shape(db, q, starts);
  if (g_shortcuts) {
    if (std::optional<std::vector<JsonValue>> answer = try_match_shortcuts(s, t_last_shortcut)) {
      return values_to_rows(std::move(*answer), q.limit);
    }
  }
  if (aggregate_road_fits(s)) {
    const std::vector<MatchRow> bindings = aggregate_pattern_bindings(s, false);
    return values_to_rows(aggregate_bindings(s, bindings), q.limit);
  }
  return group_bound_rows();
}

}  // namespace qv
