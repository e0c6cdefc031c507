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

namespace qv {

namespace {

enum class Kind : uint8_t { Count, Sum, Avg, Min, Max, Distinct, Row };

Kind kind_of(const OutputExpr& e) {
  const auto& v = e.value;
  if (std::holds_alternative<OutputExpr::Count>(v)) return Kind::Count;
  if (std::holds_alternative<OutputExpr::Sum>(v)) return Kind::Sum;
  if (std::holds_alternative<OutputExpr::Avg>(v)) return Kind::Avg;
  if (std::holds_alternative<OutputExpr::Min>(v)) return Kind::Min;
  if (std::holds_alternative<OutputExpr::Max>(v)) return Kind::Max;
  if (std::holds_alternative<OutputExpr::CountDistinct>(v)) return Kind::Distinct;
  return Kind::Row;
}

const NumExpr& argument(const OutputExpr& e) {
  if (const auto* s = std::get_if<OutputExpr::Sum>(&e.value)) return s->expr;
  if (const auto* s = std::get_if<OutputExpr::Avg>(&e.value)) return s->expr;
  if (const auto* s = std::get_if<OutputExpr::Min>(&e.value)) return s->expr;
  return std::get<OutputExpr::Max>(e.value).expr;
}

JsonValue float_or_null(double d) {
  return std::isfinite(d) ? JsonValue::from_f64(d) : JsonValue();
}

}  // namespace

struct RowFold::Group {
  std::optional<BindingRow> first;
  std::vector<Accumulator> accs;
};

RowFold::RowFold(const MatchQuery& q) : q_(q) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const MatchOutput& o : q.outputs) {
    Accumulator a;
    const Kind k = kind_of(o.expr);
    if (k == Kind::Sum || k == Kind::Avg) a.value = -0.0;  // as the rows sum
    if (k == Kind::Min) a.value = kInf;
    if (k == Kind::Max) a.value = -kInf;
    initial_.push_back(std::move(a));
  }
  // A select without GROUP BY answers one row even over no row.
  if (!q.group_by) groups_.push_back(Group{std::nullopt, initial_});
}

RowFold::~RowFold() = default;

void RowFold::add(const BindingRow& row) {
  size_t at = 0;
  if (q_.group_by) {
    key_.clear();
    for (const auto& [var, field] : *q_.group_by) {
      const JsonValue* v = nullptr;
      auto it = row.find(absl_view(var));
      if (it != row.end() && it->second.is_object()) v = it->second.as_object().find(field);
      write_value_key(v != nullptr ? *v : JsonValue(), key_);
      key_.push_back('\0');
    }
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
    switch (kind_of(e)) {
      case Kind::Count:
        ++a.count;
        break;
      case Kind::Sum:
      case Kind::Avg:
        a.value += eval_num_expr(argument(e), row);
        ++a.count;
        break;
      case Kind::Min: {
        const double x = eval_num_expr(argument(e), row);
        if (x < a.value) a.value = x;  // NaN compares false and is passed over
        break;
      }
      case Kind::Max: {
        const double x = eval_num_expr(argument(e), row);
        if (x > a.value) a.value = x;
        break;
      }
      case Kind::Distinct: {
        // A bare variable counts the distinct values it binds, a property its values.
        const auto& d = std::get<OutputExpr::CountDistinct>(e.value);
        auto it = row.find(absl_view(d.var));
        const JsonValue* v = nullptr;
        if (it != row.end()) {
          if (d.prop == "*") {
            if (!it->second.is_null()) v = &it->second;
          } else {
            v = it->second.get(d.prop);
          }
        }
        if (v == nullptr) break;
        std::string text;
        write_value_key(*v, text);
        const uint64_t bytes = text.size();
        if (a.distinct.insert(std::move(text)).second) {
          held_.add(bytes + 2 * sizeof(std::string) + 16);
        }
        break;
      }
      case Kind::Row:
        break;
    }
  }
}

std::vector<ResultRow> RowFold::finish() {
  std::vector<ResultRow> out;
  out.reserve(groups_.size());
  for (const Group& g : groups_) {
    std::span<const BindingRow> rows =
        g.first ? std::span<const BindingRow>(&*g.first, 1) : std::span<const BindingRow>();
    JsonValue::Object o;
    for (size_t i = 0; i < q_.outputs.size(); ++i) {
      const Accumulator& a = g.accs[i];
      const std::string& alias = q_.outputs[i].alias;
      switch (kind_of(q_.outputs[i].expr)) {
        case Kind::Count:
          o.insert_or_assign(alias, JsonValue::from_u64(a.count));
          break;
        case Kind::Sum:
          o.insert_or_assign(alias,
                             a.count > 0 ? float_or_null(a.value) : JsonValue::from_f64(0.0));
          break;
        case Kind::Avg:
          o.insert_or_assign(alias, a.count > 0
                                        ? float_or_null(a.value / static_cast<double>(a.count))
                                        : JsonValue());
          break;
        case Kind::Min:
        case Kind::Max:
          o.insert_or_assign(alias, float_or_null(a.value));
          break;
        case Kind::Distinct:
          o.insert_or_assign(alias, JsonValue::from_u64(a.distinct.size()));
          break;
        case Kind::Row:
          // Read from the group's first row as the grouping of rows reads it.
          for (auto& [name, value] :
               project_match_outputs(std::span(&q_.outputs[i], 1), rows)) {
            o.insert_or_assign(name, std::move(value));
          }
          break;
      }
    }
    out.push_back(ResultRow{"", JsonValue::object(std::move(o)), 0});
  }
  return out;
}

}  // namespace qv
