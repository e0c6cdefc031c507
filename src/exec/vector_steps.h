// VectorNear and SortByVector over a field's stored vectors, and the vector scores of score
// expressions. Every distance compares a query and a stored vector over their common length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/score_expr.h"
#include "vector/metric.h"

namespace qv {

class Database;
class VectorStore;

// Distance of query q to stored vector v, smaller meaning nearer: Cosine 1 - the clamped
// cosine similarity (1 when either norm is 0), L2 the squared Euclidean distance, Dot the
// negated dot product, L1 the sum of absolute differences.
float vector_distance(Metric metric, std::span<const float> q, std::span<const float> v);

// The score a score expression reads: the cosine similarity, the squared Euclidean
// distance, the plain dot product or the L1 distance.
float vector_score(Metric metric, std::span<const float> q, std::span<const float> v);

// The k ids nearest the query by exact distance, nearest first, equal distances in the
// store's order. With a non-empty set only its ids are ranked (each once); ids without a
// vector drop out.
std::vector<uint64_t> exact_nearest(const VectorStore& store, Metric metric,
                                    std::span<const float> q, uint64_t k,
                                    std::span<const uint64_t> ws);

// The set reordered nearest first; ids without a vector after all others, in their order.
// Nothing is removed.
std::vector<uint64_t> sort_ids_by_vector(const VectorStore& store, Metric metric,
                                         std::span<const float> q, std::span<const uint64_t> ws);

// The field's vector store; none while the database holds no vector stores.
const VectorStore* field_vector_store(const Database& db, std::string_view field);

// The score of every stored vector of the field for one (metric, field, query) key.
void add_vector_scores(const VectorStore& store, const VectorScoreKey& key,
                       VectorScoreTable& table);

}  // namespace qv
