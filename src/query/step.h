// Step: one stage of a compiled query pipeline. The SQL front end compiles a statement into
// a Pipeline (a list of steps); the executor runs it over a working set of node ids, and
// the query runner applies the projection and grouping steps at the end. The order of the
// alternatives is fixed: it is their tag and the order of names in the JSON reader's
// messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "common/number_order.h"
#include "query/box.h"
#include "query/score_expr.h"
#include "query/variant_support.h"
#include "vector/metric.h"

namespace qv {

class JsonReader;
class Step;

using Pipeline = std::vector<Step>;
// A polygon: (latitude, longitude) points.
using Polygon = std::vector<std::pair<double, double>>;

// The bound of a number range filter, the number as it was written: an integer beyond 2^53
// stays exact instead of rounding onto a neighbour (the filters compare exactly).
struct RangeNumber {
  JsonValue number = JsonValue::from_u64(0);
  RangeNumber() = default;
  RangeNumber(double f) : number(JsonValue::from_f64(f)) {}
  RangeNumber(int i) : number(JsonValue::from_i64(i)) {}
  // `n` must be a number.
  explicit RangeNumber(JsonValue n) : number(std::move(n)) {}
  double as_f64() const { return number.as_f64(); }
  // Bounds of one value bound alike, whatever kind holds them (30 and 30.0).
  friend bool operator==(const RangeNumber& a, const RangeNumber& b) {
    return compare_numbers(a.number, b.number) == 0;
  }
};

class Step {
 public:
  // Seeds.
  struct One {
    uint64_t id = 0;
    QV_ALT(One, Single)
    QV_FIELDS(id)
  };
  struct Many {
    std::vector<uint64_t> ids;
    QV_ALT(Many, Single)
    QV_FIELDS(ids)
  };
  struct Collection {
    uint64_t hash = 0;
    QV_ALT(Collection, Single)
    QV_FIELDS(hash)
  };
  struct All {
    QV_ALT(All, Unit)
    QV_FIELDS()
  };
  // Traversal.
  struct Forward {
    uint64_t type_hash = 0;
    QV_ALT(Forward, Single)
    QV_FIELDS(type_hash)
  };
  struct Backward {
    uint64_t type_hash = 0;
    QV_ALT(Backward, Single)
    QV_FIELDS(type_hash)
  };
  struct Hops {
    uint32_t max_hops = 0;
    QV_ALT(Hops, Single)
    QV_FIELDS(max_hops)
  };
  struct HopsTyped {
    uint64_t type_hash = 0;
    uint32_t min_depth = 0;
    uint32_t max_depth = 0;
    QV_ALT(HopsTyped, Named)
    QV_FIELDS(type_hash, min_depth, max_depth)
    static constexpr std::string_view kFieldNames[] = {"type_hash", "min_depth", "max_depth"};
  };
  struct Leaves {
    QV_ALT(Leaves, Unit)
    QV_FIELDS()
  };
  struct Roots {
    QV_ALT(Roots, Unit)
    QV_FIELDS()
  };
  // Field filters.
  struct WhereEq {
    std::string field;
    JsonValue value;
    QV_ALT(WhereEq, Positional)
    QV_FIELDS(field, value)
  };
  struct WhereNeq {
    std::string field;
    JsonValue value;
    QV_ALT(WhereNeq, Positional)
    QV_FIELDS(field, value)
  };
  struct WhereGt {
    std::string field;
    RangeNumber value;
    QV_ALT(WhereGt, Positional)
    QV_FIELDS(field, value)
  };
  struct WhereLt {
    std::string field;
    RangeNumber value;
    QV_ALT(WhereLt, Positional)
    QV_FIELDS(field, value)
  };
  struct WhereGte {
    std::string field;
    RangeNumber value;
    QV_ALT(WhereGte, Positional)
    QV_FIELDS(field, value)
  };
  struct WhereLte {
    std::string field;
    RangeNumber value;
    QV_ALT(WhereLte, Positional)
    QV_FIELDS(field, value)
  };
  struct WhereBetween {
    std::string field;
    RangeNumber low;
    RangeNumber high;
    QV_ALT(WhereBetween, Positional)
    QV_FIELDS(field, low, high)
  };
  struct WhereIn {
    std::string field;
    std::vector<JsonValue> values;
    QV_ALT(WhereIn, Positional)
    QV_FIELDS(field, values)
  };
  struct ArrayContains {
    std::string field;
    std::vector<JsonValue> values;
    QV_ALT(ArrayContains, Positional)
    QV_FIELDS(field, values)
  };
  struct Like {
    std::string field;
    std::string pattern;
    bool case_insensitive = false;  // ILIKE
    QV_ALT(Like, Positional)
    QV_FIELDS(field, pattern, case_insensitive)
  };
  // Spatial.
  struct StDWithin {
    double lat = 0.0;
    double lon = 0.0;
    double distance_m = 0.0;
    QV_ALT(StDWithin, Positional)
    QV_FIELDS(lat, lon, distance_m)
  };
  struct StContainsPoint {
    double lat = 0.0;
    double lon = 0.0;
    QV_ALT(StContainsPoint, Positional)
    QV_FIELDS(lat, lon)
  };
  struct StWithin {
    Polygon polygon;
    QV_ALT(StWithin, Single)
    QV_FIELDS(polygon)
  };
  struct StContains {
    Polygon polygon;
    QV_ALT(StContains, Single)
    QV_FIELDS(polygon)
  };
  struct StIntersects {
    Polygon polygon;
    QV_ALT(StIntersects, Single)
    QV_FIELDS(polygon)
  };
  struct StDistance {
    std::string field;
    double lat = 0.0;
    double lon = 0.0;
    double max_distance_m = 0.0;
    QV_ALT(StDistance, Positional)
    QV_FIELDS(field, lat, lon, max_distance_m)
  };
  struct StLength {
    std::string field;
    double min_length_m = 0.0;
    QV_ALT(StLength, Positional)
    QV_FIELDS(field, min_length_m)
  };
  struct StPerimeter {
    std::string field;
    double min_perimeter_m = 0.0;
    QV_ALT(StPerimeter, Positional)
    QV_FIELDS(field, min_perimeter_m)
  };
  struct StArea {
    std::string field;
    double min_area_m2 = 0.0;
    QV_ALT(StArea, Positional)
    QV_FIELDS(field, min_area_m2)
  };
  // Vector and text.
  struct VectorNear {
    std::string field;
    std::vector<float> query;
    uint64_t k = 0;
    QV_ALT(VectorNear, Named)
    QV_FIELDS(field, query, k)
    static constexpr std::string_view kFieldNames[] = {"field", "query", "k"};
    static constexpr bool kCounts = true;  // its u64 is a count
  };
  struct SearchFilter {
    std::string query;
    std::optional<uint32_t> typos;  // absent: the index's default allowance
    QV_ALT(SearchFilter, Positional)
    QV_FIELDS(query, typos)
  };
  struct Bm25Filter {
    std::string field;
    std::string query;
    double threshold = 0.0;
    QV_ALT(Bm25Filter, Positional)
    QV_FIELDS(field, query, threshold)
  };
  struct ScoreProject {
    std::vector<std::pair<ScoreExpr, std::string>> columns;  // expression, output name
    QV_ALT(ScoreProject, Single)
    QV_FIELDS(columns)
  };
  struct WhereIsNull {
    std::string field;
    bool not_null = false;  // true for IS NOT NULL
    QV_ALT(WhereIsNull, Positional)
    QV_FIELDS(field, not_null)
  };
  // Logic and sets.
  struct WhereNot {
    Box<Step> step;
    QV_ALT(WhereNot, Single)
    QV_FIELDS(step)
  };
  struct WhereOr {
    std::vector<Pipeline> branches;
    QV_ALT(WhereOr, Single)
    QV_FIELDS(branches)
  };
  struct Intersect {
    Pipeline pipeline;
    QV_ALT(Intersect, Single)
    QV_FIELDS(pipeline)
  };
  struct Union {
    Pipeline pipeline;
    QV_ALT(Union, Single)
    QV_FIELDS(pipeline)
  };
  struct Subtract {
    Pipeline pipeline;
    QV_ALT(Subtract, Single)
    QV_FIELDS(pipeline)
  };
  // Grouping, ordering and projection.
  struct GroupBy {
    std::vector<std::string> keys;
    QV_ALT(GroupBy, Single)
    QV_FIELDS(keys)
  };
  struct Having {
    Pipeline pipeline;
    QV_ALT(Having, Single)
    QV_FIELDS(pipeline)
  };
  struct Distinct {
    QV_ALT(Distinct, Unit)
    QV_FIELDS()
  };
  struct Sort {
    std::vector<std::pair<std::string, bool>> keys;  // field, ascending
    QV_ALT(Sort, Single)
    QV_FIELDS(keys)
  };
  struct SortByVector {
    std::string field;
    std::vector<float> query;
    Metric metric = Metric::Cosine;
    QV_ALT(SortByVector, Named)
    QV_FIELDS(field, query, metric)
    static constexpr std::string_view kFieldNames[] = {"field", "query", "metric"};
  };
  // The expression is boxed: it is the largest alternative by far, and held in place it
  // would set the size of every step of a pipeline (a long AND chain is one step each).
  struct SortByExpr {
    Box<ScoreExpr> expr = ScoreExpr::Lit{};
    bool ascending = false;
    QV_ALT(SortByExpr, Named)
    QV_FIELDS(expr, ascending)
    static constexpr std::string_view kFieldNames[] = {"expr", "ascending"};
  };
  struct Skip {
    uint64_t count = 0;
    QV_ALT(Skip, Single)
    QV_FIELDS(count)
    static constexpr bool kCounts = true;
  };
  struct Take {
    uint64_t count = 0;
    QV_ALT(Take, Single)
    QV_FIELDS(count)
    static constexpr bool kCounts = true;
  };
  struct Select {
    std::vector<std::string> columns;  // each the text of a ColumnSpec
    QV_ALT(Select, Single)
    QV_FIELDS(columns)
  };

