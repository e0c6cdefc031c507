#include "sql/select_tail.h"

namespace qv {

namespace {

// Several keys sort as stable sorts from the last key to the first: each sort keeps the
// order the later keys gave among its ties. Neighbouring field keys share one Sort, so a
// list of fields alone is the one step the index and top-n roads know.
void append_order_steps(Pipeline& steps, OrderKey& order) {
  if (auto* v = std::get_if<OrderKey::Vector>(&order.value)) {
    steps.push_back(Step::SortByVector{std::move(v->field), std::move(v->query), v->metric});
    return;
  }
  auto& keys = std::get<std::vector<OrderKey::Key>>(order.value);
  size_t end = keys.size();
  while (end > 0) {
    OrderKey::Key& last = keys[end - 1];
    if (last.expr) {
      steps.push_back(Step::SortByExpr{std::move(*last.expr), last.ascending});
      --end;
      continue;
    }
    size_t begin = end - 1;
    while (begin > 0 && !keys[begin - 1].expr) --begin;
    Step::Sort sort;
    for (size_t i = begin; i < end; ++i) {
      sort.keys.emplace_back(std::move(keys[i].field), keys[i].ascending);
    }
    steps.push_back(std::move(sort));
    end = begin;
  }
}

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
  if (order) append_order_steps(steps, *order);
  if (offset) steps.push_back(Step::Skip{*offset});
  if (limit) steps.push_back(Step::Take{*limit});
  if (!projections.empty()) steps.push_back(Step::ScoreProject{std::move(projections)});
  if (columns) steps.push_back(Step::Select{std::move(*columns)});
}

}  // namespace qv
