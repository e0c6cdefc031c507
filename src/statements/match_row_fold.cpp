/*
 * Turns a stream of rows into grouped aggregate results without keeping the rows. The constructor
 * prepares one starting accumulator per output; add finds or creates a row's group through a text
 * key and updates that group's accumulators; finish then builds one object per group. Output i
 * uses accumulator i throughout, so the query's outputs must stay unchanged, and the query alive,
 * as long as the fold is used. The free functions classify outputs and turn a finished accumulator
 * into its JSON value.
 */
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/absl_string.h"
#include "exec/query_budget.h"
#include "query/value_compare.h"
#include "statements/match_select_parts.h"
#include "statements/match_shortcuts.h"

namespace qv {

namespace {

// JSON has no NaN or infinity, so a sum that overflowed becomes null.
JsonValue float_or_null(double d) {
  return std::isfinite(d) ? JsonValue::from_f64(d) : JsonValue();
}

}  // namespace

FoldKind fold_kind(const OutputExpr& e) {
  const auto& v = e.value;
  if (std::holds_alternative<OutputExpr::Count>(v)) return FoldKind::Count;
  if (std::holds_alternative<OutputExpr::Sum>(v)) return FoldKind::Sum;
  if (std::holds_alternative<OutputExpr::Avg>(v)) return FoldKind::Avg;
  if (std::holds_alternative<OutputExpr::Min>(v)) return FoldKind::Min;
  if (std::holds_alternative<OutputExpr::Max>(v)) return FoldKind::Max;
  if (std::holds_alternative<OutputExpr::CountDistinct>(v)) return FoldKind::Distinct;
  if (std::holds_alternative<OutputExpr::CountValue>(v)) return FoldKind::CountValue;
  return FoldKind::Row;
}

// Non-null for exactly the kinds whose cases in add dereference it; a new value aggregate has to
// be entered here and in fold_kind alike.
const NumExpr* value_argument(const OutputExpr& e) {
  if (const auto* s = std::get_if<OutputExpr::Sum>(&e.value)) return &s->expr;
  if (const auto* s = std::get_if<OutputExpr::Avg>(&e.value)) return &s->expr;
  if (const auto* s = std::get_if<OutputExpr::Min>(&e.value)) return &s->expr;
  if (const auto* s = std::get_if<OutputExpr::Max>(&e.value)) return &s->expr;
  if (const auto* s = std::get_if<OutputExpr::CountValue>(&e.value)) return &s->expr;
  return nullptr;
}

JsonValue folded_value(FoldKind kind, double value, uint64_t count, size_t distinct) {
  switch (kind) {
    case FoldKind::Count:
    case FoldKind::CountValue:
      return JsonValue::from_u64(count);
    case FoldKind::Sum:
      // With no number taken the accumulator still holds -0.0, so plain 0.0 is given instead.
      return count > 0 ? float_or_null(value) : JsonValue::from_f64(0.0);
    case FoldKind::Avg:
      // The count includes weights: 2 with weight 3 and 6 with weight 1 leave value 12 and count
      // 4, a mean of 3. Testing the count first avoids 0/0.
      return count > 0 ? float_or_null(value / static_cast<double>(count)) : JsonValue();
    case FoldKind::Min:
    case FoldKind::Max:
      return float_or_null(value);
    case FoldKind::Distinct:
      return JsonValue::from_u64(distinct);
    case FoldKind::Row:
      break;
  }
  return JsonValue();
}

struct RowFold::Group {
  // Empty only until the group's first row arrives.
  std::optional<BindingRow> first;
  std::vector<Accumulator> accs;
};

RowFold::RowFold(const MatchQuery& q) : q_(q) {
  for (const MatchOutput& o : q.outputs) {
    Accumulator a;
    const FoldKind k = fold_kind(o.expr);
    // -0.0 is the neutral start of a float sum: -0.0 + -0.0 stays -0.0, while starting from 0.0
    // would give 0.0.
    if (k == FoldKind::Sum || k == FoldKind::Avg) a.value = -0.0;  // as the rows sum
    if (k == FoldKind::Max) a.extreme = NumberExtreme(true);
    initial_.push_back(std::move(a));
  }
  // A select without GROUP BY answers one row even over no row.
  if (!q.group_by) groups_.push_back(Group{std::nullopt, initial_});
}

// Defined here because Group is incomplete in the header, and destroying the vector of groups
// needs the whole type.
RowFold::~RowFold() = default;

void RowFold::add(const BindingRow& row, uint64_t weight) {
  // Without GROUP BY this stays 0, the group the constructor made.
  size_t at = 0;
  if (q_.group_by) {
    key_.clear();
    for (const auto& [var, field] : *q_.group_by) {
      const JsonValue* v = nullptr;
      auto it = row.find(absl_view(var));
      if (it != row.end() && it->second.is_object()) v = it->second.as_object().find(field);
      // A missing variable, a value that is no object and a missing member are all keyed as null,
      // so such rows share a group with written nulls.
      write_value_key(v != nullptr ? *v : JsonValue(), key_);
      // Ends each part, so that neighbouring values do not run together in the key.
      key_.push_back('\0');
    }
    // The size before the push is the index the new group will get. Indexes stay valid when the
    // vector grows, which pointers to groups would not.
    auto [it, fresh] = index_.try_emplace(key_, groups_.size());
    if (fresh) {
      held_.add(2 * (key_.size() + sizeof(std::string)) + sizeof(Group) +
                initial_.size() * sizeof(Accumulator));
      groups_.push_back(Group{std::nullopt, initial_});
    }
    at = it->second;
  }
  Group& g = groups_[at];
  if (!g.first) {
    held_.add(approx_bytes(row));
    g.first = row;
  }
  for (size_t i = 0; i < q_.outputs.size(); ++i) {
    const OutputExpr& e = q_.outputs[i].expr;
    Accumulator& a = g.accs[i];
    switch (fold_kind(e)) {
      case FoldKind::Count:
        add_count(a.count, weight);
        break;
      case FoldKind::Sum:
      case FoldKind::Avg:
      case FoldKind::CountValue: {
        const std::optional<double> x = eval_num_counted(*value_argument(e), row);
        // A row without a number changes neither sum nor count, so it does not pull AVG down.
        if (!x) break;
        // A weight of 3 on 2.5 adds 7.5 here and 3 to the count. COUNT(v.p) passes through too,
        // but only its count is read.
        a.value += weight == 1 ? *x : *x * static_cast<double>(weight);
        add_count(a.count, weight);
        break;
      }
      case FoldKind::Min:
      case FoldKind::Max:
        // Weight plays no part here: repeating a number moves no bound.
        add_extreme(a.extreme, *value_argument(e), row);
        break;
      case FoldKind::Distinct: {
        // A bare variable counts the distinct values it binds, a property its values.
        const auto& d = std::get<OutputExpr::CountDistinct>(e.value);
        auto it = row.find(absl_view(d.var));
        const JsonValue* v = nullptr;
        if (it != row.end()) v = d.prop == "*" ? &it->second : it->second.get(d.prop);
        if (v == nullptr || v->is_null()) break;  // null is no value, missing or written
        std::string text;
        write_value_key(*v, text);
        // Taken before the text is moved into the set; only a key new to the set is charged.
        const uint64_t bytes = text.size();
        if (a.distinct.insert(std::move(text)).second) {
          held_.add(bytes + 2 * sizeof(std::string) + 16);
        }
        break;
      }
      case FoldKind::Row:
        break;
    }
  }
}

std::vector<ResultRow> RowFold::finish() {
  std::vector<ResultRow> out;
  out.reserve(groups_.size());
  for (const Group& g : groups_) {
    // The span is empty only for a select without GROUP BY that met no row; a bare variable output
    // then adds no member.
    std::span<const BindingRow> rows =
        g.first ? std::span<const BindingRow>(&*g.first, 1) : std::span<const BindingRow>();
    JsonValue::Object o;
    for (size_t i = 0; i < q_.outputs.size(); ++i) {
      const Accumulator& a = g.accs[i];
      const std::string& alias = q_.outputs[i].alias;
      const FoldKind kind = fold_kind(q_.outputs[i].expr);
      switch (kind) {
        case FoldKind::Count:
        case FoldKind::CountValue:
        case FoldKind::Sum:
        case FoldKind::Avg:
        case FoldKind::Distinct:
          // Outputs sharing an alias overwrite each other, the last one staying.
          o.insert_or_assign(alias, folded_value(kind, a.value, a.count, a.distinct.size()));
          break;
        case FoldKind::Min:
        case FoldKind::Max:
          o.insert_or_assign(alias, a.extreme.finish());
          break;
        case FoldKind::Row:
          // Read from the group's first row as the grouping of rows reads it.
          for (auto& [name, value] :
               project_match_outputs(std::span(&q_.outputs[i], 1), rows)) {
            o.insert_or_assign(name, std::move(value));
          }
          break;
      }
    }
    // Id 0, since a group stands for no single node.
    out.push_back(ResultRow{"", JsonValue::object(std::move(o)), 0});
  }
  return out;
}

}  // namespace qv
