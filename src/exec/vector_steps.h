// VectorNear and SortByVector over a field's stored vectors, and the vector scores of score
// expressions. A query vector is checked against its field before any of them runs
// (check_query_vectors), so every distance compares vectors of one length.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "exec/step_executor.h"
#include "query/score_expr.h"
#include "query/step.h"
#include "vector/metric.h"

namespace qv {

class CompactVectorIndex;
class Database;
class VectorStore;
struct HnswGraph;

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

// The metric recorded for the field's vector index; Cosine when none is.
Metric field_metric(const Database& db, std::string_view field);

// VectorNear: the k ids nearest the query under the field's metric, nearest first, each
// once. A non-empty set is ranked exactly; an empty one (a run's first step) is answered by
// the field's compact index, else its HNSW graph, else an exact scan. No store: nothing.
std::vector<uint64_t> vector_near(const Database& db, std::string_view field,
                                  std::span<const float> q, uint64_t k,
                                  std::span<const uint64_t> ws);

// VectorNear as a run's first step, with the filter steps that follow it: the k nearest
// documents that pass every filter, nearest first, so that fewer than k come back only when
// fewer than k pass. The field's compact index or graph is searched ever wider while too few
// of what it found pass; past a quarter of the field, when the index has no more, when the
// FROM collection is small, or once the searches would cost more than their share of the
// exact ranking, the documents that pass are ranked exactly (from the filters' field indexes,
// where those answer and cost less than the searches). With `found_nodes`,
// the node table entries of the answer, one per id, where the search looked them all up
// (only the FROM collection's filter followed it); else it holds entries of other ids or
// none, so a caller uses it only where its ids are the answer's (execute_steps does so).
std::vector<uint64_t> filtered_vector_near(const Database& db, const Step::VectorNear& near,
                                           std::span<const Step> filters,
                                           FoundNodes* found_nodes = nullptr);

// The graph's approximate k nearest with search breadth ef (the descent of ef-1 searches to
// level 1, then level 0).
std::vector<uint64_t> hnsw_nearest(const HnswGraph& graph, const VectorStore& store,
                                   Metric metric, std::span<const float> q, uint64_t k,
                                   uint64_t ef);

// The compact index's approximate k nearest: a search over 8-bit codes with breadth ef, whose
// best 8k candidates are re-ranked by their exact distance to the stored vectors (ids the
// store lacks drop out). The query is compared over its common length with the codes.
std::vector<uint64_t> compact_nearest(const CompactVectorIndex& index, const VectorStore& store,
                                      Metric metric, std::span<const float> q, uint64_t k,
                                      uint64_t ef);

// A query vector must fit its field: every component a finite 32-bit float (a number beyond
// that range narrows to an infinity, which would rank rows by NaN distances), and exactly
// as many components as the field's stored vectors have, which put_vector holds every
// stored vector to. IoError InvalidInput with put_vector's text otherwise. A field without
// stored vectors takes any length: it ranks nothing.
void check_query_vector(const Database& db, std::string_view field, std::span<const float> q);

// check_query_vector for every query vector the steps hold: VectorNear and SortByVector, and
// the vector leaves of SortByExpr and ScoreProject (check_score_vectors). Run before any
// step, so that the refusal never depends on what the steps would find.
void check_query_vectors(const Database& db, std::span<const Step> steps);

// The field's vector store; none while the database holds no vector stores.
const VectorStore* field_vector_store(const Database& db, std::string_view field);

// The score of every stored vector of the field for one (metric, field, query) key.
void add_vector_scores(const VectorStore& store, const VectorScoreKey& key,
                       VectorScoreTable& table);

}  // namespace qv
