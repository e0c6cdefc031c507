/*
 * Evaluates the expression trees of graph selects and answers questions about them: how deep they
 * nest, which variables they read and whether they aggregate. An output item enters through
 * eval_sql_expr, whose visitor takes plain reads, path folds and text from the group's first row,
 * and scans the whole group for counts, SUM, AVG, MIN and MAX. Numeric trees share one recursive
 * evaluator that differs between callers only in the leaf reader, which finds a property's number
 * and decides whether a missing one reads as 0 or voids the expression. MIN and MAX feed a
 * NumberExtreme row by row, so that large integers are not rounded.
 */
#include "query/graph_expr.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json_writer.h"
#include "common/number_order.h"
#include "query/date_time.h"
#include "query/unicode_case.h"
#include "query/value_compare.h"

namespace qv {

namespace {

// ---- depth

template <typename Alt>
uint32_t operand_depth(const Alt& alt) {
  // The alternative is recognised by its member names, so one that held its children under another
  // name would count as a leaf of depth 0. The children's depths were stored when they were built,
  // so only the direct children are looked at.
  if constexpr (requires { alt.left; }) {
    return std::max(alt.left->depth(), alt.right->depth());
  } else if constexpr (requires { alt.operand; }) {
    return alt.operand->depth();
  } else if constexpr (requires { alt.parts; }) {
    // A node with an empty parts list stays at 0, the same as a leaf.
    uint32_t d = 0;
    for (const auto& p : alt.parts) d = std::max(d, p.depth());
    return d;
  } else {
    return 0;
  }
}

// ---- reads from rows

// Debian's Abseil has its own string_view type; heterogeneous lookups go through it.
absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// The value of variable `var` in the group's first row.
const JsonValue* first_row_var(std::span<const RowMap> group, std::string_view var) {
  // front() on an empty span is undefined, so the empty group is answered before the row is
  // touched.
  if (group.empty()) return nullptr;
  auto it = group.front().find(key(var));
  return it == group.front().end() ? nullptr : &it->second;
}

const JsonValue* row_prop(const RowMap& row, std::string_view var, std::string_view prop) {
  auto it = row.find(key(var));
  if (it == row.end()) return nullptr;
  return it->second.get(prop);  // nullptr when not an object or without the member
}

const JsonValue* first_row_prop(std::span<const RowMap> group, std::string_view var,
                                std::string_view prop) {
  return group.empty() ? nullptr : row_prop(group.front(), var, prop);
}

// Only a JSON number counts: the text "5" reads as 0.0, as do null and a missing property.
double number_or_zero(const JsonValue* v) {
  return v != nullptr && v->is_number() ? v->as_f64() : 0.0;
}

// JSON has no spelling for infinity or NaN, so an overflowed or undefined result becomes null.
JsonValue float_value(double d) { return std::isfinite(d) ? JsonValue::from_f64(d) : JsonValue(); }

// ---- numeric evaluation shared by the row shapes

// A leaf without a number leaves the whole expression without one, as a null does in SQL.
// The arithmetic runs on doubles and the absence rides in `missing`, so an aggregate pays no
// more per row than the plain form below; a zero divisor gives 0 whether or not an operand
// was missing, and `missing` decides the answer.
template <typename Expr, typename Leaf>
double eval_counted_into(const Expr& expr, const Leaf& leaf, bool& missing) {
  return std::visit(
      [&](const auto& alt) -> double {
        using Alt = std::decay_t<decltype(alt)>;
        // Both sides are evaluated before the operator is looked at, so a missing leaf sets the
        // flag even when the other side is a zero divisor: 6 / 0 gives 0, while v.p / 0 with v.p
        // missing returns 0.0 here but is reported as missing.
        if constexpr (requires { alt.left; }) {
          const double l = eval_counted_into(*alt.left, leaf, missing);
          const double r = eval_counted_into(*alt.right, leaf, missing);
          if constexpr (std::is_same_v<Alt, typename Expr::Div>) return r == 0.0 ? 0.0 : l / r;
          if constexpr (std::is_same_v<Alt, typename Expr::Mul>) return l * r;
          if constexpr (std::is_same_v<Alt, typename Expr::Add>) return l + r;
          // Reached for Sub alone, being what is left after the three tests above; a further
          // binary alternative without its own test would be subtracted.
          return l - r;
        } else if constexpr (std::is_same_v<Alt, typename Expr::Lit>) {
          return alt.value;
        } else {
          // What remains are the leaves that read a row: Prop, and in RowExpr also Col.
          const std::optional<double> x = leaf(alt);
          if (!x) {
            missing = true;
            return 0.0;
          }
          return *x;
        }
      },
      expr.value());
}

template <typename Expr, typename Leaf>
std::optional<double> eval_counted(const Expr& expr, const Leaf& leaf) {
  // The flag must start false, since the recursion sets it and does not clear it. The double is
  // meaningful only when the flag is still false afterwards.
  bool missing = false;
  const double x = eval_counted_into(expr, leaf, missing);
  if (missing) return std::nullopt;
  return x;
}

// The plain form: every leaf gives a number (a missing one reads as 0 in the leaf itself).
template <typename Expr, typename Leaf>
double eval_numeric(const Expr& expr, const Leaf& leaf) {
  // Wrapping the leaf's double in an optional means that it always holds a value, so this flag
  // stays false and can be ignored.
  bool never = false;
  return eval_counted_into(
      expr, [&](const auto& alt) -> std::optional<double> { return leaf(alt); }, never);
}

// ---- folds

double fold_sum(std::span<const double> xs) {
  // Over an empty span this returns -0.0, so callers test for emptiness first and choose their own
  // answer.
  double s = -0.0;
  for (double x : xs) s += x;
  return s;
}

// The least (or greatest) value, NaN passed over; null when the result is infinite.
JsonValue fold_extreme(std::span<const double> xs, bool max) {
  // Starting at the far infinity lets the first number replace it. If all values are NaN the
  // infinity is left standing and comes out as null.
  double best =
      max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  for (double x : xs) {
    if (std::isnan(x)) continue;
    best = max ? std::max(best, x) : std::min(best, x);
  }
  return float_value(best);
}

// The numbers the group's rows give an aggregate; rows without one are left out.
std::vector<double> group_numbers(const NumExpr& e, std::span<const RowMap> group) {
  // The size of this vector is COUNT(v.p) and also the divisor of AVG: rows giving 4, nothing and
  // 8 average to 12 / 2 = 6, not 12 / 3.
  std::vector<double> xs;
  xs.reserve(group.size());
  for (const RowMap& row : group) {
    if (std::optional<double> x = eval_num_counted(e, row)) xs.push_back(*x);
  }
  return xs;
}

// Returns the end element as it stands, whatever its type, whereas the path folds skip elements
// that are not numbers.
JsonValue path_end(std::span<const RowMap> group, const OutputExpr::VarProp& vp, bool last) {
  const JsonValue* v = first_row_prop(group, vp.var, vp.prop);
  if (v == nullptr || !v->is_array() || v->as_array().empty()) return JsonValue();
  return last ? v->as_array().back() : v->as_array().front();
}

// A property without a readable time gives null. The clock is read on each call, so two age items
// of one select may see different seconds. With a unit of 86400, an age of 90000 seconds gives 1.
JsonValue age(std::span<const RowMap> group, const OutputExpr::VarProp& vp, int64_t unit) {
  const JsonValue* v = first_row_prop(group, vp.var, vp.prop);
  static const JsonValue kNull;
  auto t = graph_epoch_seconds(v ? *v : kNull);
  if (!t) return JsonValue();
  return JsonValue::from_i64(age_in_units(now_epoch_seconds(), *t, unit));
}

// The visitor of OutputExpr::Variant. std::visit needs an overload for every alternative, so a new
// one that no overload accepts does not compile.
struct OutputEval {
  std::span<const RowMap> group;

