// HnswGraph: the HNSW graph of one vector field. It holds node ids and neighbour lists only;
// vectors stay in the field's store and are read through any VectorSource. Searches, live
// insertion and the serial build all run the algorithms of layer_search.h over it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "vector/layer_search.h"
#include "vector/metric.h"
#include "vector/vector_map.h"
#include "vector/visited_marks.h"

namespace qv {

using ScoredId = Scored<uint64_t>;

class HnswSearchIndex;

// A graph's dense search copy (hnsw_search_index.h) and what it was copied from. A copy of the
// graph starts without one; any change of the graph drops it (HnswGraph::touched).
struct FrozenSearchCache {
  FrozenSearchCache() = default;
  FrozenSearchCache(const FrozenSearchCache&) {}
  FrozenSearchCache& operator=(const FrozenSearchCache&) {
    drop();
    return *this;
  }
  void drop() {
    std::lock_guard lock(mu);
    index.reset();
    slow_searches = 0;
  }

  std::mutex mu;
  std::shared_ptr<const HnswSearchIndex> index;
  // The vector store's generation the copy was made against.
  uint64_t store_generation = 0;
  // Searches answered from the graph since the copy went out of step.
  uint64_t slow_searches = 0;
};

// The deterministic level draw shared by every way of building a graph: a hash of (count, id)
// turned into an exponentially distributed level. No random source is involved.
uint64_t draw_level(uint64_t count, uint64_t id, double level_mult);

// The graph's JSON form inside the snapshot's HNSW record (keys "m", "m_max0", "level_mult",
// "nodes", "entry_point") is written and read with the snapshot records, which raise a
// recorded m below 2 to 2 as with_m does. Database::put_vector (core) inserts each vector of
// a declared field live.
struct HnswGraph {
  // Level 0 first; each level a list of neighbour node ids in stored order.
  using Levels = std::vector<std::vector<uint64_t>>;
  using NodeMap = absl::flat_hash_map<uint64_t, Levels>;

  uint64_t m = 16;
  uint64_t m_max0 = 32;
  double level_mult = 0.36067376022224085;
  // Code that changes `nodes` or `entry_point` directly calls touched() afterwards.
  NodeMap nodes;
  // (node id, level): a node of the highest level. Absent for an empty graph.
  std::optional<std::pair<uint64_t, uint64_t>> entry_point;
  // Made by the searches of the executor; not part of the graph's value.
  mutable FrozenSearchCache frozen;

  // The graph changed: its dense search copy no longer answers for it.
  void touched() { frozen.drop(); }

  // An empty graph for parameter m. An m below 2 is raised to 2: 1/ln(m) is not a usable
  // level multiplier for 0 or 1.
  static HnswGraph with_m(uint64_t m);

  // Best-first search of one level from `entry`, at most max(ef, 1) results in ascending
  // distance. Empty when the entry has no vector.
  template <Metric M, VectorSource S>
  static std::vector<ScoredId> search_layer(const NodeMap& nodes, std::span<const float> query,
                                            uint64_t entry, uint64_t ef, uint64_t level,
                                            const S& store);

  // At most n ids picked from `candidates` (nearest first) by the selection heuristic.
  template <Metric M, VectorSource S>
  static std::vector<uint64_t> select_neighbours(std::span<const ScoredId> candidates, uint64_t n,
                                                 const S& store);

  // Links the vector the store holds for `id` into the graph. Nothing happens when the store
  // has no vector for it. A node already in the graph gets a new level and fresh lists.
  // `draw_count` replaces the node count in the level draw (a re-put counts the entry it
  // took out). No list ever names its own node. A back-link that overfills a list re-chooses
  // it; the members it drops go into `dropped` (by level) when given, for
  // reconnect_neighbours of hnsw_repair.h.
  template <Metric M, VectorSource S>
  void insert(const S& store, uint64_t id, uint64_t ef_construction,
              std::optional<uint64_t> draw_count = std::nullopt, Levels* dropped = nullptr);

  // Takes the node out: its id leaves the lists it names (links are one-way, so other lists
  // may still name it; searches skip ids without a vector), and when it was the entry point,
  // a node of the highest remaining level (the smallest id among them) becomes the entry.
  // Returns the lists the node held (reconnect_neighbours of hnsw_repair.h links its former
  // neighbours again); none when the graph did not hold it.
  std::optional<Levels> unlink(uint64_t id);

  // The nearest-vector descent: ef-1 searches from the entry point down to level 1, then level
  // 0 with breadth ef; the first k results in ascending distance. Empty for an empty graph.
  template <Metric M, VectorSource S>
  std::vector<ScoredId> search(std::span<const float> query, size_t k, uint64_t ef,
                               const S& store) const;
};

// ---------------------------------------------------------------------------------------------
// Implementation: templates over the metric and the vector source.

namespace hnsw_detail {

template <VectorSource S>
struct GraphAccess {
  const HnswGraph::NodeMap& nodes;
  const S& store;
  VisitedIds& visited;

