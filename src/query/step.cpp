/*
 * Computes a step's nesting depth when it is built. Each nested step or expression already stores
 * its own depth, so only one level is visited here, not the whole tree.
 */
#include "query/step.h"

#include <algorithm>

namespace qv {

namespace {

uint32_t pipeline_depth(const Pipeline& steps) {
  uint32_t d = 0;
  for (const Step& s : steps) d = std::max(d, s.depth());
  return d;
}

// The depth of what an alternative holds: nested steps, pipelines and score expressions.
struct InnerDepth {
  // Fallback for alternatives without an overload below. A new alternative that holds steps or
  // expressions needs its own overload, or its contents would count as 0.
  template <typename Alt>
  uint32_t operator()(const Alt&) const {
    return 0;
  }
  uint32_t operator()(const Step::WhereNot& s) const { return s.step->depth(); }
  uint32_t operator()(const Step::WhereOr& s) const {
    uint32_t d = 0;
    for (const Pipeline& p : s.branches) d = std::max(d, pipeline_depth(p));
    return d;
  }
  uint32_t operator()(const Step::Intersect& s) const { return pipeline_depth(s.pipeline); }
  uint32_t operator()(const Step::Union& s) const { return pipeline_depth(s.pipeline); }
  uint32_t operator()(const Step::Subtract& s) const { return pipeline_depth(s.pipeline); }
  uint32_t operator()(const Step::Having& s) const { return pipeline_depth(s.pipeline); }
  uint32_t operator()(const Step::ScoreProject& s) const {
    uint32_t d = 0;
    for (const auto& [expr, name] : s.columns) d = std::max(d, expr.depth());
    return d;
  }
  uint32_t operator()(const Step::SortByExpr& s) const { return s.expr->depth(); }
};

}  // namespace

uint32_t Step::compute_depth() const {
  // Reads v_, which must therefore be initialized before depth_. A WhereEq gives 1 + 0 = 1, and a
  // WhereNot around it 2.
  return check_nesting(1 + std::visit(InnerDepth{}, v_), "a query step");
}

}  // namespace qv
