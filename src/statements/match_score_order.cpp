#include <fmt/format.h>

#include <utility>

#include "common/seahash.h"

#include "core/database.h"
#include "exec/score_steps.h"
#include "query/merge_sort.h"
#include "query/query_error.h"
#include "statements/match_select_parts.h"

namespace qv {

void order_rows_by_score(const Database& db, const ScoreExpr& expr, bool ascending,
                         std::vector<ResultRow>& rows, const ScoredNode& node) {
  // Every BM25 and vector leaf is prepared once for all rows, each query vector checked
  // against its field whether or not there are rows.
  check_score_vectors(db, expr);
  ScoreTables tables;
  add_score_tables(db, expr, tables);
  const ScoreInputs inputs = tables.inputs();
  const JsonValue null_doc;
  std::vector<std::pair<std::optional<double>, ResultRow>> scored;
  scored.reserve(rows.size());
  for (ResultRow& r : rows) {
    if (!node.member.empty()) {
      // The row holds the named node's document; its "_id" slug gives the node's id.
      const JsonValue* doc = r.payload ? r.payload->get(node.member) : nullptr;
      const JsonValue* slug = doc != nullptr ? doc->get("_id") : nullptr;
      if (slug == nullptr || !slug->is_string()) {
        throw QueryError::invalid_value(
            fmt::format("ORDER BY names '{}', which the select's rows do not hold as a node",
                        node.variable));
      }
      scored.emplace_back(expr.evaluate(seahash(slug->as_string()), *doc, inputs), std::move(r));
      continue;
    }
    std::optional<JsonValue> doc = r.id != 0 ? db.node_payload(r.id) : std::nullopt;
    scored.emplace_back(expr.evaluate(r.id, doc ? *doc : null_doc, inputs), std::move(r));
  }
  stable_merge_sort(std::span(scored), [ascending](const auto& a, const auto& b) {
    return compare_scores(a.first, b.first, ascending);
  });
  rows.clear();
  for (auto& [score, r] : scored) rows.push_back(std::move(r));
}

}  // namespace qv
