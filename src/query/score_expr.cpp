#include "query/score_expr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geo/geojson.h"

namespace qv {

namespace {

JsonValue coordinate(double d) { return std::isfinite(d) ? JsonValue::from_f64(d) : JsonValue(); }

struct Evaluator {
  uint64_t node_id;
  const JsonValue& doc;
  const ScoreInputs& in;

  double operator()(const ScoreExpr::Lit& e) const { return e.value; }
  double operator()(const ScoreExpr::Field& e) const {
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
  double operator()(const ScoreExpr::Bm25& e) const { return bm25(e.field, e.query); }
  double operator()(const ScoreExpr::Bm25Norm& e) const {
    double s = bm25(e.field, e.query);
    return s <= 0.0 ? 0.0 : s / (s + e.k);
  }
  double operator()(const ScoreExpr::SearchScore& e) const {
    return in.search_score ? in.search_score(node_id, e.query) : 0.0;
  }
  double vector(Metric metric, const std::string& field, const std::vector<float>& query) const {
    if (in.vectors == nullptr) return 0.0;
    auto table = in.vectors->find(VectorScoreKey(metric, field, query));
    if (table == in.vectors->end()) return 0.0;
    auto score = table->second.find(node_id);
    return score == table->second.end() ? 0.0 : static_cast<double>(score->second);
  }
  double operator()(const ScoreExpr::VectorCosine& e) const {
    return vector(Metric::Cosine, e.field, e.query);
  }
  double operator()(const ScoreExpr::VectorL2& e) const {
    return vector(Metric::L2, e.field, e.query);
  }
  double operator()(const ScoreExpr::VectorDot& e) const {
    return vector(Metric::Dot, e.field, e.query);
  }
  double operator()(const ScoreExpr::VectorL1& e) const {
    return vector(Metric::L1, e.field, e.query);
  }
  double operator()(const ScoreExpr::StDistance& e) const {
    constexpr double kFar = std::numeric_limits<double>::max();
    const JsonValue* geometry = doc.get(e.field);
    if (geometry == nullptr) return kFar;
    JsonValue::Object point;
    point.insert_or_assign("type", JsonValue::string("Point"));
    point.insert_or_assign("coordinates", JsonValue::array({coordinate(e.lon), coordinate(e.lat)}));
    return geometry_distance(*geometry, JsonValue::object(std::move(point))).value_or(kFar);
  }
  double eval(const Box<ScoreExpr>& e) const { return std::visit(*this, e->value()); }
  double operator()(const ScoreExpr::Add& e) const {
    double l = eval(e.left);
    return l + eval(e.right);
  }
  double operator()(const ScoreExpr::Sub& e) const {
    double l = eval(e.left);
    return l - eval(e.right);
  }
  double operator()(const ScoreExpr::Mul& e) const {
    double l = eval(e.left);
    return l * eval(e.right);
  }
  double operator()(const ScoreExpr::Div& e) const {
    // The divisor first: a zero divisor gives 0 without evaluating the dividend.
    double r = eval(e.right);
    if (r == 0.0) return 0.0;
    return eval(e.left) / r;
  }
  double operator()(const ScoreExpr::Neg& e) const { return -eval(e.operand); }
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

double ScoreExpr::evaluate(uint64_t node_id, const JsonValue& doc,
                           const ScoreInputs& inputs) const {
  return std::visit(Evaluator{node_id, doc, inputs}, v_);
}

}  // namespace qv
