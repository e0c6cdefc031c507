#include "vector/vector_map.h"

#include <atomic>

#include "vector/distance.h"

namespace qv {

uint64_t VectorMap::next_generation() {
  // From the top half of the numbers, which the stores' count never reaches, so that a graph's
  // dense form made over a map is never taken for one in step with a store.
  static std::atomic<uint64_t> counter{uint64_t{1} << 63};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<std::pair<uint64_t, float>> cosine_distance_to_id(const VectorMap& map,
                                                                std::span<const float> query,
                                                                uint64_t id) {
  auto v = map.vector_of(id);
  if (!v) return std::nullopt;
  return std::pair{id, cosine_distance(query, *v)};
}

}  // namespace qv
