// The text and score steps (SearchFilter, Bm25Filter, SortByExpr) and the score tables that
// SortByExpr and the query runner's score columns share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exec/index_seed.h"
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
  // The declared GEO columns, whose bare positions ST_DISTANCE reads as points.
  GeoDeclarations geo;
  ScoreInputs inputs() const { return ScoreInputs{&bm25, &vectors, search_score, &geo}; }
};

// Every BM25 term of the expressions gets its field's whole ranking, so each document reads
// its true score whatever else the index holds; a field without an index gives no entry (its
// BM25 leaves read 0, its vector leaves have no score).
void add_score_tables(const Database& db, const ScoreExpr& expr, ScoreTables& tables);

// The order of two scores under ORDER BY expr ASC or DESC, as a three-way result for a
// stable sort: a score that is none comes after every score there is, in either direction,
// as ids without a vector do under `<->`; a NaN ties with every other score and keeps its
// place.
int compare_scores(const std::optional<double>& a, const std::optional<double>& b,
                   bool ascending);

// check_query_vector (vector_steps.h) for every vector leaf of the expression.
void check_score_vectors(const Database& db, const ScoreExpr& expr);

// ORDER BY BM25(f, q) DESC as the first reordering after a Collection seed (`steps` are the
// steps after it), cut by a following Skip/Take that counts documents: the first ids of the
// collection in the sort's order, from the index's bounded top-k search, with the sort
// answered, with the scores of the ids kept. BM25 filters on the sort's terms with a
// threshold of 0 or more, before the sort, are answered too: only documents above the
// threshold are ranked. None when that cannot be (`rows_counted`: groups, aggregates or DISTINCT count
// the rows; no index; a paged topology or a member list without ranks).
std::optional<SeedResult> bm25_top_seed(const Database& db, uint64_t collection_id,
                                        std::span<const Step> steps, bool rows_counted);

// The search score of a node for a query: the score its collection's search index gives
// the node's document, 0 when that collection has no index or the index lacks the node.
double node_search_score(const Database& db, uint64_t node_id, std::string_view query);

}  // namespace qv
