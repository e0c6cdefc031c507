// The expressions of graph-pattern selects (SELECT … FROM MATCH …): numeric expressions over
// a row's variables (NumExpr), numeric expressions that may also name an output column
// (RowExpr), text expressions (StrExpr), and the output items of the select list
// (OutputExpr) evaluated over a group of rows. None of them fails: missing inputs give 0,
// null or the empty text, except in the arguments of aggregates, which pass over a row
// whose value is missing or not a number (the *_counted readers below).
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "query/box.h"
#include "query/case_expr.h"
#include "query/variant_support.h"

namespace qv {

// A row of a graph select: variable or output-column name to value.
using RowMap = absl::flat_hash_map<std::string, JsonValue>;

class NumExpr {
 public:
  struct Prop {
    std::string var, prop;
    bool operator==(const Prop&) const = default;
  };
  struct Lit {
    double value = 0.0;
    bool operator==(const Lit&) const = default;
  };
  struct Mul {
    Box<NumExpr> left, right;
    bool operator==(const Mul&) const = default;
  };
  struct Add {
    Box<NumExpr> left, right;
    bool operator==(const Add&) const = default;
  };
  struct Sub {
    Box<NumExpr> left, right;
    bool operator==(const Sub&) const = default;
  };
  struct Div {
    Box<NumExpr> left, right;
    bool operator==(const Div&) const = default;
  };
  using Variant = std::variant<Prop, Lit, Mul, Add, Sub, Div>;

  // Throws NestingError beyond kMaxQueryNesting levels.
  template <typename Alt>
  requires AlternativeOf<Alt, Variant> NumExpr(Alt&& alt)  // NOLINT: implicit
      : v_(std::forward<Alt>(alt)), depth_(compute_depth()) {}
  const Variant& value() const { return v_; }
  uint32_t depth() const { return depth_; }
  friend bool operator==(const NumExpr& a, const NumExpr& b) { return a.v_ == b.v_; }

 private:
  uint32_t compute_depth() const;
  Variant v_;
  uint32_t depth_;
};

class RowExpr {
 public:
  struct Prop {
    std::string var, prop;
    bool operator==(const Prop&) const = default;
  };
  struct Col {
    std::string name;
    bool operator==(const Col&) const = default;
  };
  struct Lit {
    double value = 0.0;
    bool operator==(const Lit&) const = default;
  };
  struct Mul {
    Box<RowExpr> left, right;
    bool operator==(const Mul&) const = default;
  };
  struct Add {
    Box<RowExpr> left, right;
    bool operator==(const Add&) const = default;
  };
  struct Sub {
    Box<RowExpr> left, right;
    bool operator==(const Sub&) const = default;
  };
  struct Div {
    Box<RowExpr> left, right;
    bool operator==(const Div&) const = default;
  };
  using Variant = std::variant<Prop, Col, Lit, Mul, Add, Sub, Div>;

  template <typename Alt>
  requires AlternativeOf<Alt, Variant> RowExpr(Alt&& alt)  // NOLINT: implicit
      : v_(std::forward<Alt>(alt)), depth_(compute_depth()) {}
  const Variant& value() const { return v_; }
  uint32_t depth() const { return depth_; }
  friend bool operator==(const RowExpr& a, const RowExpr& b) { return a.v_ == b.v_; }

 private:
  uint32_t compute_depth() const;
  Variant v_;
  uint32_t depth_;
};

class StrExpr {
 public:
  struct Prop {
    std::string var, prop;
    bool operator==(const Prop&) const = default;
  };
  struct Lit {
    std::string text;
    bool operator==(const Lit&) const = default;
  };
  struct Concat {
    std::vector<StrExpr> parts;
    bool operator==(const Concat&) const = default;
  };
  struct ConcatWs {
    std::string separator;
    std::vector<StrExpr> parts;
    bool operator==(const ConcatWs&) const = default;
  };
  struct Lower {
    Box<StrExpr> operand;
    bool operator==(const Lower&) const = default;
  };
  struct Coalesce {
    std::vector<StrExpr> parts;
    bool operator==(const Coalesce&) const = default;
  };
  using Variant = std::variant<Prop, Lit, Concat, ConcatWs, Lower, Coalesce>;

