// The executor's reads of stored vectors: the vector of a document and the exact distance
// between a node's stored vector and a query vector.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vector/metric.h"

namespace qv {

class Database;
class VectorStore;

// The vector stored for the document `slug` under `field`.
std::optional<std::vector<float>> get_vector(const Database& db, std::string_view slug,
                                             std::string_view field);

// (id, distance) between the query and the vector the store holds for id, over the shorter
// length; none when the store holds no vector for id.
std::optional<std::pair<uint64_t, float>> node_vector_distance(const VectorStore& store,
                                                               Metric metric,
                                                               std::span<const float> query,
                                                               uint64_t id);

}  // namespace qv
