// The closing steps of a collection SELECT pipeline, after the seed and the WHERE filters:
// grouping, HAVING and DISTINCT, then ordering, OFFSET, LIMIT, score projections and the
// column projection, each present only when the query asks for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/score_expr.h"
#include "query/step.h"
#include "sql/conditions.h"
#include "vector/metric.h"

namespace qv {

// The ORDER BY of a collection SELECT: its keys in the order written (a field, or a score
// expression when `expr` is set), or one nearest-vector key.
struct OrderKey {
  struct Key {
    std::string field;
    std::optional<ScoreExpr> expr;
    bool ascending = true;
  };
  struct Vector {
    std::string field;
    std::vector<float> query;
    Metric metric = Metric::Cosine;
  };
  std::variant<std::vector<Key>, Vector> value;
};

using ScoreProjections = std::vector<std::pair<ScoreExpr, std::string>>;

// GroupBy (names) when there are any, Having (the compiled conditions) when there are any,
// then Distinct when asked.
void append_group_having_distinct(Pipeline& steps, std::vector<std::string> group_by,
                                  Pipeline having, bool distinct);

// The ordering step, Skip, Take, ScoreProject and Select, in this order, each only when given.
// No columns (SELECT *) keeps whole documents; an empty list of them keeps only the score
// columns.
void append_order_page_project(Pipeline& steps, std::optional<OrderKey> order,
                               std::optional<uint64_t> offset, std::optional<uint64_t> limit,
                               ScoreProjections projections,
                               std::optional<std::vector<std::string>> columns);

}  // namespace qv