  template <typename Alt>
  requires AlternativeOf<Alt, Variant> StrExpr(Alt&& alt)  // NOLINT: implicit
      : v_(std::forward<Alt>(alt)), depth_(compute_depth()) {}
  const Variant& value() const { return v_; }
  uint32_t depth() const { return depth_; }
  friend bool operator==(const StrExpr& a, const StrExpr& b) { return a.v_ == b.v_; }

 private:
  uint32_t compute_depth() const;
  Variant v_;
  uint32_t depth_;
};

// The expression of one output item of a graph select. Its numeric and text operands are
// bounded in depth by their own types; OutputExpr itself does not nest.
struct OutputExpr {
  struct VarProp {
    std::string var, prop;
    bool operator==(const VarProp&) const = default;
  };
  struct Prop : VarProp {};
  struct Var {
    std::string var;
    bool operator==(const Var&) const = default;
  };
  struct CountDistinct : VarProp {};
  struct Sum {
    NumExpr expr;
    bool operator==(const Sum&) const = default;
  };
  struct Count {
    bool operator==(const Count&) const = default;
  };
  // COUNT(v.p): the rows whose argument is a number (the parser makes it a property).
  struct CountValue {
    NumExpr expr;
    bool operator==(const CountValue&) const = default;
  };
  struct Avg {
    NumExpr expr;
    bool operator==(const Avg&) const = default;
  };
  struct Min {
    NumExpr expr;
    bool operator==(const Min&) const = default;
  };
  struct Max {
    NumExpr expr;
    bool operator==(const Max&) const = default;
  };
  struct PathAvg : VarProp {};
  struct PathSum : VarProp {};
  struct PathMin : VarProp {};
  struct PathMax : VarProp {};
  struct PathProduct : VarProp {};
  struct PathFirst : VarProp {};
  struct PathLast : VarProp {};
  struct Case {
    JsonValue else_val;
    std::vector<std::pair<CaseCond, JsonValue>> branches;
    bool operator==(const Case&) const = default;
  };
  struct AgeDays : VarProp {};
  struct AgeHours : VarProp {};
  struct Now {
    bool operator==(const Now&) const = default;
  };
  struct ArrayLength : VarProp {};
  enum class PathAttribute : uint8_t { Length = 0, Nodes = 1, Relationships = 2 };
  struct PathAttr {
    std::string var;
    PathAttribute attr = PathAttribute::Length;
    bool operator==(const PathAttr&) const = default;
  };
  struct Text {
    StrExpr expr;
    bool operator==(const Text&) const = default;
  };

  using Variant = std::variant<Prop, Var, CountDistinct, Sum, Count, Avg, Min, Max, PathAvg,
                               PathSum, PathMin, PathMax, PathProduct, PathFirst, PathLast, Case,
                               AgeDays, AgeHours, Now, ArrayLength, PathAttr, Text, CountValue>;
  Variant value;

  bool operator==(const OutputExpr&) const = default;
};

// COUNT(*), COUNT(v.p), COUNT(DISTINCT …), SUM, AVG, MIN, MAX.
bool is_aggregate_output(const OutputExpr& e);
// The aggregates that read a value: every aggregate kind but COUNT(*).
bool is_value_aggregate(const OutputExpr& e);

struct OutputItem {
  OutputExpr expr;
  std::string name;
};

// ---- MIN and MAX

// The least or greatest number an aggregate is fed. The fold compares doubles, which is the
// whole cost for doubles and integers up to 2^53; an integer beyond 2^53 rounds onto its
// neighbours as a double, so where the extreme is such an integer its exact value is kept
// beside the double and answered instead.
class NumberExtreme {
 public:
  explicit NumberExtreme(bool greatest = false)
      : value_(greatest ? -kInfinity : kInfinity), greatest_(greatest) {}
  NumberExtreme(const NumberExtreme& o)
      : value_(o.value_),
        greatest_(o.greatest_),
        wide_(o.wide_ ? std::make_unique<JsonValue>(*o.wide_) : nullptr) {}
  NumberExtreme& operator=(const NumberExtreme& o) {
    if (this != &o) *this = NumberExtreme(o);
    return *this;
  }
  NumberExtreme(NumberExtreme&&) noexcept = default;
  NumberExtreme& operator=(NumberExtreme&&) noexcept = default;

