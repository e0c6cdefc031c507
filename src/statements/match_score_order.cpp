#include <utility>

#include "core/database.h"
#include "exec/score_steps.h"
#include "query/merge_sort.h"
#include "statements/match_select_parts.h"

namespace qv {

void order_rows_by_score(const Database& db, const ScoreExpr& expr, bool ascending,
                         std::vector<ResultRow>& rows) {
  // Every BM25 and vector leaf is prepared once for all rows, each query vector checked
  // against its field whether or not there are rows.
  check_score_vectors(db, expr);
  ScoreTables tables;
  add_score_tables(db, expr, tables);
  const ScoreInputs inputs = tables.inputs();
  const JsonValue null_doc;
  std::vector<std::pair<double, ResultRow>> scored;
  scored.reserve(rows.size());
  for (ResultRow& r : rows) {
    std::optional<JsonValue> doc = r.id != 0 ? db.node_payload(r.id) : std::nullopt;
    scored.emplace_back(expr.evaluate(r.id, doc ? *doc : null_doc, inputs), std::move(r));
  }
  // NaN is unordered: it compares equal to every score and keeps its place.
  stable_merge_sort(std::span(scored), [ascending](const auto& a, const auto& b) {
    const double x = ascending ? a.first : b.first;
    const double y = ascending ? b.first : a.first;
    if (x < y) return -1;
    if (x > y) return 1;
    return 0;
  });
  rows.clear();
  for (auto& [score, r] : scored) rows.push_back(std::move(r));
}

}  // namespace qv
