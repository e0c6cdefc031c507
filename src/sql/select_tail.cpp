#include "sql/select_tail.h"

namespace qv {

namespace {

struct OrderStep {
  Step operator()(OrderKey::Fields& f) const { return Step::Sort{std::move(f.keys)}; }
  Step operator()(OrderKey::Vector& v) const {
    return Step::SortByVector{std::move(v.field), std::move(v.query), v.metric};
  }
  Step operator()(OrderKey::Expr& e) const {
    return Step::SortByExpr{std::move(e.expr), e.ascending};
  }
};

}  // namespace

void append_group_having_distinct(Pipeline& steps, std::vector<std::string> group_by,
                                  Pipeline having, bool distinct) {
  if (!group_by.empty()) steps.push_back(Step::GroupBy{std::move(group_by)});
  if (!having.empty()) steps.push_back(Step::Having{std::move(having)});
  if (distinct) steps.push_back(Step::Distinct{});
}

void append_order_page_project(Pipeline& steps, std::optional<OrderKey> order,
                               std::optional<uint64_t> offset, std::optional<uint64_t> limit,
                               ScoreProjections projections,
                               std::optional<std::vector<std::string>> columns) {
  if (order) steps.push_back(std::visit(OrderStep{}, order->value));
  if (offset) steps.push_back(Step::Skip{*offset});
  if (limit) steps.push_back(Step::Take{*limit});
  if (!projections.empty()) steps.push_back(Step::ScoreProject{std::move(projections)});
  if (columns) steps.push_back(Step::Select{std::move(*columns)});
}

}  // namespace qv