  std::optional<std::span<const float>> vector(uint64_t id) const { return store.vector_of(id); }
  std::span<const uint64_t> list(uint64_t id, uint64_t level) const {
    auto it = nodes.find(id);
    if (it == nodes.end() || level >= it->second.size()) return {};
    return it->second[level];
  }
  bool visit(uint64_t id) { return visited.visit(id); }
  // The hash probes of a list are independent: start their memory loads together.
  void prefetch_ids(std::span<const uint64_t> ids) const {
    for (uint64_t id : ids) {
      visited.prefetch(id);
      if constexpr (requires { store.prefetch(id); }) store.prefetch(id);
    }
  }
  void prefetch(std::span<const float> v) const {
    const char* p = reinterpret_cast<const char*>(v.data());
    const size_t bytes = v.size() * sizeof(float);
    for (size_t off = 0; off < bytes && off < 512; off += 64) __builtin_prefetch(p + off);
  }
};

// One per thread, reached through a call (see thread_scratch in layer_search.h).
[[gnu::noinline]] inline VisitedIds& thread_visited_ids() {
  thread_local VisitedIds visited;
  return visited;
}

}  // namespace hnsw_detail

template <Metric M, VectorSource S>
std::vector<ScoredId> HnswGraph::search_layer(const NodeMap& nodes, std::span<const float> query,
                                              uint64_t entry, uint64_t ef, uint64_t level,
                                              const S& store) {
  VisitedIds& visited = hnsw_detail::thread_visited_ids();
  visited.start();
  hnsw_detail::GraphAccess<S> access{nodes, store, visited};
  return layer_search<M, uint64_t>(access, query, entry, ef, level);
}

template <Metric M, VectorSource S>
std::vector<uint64_t> HnswGraph::select_neighbours(std::span<const ScoredId> candidates, uint64_t n,
                                                   const S& store) {
  return select_heuristic<M, uint64_t>(candidates, n,
                                       [&](uint64_t id) { return store.vector_of(id); });
}

template <Metric M, VectorSource S>
void HnswGraph::insert(const S& store, uint64_t id, uint64_t ef_construction,
                       std::optional<uint64_t> draw_count, Levels* dropped) {
  const auto q = store.vector_of(id);
  if (!q) return;
  touched();
  const uint64_t level = draw_level(draw_count.value_or(nodes.size()), id, level_mult);
  nodes.insert_or_assign(id, Levels(level + 1));
  if (!entry_point) {
    entry_point = std::pair{id, level};
    return;
  }
  auto [ep, top] = *entry_point;
  // A one-way link left by an earlier entry of the id can lead a search back to it.
  auto drop_self = [id](std::vector<ScoredId>& found) {
    std::erase_if(found, [id](const ScoredId& s) { return s.id == id; });
  };
  for (uint64_t l = top; l > level; --l) {
    auto w = search_layer<M>(nodes, *q, ep, 1, l, store);
    drop_self(w);
    if (!w.empty()) ep = w.front().id;
  }
  uint64_t l = std::min(level, top);
  auto w = search_layer<M>(nodes, *q, ep, ef_construction, l, store);
  for (;;) {
    drop_self(w);
    if (!w.empty()) ep = w.front().id;
    const uint64_t bound = l == 0 ? m_max0 : m;
    std::vector<uint64_t> selected = select_neighbours<M>(w, bound, store);
    nodes[id][l] = selected;
    for (uint64_t n : selected) {
      auto it = nodes.find(n);
      if (it == nodes.end() || l >= it->second.size()) continue;
      std::vector<uint64_t>& list = it->second[l];
      list.push_back(id);
      if (list.size() <= bound) continue;
      // Re-prune with the heuristic over the list's members that still have vectors. The
      // store does not change during an insertion, so its views stand in for copies.
      const std::span<const float> nv = store.vector_of(n).value_or(std::span<const float>{});
      thread_local std::vector<ScoredId> cands;
      cands.clear();
      for (uint64_t c : list) {
        if (auto cv = store.vector_of(c)) cands.push_back({c, metric_distance<M>(nv, *cv)});
      }
      hnsw_detail::sort_by_distance(cands);
      std::vector<uint64_t> kept = select_neighbours<M>(cands, bound, store);
      if (dropped) {
        if (dropped->size() <= l) dropped->resize(l + 1);
        for (uint64_t c : list) {
          if (std::find(kept.begin(), kept.end(), c) == kept.end()) (*dropped)[l].push_back(c);
        }
      }
      list = std::move(kept);
    }
    if (l == 0) break;
    --l;
    w = search_layer<M>(nodes, *q, ep, ef_construction, l, store);
  }
  if (level > top) entry_point = std::pair{id, level};
}

template <Metric M, VectorSource S>
std::vector<ScoredId> HnswGraph::search(std::span<const float> query, size_t k, uint64_t ef,
                                        const S& store) const {
  if (!entry_point) return {};
  auto [ep, top] = *entry_point;
  for (uint64_t l = top; l >= 1; --l) {
    auto w = search_layer<M>(nodes, query, ep, 1, l, store);
    if (!w.empty()) ep = w.front().id;
  }
  auto w = search_layer<M>(nodes, query, ep, ef, 0, store);
  if (w.size() > k) w.resize(k);
  return w;
}

}  // namespace qv