  JsonValue operator()(const OutputExpr::Prop& e) const {
    const JsonValue* v = first_row_prop(group, e.var, e.prop);
    return v ? *v : JsonValue();
  }
  JsonValue operator()(const OutputExpr::Var& e) const {
    const JsonValue* v = first_row_var(group, e.var);
    return v ? *v : JsonValue();
  }
  JsonValue operator()(const OutputExpr::CountDistinct& e) const {
    absl::flat_hash_set<std::string> seen;
    for (const RowMap& row : group) {
      // A bare variable counts the distinct values it binds: for a node its document, which
      // carries the node's own "_id".
      const JsonValue* v = nullptr;
      // The property "*" marks a bare variable, which is looked up as a whole instead of through a
      // member.
      if (e.prop == "*") {
        auto it = row.find(key(e.var));
        if (it != row.end()) v = &it->second;
      } else {
        v = row_prop(row, e.var, e.prop);
      }
      // Null is no value to count, missing or written.
      if (v != nullptr && !v->is_null()) {
        // Values are compared by the key text written here, so two values count as one exactly
        // when their keys match. The set holds one string per distinct value of the group.
        std::string text;
        write_value_key(*v, text);
        seen.insert(std::move(text));
      }
    }
    return JsonValue::from_u64(seen.size());
  }
  JsonValue operator()(const OutputExpr::Sum& e) const {
    // The fold starts at IEEE's -0.0 so that a sum of -0.0 stays -0.0; the sum of no
    // numbers is 0.0 on every road.
    const std::vector<double> xs = group_numbers(e.expr, group);
    if (xs.empty()) return JsonValue::from_f64(0.0);
    return float_value(fold_sum(xs));
  }
  JsonValue operator()(const OutputExpr::Count&) const { return JsonValue::from_u64(group.size()); }
  JsonValue operator()(const OutputExpr::CountValue& e) const {
    return JsonValue::from_u64(group_numbers(e.expr, group).size());
  }
  JsonValue operator()(const OutputExpr::Avg& e) const {
    const std::vector<double> xs = group_numbers(e.expr, group);
    // Without numbers the division would be 0 / 0; AVG answers null here, where SUM answers 0.0.
    if (xs.empty()) return JsonValue();
    return float_value(fold_sum(xs) / static_cast<double>(xs.size()));
  }
  JsonValue operator()(const OutputExpr::Min& e) const { return extreme(e.expr, false); }
  JsonValue operator()(const OutputExpr::Max& e) const { return extreme(e.expr, true); }
  // Goes through NumberExtreme and not fold_extreme, which sees only doubles: 9007199254740993
  // would come back as 9007199254740992.
  JsonValue extreme(const NumExpr& e, bool greatest) const {
    NumberExtreme m(greatest);
    for (const RowMap& row : group) add_extreme(m, e, row);
    return m.finish();
  }
  // The path folds read one array from the first row and ignore the other rows of the group.
  JsonValue operator()(const OutputExpr::PathAvg& e) const {
    auto xs = collect_path_numbers(group, e.var, e.prop);
    if (xs.empty()) return JsonValue();
    return float_value(fold_sum(xs) / static_cast<double>(xs.size()));
  }
  JsonValue operator()(const OutputExpr::PathSum& e) const {
    auto xs = collect_path_numbers(group, e.var, e.prop);
    // Null for an array without numbers, unlike Sum above, which gives 0.0.
    return xs.empty() ? JsonValue() : float_value(fold_sum(xs));
  }
  JsonValue operator()(const OutputExpr::PathMin& e) const {
    auto xs = collect_path_numbers(group, e.var, e.prop);
    return xs.empty() ? JsonValue() : fold_extreme(xs, false);
  }
  JsonValue operator()(const OutputExpr::PathMax& e) const {
    auto xs = collect_path_numbers(group, e.var, e.prop);
    return xs.empty() ? JsonValue() : fold_extreme(xs, true);
  }
  JsonValue operator()(const OutputExpr::PathProduct& e) const {
    auto xs = collect_path_numbers(group, e.var, e.prop);
    if (xs.empty()) return JsonValue();
    // The product starts at 1.0, so an empty list has to be turned away first or it would answer
    // 1. A product that overflows becomes null.
    double p = 1.0;
    for (double x : xs) p *= x;
    return float_value(p);
  }
  JsonValue operator()(const OutputExpr::PathFirst& e) const { return path_end(group, e, false); }
  JsonValue operator()(const OutputExpr::PathLast& e) const { return path_end(group, e, true); }
  JsonValue operator()(const OutputExpr::Case& e) const {
    if (group.empty()) return e.else_val;
    static const JsonValue kNull;
    // Branches are tried in order and the first that holds wins. A missing property is compared as
    // JSON null.
    for (const auto& [cond, then] : e.branches) {
      const JsonValue* left = first_row_prop(group, cond.var, cond.field);
      if (eval_comparison(left ? *left : kNull, cond.op, cond.val)) return then;
    }
    return e.else_val;
  }
  JsonValue operator()(const OutputExpr::AgeDays& e) const { return age(group, e, 86400); }
  JsonValue operator()(const OutputExpr::AgeHours& e) const { return age(group, e, 3600); }
  JsonValue operator()(const OutputExpr::Now&) const {
    return JsonValue::from_i64(now_epoch_seconds());
  }
  JsonValue operator()(const OutputExpr::ArrayLength& e) const {
    const JsonValue* v = first_row_prop(group, e.var, e.prop);
    if (v == nullptr || !v->is_array()) return JsonValue();
    return JsonValue::from_u64(v->as_array().size());
  }
  JsonValue operator()(const OutputExpr::PathAttr& e) const {
    // Indexed by the numeric value of PathAttribute, so the order must match the enum:
    // Relationships = 2 picks "relationships".
    static constexpr std::string_view kMembers[] = {"length", "nodes", "relationships"};
    const JsonValue* v = first_row_var(group, e.var);
    const JsonValue* m = v ? v->get(kMembers[static_cast<size_t>(e.attr)]) : nullptr;
    return m ? *m : JsonValue();
  }
  JsonValue operator()(const OutputExpr::Text& e) const {
    // No row gives null, but a row whose properties are missing still gives a text, possibly the
    // empty one.
    if (group.empty()) return JsonValue();
    return JsonValue::string(eval_str_expr(e.expr, group.front()));
  }
};

}  // namespace

// Runs in the constructor once the variant is set, so a tree that is too deep fails while being
// built and the recursive evaluators never meet it. A leaf is 1, so b * c is 2 and a + b * c is 3.
uint32_t NumExpr::compute_depth() const {
  return check_nesting(1 + std::visit([](const auto& a) { return operand_depth(a); }, v_),
                       "a numeric expression");
}
uint32_t RowExpr::compute_depth() const {
  return check_nesting(1 + std::visit([](const auto& a) { return operand_depth(a); }, v_),
                       "a numeric expression");
}
uint32_t StrExpr::compute_depth() const {
  return check_nesting(1 + std::visit([](const auto& a) { return operand_depth(a); }, v_),
                       "a text expression");
}

JsonValue eval_sql_expr(const OutputExpr& expr, std::span<const RowMap> group) {
  return std::visit(OutputEval{group}, expr.value);
}

std::vector<double> collect_path_numbers(std::span<const RowMap> group, std::string_view var,
                                         std::string_view prop) {
  std::vector<double> out;
  const JsonValue* v = first_row_prop(group, var, prop);
  if (v == nullptr || !v->is_array()) return out;
  // Elements that are not numbers are dropped without a trace: [1, "x", null, 3] yields 1 and 3,
  // so a path average divides by 2.
  for (const JsonValue& e : v->as_array()) {
    if (e.is_number()) out.push_back(e.as_f64());
  }
  return out;
}

void NumberExtreme::add_value(const JsonValue& v) {
  // A value that its double represents exactly takes the cheap path; below this point the value is
  // rounded by as_f64.
  if (f64_exact(v)) {
    add(v.as_f64());
    return;
  }
  // Among numbers of one double the exact order decides; with none held, the double itself
  // stands for the extreme.
  const double x = v.as_f64();
  const bool beyond = greatest_ ? x > value_ : x < value_;
  // Equal doubles may hide different integers. For MAX with 9007199254740992 held as a double,
  // 9007199254740993 rounds to the same double, but the exact comparison finds it greater and it
  // replaces the held one.
  if (!beyond && x == value_) {
    const std::partial_ordering o =
        wide_ ? compare_numbers(v, *wide_) : compare_number_f64(v, value_);
    // A tie keeps the value already held.
    if (!(greatest_ ? o > 0 : o < 0)) return;
  } else if (!beyond) {
    return;
  }
  // The double is kept equal to the rounding of the exact integer; add relies on this when it
  // tests x == value_ to see whether the two must be compared exactly.
  value_ = x;
  if (wide_) {
    *wide_ = v;
  } else {
    wide_ = std::make_unique<JsonValue>(v);
  }
}

// Needs an exact integer to be held, as it dereferences it unchecked. For MIN holding
// 9007199254740993, an incoming 9007199254740992.0 is smaller, so the integer is dropped; value_
// already equals x and needs no change.
void NumberExtreme::yield_to(double x) {
  const std::partial_ordering o = compare_number_f64(*wide_, x);
  if (greatest_ ? o < 0 : o > 0) wide_.reset();
}

// Without an exact integer the answer is a float even when the inputs were small integers: MIN
// over 3 and 5 gives 3.0. An untouched fold still holds its infinity and gives null.
JsonValue NumberExtreme::finish() const {
  if (wide_) return *wide_;
  return float_value(value_);
}

// The pointer refers into the expression and is valid only as long as it is. Even v.p + 0 is not
// bare and gives nullptr.
const NumExpr::Prop* bare_property(const NumExpr& expr) {
  return std::get_if<NumExpr::Prop>(&expr.value());
}

void add_extreme(NumberExtreme& m, const NumExpr& expr, const RowMap& row) {
  // A bare property skips the evaluator, which works in doubles and would round a large integer
  // before the fold saw it.
  if (const NumExpr::Prop* p = bare_property(expr)) {
    const JsonValue* v = row_prop(row, p->var, p->prop);
    if (v != nullptr && v->is_number()) m.add_value(*v);
    return;
  }
  if (const std::optional<double> x = eval_num_counted(expr, row)) m.add(*x);
}

void add_extreme(NumberExtreme& m, const RowExpr& expr, const RowMap& row) {
  const JsonValue* v = nullptr;
  if (const auto* p = std::get_if<RowExpr::Prop>(&expr.value())) {
    v = row_prop(row, p->var, p->prop);
  } else if (const auto* c = std::get_if<RowExpr::Col>(&expr.value())) {
    auto it = row.find(key(c->name));
    if (it != row.end()) v = &it->second;
  } else {
    // A literal or arithmetic has only a double to offer, so there is no exact value to keep.
    if (const std::optional<double> x = eval_arith_counted(expr, row)) m.add(*x);
    return;
  }
  if (v != nullptr && v->is_number()) m.add_value(*v);
}

// A missing property counts as 0 and the rest still applies: v.a + v.b without v.b gives v.a,
// where eval_num_counted gives nothing.
double eval_num_expr(const NumExpr& expr, const RowMap& row) {
  return eval_numeric(
      expr, [&](const NumExpr::Prop& p) { return number_or_zero(row_prop(row, p.var, p.prop)); });
}

std::optional<double> counted_number(const JsonValue* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_f64();
}

std::optional<double> eval_num_counted(const NumExpr& expr, const RowMap& row) {
  return eval_counted(expr,
                      [&](const NumExpr::Prop& p) { return counted_number(row_prop(row, p.var, p.prop)); });
}

std::optional<double> eval_num_leaves_counted(
    const NumExpr& expr, absl::FunctionRef<std::optional<double>(const NumExpr::Prop&)> leaf) {
  return eval_counted(expr, [&](const NumExpr::Prop& p) { return leaf(p); });
}

std::optional<double> eval_arith_counted(const RowExpr& expr, const RowMap& row) {
  // The lambda is generic because a RowExpr has two kinds of row-reading leaf; literals are
  // handled in the evaluator and do not reach it.
  return eval_counted(expr, [&](const auto& leaf) -> std::optional<double> {
    if constexpr (std::is_same_v<std::decay_t<decltype(leaf)>, RowExpr::Col>) {
      auto it = row.find(leaf.name);
      return it == row.end() ? std::nullopt : counted_number(&it->second);
    } else {
      return counted_number(row_prop(row, leaf.var, leaf.prop));
    }
  });
}

std::optional<double> eval_score_node(const NumExpr& expr, const PropertyRow& row) {
  return eval_counted(expr, [&](const NumExpr::Prop& p) -> std::optional<double> {
    // A property of another variable is missing by definition here, which leaves the whole
    // expression without a number.
    if (p.var != row.var) return std::nullopt;
    for (const auto& [name, value] : row.props) {
      // The search ends at the first matching name even if its value is empty; a later pair of the
      // same name is not tried.
      if (name == p.prop) return value;
    }
    return std::nullopt;
  });
}

const JsonValue* lookup_row_value(const IdRow& row, std::string_view var, std::string_view prop) {
  if (row.positions == nullptr || row.payloads == nullptr) return nullptr;
  auto pos = row.positions->find(key(var));
  // Variable leads to position, position to id, id to payload. The bound check covers a row with
  // fewer ids than the map has positions: position 2 in a row of two ids gives nullptr instead of
  // a read past the span.
  if (pos == row.positions->end() || pos->second >= row.ids.size()) return nullptr;
  auto doc = row.payloads->find(row.ids[pos->second]);
  if (doc == row.payloads->end()) return nullptr;
  return doc->second.get(prop);
}

double eval_row_score(const NumExpr& expr, const IdRow& row) {
  return eval_numeric(expr, [&](const NumExpr::Prop& p) {
    return number_or_zero(lookup_row_value(row, p.var, p.prop));
  });
}

double eval_num_leaves(const NumExpr& expr, absl::FunctionRef<double(const NumExpr::Prop&)> leaf) {
  return eval_numeric(expr, [&](const NumExpr::Prop& p) { return leaf(p); });
}

double eval_arith_node(const RowExpr& expr, const RowMap& row) {
  return eval_numeric(expr, [&](const auto& leaf) {
    if constexpr (std::is_same_v<std::decay_t<decltype(leaf)>, RowExpr::Col>) {
      auto it = row.find(leaf.name);
      return it == row.end() ? 0.0 : number_or_zero(&it->second);
    } else {
      return number_or_zero(row_prop(row, leaf.var, leaf.prop));
    }
  });
}

// A bare column or property is returned unchanged, so text, arrays and large integers survive, and
// a missing one is null. Anything else becomes a float in which missing operands count as 0: a
// missing column c gives null alone, but c + 1 gives 1.0.
JsonValue eval_arith_expr(const RowExpr& expr, const RowMap& row) {
  if (const auto* col = std::get_if<RowExpr::Col>(&expr.value())) {
    auto it = row.find(col->name);
    return it == row.end() ? JsonValue() : it->second;
  }
  if (const auto* p = std::get_if<RowExpr::Prop>(&expr.value())) {
    const JsonValue* v = row_prop(row, p->var, p->prop);
    return v ? *v : JsonValue();
  }
  return float_value(eval_arith_node(expr, row));
}

std::string eval_str_expr(const StrExpr& expr, const RowMap& row) {
  return std::visit(
      [&](const auto& alt) -> std::string {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, StrExpr::Prop>) {
          const JsonValue* v = row_prop(row, alt.var, alt.prop);
          if (v == nullptr || v->is_null()) return {};
          if (v->is_string()) return v->as_string();
          // Numbers, booleans, arrays and objects enter the text as their JSON form; strings were
          // returned above without quotes.
          return write_json_value(*v);
        } else if constexpr (std::is_same_v<Alt, StrExpr::Lit>) {
          return alt.text;
        } else if constexpr (std::is_same_v<Alt, StrExpr::Concat>) {
          std::string out;
          for (const StrExpr& p : alt.parts) out += eval_str_expr(p, row);
          return out;
        } else if constexpr (std::is_same_v<Alt, StrExpr::ConcatWs>) {
          std::string out;
          bool any = false;
          for (const StrExpr& p : alt.parts) {
            std::string s = eval_str_expr(p, row);
            // Empty parts are left out together with their separator: "a", "", "b" joined by "-"
            // give "a-b", not "a--b".
            if (s.empty()) continue;
            if (any) out += alt.separator;
            out += s;
            any = true;
          }
          return out;
        } else if constexpr (std::is_same_v<Alt, StrExpr::Lower>) {
          return to_lower_full(eval_str_expr(*alt.operand, row));
        } else {
          // Coalesce takes the first part with a non-empty text and evaluates none after it. A
          // stored empty string is passed over just like null, which differs from SQL's COALESCE.
          for (const StrExpr& p : alt.parts) {
            std::string s = eval_str_expr(p, row);
            if (!s.empty()) return s;
          }
          return {};
        }
      },
      expr.value());
}

