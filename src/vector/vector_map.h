// An id -> owned vector map: the serial build's private copy of a field's vectors, and any
// in-memory source of vectors the graph code reads by node id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace qv {

// A source of vectors by node id, as the graph code reads it: the field's VectorStore (storage
// layer) and VectorMap both qualify. The view stays valid until the source changes; the
// generation changes with every change of the source.
template <typename S>
concept VectorSource = requires(const S& s, uint64_t id) {
  { s.vector_of(id) } -> std::same_as<std::optional<std::span<const float>>>;
  { s.generation() } -> std::same_as<uint64_t>;
};

class VectorMap {
 public:
  using Map = absl::flat_hash_map<uint64_t, std::vector<float>>;

  std::optional<std::span<const float>> vector_of(uint64_t id) const {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return std::span<const float>(it->second);
  }

  // A hint that `id` is about to be looked up.
  void prefetch(uint64_t id) const { map_.prefetch(id); }

  // A later vector of the same id replaces the earlier one.
  void put(uint64_t id, std::vector<float> vector) {
    map_.insert_or_assign(id, std::move(vector));
    generation_ = next_generation();
  }
  // Whether the map held a vector for `id`; it holds none from now on.
  bool remove(uint64_t id) {
    if (map_.erase(id) == 0) return false;
    generation_ = next_generation();
    return true;
  }
  // Changes with every put and removal; no other map or store shares it (see VectorStore::generation).
  uint64_t generation() const { return generation_; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const Map& map() const { return map_; }

 private:
  static uint64_t next_generation();

  Map map_;
  uint64_t generation_ = next_generation();
};

// The id with its cosine distance from `query` to the stored vector, or none when the id has
// no vector in the map.
std::optional<std::pair<uint64_t, float>> cosine_distance_to_id(const VectorMap& map,
                                                                std::span<const float> query,
                                                                uint64_t id);

}  // namespace qv
