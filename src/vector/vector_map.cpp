#include "vector/vector_map.h"

#include "vector/distance.h"

namespace qv {

std::optional<std::pair<uint64_t, float>> cosine_distance_to_id(const VectorMap& map,
                                                                std::span<const float> query,
                                                                uint64_t id) {
  auto v = map.vector_of(id);
  if (!v) return std::nullopt;
  return std::pair{id, cosine_distance(query, *v)};
}

}  // namespace qv
