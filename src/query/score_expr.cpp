#include "query/score_expr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "geo/geojson.h"
#include "query/column_spec.h"

namespace qv {

namespace {

// A vector leaf of a document without a vector for its field has no score, and neither
// has any expression over it: a made-up 0 would rank such a document as the nearest under
// an ascending distance. Every other leaf always has a value.
using Score = std::optional<double>;

struct Evaluator {
  uint64_t node_id;
  const JsonValue& doc;
  const ScoreInputs& in;

  Score operator()(const ScoreExpr::Lit& e) const { return e.value; }
  Score operator()(const ScoreExpr::Field& e) const {
    // The parser files a JSON path as the path's column text; read it as such, or
    // `ORDER BY o->'n' * 2` would read a member of that odd name and rank every document 0.
    if (e.name.starts_with("__JP_")) {
      std::optional<JsonValue> v = resolve_field_path(e.name, doc);
      return v && v->is_number() ? v->as_f64() : 0.0;
    }
    const JsonValue* v = doc.get(e.name);
    return v != nullptr && v->is_number() ? v->as_f64() : 0.0;
  }
  double bm25(const std::string& field, const std::string& query) const {
    if (in.bm25 == nullptr) return 0.0;
    auto table = in.bm25->find(std::make_pair(field, query));
    if (table == in.bm25->end()) return 0.0;
    auto score = table->second.find(node_id);
    return score == table->second.end() ? 0.0 : score->second;
  }
  Score operator()(const ScoreExpr::Bm25& e) const { return bm25(e.field, e.query); }
  Score operator()(const ScoreExpr::Bm25Norm& e) const {
    double s = bm25(e.field, e.query);
    return s <= 0.0 ? 0.0 : s / (s + e.k);
  }
  Score operator()(const ScoreExpr::SearchScore& e) const {
    return in.search_score ? in.search_score(node_id, e.query) : 0.0;
  }
  Score vector(Metric metric, const std::string& field, const std::vector<float>& query) const {
    if (in.vectors == nullptr) return std::nullopt;
    auto table = in.vectors->find(VectorScoreKey(metric, field, query));
    if (table == in.vectors->end()) return std::nullopt;
    auto score = table->second.find(node_id);
    if (score == table->second.end()) return std::nullopt;
    return static_cast<double>(score->second);
  }
  Score operator()(const ScoreExpr::VectorCosine& e) const {
    return vector(Metric::Cosine, e.field, e.query);
  }
  Score operator()(const ScoreExpr::VectorL2& e) const {
    return vector(Metric::L2, e.field, e.query);
  }
  Score operator()(const ScoreExpr::VectorDot& e) const {
    return vector(Metric::Dot, e.field, e.query);
  }
  Score operator()(const ScoreExpr::VectorL1& e) const {
    return vector(Metric::L1, e.field, e.query);
  }
  Score operator()(const ScoreExpr::StDistance& e) const {
    // A document without a readable geometry has no distance, as one without a vector has
    // no vector score: it sorts after every measured document, whichever the direction.
    const GeoColumns geo = in.geo != nullptr ? in.geo->of_document(doc) : GeoColumns{};
    const JsonValue* geometry = member_geometry(doc, e.field, geo);
    if (geometry == nullptr) return std::nullopt;
    return found_distance(*geometry, e.lat, e.lon);
  }
  Score eval(const Box<ScoreExpr>& e) const { return std::visit(*this, e->value()); }
  template <typename Node, typename Op>
  Score binary(const Node& e, Op op) const {
    Score l = eval(e.left);
    if (!l) return std::nullopt;
    Score r = eval(e.right);
    if (!r) return std::nullopt;
    return op(*l, *r);
  }
  Score operator()(const ScoreExpr::Add& e) const {
    return binary(e, [](double l, double r) { return l + r; });
  }
  Score operator()(const ScoreExpr::Sub& e) const {
    return binary(e, [](double l, double r) { return l - r; });
  }
  Score operator()(const ScoreExpr::Mul& e) const {
    return binary(e, [](double l, double r) { return l * r; });
  }
  Score operator()(const ScoreExpr::Div& e) const {
    // The divisor first: a zero divisor gives 0 whatever the dividend's number is, but a
    // dividend without a score still leaves the whole expression without one.
    Score r = eval(e.right);
    if (!r) return std::nullopt;
    Score l = eval(e.left);
    if (!l) return std::nullopt;
    if (*r == 0.0) return 0.0;
    return *l / *r;
  }
  Score operator()(const ScoreExpr::Neg& e) const {
    Score v = eval(e.operand);
    if (!v) return std::nullopt;
    return -*v;
  }
};

struct InnerDepth {
  template <typename Alt>
  uint32_t operator()(const Alt& alt) const {
    if constexpr (requires { alt.left; }) {
      return std::max(alt.left->depth(), alt.right->depth());
    } else if constexpr (requires { alt.operand; }) {
      return alt.operand->depth();
    } else {
      return 0;
    }
  }
};

}  // namespace

uint32_t ScoreExpr::compute_depth() const {
  return check_nesting(1 + std::visit(InnerDepth{}, v_), "a score expression");
}

std::optional<double> ScoreExpr::evaluate(uint64_t node_id, const JsonValue& doc,
                                          const ScoreInputs& inputs) const {
  return std::visit(Evaluator{node_id, doc, inputs}, v_);
}

}  // namespace qv