  // A number that is its own double; NaN is passed over.
  void add(double x) {
    if (greatest_ ? x > value_ : x < value_) {
      value_ = x;
      wide_.reset();
    } else if (wide_ && x == value_) {
      yield_to(x);
    }
  }
  // Any number: an integer no double holds is kept exactly, the rest go to add(double).
  void add_value(const JsonValue& v);
  // The exact integer the extreme stands for, when it is one no double holds.
  const JsonValue* wide() const { return wide_.get(); }
  // The extreme: the exact integer where one is held, else a float; null over no number and
  // where the double is not finite.
  JsonValue finish() const;

 private:
  static constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // A double equal to the held integer's rounding replaces it when it lies beyond it.
  void yield_to(double x);
  double value_;
  bool greatest_;
  std::unique_ptr<JsonValue> wide_;  // made only for an integer beyond 2^53
};

// The property an aggregate's argument reads when it is nothing but that property: the
// one argument whose number may be an integer no double holds.
const NumExpr::Prop* bare_property(const NumExpr& expr);

// Feeds the number the row gives the argument, as eval_num_counted (eval_arith_counted)
// reads it, but exactly where the argument is a bare property (or column) holding an
// integer beyond 2^53.
void add_extreme(NumberExtreme& m, const NumExpr& expr, const RowMap& row);
void add_extreme(NumberExtreme& m, const RowExpr& expr, const RowMap& row);

// ---- evaluation over a group of rows

// The value of an output item over a group (the group's first row for plain reads).
JsonValue eval_sql_expr(const OutputExpr& expr, std::span<const RowMap> group);

// The numbers (integers widened) of the array held by v.p in the group's first row.
std::vector<double> collect_path_numbers(std::span<const RowMap> group, std::string_view var,
                                         std::string_view prop);

// ---- numeric and text expressions over one row

double eval_num_expr(const NumExpr& expr, const RowMap& row);

// ---- aggregate arguments
// SUM, AVG, MIN, MAX and COUNT(v.p) count a row only when its argument gives a number: a
// property that is missing, null or not a number gives none, and none carries through the
// arithmetic as SQL's null does. A zero divisor of two numbers still gives 0.

// The number a value gives an aggregate: none unless it is a number.
std::optional<double> counted_number(const JsonValue* v);
std::optional<double> eval_num_counted(const NumExpr& expr, const RowMap& row);
// With each property's number given by `leaf`.
std::optional<double> eval_num_leaves_counted(
    const NumExpr& expr, absl::FunctionRef<std::optional<double>(const NumExpr::Prop&)> leaf);
// A name (Col) reads the row's column, a property the variable's member.
std::optional<double> eval_arith_counted(const RowExpr& expr, const RowMap& row);

// A row of one variable's properties as numbers (none for a value that is not one), first
// pair of a name wins; an aggregate argument over it, as eval_num_counted.
struct PropertyRow {
  std::string_view var;
  std::span<const std::pair<std::string, std::optional<double>>> props;
};
std::optional<double> eval_score_node(const NumExpr& expr, const PropertyRow& row);

// A row held as node ids in pattern-variable order, with the query's map from variable to
// position and the loaded payloads.
struct IdRow {
  std::span<const uint64_t> ids;
  const absl::flat_hash_map<std::string, size_t>* positions = nullptr;
  const absl::flat_hash_map<uint64_t, JsonValue>* payloads = nullptr;
};
// The member `prop` of the payload of the node bound to `var`, or nullptr.
const JsonValue* lookup_row_value(const IdRow& row, std::string_view var, std::string_view prop);
double eval_row_score(const NumExpr& expr, const IdRow& row);
// The expression with each property read by `leaf`, which gives its number (0 for a value
// that is not one), under the same arithmetic as the readers above.
double eval_num_leaves(const NumExpr& expr, absl::FunctionRef<double(const NumExpr::Prop&)> leaf);

double eval_arith_node(const RowExpr& expr, const RowMap& row);
JsonValue eval_arith_expr(const RowExpr& expr, const RowMap& row);

std::string eval_str_expr(const StrExpr& expr, const RowMap& row);

// ---- which variables an expression reads

std::vector<std::pair<std::string, std::string>> collect_condition_fields(const NumExpr& expr);
bool condition_mentions_name(const NumExpr& expr, std::string_view var);
bool expr_tree_mentions_name(const StrExpr& expr, std::string_view var);
bool expr_references_column(const OutputExpr& expr, std::string_view var);

}  // namespace qv
