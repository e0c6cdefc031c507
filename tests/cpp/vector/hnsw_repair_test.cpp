#include "vector/hnsw_repair.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vector/hnsw_builder.h"
#include "vector/hnsw_search_index.h"

namespace qv {
namespace {

constexpr size_t kDim = 64;

struct Data {
  std::vector<uint64_t> ids;
  std::vector<float> values;
  VectorMap map;
};

// Uniform vectors, or Gaussian clusters around uniform centres (as the vector benchmark's).
Data make_data(size_t n, bool clustered, uint32_t seed) {
  Data d;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.08f);
  std::vector<float> centres(100 * kDim);
  for (float& x : centres) x = u(rng);
  d.values.resize(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % 100;
    for (size_t j = 0; j < kDim; ++j) {
      d.values[i * kDim + j] = clustered ? centres[c * kDim + j] + spread(rng) : u(rng);
    }
    d.ids.push_back(i * 0x9e3779b97f4a7c15ULL + seed);
    d.map.put(d.ids.back(), std::vector<float>(d.values.begin() + i * kDim,
                                               d.values.begin() + (i + 1) * kDim));
  }
  return d;
}

// The ids whose own vector, searched with k 1 and a large breadth, does not come back first.
// Most are found at 400; the rest are given the breadth of 2000 that a user asking for every
// match would spend.
template <Metric M>
std::vector<uint64_t> not_found(const HnswGraph& g, const VectorMap& map) {
  const HnswSearchIndex index = HnswSearchIndex::from_graph(g, map);
  std::vector<uint64_t> lost;
  for (const auto& [id, v] : map.map()) {
    auto first_is = [&](uint64_t ef) {
      const auto hit = index.search<M>(v, 1, ef);
      return !hit.empty() && hit.front().id == id;
    };
    if (!first_is(400) && !first_is(2000)) lost.push_back(id);
  }
  return lost;
}

// The nodes a walk from the entry point along the level-0 lists does not reach.
size_t unreached(const HnswGraph& g, const VectorMap& map) {
  absl::flat_hash_set<uint64_t> seen;
  hnsw_repair_detail::walk(g, 0, map, g.entry_point->first, seen);
  size_t n = 0;
  for (const auto& [id, levels] : g.nodes) n += !seen.contains(id);
  return n;
}

// Every list not longer than before the repair, or within its bound.
void check_bounds(const HnswGraph& before, const HnswGraph& after) {
  for (const auto& [id, levels] : after.nodes) {
    for (size_t l = 0; l < levels.size(); ++l) {
      const uint64_t bound = l == 0 ? after.m_max0 : after.m;
      size_t was = 0;
      if (auto it = before.nodes.find(id); it != before.nodes.end() && l < it->second.size()) {
        was = it->second[l].size();
      }
      ASSERT_LE(levels[l].size(), std::max<size_t>(was, bound)) << id << " level " << l;
    }
  }
}

// After a build and after removals, a walk from the entry point reaches every node (without the
// repair these builds leave some 5 to 20 nodes that none reaches, and no search finds them), and
// a search for each node's own vector finds it.
template <Metric M>
void check_every_node_is_reachable(bool clustered, uint32_t seed) {
  SCOPED_TRACE(std::string(clustered ? "clustered" : "random") + " seed " + std::to_string(seed));
  const size_t n = std::getenv("QV_LONG_TESTS") ? 50000 : 20000;
  Data d = make_data(n, clustered, seed);
  HnswGraph g = HnswBuilder::build_parallel<M>(d.values, kDim, d.ids, 16, 200);
  const HnswGraph built = g;
  repair_reachability<M>(g, d.map, 200);
  check_bounds(built, g);
  EXPECT_EQ(unreached(g, d.map), 0u);
  // Reached is not enough: on clustered data a node or two whose only in-links come from far
  // away were passed by every search for their own vector.
  EXPECT_EQ(not_found<M>(g, d.map), std::vector<uint64_t>{});

  // A tenth removed, each followed by the repair of its neighbours, as the database does.
  std::vector<uint64_t> removed;
  for (size_t i = 0; i < n; i += 10) removed.push_back(d.ids[i]);
  // The store gives up a removed node's vector before the graph unlinks it.
  VectorMap kept;
  for (size_t i = 0; i < n; ++i) {
    if (i % 10 == 0) continue;
    const std::span<const float> v = *d.map.vector_of(d.ids[i]);
    kept.put(d.ids[i], std::vector<float>(v.begin(), v.end()));
  }
  for (size_t r = 0; r < removed.size(); ++r) {
    std::optional<HnswGraph> before;
    if (r % 100 == 0) before = g;
    std::optional<HnswGraph::Levels> lost = g.unlink(removed[r]);
    ASSERT_TRUE(lost.has_value());
    reconnect_neighbours<M>(g, *lost, kept, 200);
    if (before) check_bounds(*before, g);
  }
  EXPECT_EQ(unreached(g, kept), 0u);
  EXPECT_EQ(not_found<M>(g, kept), std::vector<uint64_t>{});
}

TEST(HnswRepair, EveryNodeIsReachableAfterAParallelBuildAndRemovals) {
  // Builds are not deterministic (threads interleave), so every run tries new graphs; more
  // seeds and larger graphs with QV_LONG_TESTS.
  const uint32_t seeds = std::getenv("QV_LONG_TESTS") ? 4 : 1;
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    check_every_node_is_reachable<Metric::Cosine>(false, seed);
    check_every_node_is_reachable<Metric::L2>(true, seed + 1);
  }
}

TEST(HnswRepair, LinksAnIsolatedNodeWithinTheBounds) {
  Data d = make_data(300, false, 5);
  HnswGraph g = HnswBuilder::build_parallel<Metric::L2>(d.values, kDim, d.ids, 4, 40);
  // Cut every link into one node (not the entry point): no search reaches it.
  uint64_t lonely = d.ids[17];
  if (g.entry_point->first == lonely) lonely = d.ids[18];
  for (auto& [id, levels] : g.nodes) {
    for (auto& list : levels) std::erase(list, lonely);
  }
  ASSERT_FALSE(not_found<Metric::L2>(g, d.map).empty());
  const HnswGraph before = g;
  EXPECT_GE(repair_reachability<Metric::L2>(g, d.map, 40), 1u);
  check_bounds(before, g);
  EXPECT_EQ(not_found<Metric::L2>(g, d.map), std::vector<uint64_t>{});
  // A graph without such nodes is left as it is.
  const HnswGraph whole = g;
  EXPECT_EQ(repair_reachability<Metric::L2>(g, d.map, 40), 0u);
  EXPECT_EQ(g.nodes, whole.nodes);
}

}  // namespace
}  // namespace qv
