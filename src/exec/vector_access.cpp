/*
 * Fetches a document's stored vector, and measures one node's stored vector against a query so
 * that smaller results mean nearer under each metric.
 */
#include "exec/vector_access.h"

#include "core/database.h"
#include "storage/vecstore.h"
#include "storage/vecstore.h"
#include "vector/distance.h"

namespace qv {

std::optional<std::vector<float>> get_vector(const Database& db, std::string_view slug,
                                             std::string_view field) {
  return db.get_vector(slug, field);
}

std::optional<std::pair<uint64_t, float>> node_vector_distance(const VectorStore& store,
                                                               Metric metric,
                                                               std::span<const float> query,
                                                               uint64_t id) {
  // In place where the store can show it; a copy only of a record past a disk store's mapping.
  std::optional<std::vector<float>> copy;
  std::optional<std::span<const float>> view = store.vector_of(id);
  if (!view) {
    // A memory store without a view has no vector for the id; another kind is asked for a copy,
    // which must outlive this block because the span below points into it.
    if (store.kind() == VectorStore::Kind::Memory || !(copy = store.get(id))) return std::nullopt;
    view = std::span<const float>(*copy);
  }
  std::span<const float> stored = *view;
  float d = 0;
  switch (metric) {
    case Metric::Cosine:
      d = cosine_distance(query, stored);
      break;
    case Metric::L2:
      d = l2_distance_sq(query, stored);
      break;
    // Negated so that the larger product ranks nearer: products 3 and 1 become -3 and -1.
    case Metric::Dot:
      d = -dot_product(query, stored);
      break;
    case Metric::L1:
      d = l1_distance(query, stored);
      break;
  }
  return std::pair<uint64_t, float>(id, d);
}

}  // namespace qv