namespace {

// Visits properties from left to right, once per occurrence, and has no way to stop early.
template <typename Visit>
void walk_num(const NumExpr& e, const Visit& visit) {
  std::visit(
      [&](const auto& alt) {
        if constexpr (requires { alt.left; }) {
          walk_num(*alt.left, visit);
          walk_num(*alt.right, visit);
        } else if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, NumExpr::Prop>) {
          visit(alt);
        }
      },
      e.value());
}

}  // namespace

// Repeats are kept: v.a * v.a yields the pair (v, a) twice, so a caller that needs a set must
// remove duplicates.
std::vector<std::pair<std::string, std::string>> collect_condition_fields(const NumExpr& expr) {
  std::vector<std::pair<std::string, std::string>> out;
  walk_num(expr, [&](const NumExpr::Prop& p) { out.emplace_back(p.var, p.prop); });
  return out;
}

bool condition_mentions_name(const NumExpr& expr, std::string_view var) {
  bool found = false;
  // The earlier result is carried along because the walk goes on after a match.
  walk_num(expr, [&](const NumExpr::Prop& p) { found = found || p.var == var; });
  return found;
}

bool expr_tree_mentions_name(const StrExpr& expr, std::string_view var) {
  return std::visit(
      [&](const auto& alt) -> bool {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, StrExpr::Prop>) {
          return alt.var == var;
        } else if constexpr (std::is_same_v<Alt, StrExpr::Lit>) {
          return false;
        } else if constexpr (std::is_same_v<Alt, StrExpr::Lower>) {
          return expr_tree_mentions_name(*alt.operand, var);
        } else {
          // Covers Concat, ConcatWs and Coalesce; the separator is fixed text and names no
          // variable. An empty list mentions nothing.
          return std::any_of(alt.parts.begin(), alt.parts.end(),
                             [&](const StrExpr& p) { return expr_tree_mentions_name(p, var); });
        }
      },
      expr.value());
}

