// ScoreExpr: a numeric scoring expression evaluated once per document, for the score
// columns of a query and for sorting by an expression. Its leaves read a document field,
// a BM25 or vector score prepared for the whole query, the search score, or a geodesic
// distance; its inner nodes are arithmetic.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "geo/geo_columns.h"
#include "query/box.h"
#include "query/variant_support.h"
#include "vector/metric.h"

namespace qv {

class JsonReader;
struct ScoreInputs;

class ScoreExpr {
 public:
  struct Lit {
    double value = 0.0;
    QV_ALT(Lit, Single)
    QV_FIELDS(value)
  };
  struct Field {
    std::string name;
    QV_ALT(Field, Single)
    QV_FIELDS(name)
  };
  struct Bm25 {
    std::string field;
    std::string query;
    QV_ALT(Bm25, Named)
    QV_FIELDS(field, query)
    static constexpr std::string_view kFieldNames[] = {"field", "query"};
  };
  struct Bm25Norm {
    std::string field;
    std::string query;
    double k = 0.0;
    QV_ALT(Bm25Norm, Named)
    QV_FIELDS(field, query, k)
    static constexpr std::string_view kFieldNames[] = {"field", "query", "k"};
  };
  struct SearchScore {
    std::string query;
    QV_ALT(SearchScore, Named)
    QV_FIELDS(query)
    static constexpr std::string_view kFieldNames[] = {"query"};
  };
  struct VectorCosine {
    std::string field;
    std::vector<float> query;
    QV_ALT(VectorCosine, Named)
    QV_FIELDS(field, query)
    static constexpr std::string_view kFieldNames[] = {"field", "query"};
  };
  struct VectorL2 {
    std::string field;
    std::vector<float> query;
    QV_ALT(VectorL2, Named)
    QV_FIELDS(field, query)
    static constexpr std::string_view kFieldNames[] = {"field", "query"};
  };
  struct VectorDot {
    std::string field;
    std::vector<float> query;
    QV_ALT(VectorDot, Named)
    QV_FIELDS(field, query)
    static constexpr std::string_view kFieldNames[] = {"field", "query"};
  };
  struct VectorL1 {
    std::string field;
    std::vector<float> query;
    QV_ALT(VectorL1, Named)
    QV_FIELDS(field, query)
    static constexpr std::string_view kFieldNames[] = {"field", "query"};
  };
  struct StDistance {
    std::string field;
    double lat = 0.0;
    double lon = 0.0;
    QV_ALT(StDistance, Named)
    QV_FIELDS(field, lat, lon)
    static constexpr std::string_view kFieldNames[] = {"field", "lat", "lon"};
  };
  struct Add {
    Box<ScoreExpr> left;
    Box<ScoreExpr> right;
    QV_ALT(Add, Positional)
    QV_FIELDS(left, right)
  };
  struct Sub {
    Box<ScoreExpr> left;
    Box<ScoreExpr> right;
    QV_ALT(Sub, Positional)
    QV_FIELDS(left, right)
  };
  struct Mul {
    Box<ScoreExpr> left;
    Box<ScoreExpr> right;
    QV_ALT(Mul, Positional)
    QV_FIELDS(left, right)
  };
  struct Div {
    Box<ScoreExpr> left;
    Box<ScoreExpr> right;
    QV_ALT(Div, Positional)
    QV_FIELDS(left, right)
  };
  struct Neg {
    Box<ScoreExpr> operand;
    QV_ALT(Neg, Single)
    QV_FIELDS(operand)
  };

  using Variant = std::variant<Lit, Field, Bm25, Bm25Norm, SearchScore, VectorCosine, VectorL2,
                               VectorDot, VectorL1, StDistance, Add, Sub, Mul, Div, Neg>;
  static constexpr std::string_view kTypeName = "ScoreExpr";

  // Builds the expression; throws NestingError when it would nest deeper than
  // kMaxQueryNesting.
  template <typename Alt>
  requires AlternativeOf<Alt, Variant> ScoreExpr(
      Alt&& alt)  // NOLINT: implicit, so that alternatives read as expressions
      : v_(std::forward<Alt>(alt)), depth_(compute_depth()) {}

  const Variant& value() const { return v_; }
  size_t index() const { return v_.index(); }
  template <typename Alt>
  const Alt* get_if() const {
    return std::get_if<Alt>(&v_);
  }
  // 1 for a leaf; one more than the deeper operand otherwise.
  uint32_t depth() const { return depth_; }

  // The value for one document (the node's payload), or none when a vector leaf finds no
  // vector of the document for its field, or a StDistance leaf no geometry in its field: an
  // expression over such a leaf has no value either. Other missing inputs read 0; a division
  // by zero gives 0.
  std::optional<double> evaluate(uint64_t node_id, const JsonValue& doc,
                                 const ScoreInputs& inputs) const;

  // The compact JSON form; it cannot fail.
  void write_json(std::string& out) const;
  // Reads one expression at the reader's cursor; throws JsonError.
  static ScoreExpr read_json(JsonReader& r);

  friend bool operator==(const ScoreExpr& a, const ScoreExpr& b) { return a.v_ == b.v_; }

 private:
  uint32_t compute_depth() const;
  Variant v_;
  uint32_t depth_;
};

// The scores prepared once per query before any document is evaluated. BM25 scores are
// keyed by (field, query text), vector scores by (metric, field, query vector): two terms on
// one field with different query vectors read their own scores.
using Bm25Table =
    absl::flat_hash_map<std::pair<std::string, std::string>, absl::flat_hash_map<uint64_t, double>>;
using VectorScoreKey = std::tuple<Metric, std::string, std::vector<float>>;
using VectorScoreTable = absl::flat_hash_map<VectorScoreKey, absl::flat_hash_map<uint64_t, float>>;

// The search score of a node for a query text, or 0 when its collection's search index does
// not hold the node. The executor fills it from the database's search indexes; without it,
// SearchScore reads 0.
using SearchScoreFn = std::function<double(uint64_t node_id, std::string_view query)>;

struct ScoreInputs {
  const Bm25Table* bm25 = nullptr;
  const VectorScoreTable* vectors = nullptr;
  SearchScoreFn search_score;
  // The GEO columns ST_DISTANCE reads a bare position in; none read no bare position.
  const GeoDeclarations* geo = nullptr;
};

}  // namespace qv
