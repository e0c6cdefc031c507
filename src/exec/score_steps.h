// The text and score steps (SearchFilter, Bm25Filter, SortByExpr) and the score tables that
// SortByExpr and the query runner's score columns share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/score_expr.h"
#include "vector/metric.h"

namespace qv {

class Database;

// The distinct (field, query) pairs of the expression's Bm25 and Bm25Norm leaves, left
// operands before right ones.
std::vector<std::pair<std::string, std::string>> collect_bm25_terms(const ScoreExpr& expr);

// One vector leaf's key and query vector, in walk order.
struct VectorScoreInput {
  std::string field;
  Metric metric = Metric::Cosine;
  std::vector<float> query;
};
// The distinct (field, metric, query vector) inputs of the expression's vector leaves.
std::vector<VectorScoreInput> collect_score_inputs(const ScoreExpr& expr);

// The scores one query reads, prepared once before any document is evaluated.
struct ScoreTables {
  Bm25Table bm25;
  VectorScoreTable vectors;
  // Set when some leaf reads the search score; reads the search index of the node's own
  // collection.
  SearchScoreFn search_score;
  ScoreInputs inputs() const { return ScoreInputs{&bm25, &vectors, search_score}; }
};

// Every BM25 term of the expressions gets its field's whole ranking, so each document reads
// its true score whatever else the index holds; a field without an index gives no entry (its
// leaves read 0).
void add_score_tables(const Database& db, const ScoreExpr& expr, ScoreTables& tables);

// The search score of a node for a query: the score its collection's search index gives
// the node's document, 0 when that collection has no index or the index lacks the node.
double node_search_score(const Database& db, uint64_t node_id, std::string_view query);

}  // namespace qv