bool expr_references_column(const OutputExpr& expr, std::string_view var) {
  return std::visit(
      [&](const auto& alt) -> bool {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, OutputExpr::Sum> ||
                      std::is_same_v<Alt, OutputExpr::Avg> ||
                      std::is_same_v<Alt, OutputExpr::Min> ||
                      std::is_same_v<Alt, OutputExpr::Max> ||
                      std::is_same_v<Alt, OutputExpr::CountValue>) {
          return condition_mentions_name(alt.expr, var);
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Text>) {
          return expr_tree_mentions_name(alt.expr, var);
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Count> ||
                             std::is_same_v<Alt, OutputExpr::Now>) {
          return false;
        } else if constexpr (std::is_same_v<Alt, OutputExpr::Case>) {
          // Only the conditions name variables; the results of the branches and the else value are
          // constants.
          return std::any_of(alt.branches.begin(), alt.branches.end(),
                             [&](const auto& b) { return b.first.var == var; });
        } else {
          // Everything else must have a var member, so a new alternative without one fails to
          // compile until it gets its own branch.
          return alt.var == var;
        }
      },
      expr.value);
}

bool is_aggregate_output(const OutputExpr& e) {
  return std::holds_alternative<OutputExpr::Count>(e.value) || is_value_aggregate(e);
}

// The Path folds are absent on purpose of meaning: they fold an array inside one row, not the rows
// of a group. The list is written by hand, so a new aggregate kind is treated as a plain item
// until it is added here.
bool is_value_aggregate(const OutputExpr& e) {
  return std::holds_alternative<OutputExpr::CountDistinct>(e.value) ||
         std::holds_alternative<OutputExpr::CountValue>(e.value) ||
         std::holds_alternative<OutputExpr::Sum>(e.value) ||
         std::holds_alternative<OutputExpr::Avg>(e.value) ||
         std::holds_alternative<OutputExpr::Min>(e.value) ||
         std::holds_alternative<OutputExpr::Max>(e.value);
}

}  // namespace qv
