// HnswSearchIndex: a frozen, densely numbered copy of one HnswGraph together with the vectors of
// its nodes, for answering nearest-vector searches at memory speed. Nodes become 32-bit indices
// (numbered in ascending id order, so that every tie-break by id is a tie-break by index), each
// node's neighbour lists sit in one run of a flat array, the vectors in one aligned arena, and
// the visited set is a per-thread epoch array instead of a hash set.
//
// Its searches return exactly what HnswGraph::search returns over the graph and the store it was
// made from. It does not follow later changes to either: current_search_index keeps one beside a
// graph (in HnswGraph::frozen) and hands it out only while neither has changed since.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "vector/hnsw_graph.h"
#include "vector/metric.h"
#include "vector/vector_map.h"

namespace qv {

class HnswSearchIndex {
 public:
  HnswSearchIndex() = default;

  // Copies the graph's lists and every vector the searches could read. A listed id without a
  // vector in `store` can only ever be marked visited, so it is left out of the lists.
  template <VectorSource S>
  static HnswSearchIndex from_graph(const HnswGraph& graph, const S& store);

  // The same descent and result as HnswGraph::search<M> over the source graph and store.
  template <Metric M>
  std::vector<ScoredId> search(std::span<const float> query, size_t k, uint64_t ef) const;

  // Nodes that have a vector (the only ones a search can return).
  size_t size() const { return ids_.size(); }

 private:
  struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
  };

  struct Node {
    uint64_t id;
    std::span<const float> vector;
    const HnswGraph::Levels* levels;  // null: listed by others, holds no lists
  };
  void assemble(std::vector<Node> nodes, std::optional<std::pair<uint64_t, uint64_t>> entry);

  friend struct HnswSearchAccess;

  std::span<const float> vec(uint32_t i) const {
    if (stride_) return {arena_.get() + size_t{i} * *stride_, *stride_};
    return {arena_.get() + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
  }
  void prefetch_list(uint32_t i, uint64_t level) const {
    if (level == 0 && stride0_) {
      const char* p = reinterpret_cast<const char*>(level0_.data() + size_t{i} * stride0_);
      for (size_t off = 0; off < stride0_ * sizeof(uint32_t); off += 64) __builtin_prefetch(p + off);
    }
  }
  // Node i's list at `level`; empty when it has no such level.
  std::span<const uint32_t> list(uint32_t i, uint64_t level) const {
    if (level == 0 && stride0_) {
      const uint32_t* p = level0_.data() + size_t{i} * stride0_;
      return {p + 1, *p};
    }
    const uint32_t* p = links_.data() + node_pos_[i];
    const uint32_t levels = *p++;
    if (level >= levels) return {};
    for (uint64_t l = 0; l < level; ++l) p += 1 + *p;
    return {p + 1, *p};
  }

  std::vector<uint64_t> ids_;  // index -> node id, ascending
  // Per node: its number of levels, then per level the list length and the listed indices.
  std::vector<uint32_t> links_;
  std::vector<uint64_t> node_pos_;  // index -> start of its run in links_
  // Level 0 again, where nearly all of a search's reads go, in fixed slots of stride0_ words
  // (length, then the indices) so that a node's list is one read away; absent (stride0_ 0) when
  // some list is too long for slots to pay.
  std::vector<uint32_t> level0_;
  size_t stride0_ = 0;
  std::unique_ptr<float[], FreeDeleter> arena_;
  std::optional<size_t> stride_;  // every vector has this length; else offsets_ locate them
  std::vector<uint64_t> offsets_;
  // (entry index, the level the descent starts from); absent when a search finds nothing.
  std::optional<std::pair<uint32_t, uint64_t>> entry_;
};

// The graph's dense copy for searches over `store` whose generation is `store_generation`, when
// one is in step with both; else null, and the caller searches the graph. Making a copy costs
// about as much as a few hundred searches of a mid-sized graph, so after a change a copy is made
// only once the graph has answered about that many searches itself: a stream of searches
// between frequent writes never pays more than twice what it would pay without copies.
template <VectorSource S>
std::shared_ptr<const HnswSearchIndex> current_search_index(const HnswGraph& graph,
                                                            const S& store,
                                                            uint64_t store_generation);

// ---------------------------------------------------------------------------------------------
// Implementation

template <VectorSource S>
HnswSearchIndex HnswSearchIndex::from_graph(const HnswGraph& graph, const S& store) {
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(graph.nodes.size());
  std::vector<Node> nodes;
  nodes.reserve(graph.nodes.size());
  auto consider = [&](uint64_t id, const HnswGraph::Levels* levels) {
    if (!seen.insert(id).second) return;
    if (auto v = store.vector_of(id)) nodes.push_back({id, *v, levels});
  };
  for (const auto& [id, levels] : graph.nodes) consider(id, &levels);
  for (const auto& [id, levels] : graph.nodes) {
    for (const auto& list : levels) {
      for (uint64_t x : list) consider(x, nullptr);  // a no-op for nodes, already seen
    }
  }
  if (graph.entry_point) consider(graph.entry_point->first, nullptr);
  HnswSearchIndex index;
  index.assemble(std::move(nodes), graph.entry_point);
  return index;
}

}  // namespace qv

namespace qv {

// A copy is worth making after this many searches of the graph per node (see above).
inline constexpr uint64_t kNodesPerSlowSearch = 512;

template <VectorSource S>
std::shared_ptr<const HnswSearchIndex> current_search_index(const HnswGraph& graph,
                                                            const S& store,
                                                            uint64_t store_generation) {
  FrozenSearchCache& cache = graph.frozen;
  {
    std::lock_guard lock(cache.mu);
    if (cache.index && cache.store_generation == store_generation) return cache.index;
    if (cache.index) {
      cache.index.reset();
      cache.slow_searches = 0;
    }
    const uint64_t due = std::max<uint64_t>(1, graph.nodes.size() / kNodesPerSlowSearch);
    if (++cache.slow_searches < due) return nullptr;
  }
  // Made outside the lock: searches of other threads go on over the graph meanwhile. The graph
  // and the store cannot change while any search runs, so whichever copy lands is current.
  auto made = std::make_shared<const HnswSearchIndex>(HnswSearchIndex::from_graph(graph, store));
  std::lock_guard lock(cache.mu);
  if (!cache.index || cache.store_generation != store_generation) {
    cache.index = made;
    cache.store_generation = store_generation;
  }
  return cache.index;
}

}  // namespace qv
