#include "exec/vector_access.h"

#include "core/database.h"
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
  std::optional<std::vector<float>> v = store.get(id);
  if (!v) return std::nullopt;
  std::span<const float> stored(*v);
  float d = 0;
  switch (metric) {
    case Metric::Cosine:
      d = cosine_distance(query, stored);
      break;
    case Metric::L2:
      d = l2_distance_sq(query, stored);
      break;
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
