/*
 * Refuses a parsed select whose names do not resolve, by throwing a QueryError that quotes the
 * name. The variable checks gather the bound names into one set, then walk the expression trees
 * against it; the recursive helpers end in a plain set lookup. For a graph select that set is
 * replaced stage by stage, so the order of the checks decides which names are visible. Output keys
 * go through the same kind of set, where a failed insert reveals a duplicate.
 */
#include "sql/select_names.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include <utility>

#include "common/overloaded.h"

namespace qv {

namespace {

// The names a select may read where a check stands, and what binds them, for the refusal.
struct Names : absl::flat_hash_set<std::string> {
  // A view, so it must refer to text that outlives the set; both values used here are string
  // literals.
  std::string_view binder = "the MATCH pattern or a WITH stage";
};

void need(const Names& bound, std::string_view var) {
  if (!bound.contains(std::string(var))) {
    throw QueryError::invalid_value(
        fmt::format("variable \"{}\" is not bound by {}", var, bound.binder));
  }
}

// Adds to what the set already holds, so a stage's aliases survive, and a variable repeated across
// hops stays one entry.
void add_pattern_vars(Names& names, const std::optional<std::string>& start,
                      const std::vector<HopPattern>& hops) {
  if (start) names.insert(*start);
  for (const HopPattern& h : hops) {
    names.insert(h.target);
    if (h.edge_var) names.insert(*h.edge_var);
  }
}

// The generic branch takes whatever is neither a property nor a literal, so such a node must have
// non-null left and right operands.
void need_num(const Names& bound, const NumExpr& e) {
  std::visit(Overloaded{
                 [&](const NumExpr::Prop& p) { need(bound, p.var); },
                 [](const NumExpr::Lit&) {},
                 [&](const auto& bin) {
                   need_num(bound, *bin.left);
                   need_num(bound, *bin.right);
                 },
             },
             e.value());
}

void need_str(const Names& bound, const StrExpr& e) {
  std::visit(Overloaded{
                 [&](const StrExpr::Prop& p) { need(bound, p.var); },
                 [](const StrExpr::Lit&) {},
                 [&](const StrExpr::Lower& l) { need_str(bound, *l.operand); },
                 [&](const auto& list) {
                   for (const StrExpr& part : list.parts) need_str(bound, part);
                 },
             },
             e.value());
}

void need_output(const Names& bound, const OutputExpr& e) {
  // There is no generic fallback: a new kind of output fails to compile until it says which
  // variables it reads.
  std::visit(Overloaded{
                 [&](const OutputExpr::Sum& s) { need_num(bound, s.expr); },
                 [&](const OutputExpr::Avg& s) { need_num(bound, s.expr); },
                 [&](const OutputExpr::Min& s) { need_num(bound, s.expr); },
                 [&](const OutputExpr::Max& s) { need_num(bound, s.expr); },
                 [&](const OutputExpr::CountValue& s) { need_num(bound, s.expr); },
                 [&](const OutputExpr::Text& t) { need_str(bound, t.expr); },
                 [&](const OutputExpr::Case& c) {
                   for (const auto& [cond, value] : c.branches) need(bound, cond.var);
                 },
                 [](const OutputExpr::Count&) {},
                 [](const OutputExpr::Now&) {},
                 [&](const OutputExpr::Var& v) { need(bound, v.var); },
                 [&](const OutputExpr::PathAttr& p) { need(bound, p.var); },
                 [&](const OutputExpr::VarProp& p) { need(bound, p.var); },
             },
             e.value);
}

// A bare name is looked up whole, which lets one stage read an alias made by the stage before it;
// a field needs only its variable bound.
void need_with(const Names& bound, const WithExpr& e) {
  std::visit(Overloaded{
                 [&](const WithExpr::Field& f) { need(bound, f.var); },
                 [&](const WithExpr::Name& n) { need(bound, n.name); },
                 [](const WithExpr::Number&) {},
                 [&](const WithExpr::Binary& b) {
                   need_with(bound, *b.left);
                   need_with(bound, *b.right);
                 },
             },
             e.value);
}

}  // namespace

// Stops at the first repeat: for a, b, a the third insert fails and the error names a. An empty
// list passes.
void check_distinct_output_keys(std::span<const std::string> keys) {
  Names seen;
  for (const std::string& k : keys) {
    if (!seen.insert(k).second) {
      throw QueryError::invalid_value(fmt::format(
          "two output columns have the key \"{}\"; give the columns aliases (… AS name) "
          "that differ",
          k));
    }
  }
}

void check_match_output_keys(const std::vector<MatchOutput>& outputs) {
  std::vector<std::string> keys;
  keys.reserve(outputs.size());
  for (const MatchOutput& o : outputs) keys.push_back(o.alias);
  check_distinct_output_keys(keys);
}

// Returns the error instead of throwing it, so callers write the throw; the collection select uses
// it for score columns too.
QueryError group_by_refused(std::string_view name, std::string_view what) {
  return QueryError::invalid_value(fmt::format(
      "GROUP BY {} names {} column, which has no value per row to group by", name, what));
}

std::optional<std::pair<std::string, std::string>> match_group_alias(
    const std::vector<MatchOutput>& outputs, std::string_view name) {
  for (const MatchOutput& o : outputs) {
    if (o.alias != name) continue;
    // Tested before the property check, since an aggregate would otherwise get the less exact
    // refusal for computed columns.
    if (is_aggregate_output(o.expr)) throw group_by_refused(name, "an aggregate");
    const auto* prop = std::get_if<OutputExpr::Prop>(&o.expr.value);
    if (prop == nullptr || prop->prop == "*") {
      // Graph groups are keyed by a variable's field; a computed value is no such key.
      throw QueryError::invalid_value(fmt::format(
          "GROUP BY {} names a computed column; a graph select groups by var.field", name));
    }
    return std::pair{prop->var, prop->prop};
  }
  // No alias matched, which is not an error here; the caller decides what the name means.
  return std::nullopt;
}

void check_match_variables(const MatchQuery& q) {
  Names bound;
  add_pattern_vars(bound, q.start_var, q.hops);
  if (q.path_var) bound.insert(*q.path_var);
  for (const MatchCondition& c : q.conditions) need(bound, c.var);
  if (q.with_stages) {
    for (const WithStage& stage : *q.with_stages) {
      // Starts empty, so a name survives a stage only if the stage lists or binds it again. With a
      // and b bound, a stage that yields a under the alias x and hops to c leaves x and c; reading
      // b afterwards is refused.
      Names next;
      for (const WithItem& item : stage.items) {
        // Looked up in the previous scope, not the new one, so an item cannot read the alias of
        // another item in its own stage.
        if (item.expr) need_with(bound, *item.expr);
        next.insert(item.alias);
      }
      // Must precede the stage's conditions, which may read both its aliases and the variables of
      // its own pattern.
      add_pattern_vars(next, stage.start_var, stage.hops);
      for (const MatchCondition& c : stage.conditions) need(next, c.var);
      bound = std::move(next);
    }
  }
  // From here on the set is the last stage's scope, or the main pattern's when there are no
  // stages.
  for (const MatchOutput& o : q.outputs) need_output(bound, o.expr);
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by) need(bound, var);
  }
  if (!q.order_by) return;
  const auto* key = std::get_if<MatchOrder::Key>(&q.order_by->value);
  if (key == nullptr) return;
  // A name alone names an output column (one no output has leaves the order as it is); a
  // var.field key reads the variable.
  const size_t dot = key->key.find('.');
  if (dot == std::string::npos) return;
  for (const MatchOutput& o : q.outputs) {
    // An alias may itself contain a dot, so the whole key is compared before it is split.
    if (o.alias == key->key) return;
  }
  // For the key a.age the dot is at index 1, so a is the variable looked up; the field is not
  // checked.
  need(bound, std::string_view(key->key).substr(0, dot));
}

void check_join_variables(const std::vector<MatchOutput>& outputs,
                          const std::vector<MatchCondition>& conditions,
                          std::span<const std::string> bound) {
  Names names;
  // Set before the first lookup so that a refusal speaks of FROM items instead of the default
  // wording for graph patterns.
  names.binder = "any FROM item";
  names.insert(bound.begin(), bound.end());
  for (const MatchOutput& o : outputs) need_output(names, o.expr);
  for (const MatchCondition& c : conditions) need(names, c.var);
}

}  // namespace qv