  using Variant =
      std::variant<One, Many, Collection, All, Forward, Backward, Hops, HopsTyped, Leaves, Roots,
                   WhereEq, WhereNeq, WhereGt, WhereLt, WhereGte, WhereLte, WhereBetween, WhereIn,
                   ArrayContains, Like, StDWithin, StContainsPoint, StWithin, StContains,
                   StIntersects, StDistance, StLength, StPerimeter, StArea, VectorNear,
                   SearchFilter, Bm25Filter, ScoreProject, WhereIsNull, WhereNot, WhereOr,
                   Intersect, Union, Subtract, GroupBy, Having, Distinct, Sort, SortByVector,
                   SortByExpr, Skip, Take, Select>;
  static constexpr std::string_view kTypeName = "Step";

  // Builds the step; throws NestingError when it would nest deeper than kMaxQueryNesting
  // (counting the steps and score expressions it holds). A built step cannot be changed,
  // so the bound holds for its whole life.
  template <typename Alt>
  requires AlternativeOf<Alt, Variant> Step(
      Alt&& alt)  // NOLINT: implicit, so that a pipeline reads as a list of alternatives
      : v_(std::forward<Alt>(alt)), depth_(compute_depth()) {}

  const Variant& value() const { return v_; }
  // The tag: the alternative's position in the list above.
  size_t index() const { return v_.index(); }
  std::string_view name() const;
  template <typename Alt>
  const Alt* get_if() const {
    return std::get_if<Alt>(&v_);
  }
  // A VectorNear's query vector, for a kept pipeline that binds each run's vector in place:
  // the step's depth does not depend on it. Null for any other step.
  std::vector<float>* near_query_if() {
    auto* near = std::get_if<VectorNear>(&v_);
    return near == nullptr ? nullptr : &near->query;
  }
  uint32_t depth() const { return depth_; }

  // The compact JSON form; it cannot fail.
  void write_json(std::string& out) const;
  // Reads one step at the reader's cursor; throws JsonError.
  static Step read_json(JsonReader& r);

  friend bool operator==(const Step& a, const Step& b) { return a.v_ == b.v_; }

 private:
  uint32_t compute_depth() const;
  Variant v_;
  uint32_t depth_;
};

// A pipeline as a JSON array of steps, and the same for a list of pipelines.
void write_pipeline_json(const Pipeline& steps, std::string& out);
Pipeline read_pipeline_json(JsonReader& r);
// A whole text holding one pipeline; only whitespace may follow it.
Pipeline parse_pipeline_json(std::string_view text);

// The JSON form of a metric: its name as a string (or an object holding null).
void write_metric_json(Metric metric, std::string& out);
Metric read_metric_json(JsonReader& r);

}  // namespace qv
