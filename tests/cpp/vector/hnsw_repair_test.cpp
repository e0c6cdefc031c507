#include "vector/hnsw_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph_words.h"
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

// Under ThreadSanitizer the searches that check the graph after its build run some thirty times
// slower, and a graph of 20,000 nodes took over half an hour; past the parallel build's
// threshold of 4,000 a graph still takes every concurrent road.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kReachableNodes = 6000;
#else
constexpr size_t kReachableNodes = 20000;
#endif

// A graph as the words of graph_words.h after a header of the case that made it (metric,
// clustered, seed, node count). The parallel build gives a new graph each run, while the
// removals after it are sequential and give the same graph again from the same start: a case
// that failed once is kept so, and replayed (QV_REPLAY_GRAPH, below).
void write_case(const HnswGraph& g, Metric m, bool clustered, uint32_t seed, size_t n,
                const std::string& path) {
  std::vector<uint64_t> w{static_cast<uint64_t>(m), clustered ? 1u : 0u, seed, n};
  append_graph_words(g, w);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(w.data()),
            static_cast<std::streamsize>(w.size() * sizeof(uint64_t)));
}

struct KeptCase {
  Metric metric;
  bool clustered;
  uint32_t seed;
  size_t n;
  HnswGraph graph;
};

std::optional<KeptCase> read_case(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint64_t> w(bytes.size() / sizeof(uint64_t));
  std::memcpy(w.data(), bytes.data(), w.size() * sizeof(uint64_t));
  if (w.size() < 8) return std::nullopt;
  KeptCase c{static_cast<Metric>(w[0]), w[1] != 0, static_cast<uint32_t>(w[2]), w[3],
             HnswGraph::with_m(16)};
  read_graph_words(w, 4, c.graph);
  c.graph.touched();
  return c;
}

// A tenth removed, each followed by the repair of its neighbours, as the database does: the
// store gives up the node's vector, then the graph unlinks it with its dense form kept in
// step (made again from the graph for each removal, the dense form cost this test minutes).
// Then a walk from the entry point reaches every node left and a search for each one's own
// vector finds it; when either fails, `start` (the graph before the removals) is written where
// the failure says, for a replay.
template <Metric M>
void remove_a_tenth_and_check(HnswGraph& g, const Data& d, const HnswGraph& start,
                              bool clustered, uint32_t seed) {
  const size_t n = d.ids.size();
  VectorMap kept = d.map;
  for (size_t r = 0, i = 0; i < n; ++r, i += 10) {
    std::optional<HnswGraph> before;
    if (r % 100 == 0) before = g;
    const uint64_t generation = kept.generation();
    ASSERT_TRUE(kept.remove(d.ids[i]));
    ASSERT_TRUE(remove_live<M>(g, kept, d.ids[i], generation, 200));
    if (before) check_bounds(*before, g);
  }
  const size_t cut_off = unreached(g, kept);
  EXPECT_EQ(cut_off, 0u);
  const std::vector<uint64_t> lost = not_found<M>(g, kept);
  EXPECT_EQ(lost, std::vector<uint64_t>{});
  if (cut_off != 0 || !lost.empty()) {
    const std::string path = ::testing::TempDir() + "hnsw_removals_" +
                             std::to_string(static_cast<int>(M)) + "_" + std::to_string(seed) +
                             "_" + std::to_string(std::random_device{}()) + ".graph";
    write_case(start, M, clustered, seed, n, path);
    ADD_FAILURE() << "the graph before the removals is kept in " << path
                  << "; QV_REPLAY_GRAPH=" << path
                  << " ./vector_tests --gtest_filter='HnswRepair.ReplaysKeptRemovals' replays them";
  }
}

// After a build and after removals, a walk from the entry point reaches every node (without the
// repair these builds leave some 5 to 20 nodes that none reaches, and no search finds them), and
// a search for each node's own vector finds it.
template <Metric M>
void check_every_node_is_reachable(bool clustered, uint32_t seed) {
  SCOPED_TRACE(std::string(clustered ? "clustered" : "random") + " seed " + std::to_string(seed));
  const size_t n = std::getenv("QV_LONG_TESTS") ? 50000 : kReachableNodes;
  Data d = make_data(n, clustered, seed);
  HnswGraph g = HnswBuilder::build_parallel<M>(d.values, kDim, d.ids, 16, 200);
  const HnswGraph built = g;
  repair_reachability<M>(g, d.map, 200);
  check_bounds(built, g);
  EXPECT_EQ(unreached(g, d.map), 0u);
  // Reached is not enough: on clustered data a node or two whose only in-links come from far
  // away were passed by every search for their own vector.
  EXPECT_EQ(not_found<M>(g, d.map), std::vector<uint64_t>{});
  const HnswGraph repaired = g;
  remove_a_tenth_and_check<M>(g, d, repaired, clustered, seed);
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

// The removals of a graph the test above kept when they left a node unreached or lost (it names
// the file), run again from that graph: the same removals give the same graph each time, so the
// fault shows again under a debugger or a changed repair. Without QV_REPLAY_GRAPH there is
// nothing to run.
TEST(HnswRepair, ReplaysKeptRemovals) {
  const char* path = std::getenv("QV_REPLAY_GRAPH");
  if (path == nullptr) GTEST_SKIP() << "QV_REPLAY_GRAPH names no kept graph";
  std::optional<KeptCase> c = read_case(path);
  ASSERT_TRUE(c) << path;
  const Data d = make_data(c->n, c->clustered, c->seed);
  ASSERT_EQ(c->graph.nodes.size(), d.ids.size());
  HnswGraph g = c->graph;
  if (c->metric == Metric::Cosine) {
    remove_a_tenth_and_check<Metric::Cosine>(g, d, c->graph, c->clustered, c->seed);
  } else {
    ASSERT_EQ(c->metric, Metric::L2);
    remove_a_tenth_and_check<Metric::L2>(g, d, c->graph, c->clustered, c->seed);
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

// Groups of exact copies after a build and its repair: from any copy, every copy of its group is
// reached along links between copies, which is all a search that has reached a group walks
// before nodes farther away. A copy named only from a node of another group (as a parallel
// build left some) was reachable, so the passes that link unreached and unmet nodes let it be.
TEST(HnswRepair, ARepairLeavesEachGroupOfCopiesWalkableFromWithin) {
  constexpr size_t kGroups = 6, kCopies = 30;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<std::vector<float>> base(kGroups, std::vector<float>(kDim));
  for (auto& v : base) {
    for (float& x : v) x = u(rng);
  }
  Data d;
  for (size_t i = 0; i < kGroups * kCopies; ++i) {
    d.ids.push_back(i * 0x9e3779b97f4a7c15ULL + 11);
    d.values.insert(d.values.end(), base[i % kGroups].begin(), base[i % kGroups].end());
    d.map.put(d.ids.back(), base[i % kGroups]);
  }
  auto group_of = [&](uint64_t id) {
    for (size_t i = 0; i < d.ids.size(); ++i) {
      if (d.ids[i] == id) return i % kGroups;
    }
    return kGroups;
  };
  HnswGraph g = HnswBuilder::build_parallel<Metric::L2>(d.values, kDim, d.ids, 4, 40);
  // One copy of group 0 (not the entry point) named by no copy of its own, and by one node of
  // another group instead.
  uint64_t cut = d.ids[kGroups];
  if (g.entry_point->first == cut) cut = d.ids[2 * kGroups];
  for (auto& [id, levels] : g.nodes) {
    if (group_of(id) == 0) std::erase(levels[0], cut);
  }
  g.nodes.at(d.ids[1])[0].back() = cut;
  g.touched();
  repair_reachability<Metric::L2>(g, d.map, 40);
  for (size_t i = 0; i < d.ids.size(); ++i) {
    const size_t group = i % kGroups;
    absl::flat_hash_set<uint64_t> seen{d.ids[i]};
    std::vector<uint64_t> queue{d.ids[i]};
    for (size_t h = 0; h < queue.size(); ++h) {
      for (uint64_t x : g.nodes.at(queue[h])[0]) {
        if (group_of(x) == group && seen.insert(x).second) queue.push_back(x);
      }
    }
    EXPECT_EQ(seen.size(), kCopies) << "from copy " << i;
  }
  for (const auto& [id, levels] : g.nodes) EXPECT_LE(levels[0].size(), g.m_max0);
}

// The database's road for one vector field: puts one at a time into a live graph, then re-puts
// of changed vectors and removals, and puts again of removed ones.
struct LiveField {
  explicit LiveField(uint64_t m = 16, uint64_t ef = 200) : g(HnswGraph::with_m(m)), ef(ef) {}

  HnswGraph g;
  uint64_t ef;
  VectorMap store;

  template <Metric M>
  void put(uint64_t id, std::vector<float> v) {
    const uint64_t before = store.generation();
    store.put(id, std::move(v));
    put_live<M>(g, store, id, before, ef);
  }
  template <Metric M>
  void remove(uint64_t id) {
    const uint64_t before = store.generation();
    if (store.remove(id)) remove_live<M>(g, store, id, before, ef);
  }
};

// Whether the dense form a graph keeps in step through its changes lists, node for node and
// level for level, the ids its lists hold, in their order, and counts for each slot the level-0
// lists that name it.
bool dense_form_in_step(const HnswGraph& g, const VectorMap& store) {
  const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
  std::vector<uint32_t> named(d->slots());
  for (uint32_t s = 0; s < d->slots(); ++s) {
    for (const uint32_t x : d->list(s, 0)) ++named[x];
  }
  for (uint32_t s = 0; s < d->slots(); ++s) {
    if (d->named_count(s) != named[s]) return false;
  }
  for (const auto& [id, levels] : g.nodes) {
    const uint32_t s = d->find(id);
    if (s == HnswSearchIndex::kNone || d->num_levels(s) != levels.size()) return false;
    for (size_t l = 0; l < levels.size(); ++l) {
      const std::span<const uint32_t> slots = d->list(s, l);
      if (slots.size() != levels[l].size()) return false;
      for (size_t j = 0; j < slots.size(); ++j) {
        if (d->id(slots[j]) != levels[l][j]) return false;
      }
    }
  }
  return true;
}

// One change made to two fields, the second of which re-chooses every list in full, and the
// check that both come out as one graph (and, every few changes, that the first one's dense form,
// changed in place throughout, still lists what the graph lists).
template <Metric M, typename MakeVector>
void change_both(LiveField& fast, LiveField& full, uint64_t id, bool remove, MakeVector&& vec,
                 size_t op) {
  full.g.touched();
  if (remove) {
    fast.remove<M>(id);
    full.remove<M>(id);
  } else {
    const std::vector<float> v = vec();
    fast.put<M>(id, v);
    full.put<M>(id, v);
  }
  ASSERT_EQ(fast.g.entry_point, full.g.entry_point) << "change " << op;
  ASSERT_TRUE(fast.g.nodes == full.g.nodes) << "change " << op << " of id " << id;
  if (op % 20 == 0) {
    ASSERT_TRUE(dense_form_in_step(fast.g, fast.store)) << "change " << op;
  }
}

std::vector<float> row(const Data& from, size_t i) {
  return std::vector<float>(from.values.begin() + i * kDim, from.values.begin() + (i + 1) * kDim);
}

// Every node's own vector, searched with k 1 at breadth `ef` as a query does, comes back first.
template <Metric M>
std::vector<uint64_t> not_found_at(const HnswGraph& g, const VectorMap& map, uint64_t ef) {
  const std::shared_ptr<HnswSearchIndex> index = g.dense(map);
  std::vector<uint64_t> lost;
  for (const auto& [id, v] : map.map()) {
    const auto hit = index->search<M>(v, 1, ef);
    if (hit.empty() || hit.front().id != id) lost.push_back(id);
  }
  std::sort(lost.begin(), lost.end());
  return lost;
}

// Makes vectors of 8 coordinates for the tests that compare a graph with its reference: uniform
// in [-1, 1], or with `ties` drawn from {0, 1, 2}, so that equal distances and repeated vectors
// are common. It draws from the test's own generator, which also picks the ids and changes.
auto small_vectors(std::mt19937& rng, bool ties) {
  return [&rng, ties, u = std::uniform_real_distribution<float>(-1.0f, 1.0f)]() mutable {
    std::vector<float> v(8);
    for (float& x : v) x = ties ? static_cast<float>(rng() % 3) : u(rng);
    return v;
  };
}

// Live puts, then `rounds` changes: re-puts of a changed vector, removals and puts again of
// removed ones. Every node is reached by the walk and found at `ef`.
template <Metric M>
void churn(size_t n, size_t rounds, bool clustered, uint32_t seed, uint64_t ef) {
  SCOPED_TRACE(std::string(clustered ? "clustered" : "random") + " seed " + std::to_string(seed));
  Data d = make_data(n, clustered, seed);
  Data fresh = make_data(rounds, clustered, seed + 1000);
  std::mt19937 rng(seed);
  LiveField f;
  for (size_t i = 0; i < n; ++i) f.put<M>(i, row(d, i));
  for (size_t r = 0; r < rounds; ++r) {
    const size_t i = rng() % n;
    if (rng() % 100 < 15 && f.store.vector_of(i)) {
      f.remove<M>(i);
    } else {
      f.put<M>(i, row(fresh, r));
    }
  }
  EXPECT_EQ(unreached(f.g, f.store), 0u);
  EXPECT_EQ(not_found_at<M>(f.g, f.store, ef), std::vector<uint64_t>{});
}

TEST(HnswRepair, EveryNodeIsFoundAfterLivePutsRePutsAndRemovals) {
  const bool long_run = std::getenv("QV_LONG_TESTS") != nullptr;
  const size_t n = long_run ? 20000 : 2000;
  churn<Metric::Cosine>(n, n / 2, false, 3, 1000);
  churn<Metric::L2>(n, n / 2, true, 4, 1000);
}

// An overfilled list that the heuristic chose is re-chosen by weighing the new member against
// that choice, not by choosing again, and the new node's own choice and the nearest members that
// decide which dropped nodes are looked after read the distances the records hold: the graph must
// come out as if every choice measured in full.
// The reference drops its dense form, and the records of the choices with it, before each
// change. Coordinates from {0, 1, 2} make equal distances and repeated vectors common; the
// changes mix puts, re-puts and removals, with small lists so that most back-links overfill one.
TEST(HnswRepair, RecordedChoicesGiveTheGraphOfFullReChoices) {
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    with_metric(metric, [&]<Metric M>(MetricTag<M>) {
      for (const bool ties : {false, true}) {
        SCOPED_TRACE(std::string(metric_name(M)) + (ties ? " ties" : " uniform"));
        std::mt19937 rng(ties ? 12 : 11);
        auto vec = small_vectors(rng, ties);
        LiveField fast(3, 24), full(3, 24);
        for (size_t op = 0; op < 1600; ++op) {
          const uint64_t id = op < 1000 ? op : rng() % 1000;
          const bool remove = op >= 1000 && rng() % 5 == 0;
          change_both<M>(fast, full, id, remove, vec, op);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    });
  }
}

// The repair of a live put with every step of ensure_found's chains taken, up to its bound of
// 16: the road that cuts a chain short once it comes back to where it stood must give its graph.
// `bounded` counts the chains that ran to the bound.
struct EveryChainStep {
  size_t bounded = 0;

  template <Metric M>
  void ensure(HnswGraph& g, uint64_t id, const VectorMap& store, uint64_t ef,
              std::span<const ScoredId> nearest = {}, bool marked = false) {
    using namespace hnsw_repair_detail;
    auto any = [](uint64_t) { return true; };
    uint64_t next = id;
    std::vector<ScoredId> found;
    int step = 0;
    std::vector<uint64_t> sought;
    for (; step < 16; ++step) {
      sought.push_back(next);
      if (step == 0 && !nearest.empty()) {
        found.assign(nearest.begin(), nearest.end());
      } else if (named_near_or_nearest<M>(g, next, store, std::min(ef, kNamingBreadth), &found)) {
        break;
      }
      const bool searched = !nearest.empty() && (step > 0 || marked);
      const std::shared_ptr<HnswSearchIndex> searched_in = g.dense(store);
      uint64_t gave_way = next;
      const Linked how =
          link_from_found<M>(g, next, 0, store, std::move(found), any, &gave_way, nullptr,
                             SIZE_MAX,
                             searched && g.m_max0 > kShortList ? GiveWay::SettledFirst
                                                                : GiveWay::NamedNearby);
      if (how != Linked::Displaced || gave_way == next) break;
      if (searched && g.m_max0 > kShortList && g.dense(store) == searched_in) {
        const VisitedMarks& seen = repair_scratch().visited;
        const uint32_t gs = searched_in->find(gave_way);
        if (gs != HnswSearchIndex::kNone &&
            hnsw_detail::named_by_reached<M>(
                *searched_in, gs, [&](uint32_t z) { return seen.seen(z); },
                &g.dense_cache.picks) &&
            hnsw_repair_detail::named_back_twice(g, store, gave_way)) {
          break;
        }
      }
      next = gave_way;
    }
    bounded += step == 16 ? 1 : 0;
    if (step == 16) link_left_out<M>(g, next, store, ef, sought);
  }

  template <Metric M>
  void reconnect(HnswGraph& g, const HnswGraph::Levels& lost, const VectorMap& store,
                 uint64_t ef, std::span<const uint32_t> around = {},
                 const HnswSearchIndex* around_in = nullptr) {
    using namespace hnsw_repair_detail;
    for (uint64_t level = 0; level < lost.size(); ++level) {
      for (uint64_t y : lost[level]) {
        auto it = g.nodes.find(y);
        if (it == g.nodes.end() || level >= it->second.size() || !store.vector_of(y)) continue;
        if (g.entry_point && g.entry_point->first == y) continue;
        if (level == 0) {
          const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
          const bool seeded = !around.empty() && d.get() == around_in;
          std::vector<ScoredId> nearest;
          if (seeded) {
            size_t ordered = 0;
            nearest = nearest_among<M>(*d, y, around, ordered);
            order_rest(nearest, ordered);
          }
          ensure<M>(g, y, store, ef, nearest, seeded);
          continue;
        }
        if (found_by_own_vector<M>(g, y, store, std::min(ef, kNamingBreadth))) continue;
        link_from_found<M>(g, y, level, store, nearest_found<M>(g, y, level, store, ef),
                           [](uint64_t) { return true; }, nullptr, nullptr, SIZE_MAX,
                           GiveWay::None);
        if (!found_by_own_vector<M>(g, y, store, std::min(ef, kNamingBreadth))) {
          ensure<M>(g, y, store, ef);
        }
      }
    }
  }

  // check_behind, with every chain step taken.
  template <Metric M>
  void behind(HnswGraph& g, const VectorMap& store, uint64_t ef) {
    using namespace hnsw_repair_detail;
    std::vector<uint64_t>& log = let_go_log().members;
    for (int round = 0; round < kBehindRounds && !log.empty(); ++round) {
      std::vector<uint64_t> members;
      members.swap(log);
      if (g.m_max0 <= kShortList) {
        let_go_log().behind_done.insert(let_go_log().behind_done.end(), members.begin(),
                                        members.end());
      }
      std::sort(members.begin(), members.end());
      members.erase(std::unique(members.begin(), members.end()), members.end());
      std::vector<uint64_t> xs;
      const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
      for (const uint64_t w : members) {
        const uint32_t ws = d->find(w);
        if (ws == HnswSearchIndex::kNone) continue;
        behind_member<M>(g, *d, ws, xs,
                         std::binary_search(let_go_log().by_change.begin(),
                                            let_go_log().by_change.end(), w));
      }
      let_go_log().by_change.clear();
      if (round == 0) behind_unlinked(g, store, xs);
      std::sort(xs.begin(), xs.end());
      xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
      for (const uint64_t x : xs) {
        if (g.entry_point && g.entry_point->first == x) continue;
        if (!g.nodes.contains(x) || !store.vector_of(x)) continue;
        ensure<M>(g, x, store, ef);
      }
    }
    if (g.m_max0 <= kShortList) {
      let_go_log().behind_done.insert(let_go_log().behind_done.end(), log.begin(), log.end());
    }
    log.clear();
  }

  template <Metric M>
  void put(HnswGraph& g, const VectorMap& store, uint64_t id, uint64_t before, uint64_t ef) {
    const hnsw_repair_detail::LetGoLogged logged;
    g.store_moved_on(before, store);
    std::optional<uint64_t> draw_count;
    std::optional<HnswGraph::Levels> lost = g.unlink(id, store);
    if (lost) {
      draw_count = g.nodes.size() + 1;
      hnsw_repair_detail::log_unlinked(*lost);
    }
    HnswGraph::Levels dropped;
    std::vector<ScoredId> reached;
    std::vector<uint64_t> unsure;
    std::vector<std::pair<uint64_t, uint64_t>> left_from;
    const size_t logged_before = hnsw_repair_detail::let_go_log().members.size();
    g.insert<M>(store, id, ef, draw_count, &dropped, &reached, &unsure, &left_from,
                &hnsw_repair_detail::let_go_log().members);
    if (g.m_max0 <= hnsw_repair_detail::kShortList) {
      hnsw_repair_detail::log_let_go_by_change(logged_before);
    }
    const bool unnamed = !dropped.empty() && std::erase(dropped[0], id) != 0;
    std::vector<uint32_t> around;
    if (!dropped.empty() && !dropped[0].empty()) hnsw_repair_detail::insertion_found(around);
    reconnect<M>(g, dropped, store, ef, around, g.dense(store).get());
    if (lost) reconnect<M>(g, *lost, store, ef);
    if (unnamed && !(g.entry_point && g.entry_point->first == id)) {
      ensure<M>(g, id, store, ef, reached);
    }
    for (const uint64_t w : unsure) {
      if (g.entry_point && g.entry_point->first == w) continue;
      if (!g.nodes.contains(w) || !store.vector_of(w)) continue;
      ensure<M>(g, w, store, ef);
    }
    std::vector<ScoredId> found;
    std::vector<uint64_t> reached_once;
    for (const auto& [n, w] : left_from) {
      if (g.entry_point && g.entry_point->first == w) continue;
      if (!g.nodes.contains(n) || !g.nodes.contains(w) || !store.vector_of(w)) continue;
      if (hnsw_repair_detail::lists(g, n, 0, w)) continue;
      if (std::find(reached_once.begin(), reached_once.end(), w) != reached_once.end()) continue;
      if (hnsw_repair_detail::member_reached<M>(g, store, n, w, ef, found)) {
        reached_once.push_back(w);
        if (!std::binary_search(dropped[0].begin(), dropped[0].end(), w) &&
            std::find(unsure.begin(), unsure.end(), w) == unsure.end() &&
            !hnsw_repair_detail::named_back_twice(g, store, w)) {
          ensure<M>(g, w, store, ef);
        }
        continue;
      }
      ensure<M>(g, w, store, ef, found);
    }
    rotation<M>(g, store, ef);
    behind<M>(g, store, ef);
    apart<M>(g, store, id, ef);
  }

  // check_rotation, with every chain step taken.
  template <Metric M>
  void rotation(HnswGraph& g, const VectorMap& store, uint64_t ef) {
    using namespace hnsw_repair_detail;
    if (g.m_max0 > kApartShortList) return;
    std::vector<uint64_t> next;
    std::vector<ScoredId> nearest;
    rotation_next(g, kRotationPerChange, next);
    for (const uint64_t x : next) {
      if (rotation_unmet<M>(g, store, x, nearest)) ensure<M>(g, x, store, ef, nearest);
    }
  }

  // name_apart_after, with check_behind's chains taken in full.
  template <Metric M>
  void apart(HnswGraph& g, const VectorMap& store, std::optional<uint64_t> added, uint64_t ef) {
    using namespace hnsw_repair_detail;
    if (g.m_max0 > kShortList) return;
    for (int round = 0; round < kApartRounds; ++round) {
      std::vector<uint64_t> sought;
      sought.swap(let_go_log().behind_done);
      if (round == 0 && added) sought.push_back(*added);
      if (sought.empty()) break;
      for (const uint64_t w : name_apart_twice<M>(g, store, std::move(sought), ef)) {
        if (g.entry_point && g.entry_point->first == w) continue;
        if (!g.nodes.contains(w) || !store.vector_of(w)) continue;
        ensure<M>(g, w, store, ef);
      }
      behind<M>(g, store, ef);
    }
  }

  template <Metric M>
  void remove(HnswGraph& g, const VectorMap& store, uint64_t id, uint64_t before, uint64_t ef) {
    const hnsw_repair_detail::LetGoLogged logged;
    g.store_moved_on(before, store);
    if (std::optional<HnswGraph::Levels> lost = g.unlink(id, store)) {
      hnsw_repair_detail::log_unlinked(*lost);
      reconnect<M>(g, *lost, store, ef);
      rotation<M>(g, store, ef);
      behind<M>(g, store, ef);
      apart<M>(g, store, std::nullopt, ef);
    }
  }
};

// A chain of ensure_found that comes back to a node and lists it stood at before repeats itself
// until its bound: cut short, it must leave the graph that every step leaves, after each put,
// re-put and removal. Short lists over uniform vectors make such chains common.
// A dropped member's link reads what the insertion found nearest it first: only the first few
// are put in order at once and the rest when read, which must give the order a full sort gives
// (by distance, equal distances as `around` lists them), repeated vectors and all.
TEST(HnswRepair, NearestAmongOrdersAsAFullSortOnceItsRestIsRead) {
  using namespace hnsw_repair_detail;
  for (const bool ties : {true, false}) {
    std::mt19937 rng(ties ? 7 : 8);
    auto draw = small_vectors(rng, ties);
    LiveField f;
    for (uint64_t id = 1; id <= 300; ++id) f.put<Metric::L2>(id, draw());
    const std::shared_ptr<HnswSearchIndex> d = f.g.dense(f.store);
    std::vector<uint32_t> around;
    for (uint64_t id = 1; id <= 300; id += 2) around.push_back(d->find(id));
    std::shuffle(around.begin(), around.end(), rng);
    for (const uint64_t id : {uint64_t{1}, uint64_t{2}, uint64_t{150}, uint64_t{299}}) {
      size_t ordered = 0;
      std::vector<ScoredId> got = nearest_among<Metric::L2>(*d, id, around, ordered);
      ASSERT_LT(ordered, got.size());
      order_rest(got, ordered);
      const std::span<const float> q = *d->vec(d->find(id));
      std::vector<ScoredId> want;
      for (const uint32_t x : around) {
        if (d->id(x) != id) want.push_back({d->id(x), metric_distance<Metric::L2>(q, *d->vec(x))});
      }
      std::stable_sort(want.begin(), want.end(), [](const ScoredId& a, const ScoredId& b) {
        return a.distance < b.distance;
      });
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << "ties " << ties << " id " << id << " at " << i;
        EXPECT_EQ(got[i].distance, want[i].distance);
      }
    }
  }
}

// A link from what a search found lets go first a member that the search's marks settle: the
// check made of it before the link (settled_by_marks, which leaves the linking list out) must
// be the one ensure_found makes after it, or a chain would end on a member no search vouches
// for. Checked for every link where some member of the nearest lists passes it beforehand, on
// lists long enough (M 8) that the preference applies, and full enough that links displace.
TEST(HnswRepair, AMemberLetGoFirstPassesTheChecksMadeAfterTheLink) {
  using namespace hnsw_repair_detail;
  constexpr Metric M = Metric::L2;
  const Data data = make_data(1500, false, 11);
  LiveField f(8, 64);
  for (size_t i = 0; i < data.ids.size(); ++i) f.put<M>(data.ids[i], row(data, i));
  HnswGraph& g = f.g;
  ASSERT_GT(g.m_max0, kShortList);
  auto any = [](uint64_t) { return true; };
  size_t fired = 0;
  for (size_t i = 0; i < data.ids.size(); i += 3) {
    const uint64_t y = data.ids[i];
    if (g.entry_point && g.entry_point->first == y) continue;
    // Its search leaves the marks the link reads.
    std::vector<ScoredId> found = nearest_found<M>(g, y, 0, f.store, 64);
    const std::shared_ptr<HnswSearchIndex> d = g.dense(f.store);
    const VisitedMarks& seen = repair_scratch().visited;
    // Whether a member of the nearest lists that may take the link passes beforehand.
    bool settled_before = false;
    size_t tried = 0;
    for (const ScoredId& n : found) {
      if (tried == kNearest || settled_before) break;
      if (n.id == y || lists(g, n.id, 0, y)) continue;
      ++tried;
      const uint32_t ns = d->find(n.id);
      for (const uint32_t w : d->list(ns, 0)) {
        settled_before = settled_before ||
                         (named_nearby(*d, w, 0, ns) &&
                          settled_by_marks<M>(*d, w, ns, seen, &g.dense_cache.picks));
      }
    }
    if (!settled_before) continue;
    uint64_t gave_way = y;
    const Linked how = link_from_found<M>(g, y, 0, f.store, std::move(found), any, &gave_way,
                                          nullptr, SIZE_MAX, GiveWay::SettledFirst);
    if (how != Linked::Displaced) continue;
    ++fired;
    ASSERT_EQ(g.dense(f.store), d);
    const uint32_t gs = d->find(gave_way);
    EXPECT_TRUE(hnsw_detail::named_by_reached<M>(
                    *d, gs, [&](uint32_t z) { return seen.seen(z); }, &g.dense_cache.picks) &&
                named_back_twice(g, f.store, gave_way))
        << "node " << y << " let go " << gave_way;
  }
  EXPECT_GT(fired, 0u);
}

TEST(HnswRepair, AChainCutShortLeavesTheGraphOfEveryStep) {
  constexpr size_t kN = 2000;
  constexpr uint64_t kM = 4, kEf = 50;
  for (Metric metric : {Metric::Cosine, Metric::L2}) {
    with_metric(metric, [&]<Metric M>(MetricTag<M>) {
      SCOPED_TRACE(std::string(metric_name(M)));
      const Data d = make_data(kN, false, 5);
      const Data fresh = make_data(kN / 2, false, 6);
      std::mt19937 rng(5);
      LiveField cut(kM, kEf);
      HnswGraph every = HnswGraph::with_m(kM);
      VectorMap store;
      EveryChainStep road;
      for (size_t op = 0; op < kN + kN / 2; ++op) {
        const uint64_t id = op < kN ? op : rng() % kN;
        const bool remove = op >= kN && rng() % 5 == 0;
        const uint64_t before = store.generation();
        if (remove) {
          if (!store.remove(id)) continue;
          cut.remove<M>(id);
          road.remove<M>(every, store, id, before, kEf);
        } else {
          const std::vector<float> v = op < kN ? row(d, op) : row(fresh, op - kN);
          store.put(id, v);
          cut.put<M>(id, v);
          road.put<M>(every, store, id, before, kEf);
        }
        ASSERT_EQ(cut.g.entry_point, every.entry_point) << "change " << op;
        ASSERT_TRUE(cut.g.nodes == every.nodes) << "change " << op << " of id " << id;
      }
      // The case this test is for: chains that run to the bound. The member each leaves out
      // is linked again, so no node is left that a walk of level 0 does not reach.
      EXPECT_GT(road.bounded, 0u);
      EXPECT_EQ(unreached(cut.g, store), 0u);
    });
  }
}

// A parallel build hands the graph its dense form and the records of the level-0 lists it
// re-chose. The dense form must answer as the one made from the graph, and the records must give,
// through the repair and live changes after the build, the graph of full re-choices (the
// reference copies the built graph without them and drops its dense form before each change).
// Small lists make most back-links overfill one; coordinates from {0, 1, 2} make ties common.
// 1,000 vectors take the build's rounds, 5,000 its concurrent insertion.
TEST(HnswRepair, ABuildHandsOverADenseFormAndRecordsThatGiveFullReChoices) {
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    with_metric(metric, [&]<Metric M>(MetricTag<M>) {
      for (const bool ties : {false, true}) {
        const size_t n = ties ? 5000 : 1000;
        SCOPED_TRACE(std::string(metric_name(M)) + (ties ? " ties" : " uniform"));
        std::mt19937 rng(ties ? 22 : 21);
        auto vec = small_vectors(rng, ties);
        LiveField fast(3, 24), full(3, 24);
        std::vector<uint64_t> ids;
        std::vector<float> values;
        for (size_t i = 0; i < n; ++i) {
          const std::vector<float> v = vec();
          ids.push_back(i * 7919);
          values.insert(values.end(), v.begin(), v.end());
          fast.store.put(ids.back(), v);
          full.store.put(ids.back(), v);
        }
        fast.g = HnswBuilder::build_parallel<M>(values, 8, ids, 3, 24, fast.store.generation());
        const std::shared_ptr<HnswSearchIndex> handed = fast.g.dense_cache.index;
        ASSERT_NE(handed, nullptr);
        size_t recorded = 0;
        for (uint32_t s = 0; s < handed->slots(); ++s) {
          recorded += fast.g.dense_cache.picks.of(s) ? 1 : 0;
        }
        EXPECT_GT(recorded, n / 10);
        full.g = fast.g;
        ASSERT_EQ(full.g.dense_cache.index, nullptr);
        ASSERT_EQ(fast.g.dense(fast.store), handed);
        ASSERT_TRUE(dense_form_in_step(fast.g, fast.store));
        const HnswSearchIndex made = HnswSearchIndex::from_graph(full.g, full.store);
        for (size_t q = 0; q < 50; ++q) {
          const std::vector<float> query = vec();
          ASSERT_EQ(handed->search<M>(query, 10, 16), made.search<M>(query, 10, 16)) << q;
        }
        repair_reachability<M>(fast.g, fast.store, 24);
        repair_reachability<M>(full.g, full.store, 24);
        ASSERT_TRUE(fast.g.nodes == full.g.nodes);
        for (size_t op = 0; op < 600; ++op) {
          const uint64_t id = op < 300 ? (n + op) * 7919 : ids[rng() % n];
          const bool remove = op >= 300 && rng() % 5 == 0;
          change_both<M>(fast, full, id, remove, vec, op);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    });
  }
}

// The level-0 view the repair's naming search stands for: once a node no farther from the query
// than `radius` that lists `sought` is expanded it lists nothing more.
template <Metric M>
struct NamingView : HnswDenseAccess<M> {
  std::span<const float> query;
  uint32_t sought;
  float radius;
  bool met = false;

  std::span<const uint32_t> list(uint32_t s, uint64_t level) {
    if (met) return {};
    const std::span<const uint32_t> l = this->ix.list(s, level);
    if (s != sought && hnsw_detail::names(l, sought)) {
      met = !(metric_distance<M>(query, *this->ix.vec(s)) > radius);
    }
    return l;
  }
};

// The naming search that starts inside a pair that may be all of each other's ways in (see
// named_near_or_nearest): met once a near node names `sought` and a node outside the pair has
// shown it a way in.
template <Metric M>
struct WayInView : NamingView<M> {
  uint32_t start;
  bool named = false, way_in = false;
  std::vector<uint32_t> mutual;

  std::span<const uint32_t> list(uint32_t c, uint64_t level) {
    if (this->met) return {};
    const std::span<const uint32_t> l = this->ix.list(c, level);
    named = named || (NamingView<M>::list(c, level), this->met);
    this->met = false;
    const auto own = this->ix.list(this->sought, 0);
    const auto cv = this->ix.vec(c);
    if (!way_in && c != this->sought && c != start &&
        !(cv && hnsw_detail::same_vector(*cv, this->query))) {
      for (const uint32_t m : mutual) way_in = way_in || (m != c && hnsw_detail::names(l, m));
      if (!way_in && (hnsw_detail::names(l, this->sought) || hnsw_detail::names(l, start))) {
        if (std::find(own.begin(), own.end(), c) == own.end()) {
          way_in = true;
        } else if (mutual.size() < 8) {
          mutual.push_back(c);
        }
      }
    }
    this->met = named && way_in;
    return l;
  }
};

// The repair's searches (the naming search, the seeking search after a build, the descent to a
// level's nearest) beside the road they stand for: best-first searches of each level, breadth 1
// above the searched level, each with fresh marks. The same outcome, the same results in the same
// order with the same distance bits, and (for a naming search that does not meet the node, whose
// marks ensure_found reads) the same nodes marked visited, over graphs with repeated vectors, ids
// without vectors and (in the second round) vectors of another length, for every metric.
TEST(HnswRepair, SearchesMatchBestFirstSearchOfEachLevel) {
  using F = std::vector<float>;
  for (bool odd : {false, true}) {
    for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
      SCOPED_TRACE(std::string(metric_name(metric)) + (odd ? " odd lengths" : ""));
      with_metric(metric, [&]<Metric M>(MetricTag<M>) {
        std::mt19937 rng(13);
        std::normal_distribution<float> nd;
        auto draw = [&](size_t dim) {
          F v(dim);
          for (float& x : v) x = nd(rng);
          return v;
        };
        LiveField f(3, 20);
        std::vector<uint64_t> ids;
        for (uint64_t i = 0; i < 300; ++i) {
          const uint64_t id = i * 0x9e3779b97f4a7c15ULL + 5;
          const std::span<const float> earlier =
              i % 10 == 9 ? *f.store.vector_of(ids[i / 2]) : std::span<const float>();
          ids.push_back(id);
          f.put<M>(id, earlier.empty() ? draw(6) : F(earlier.begin(), earlier.end()));
        }
        for (size_t i = 5; i < 300; i += 31) f.store.remove(ids[i]);
        if (odd) {
          for (size_t i = 7; i < 300; i += 41) f.store.put(ids[i], draw(4));
        }
        const HnswGraph& g = f.g;
        const std::shared_ptr<HnswSearchIndex> d = g.dense(f.store);
        const uint64_t top = g.entry_point->second;
        const uint32_t entry = d->find(g.entry_point->first);
        VisitedMarks marks;
        // The breadth-1 searches from the entry point down to `level` + 1, through `view`.
        auto descend = [&](auto& view, std::span<const float> q, uint64_t level) {
          uint32_t ep = entry;
          for (uint64_t l = top; l > level; --l) {
            marks.start(d->slots());
            const auto w = layer_search<M, uint32_t>(view, q, ep, 1, l);
            if (!w.empty()) ep = w.front().id;
          }
          return ep;
        };
        auto same = [&](const std::vector<ScoredId>& got, const std::vector<Scored<uint32_t>>& want,
                        int trial) {
          ASSERT_EQ(got.size(), want.size()) << trial;
          for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].id, d->id(want[i].id)) << trial << " " << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(got[i].distance),
                      std::bit_cast<uint32_t>(want[i].distance))
                << trial << " " << i;
          }
        };
        size_t named = 0, unnamed = 0, met = 0, unmet = 0;
        for (int trial = 0; trial < 200; ++trial) {
          const auto s = static_cast<uint32_t>(rng() % d->slots());
          const auto q = d->vec(s);
          if (!q) continue;
          const uint64_t ef = std::vector<uint64_t>{1, 4, 32}[rng() % 3];

          HnswDenseAccess<M> plain{*d, marks, cosine_norm(*q)};
          NamingView<M> naming{{*d, marks, cosine_norm(*q)}, *q, s,
                               hnsw_repair_detail::naming_radius<M>(*d, s, *q,
                                                                    &g.dense_cache.picks)};
          const uint32_t from = descend(plain, *q, 0);
          // A descent that ends on the node, on an exact copy of it or on a node that names it
          // and that it names shows a way in on level 0 only through a node outside those; else
          // the search starts again at the entry point.
          auto names = [&](uint32_t a, uint32_t b) {
            const auto list = d->list(a, 0);
            return std::find(list.begin(), list.end(), b) != list.end();
          };
          std::vector<Scored<uint32_t>> want;
          bool from_entry = false;
          if (from != entry && (hnsw_detail::same_vector(*d->vec(from), *q) ||
                                (names(s, from) && names(from, s)))) {
            WayInView<M> pair{naming, from, false, false, {}};
            marks.start(d->slots());
            want = layer_search<M, uint32_t>(pair, *q, from, ef, 0);
            naming.met = pair.met;
            from_entry = !pair.way_in;
          }
          if (from_entry || (from == entry || !(hnsw_detail::same_vector(*d->vec(from), *q) ||
                                                (names(s, from) && names(from, s))))) {
            marks.start(d->slots());
            want = layer_search<M, uint32_t>(naming, *q, from_entry ? entry : from, ef, 0);
          }
          std::vector<ScoredId> got;
          const bool got_named =
              hnsw_repair_detail::named_near_or_nearest<M>(g, d->id(s), f.store, ef, &got);
          ASSERT_EQ(got_named, naming.met) << trial;
          ++(got_named ? named : unnamed);
          if (!got_named) {
            same(got, want, trial);
            const VisitedMarks& seen = hnsw_repair_detail::repair_scratch().visited;
            for (uint32_t x = 0; x < d->slots(); ++x) {
              ASSERT_EQ(seen.seen(x), marks.seen(x)) << trial << " slot " << x;
            }
          }

          HnswSeekingAccess<M> seeking{{*d, marks, cosine_norm(*q)}, s};
          uint32_t ep = entry;
          for (uint64_t l = top; l >= 1 && !seeking.met; --l) {
            marks.start(d->slots());
            const auto w = layer_search<M, uint32_t>(seeking, *q, ep, 1, l);
            if (!w.empty()) ep = w.front().id;
          }
          std::vector<Scored<uint32_t>> sought;
          if (!seeking.met) {
            marks.start(d->slots());
            sought = layer_search<M, uint32_t>(seeking, *q, ep, ef, 0);
          }
          const bool got_met =
              hnsw_repair_detail::meets_or_nearest<M>(g, *d, d->id(s), ef, got);
          ASSERT_EQ(got_met, seeking.met) << trial;
          ++(got_met ? met : unmet);
          if (!got_met) same(got, sought, trial);

          // A level's nearest for a vector that is mostly no node's.
          const F other = trial % 3 == 0 ? F(q->begin(), q->end()) : draw(6);
          const uint64_t level = rng() % (top + 2);
          HnswDenseAccess<M> near{*d, marks, cosine_norm(other)};
          const uint32_t start = descend(near, other, level);
          marks.start(d->slots());
          same(hnsw_repair_detail::nearest_found<M>(g, *d, other, level, ef),
               layer_search<M, uint32_t>(near, other, start, ef, level), trial);
        }
        EXPECT_GT(named, 0u);
        EXPECT_GT(unnamed, 0u);
        EXPECT_GT(met, 0u);
        EXPECT_GT(unmet, 0u);
      });
    }
  }
}

// A node met by the searches for it only through a far node on their road, the first one they
// expand on level 0, is named only from where those roads happen to pass: a search that comes
// to level 0 elsewhere near it, as another query's does, or its own once an insertion moves the
// road, never meets it. (Re-puts left a live graph's node so: each took away one of the near
// nodes that named it while it was still met through the others, until one far one was left.)
TEST(HnswRepair, ANodeNamedOnlyFromFarAwayIsNamedFromNearIt) {
  Data d = make_data(2000, false, 7);
  LiveField f;
  for (size_t i = 0; i < 2000; ++i) f.put<Metric::Cosine>(d.ids[i], row(d, i));
  HnswGraph& g = f.g;
  size_t tried = 0;
  for (size_t i = 1; i < 2000 && tried < 4; i += 97) {
    const uint64_t y = d.ids[i];
    const std::span<const float> q = *f.store.vector_of(y);
    // The node the descent for y's vector starts level 0 from.
    const std::shared_ptr<HnswSearchIndex> index = g.dense(f.store);
    auto [b, top] = *g.entry_point;
    for (uint64_t l = top; l > 0; --l) b = index->search_level<Metric::Cosine>(q, index->find(b), 1, l)[0].id;
    // y's nearest other node, by brute force.
    uint64_t t = y;
    float t_d = HUGE_VALF;
    for (size_t j = 0; j < 2000; ++j) {
      const float dist = metric_distance<Metric::Cosine>(q, *f.store.vector_of(d.ids[j]));
      if (d.ids[j] != y && dist < t_d) {
        t = d.ids[j];
        t_d = dist;
      }
    }
    if (b == y || b == t) continue;
    ++tried;
    // Only b names y on level 0, and y names b.
    for (auto& [x, levels] : g.nodes) {
      if (x != b) std::erase(levels[0], y);
    }
    for (auto [from, to] : {std::pair{b, y}, std::pair{y, b}}) {
      std::vector<uint64_t>& list = g.nodes[from][0];
      if (std::find(list.begin(), list.end(), to) != list.end()) continue;
      if (list.size() >= g.m_max0) list.pop_back();
      list.push_back(to);
    }
    g.touched();
    ensure_found<Metric::Cosine>(g, y, f.store, 200);
    const std::shared_ptr<HnswSearchIndex> after = g.dense(f.store);
    const auto hits = after->search_level<Metric::Cosine>(q, after->find(t), 16, 0);
    EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const ScoredId& h) { return h.id == y; }))
        << "node " << i;
  }
  EXPECT_EQ(tried, 4u);
  EXPECT_EQ(unreached(g, f.store), 0u);
}

// A node and its nearest neighbour that, after a removal, are named on level 0 only by each
// other, one of them above level 0: the pair stays reachable through the levels above, so a
// search finds both, but a walk of level 0 from the entry point reaches neither. The removal's
// repair must see that a level-0 search starting inside the pair (where the descent for either
// vector ends) shows nothing of how level 0 reaches it, and link it from where a walk from the
// entry point goes. Shapes: the removed node's former neighbour is the one above level 0, or its
// neighbour is.
TEST(HnswRepair, ARemovalLeavesNoPairReachableOnlyFromAbove) {
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    with_metric(metric, [&]<Metric M>(MetricTag<M>) {
      const Data d = make_data(1500, metric == Metric::L2, 9);
      LiveField f;
      for (size_t i = 0; i < d.ids.size(); ++i) f.put<M>(d.ids[i], row(d, i));
      ASSERT_EQ(unreached(f.g, f.store), 0u);
      for (const bool neighbour_above : {false, true}) {
        SCOPED_TRACE(std::string(metric_name(M)) + (neighbour_above ? " neighbour" : " node") +
                     " above level 0");
        size_t tried = 0;
        for (size_t i = 0; i < d.ids.size() && tried < 3; ++i) {
          const uint64_t y = d.ids[i];
          const HnswGraph::Levels& ylv = f.g.nodes.at(y);
          if (f.g.entry_point->first == y || ylv[0].empty()) continue;
          // c: the nearest node y names on level 0.
          const std::span<const float> yv = *f.store.vector_of(y);
          uint64_t c = ylv[0].front();
          for (const uint64_t z : ylv[0]) {
            if (metric_distance<M>(yv, *f.store.vector_of(z)) <
                metric_distance<M>(yv, *f.store.vector_of(c))) {
              c = z;
            }
          }
          const bool y_above = ylv.size() > 1, c_above = f.g.nodes.at(c).size() > 1;
          if (neighbour_above ? (y_above || !c_above || f.g.entry_point->first == c)
                              : !y_above) {
            continue;
          }
          ++tried;
          HnswGraph g = f.g;
          VectorMap store = f.store;
          // x: the pair's only other way in on level 0, which the removal takes.
          uint64_t x = 0;
          for (size_t j = i + 1;; ++j) {
            x = d.ids[j % d.ids.size()];
            if (x != y && x != c && x != g.entry_point->first) break;
          }
          for (auto& [z, levels] : g.nodes) {
            if (z != x && z != c) std::erase(levels[0], y);
            if (z != y) std::erase(levels[0], c);
          }
          for (auto [from, to] : {std::pair{x, y}, std::pair{c, y}}) {
            std::vector<uint64_t>& list = g.nodes.at(from)[0];
            if (std::find(list.begin(), list.end(), to) != list.end()) continue;
            if (list.size() >= g.m_max0) list.pop_back();
            list.push_back(to);
          }
          g.touched();
          ASSERT_EQ(unreached(g, store), 0u) << "node " << i;
          const uint64_t before = store.generation();
          ASSERT_TRUE(store.remove(x));
          ASSERT_TRUE(remove_live<M>(g, store, x, before, f.ef));
          EXPECT_EQ(unreached(g, store), 0u) << "node " << i;
          EXPECT_EQ(not_found<M>(g, store), std::vector<uint64_t>{}) << "node " << i;
        }
        EXPECT_EQ(tried, 3u);
      }
    });
  }
}

// Live puts of one kind of data: everything they do follows from these, so a case that lost a
// node runs again the same, from an empty graph or from a parallel-built one (its start has
// fewer vectors than the parallel build inserts concurrently, so the build's rounds make the
// same graph every time).
struct PutCase {
  uint32_t seed;
  Metric metric;
  int kind;       // 0 uniform, 1 tight clusters, 2 a third of the vectors copies of earlier ones
  size_t dim;
  uint64_t m;
  uint64_t ef;
  size_t built;   // vectors in the parallel-built start graph (0: from empty)
  size_t puts;    // live puts after it
  size_t repeat;  // percent of the puts that put an earlier id again, with a new vector
};

std::string describe(const PutCase& c) {
  return "{" + std::to_string(c.seed) + ", Metric::" +
         (c.metric == Metric::L2 ? "L2" : "Cosine") + ", " + std::to_string(c.kind) + ", " +
         std::to_string(c.dim) + ", " + std::to_string(c.m) + ", " + std::to_string(c.ef) + ", " +
         std::to_string(c.built) + ", " + std::to_string(c.puts) + ", " +
         std::to_string(c.repeat) + "}";
}

// Short lists, narrow construction searches and many levels, where a put's repair has the most
// to do.
PutCase draw_case(uint32_t seed) {
  std::mt19937 rng(seed);
  PutCase c{};
  c.seed = seed;
  c.metric = rng() % 2 ? Metric::L2 : Metric::Cosine;
  c.kind = static_cast<int>(rng() % 3);
  c.dim = std::vector<size_t>{4, 8, 16, 32}[rng() % 4];
  c.m = std::vector<uint64_t>{4, 6, 8, 16}[rng() % 4];
  c.ef = std::vector<uint64_t>{32, 64, 200}[rng() % 3];
  c.built = rng() % 3 == 0 ? 500 + rng() % 3000 : 0;
  c.puts = 300 + rng() % 3000;
  c.repeat = std::vector<size_t>{0, 0, 10, 40}[rng() % 4];
  return c;
}

// The vectors of a case, in the order it puts them (the built ones first).
std::vector<std::vector<float>> case_vectors(const PutCase& c, size_t count) {
  std::mt19937 rng(c.seed * 7 + 1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.02f);
  std::vector<std::vector<float>> centres(8, std::vector<float>(c.dim));
  for (auto& v : centres) {
    for (float& x : v) x = u(rng);
  }
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> v(c.dim);
    if (c.kind == 2 && i > 0 && rng() % 3 == 0) {
      v = out[rng() % out.size()];
    } else {
      const std::vector<float>& centre = centres[rng() % centres.size()];
      for (size_t j = 0; j < c.dim; ++j) v[j] = c.kind == 1 ? centre[j] + spread(rng) : u(rng);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Whether `id`'s vector has more copies than a level-0 list holds and every copy's level-0
// list names copies only. Lists take their nearest members first, and for a copy the other
// copies all lie at distance 0 (the selection keeps the first and sets aside every candidate no
// nearer to the node than to it, which a copy's equal distances never are; filling the list
// back up takes the set-aside nearest first): past m_max0 copies nothing leads out of them on
// level 0, and a search whose descent ends among them answers them whatever it was looking for.
bool in_closed_copies(const HnswGraph& g, const VectorMap& store, uint64_t id) {
  const std::span<const float> v = *store.vector_of(id);
  absl::flat_hash_set<uint64_t> copies;
  for (const auto& [x, w] : store.map()) {
    if (std::equal(w.begin(), w.end(), v.begin(), v.end())) copies.insert(x);
  }
  if (copies.size() <= g.m_max0) return false;
  return std::all_of(copies.begin(), copies.end(), [&](uint64_t x) {
    const std::vector<uint64_t>& list = g.nodes.at(x)[0];
    return std::all_of(list.begin(), list.end(), [&](uint64_t z) { return copies.contains(z); });
  });
}

// The nodes that a search for their own vector at breadth `ef` neither meets nor answers first
// with a copy of that vector (a tie a query cannot tell apart), sorted. A search that ends in
// a closed group of copies (in_closed_copies) of another vector is left out too: the lists'
// rules, not the repair, shut it in there, and no repair of a put can lead it out while each
// copy's list is full of copies.
template <Metric M>
std::vector<uint64_t> not_met(const HnswGraph& g, const VectorMap& store, uint64_t ef) {
  const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
  std::vector<uint64_t> lost;
  for (const auto& [id, v] : store.map()) {
    if (found_by_own_vector<M>(g, id, store, ef)) continue;
    const auto hit = d->search<M>(v, 1, ef);
    if (!hit.empty()) {
      const auto hv = store.vector_of(hit.front().id);
      if (hv && std::equal(hv->begin(), hv->end(), v.begin(), v.end())) continue;
      if (in_closed_copies(g, store, hit.front().id)) continue;
    }
    lost.push_back(id);
  }
  std::sort(lost.begin(), lost.end());
  return lost;
}

// The field after `c`'s puts.
template <Metric M>
LiveField play_case(const PutCase& c) {
  const std::vector<std::vector<float>> vecs = case_vectors(c, c.built + c.puts);
  LiveField f(c.m, c.ef);
  if (c.built > 0) {
    std::vector<uint64_t> ids;
    std::vector<float> values;
    for (size_t i = 0; i < c.built; ++i) {
      ids.push_back(i);
      values.insert(values.end(), vecs[i].begin(), vecs[i].end());
      f.store.put(i, vecs[i]);
    }
    f.g = HnswBuilder::build_parallel<M>(values, c.dim, ids, c.m, c.ef, f.store.generation());
    repair_reachability<M>(f.g, f.store, c.ef);
  }
  std::mt19937 rng(c.seed * 13 + 5);
  for (size_t p = 0; p < c.puts; ++p) {
    const size_t have = c.built + p;
    const uint64_t id = have > 0 && rng() % 100 < c.repeat ? rng() % have : have;
    f.put<M>(id, vecs[c.built + p]);
  }
  return f;
}

// The nodes lost after `c`'s puts, at a breadth well past the construction's.
template <Metric M>
std::vector<uint64_t> run_case(const PutCase& c) {
  const LiveField f = play_case<M>(c);
  return not_met<M>(f.g, f.store, std::max<uint64_t>(400, 4 * c.ef));
}

std::vector<uint64_t> run_case(const PutCase& c) {
  return with_metric(c.metric, [&]<Metric M>(MetricTag<M>) { return run_case<M>(c); });
}

// The lists of `g` that name one member twice, as "node level member".
std::vector<std::string> lists_naming_twice(const HnswGraph& g) {
  std::vector<std::string> out;
  for (const auto& [id, levels] : g.nodes) {
    for (size_t l = 0; l < levels.size(); ++l) {
      std::vector<uint64_t> members = levels[l];
      std::sort(members.begin(), members.end());
      for (auto at = std::adjacent_find(members.begin(), members.end()); at != members.end();
           at = std::adjacent_find(at + 1, members.end())) {
        out.push_back(std::to_string(id) + " " + std::to_string(l) + " " + std::to_string(*at));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A list that names a member twice holds one way in fewer than it counts, and the checks that
// count a node's namers count one of them twice. A removal takes the node out of the lists it
// named, not of those naming it one way; when a re-put brings the id back, those lists name the
// new node, and a back-link of its insertion into one of them named it again. The repair after
// a parallel build linked a node from a node that already named it (one it had linked earlier
// in the same round, or one its search found and never expanded).
TEST(HnswRepair, NoListNamesAMemberTwice) {
  const PutCase cases[] = {
      {90264, Metric::L2, 2, 32, 4, 64, 0, 69, 10},
      {70308, Metric::L2, 2, 32, 4, 64, 2805, 0, 0},
      {80206, Metric::L2, 1, 16, 4, 64, 1657, 0, 0},
  };
  for (const PutCase& c : cases) {
    with_metric(c.metric, [&]<Metric M>(MetricTag<M>) {
      EXPECT_EQ(lists_naming_twice(play_case<M>(c).g), std::vector<std::string>{}) << describe(c);
      return 0;
    });
  }
}

// The parallel build of a case's tight clusters (one the stress found) left whole clusters
// whose nodes name only one another on level 0, met only through the levels above: the
// descent for such a node ends in its own cluster and finds no node a walk of level 0 from the
// entry point reaches, which the repair must then look for from the entry point (it left a
// third of level 0 cut off).
TEST(HnswRepair, ARepairAfterABuildOfTightClustersLeavesNoClusterCutOff) {
  const PutCase c{2165, Metric::L2, 1, 16, 16, 32, 3422, 0, 0};
  const std::vector<std::vector<float>> vecs = case_vectors(c, c.built);
  VectorMap store;
  std::vector<uint64_t> ids;
  std::vector<float> values;
  for (size_t i = 0; i < c.built; ++i) {
    ids.push_back(i);
    values.insert(values.end(), vecs[i].begin(), vecs[i].end());
    store.put(i, vecs[i]);
  }
  HnswGraph g =
      HnswBuilder::build_parallel<Metric::L2>(values, c.dim, ids, c.m, c.ef, store.generation());
  ASSERT_GT(unreached(g, store), 0u);
  const HnswGraph built = g;
  repair_reachability<Metric::L2>(g, store, c.ef);
  check_bounds(built, g);
  EXPECT_EQ(unreached(g, store), 0u);
  EXPECT_EQ(not_found<Metric::L2>(g, store), std::vector<uint64_t>{});
}

// Two tight clusters of `each` nodes in 8 dimensions, ids 0.. in the first (about the origin)
// and each.. in the second (about 10 in every coordinate).
VectorMap two_tight_clusters(size_t each, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> spread(0.0f, 0.05f);
  VectorMap store;
  for (uint64_t i = 0; i < 2 * each; ++i) {
    std::vector<float> v(8);
    for (float& x : v) x = (i < each ? 0.0f : 10.0f) + spread(rng);
    store.put(i, v);
  }
  return store;
}

// Two tight clusters on level 0 alone, each node listing its nearest of its own cluster, joined
// by one link from the entry point's cluster into the other; one node of that other cluster is
// named by a node of the first only. The search for its vector from the entry point meets it,
// but one whose road comes to level 0 in its own cluster (another query's, or its own once a put
// moves the descent there) never does: the repair after a build must link it from near it. At
// M 8 and 16 such a node's far namers can fill the nearer half of its list, and at M 4 its own
// cluster's nodes do: each list length here is one of those shapes.
TEST(HnswRepair, ARepairLinksANodeNamedOnlyFromAnotherClusterFromItsOwn) {
  constexpr size_t kEach = 40;
  const VectorMap store = two_tight_clusters(kEach, 5);
  auto dist = [&](uint64_t a, uint64_t b) {
    return metric_distance<Metric::L2>(*store.vector_of(a), *store.vector_of(b));
  };
  // y, its nearest other node t, and the far node f that alone names y.
  const uint64_t y = kEach + 7, f = 3;
  for (const uint64_t m : {4, 8, 16}) {
    HnswGraph g = HnswGraph::with_m(m);
    for (uint64_t i = 0; i < 2 * kEach; ++i) {
      std::vector<uint64_t> own;
      const uint64_t first = i < kEach ? 0 : kEach;
      for (uint64_t j = first; j < first + kEach; ++j) {
        if (j != i) own.push_back(j);
      }
      std::sort(own.begin(), own.end(),
                [&](uint64_t a, uint64_t b) { return dist(i, a) < dist(i, b); });
      own.resize(std::min<size_t>(own.size(), g.m_max0 - 1));
      std::erase(own, y);
      g.nodes[i] = HnswGraph::Levels{own};
    }
    g.nodes[0][0].push_back(kEach);
    g.nodes[f][0].push_back(y);
    // At the longer lists, the far namers of y come before the rest of its own cluster.
    if (m > 4) {
      std::vector<uint64_t>& own = g.nodes[y][0];
      own.resize(2);
      for (const uint64_t x : {uint64_t{1}, uint64_t{2}, f}) {
        own.push_back(x);
        g.nodes[x][0].push_back(y);
      }
    }
    g.entry_point = std::pair{uint64_t{0}, uint64_t{0}};
    g.touched();
    const std::span<const float> q = *store.vector_of(y);
    uint64_t t = y;
    for (uint64_t j = kEach; j < 2 * kEach; ++j) {
      if (j != y && (t == y || dist(y, j) < dist(y, t))) t = j;
    }
    auto met_from_own_cluster = [&] {
      const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
      const auto hits = d->search_level<Metric::L2>(q, d->find(t), 16, 0);
      return std::any_of(hits.begin(), hits.end(), [&](const ScoredId& h) { return h.id == y; });
    };
    ASSERT_TRUE(found_by_own_vector<Metric::L2>(g, y, store, 64)) << "M " << m;
    ASSERT_FALSE(met_from_own_cluster()) << "M " << m;
    const HnswGraph before = g;
    repair_reachability<Metric::L2>(g, store, 64);
    check_bounds(before, g);
    EXPECT_TRUE(met_from_own_cluster()) << "M " << m;
    EXPECT_EQ(unreached(g, store), 0u) << "M " << m;
  }
}

// Two tight clusters on level 0 alone, as above, and a group of three nodes of the second that
// list one another and nodes of the first only; the first's nodes name them, their own cluster
// none. Each is named near it, by the other two, and met from the entry point through the first
// cluster; a search whose road comes to level 0 in their own cluster never meets them. The repair
// after a build must link them from their own cluster.
TEST(HnswRepair, ARepairLinksAGroupNamedNearOnlyByItselfFromItsOwnCluster) {
  constexpr size_t kEach = 40;
  const VectorMap store = two_tight_clusters(kEach, 7);
  auto dist = [&](uint64_t a, uint64_t b) {
    return metric_distance<Metric::L2>(*store.vector_of(a), *store.vector_of(b));
  };
  const std::vector<uint64_t> group = {kEach + 7, kEach + 8, kEach + 9};
  auto in_group = [&](uint64_t x) { return std::find(group.begin(), group.end(), x) != group.end(); };
  for (const uint64_t m : {8, 16}) {
    HnswGraph g = HnswGraph::with_m(m);
    for (uint64_t i = 0; i < 2 * kEach; ++i) {
      // The group's nodes list one another, then the first cluster's; every other node its own
      // cluster's, the group left out.
      const uint64_t first = i < kEach || in_group(i) ? 0 : kEach;
      std::vector<uint64_t> own;
      for (uint64_t j = first; j < first + kEach; ++j) {
        if (j != i && !in_group(j)) own.push_back(j);
      }
      std::sort(own.begin(), own.end(),
                [&](uint64_t a, uint64_t b) { return dist(i, a) < dist(i, b); });
      own.resize(g.m_max0 - 3);
      if (in_group(i)) {
        for (const uint64_t x : group) {
          if (x != i) own.insert(own.begin(), x);
        }
      }
      g.nodes[i] = HnswGraph::Levels{own};
    }
    g.nodes[0][0].push_back(kEach);
    for (const uint64_t x : group) {
      for (const uint64_t a : g.nodes[x][0]) {
        if (a < kEach && g.nodes[a][0].size() < g.m_max0) g.nodes[a][0].push_back(x);
      }
    }
    g.entry_point = std::pair{uint64_t{0}, uint64_t{0}};
    g.touched();
    // From the nearest node of their own cluster outside the group.
    auto met_from_own_cluster = [&](uint64_t y) {
      uint64_t t = kEach;
      for (uint64_t j = kEach; j < 2 * kEach; ++j) {
        if (!in_group(j) && dist(y, j) < dist(y, t)) t = j;
      }
      const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
      const auto hits = d->search_level<Metric::L2>(*store.vector_of(y), d->find(t), 16, 0);
      return std::any_of(hits.begin(), hits.end(), [&](const ScoredId& h) { return h.id == y; });
    };
    for (const uint64_t y : group) {
      ASSERT_TRUE(found_by_own_vector<Metric::L2>(g, y, store, 64)) << "M " << m << " node " << y;
      ASSERT_FALSE(met_from_own_cluster(y)) << "M " << m << " node " << y;
    }
    const HnswGraph before = g;
    repair_reachability<Metric::L2>(g, store, 64);
    check_bounds(before, g);
    for (const uint64_t y : group) {
      EXPECT_TRUE(met_from_own_cluster(y)) << "M " << m << " node " << y;
      EXPECT_TRUE(found_by_own_vector<Metric::L2>(g, y, store, 64)) << "M " << m << " node " << y;
    }
    EXPECT_EQ(unreached(g, store), 0u) << "M " << m;
  }
}

// Lists of 12 (M 6) on level 0 alone over uniform vectors, each node listing its ten nearest but
// one node y, which lists its own ten nearest and is named by two farther nodes only (its 12th and
// 14th nearest, which it lists in turn). The search for y's vector meets it, through those, and
// they lie within its reach (named_within_reach): only that none of its nearest found names it
// shows that it is met only while its searches pass on beyond them. The repair after a build must
// link it from those.
TEST(HnswRepair, ARepairLinksANodeNamedByFewFarNodesFromItsNearest) {
  constexpr size_t kDims = 16, kNodes = 300;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  VectorMap store;
  for (uint64_t i = 0; i < kNodes; ++i) {
    std::vector<float> v(kDims);
    for (float& x : v) x = u(rng);
    store.put(i, v);
  }
  auto dist = [&](uint64_t a, uint64_t b) {
    return metric_distance<Metric::L2>(*store.vector_of(a), *store.vector_of(b));
  };
  auto by_distance = [&](uint64_t i) {
    std::vector<uint64_t> out;
    for (uint64_t j = 0; j < kNodes; ++j) {
      if (j != i) out.push_back(j);
    }
    std::sort(out.begin(), out.end(),
              [&](uint64_t a, uint64_t b) { return dist(i, a) < dist(i, b); });
    return out;
  };
  const uint64_t y = 123;
  const std::vector<uint64_t> around_y = by_distance(y);
  const uint64_t namers[] = {around_y[11], around_y[13]};
  HnswGraph g = HnswGraph::with_m(6);
  for (uint64_t i = 0; i < kNodes; ++i) {
    std::vector<uint64_t> own = by_distance(i);
    if (i != y) std::erase(own, y);
    own.resize(10);
    g.nodes[i] = HnswGraph::Levels{own};
  }
  for (const uint64_t z : namers) {
    g.nodes[z][0].push_back(y);
    g.nodes[y][0].push_back(z);
  }
  g.entry_point = std::pair{uint64_t{0}, uint64_t{0}};
  g.touched();
  // Whether one of the three nearest nodes a search for y's vector finds names it.
  auto named_by_nearest_found = [&] {
    const auto found = hnsw_repair_detail::nearest_found<Metric::L2>(g, y, 0, store, 64);
    size_t seen = 0;
    for (const ScoredId& e : found) {
      if (e.id == y) continue;
      if (hnsw_repair_detail::lists(g, e.id, 0, y)) return true;
      if (++seen == 3) break;
    }
    return false;
  };
  {
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    ASSERT_TRUE(hnsw_repair_detail::named_within_reach<Metric::L2>(*d, d->find(y), nullptr));
  }
  ASSERT_TRUE(found_by_own_vector<Metric::L2>(g, y, store, 64));
  ASSERT_FALSE(named_by_nearest_found());
  const HnswGraph before = g;
  repair_reachability<Metric::L2>(g, store, 64);
  check_bounds(before, g);
  EXPECT_TRUE(named_by_nearest_found());
  EXPECT_TRUE(found_by_own_vector<Metric::L2>(g, y, store, 64));
  EXPECT_EQ(unreached(g, store), 0u);
}

// A graph of lists of 8 (M 4) put live from uniform vectors, where a search for each node's own
// vector meets it at the rotation's breadth; then the last node y is taken out of every level-0
// list and named by one far node only (its 151st nearest, in the place of that one's farthest
// member): a search for y's vector meets it at breadth 200 and 400, not at 64, and no change
// touches y or its namer. One round of the rolling check, each step ending as a live change
// does, must link it from near it.
TEST(HnswRepair, ARotationLinksANodeMetOnlyPastItsBreadth) {
  using namespace hnsw_repair_detail;
  constexpr Metric M = Metric::L2;
  constexpr size_t kDims = 16, kNodes = 400;
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  LiveField f(4, 32);
  for (uint64_t i = 0; i < kNodes; ++i) {
    std::vector<float> v(kDims);
    for (float& x : v) x = u(rng);
    f.put<M>(i, v);
  }
  HnswGraph& g = f.g;
  const VectorMap& store = f.store;
  auto dist = [&](uint64_t a, uint64_t b) {
    return metric_distance<M>(*store.vector_of(a), *store.vector_of(b));
  };
  const uint64_t y = kNodes - 1;
  ASSERT_NE(g.entry_point->first, y);
  ASSERT_EQ(g.nodes.at(y).size(), 1u);
  std::vector<uint64_t> around;
  for (uint64_t i = 0; i < y; ++i) around.push_back(i);
  std::sort(around.begin(), around.end(),
            [&](uint64_t a, uint64_t b) { return dist(y, a) < dist(y, b); });
  for (auto& [id, levels] : g.nodes) std::erase(levels[0], y);
  const uint64_t namer = around[150];
  std::vector<uint64_t>& list = g.nodes.at(namer)[0];
  ASSERT_EQ(list.size(), g.m_max0);
  *std::max_element(list.begin(), list.end(), [&](uint64_t a, uint64_t b) {
    return dist(namer, a) < dist(namer, b);
  }) = y;
  g.touched();
  ASSERT_EQ(unreached(g, store), 0u);
  for (uint64_t i = 0; i < y; ++i) ASSERT_TRUE(found_by_own_vector<M>(g, i, store, 64)) << i;
  ASSERT_FALSE(found_by_own_vector<M>(g, y, store, kRotationBreadth));
  ASSERT_TRUE(found_by_own_vector<M>(g, y, store, 400));
  const HnswGraph before = g;
  // A round from its start (the puts left one under way, begun before y was put), each step
  // ending as a live change does: the members its links let go are looked behind.
  g.rotation.clear();
  g.rotation_at = 0;
  for (size_t i = 0; i * kRotationPerChange < kNodes; ++i) {
    const LetGoLogged logged;
    check_rotation<M>(g, store, 32);
    check_behind<M>(g, store, 32);
    name_apart_after<M>(g, store, std::nullopt, 32);
  }
  check_bounds(before, g);
  EXPECT_TRUE(found_by_own_vector<M>(g, y, store, kRotationBreadth));
  const std::vector<ScoredId> found = nearest_found<M>(g, y, 0, store, 64);
  ASSERT_GT(found.size(), 1u);
  EXPECT_TRUE(lists(g, found[0].id == y ? found[1].id : found[0].id, 0, y));
  EXPECT_EQ(unreached(g, store), 0u);
}

// A re-choice lets go the one level-0 link from the entry point's cluster into another, tight and
// far away: the member is met from the list's side no more. Its list node names no other node of
// that cluster, and the member is named back by its own cluster, as any member among its
// neighbours is; only the link's length shows the risk, and the check must search, not trust it.
TEST(HnswRepair, ALinkLetGoIntoAFarClusterIsSearchedFor) {
  constexpr size_t kDims = 8, kEach = 60;
  std::mt19937 rng(11);
  std::normal_distribution<float> spread(0.0f, 0.05f);
  VectorMap store;
  std::vector<uint64_t> ids;
  std::vector<float> values;
  for (uint64_t i = 0; i < 2 * kEach; ++i) {
    std::vector<float> v(kDims);
    for (float& x : v) x = (i < kEach ? 0.0f : 10.0f) + spread(rng);
    ids.push_back(i);
    values.insert(values.end(), v.begin(), v.end());
    store.put(i, v);
  }
  // M 8: lists of 16 on level 0, where short links may be trusted.
  HnswGraph g =
      HnswBuilder::build_parallel<Metric::L2>(values, kDims, ids, 8, 64, store.generation());
  const bool home_low = g.entry_point->first < kEach;
  auto at_home = [&](uint64_t x) { return (x < kEach) == home_low; };
  const uint64_t from = home_low ? 3 : kEach + 3;
  const uint64_t member = home_low ? kEach + 5 : 5;
  for (auto& [id, levels] : g.nodes) {
    if (!at_home(id) || levels.empty()) continue;
    std::erase_if(levels[0], [&](uint64_t x) { return !at_home(x); });
  }
  std::vector<uint64_t>& list = g.nodes.at(from)[0];
  if (list.size() == g.m_max0) list.pop_back();
  list.push_back(member);
  g.touched();
  std::vector<ScoredId> nearest;
  ASSERT_EQ(unreached(g, store), 0u);
  ASSERT_TRUE(hnsw_repair_detail::member_reached<Metric::L2>(g, store, from, member, 64, nearest));
  std::erase(g.nodes.at(from)[0], member);
  g.touched();
  ASSERT_EQ(unreached(g, store), kEach);
  EXPECT_FALSE(hnsw_repair_detail::member_reached<Metric::L2>(g, store, from, member, 64, nearest));
  // What the search found is the list node's side, from which put_live links the member again.
  ASSERT_FALSE(nearest.empty());
  for (const ScoredId& e : nearest) EXPECT_TRUE(at_home(e.id)) << e.id;
}

// The fewest puts of a case that still lose a node: the first count, in
// steps of 50 and then one by one, after which a node is lost.
PutCase shrink(PutCase c) {
  const size_t all = c.puts;
  size_t lo = 0;
  for (size_t n = 50; n < all; n += 50) {
    c.puts = n;
    if (!run_case(c).empty()) break;
    lo = n;
  }
  for (size_t n = lo + 1; n <= all; ++n) {
    c.puts = n;
    if (!run_case(c).empty()) return c;
  }
  c.puts = all;
  return c;
}

// A case as drawn, and the same case from the other start: an empty graph, or a parallel-built
// one as the database's own open makes (its size drawn from the seed as draw_case draws it).
std::pair<PutCase, PutCase> both_starts(uint32_t seed) {
  const PutCase c = draw_case(seed);
  PutCase other = c;
  other.built = c.built > 0 ? 0 : 500 + std::mt19937(seed * 3 + 2)() % 3000;
  return {c, other};
}

// Live puts, then a search for each node's own vector. A seeded random search over kinds of
// data and graph shapes: by default a slice of the first kSliceSeeds seeds, each from both
// starts, none of which may lose a node; and with QV_PUT_STRESS_SECONDS for that long, from
// QV_PUT_STRESS_SEED on, every seed from both starts, where a case that loses a node is shrunk
// to its fewest puts and printed in the form of KeptPutCasesLoseNoNode's table, where it is kept.
constexpr uint32_t kSliceSeeds = 40;

TEST(HnswRepair, LivePutsLoseNoNodeUnderStress) {
  const char* seconds = std::getenv("QV_PUT_STRESS_SECONDS");
  if (seconds == nullptr) {
    for (uint32_t seed = 1; seed <= kSliceSeeds; ++seed) {
      const auto [c, other] = both_starts(seed);
      EXPECT_EQ(run_case(c), std::vector<uint64_t>{}) << describe(c);
      EXPECT_EQ(run_case(other), std::vector<uint64_t>{}) << describe(other);
    }
    return;
  }
  const char* from = std::getenv("QV_PUT_STRESS_SEED");
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::duration<double> budget(std::atof(seconds));
  size_t ran = 0;
  uint32_t seed = from ? static_cast<uint32_t>(std::atoi(from)) : 1;
  for (; std::chrono::steady_clock::now() - start < budget; ++seed) {
    const auto [c, other] = both_starts(seed);
    for (const PutCase& x : {c, other}) {
      ++ran;
      if (run_case(x).empty()) continue;
      const PutCase small = shrink(x);
      ADD_FAILURE() << run_case(small).size() << " nodes lost after " << describe(small);
    }
  }
  std::printf("put stress: %zu cases, seeds up to %u\n", ran, seed - 1);
}

// Cases the stress above found, shrunk to their fewest puts. In each, a member that a
// back-link dropped was taken as named near it because one of its nearest members named it
// and the insertion's search (for the new node's vector, not the member's) had come to that
// one; no search for the member's vector looked for it, and after the puts one node or more
// (the member, or one that a later change left behind it) was found by no search for its own
// vector or a copy of it.
TEST(HnswRepair, KeptPutCasesLoseNoNode) {
  const PutCase kept[] = {
      {105, Metric::Cosine, 2, 16, 6, 64, 0, 95, 0},
      {1, Metric::L2, 2, 4, 4, 64, 0, 601, 0},
      {70, Metric::Cosine, 2, 16, 4, 32, 0, 509, 0},
      {125, Metric::L2, 2, 16, 16, 64, 0, 939, 0},
      {126, Metric::Cosine, 2, 16, 6, 32, 0, 700, 0},
      // A back-link's re-choice let a member go from the one list that named it, spared as
      // "farther than its nearest members" though none of those named it: no in-link was left.
      {496, Metric::L2, 0, 32, 4, 32, 0, 1110, 10},
      // Two exact copies named from elsewhere by one list, which a back-link's re-choice let go:
      // each was spared as named near it by the other, and the pair was cut off together.
      {47, Metric::L2, 2, 32, 4, 64, 0, 780, 40},
      {301, Metric::L2, 2, 32, 4, 32, 0, 650, 0},
      {319, Metric::L2, 2, 32, 6, 32, 0, 2135, 10},
      // A pair of copies whose last way in on level 0 a re-put took away, still met by the
      // searches for them through the level above, where their descent ended on one of them
      // and it named the other; a later re-put moved that descent and both were lost.
      {144, Metric::L2, 2, 16, 4, 200, 0, 890, 10},
      // A back-link's re-choice let go a member from afar (or one left to a search of its
      // own), taken as findable because a member near it named it: with tight clusters the
      // link was the cluster's last way in from the rest of level 0, and the cluster was met
      // only while the descent through the levels above ended in it. Seed 7 (tight clusters
      // put live into a parallel-built graph of 787) cut half of level 0 off in one put and
      // lost a whole cluster of 171 nodes at 604 puts (67 at its full 2579); 787 lost 123,
      // 887 lost 200, the others one or two.
      {7, Metric::L2, 1, 8, 8, 64, 787, 604, 0},
      {7, Metric::L2, 1, 8, 8, 64, 787, 2579, 0},
      {787, Metric::L2, 1, 8, 16, 32, 0, 1002, 0},
      {887, Metric::L2, 1, 4, 4, 32, 0, 1642, 0},
      {203, Metric::Cosine, 1, 4, 8, 32, 0, 437, 0},
      {293, Metric::Cosine, 1, 8, 4, 32, 0, 677, 0},
      {361, Metric::L2, 0, 32, 4, 64, 0, 1511, 10},
      {469, Metric::L2, 0, 32, 4, 32, 0, 1445, 0},
      {220, Metric::L2, 2, 32, 4, 64, 2692, 715, 40},
      // Tight clusters at M 16, where a cluster had one way in left on level 0, from a far part
      // of the graph, and the descent through the levels above no longer ended in it: 9 nodes
      // lost at 1674 puts; and put live into a parallel-built graph of 3,422, a cluster of 567
      // nodes, once a back-link's re-choice on level 1 had let go the member that led into it,
      // which counted as kept because a node of its cluster named it.
      {2099, Metric::Cosine, 1, 32, 16, 32, 0, 1674, 0},
      {2165, Metric::L2, 1, 16, 16, 32, 3422, 1644, 0},
      // A node whose one way in on level 0 came from a member that its own nearest list member
      // named: a put's re-choice let that member go from that list, the member stayed found, but
      // no search for the node came to it any more, though no list naming the node had changed.
      {52, Metric::L2, 0, 32, 6, 32, 776, 1235, 0},
      {203, Metric::Cosine, 1, 4, 8, 32, 0, 527, 0},
      {2105, Metric::L2, 0, 32, 4, 64, 823, 345, 0},
      {2265, Metric::L2, 0, 32, 6, 64, 2697, 177, 10},
      {5002, Metric::L2, 2, 32, 4, 200, 1917, 1956, 40},
      {5005, Metric::Cosine, 2, 32, 4, 32, 3441, 1229, 0},
      {5051, Metric::L2, 0, 32, 4, 32, 706, 313, 0},
      {5051, Metric::L2, 0, 32, 4, 32, 0, 1183, 0},
      {9005, Metric::L2, 2, 32, 4, 200, 2853, 357, 40},
      {9026, Metric::L2, 0, 32, 4, 200, 2161, 1338, 40},
      // The repair after a build linked a node that its search did not meet in the place of a
      // member that the member's own search had met: that member was met only through the place
      // it left, and no search looked for it again (the first with no put at all).
      {13047, Metric::L2, 2, 32, 4, 64, 2393, 0, 0},
      {17011, Metric::L2, 2, 32, 4, 32, 2044, 54, 40},
      // Tight clusters: a node (or a group of four naming one another) whose insertion search
      // came down in another cluster than its own, so that only that far cluster named it; a
      // later put on a level above moved the descent for its vector into its own cluster, which
      // named it nowhere, though no list naming it had changed.
      {5038, Metric::L2, 1, 32, 8, 64, 764, 1207, 0},
      {31075, Metric::Cosine, 1, 32, 6, 32, 0, 1485, 0},
      // Tight clusters too, one node each, mended by the same check (not traced).
      {31120, Metric::L2, 1, 4, 6, 64, 1166, 1316, 0},
      {31277, Metric::L2, 1, 16, 16, 32, 1281, 503, 10},
      // A pair of nodes naming each other, whose one other way in was a member that a
      // back-link's re-choice let go: each vouched for the other as named nearby.
      {41169, Metric::Cosine, 2, 32, 4, 32, 2875, 1509, 0},
      // A re-put took out the one node that led to a member which, with a node that only it
      // named, named only each other: the member was linked again from near it, but no search
      // for the node behind it came there any more.
      {41082, Metric::L2, 0, 32, 4, 64, 1914, 740, 40},
      // Found by the stresses from seeds 13000, 17000, 31000, 60000 and 70000, each losing one
      // node or more (70044 seven); none loses a node with the stray check, the checks two steps
      // behind a re-put or removal and the pair rule above together (not traced one by one).
      {13006, Metric::L2, 1, 8, 4, 64, 0, 1186, 10},
      {17123, Metric::L2, 2, 16, 4, 64, 1062, 670, 0},
      {31095, Metric::L2, 2, 32, 4, 64, 661, 1588, 0},
      {31224, Metric::Cosine, 1, 32, 4, 32, 0, 1674, 10},
      {60387, Metric::L2, 0, 32, 4, 32, 1537, 2150, 40},
      {70044, Metric::Cosine, 1, 4, 6, 64, 0, 824, 0},
      {70055, Metric::L2, 1, 32, 4, 32, 0, 2081, 10},
      {70181, Metric::L2, 1, 4, 16, 64, 0, 2898, 40},
      // Lost in the repair after the build, at M 4, where every level-0 list is full and each
      // link takes a member's place: a link made for a node not met broke the road of a node
      // met in the same round, which no search looked at again (60211's node, most of the
      // others'), or the last of three rounds linked a node that no search then checked (60257).
      {60025, Metric::L2, 2, 32, 4, 32, 3306, 0, 40},
      {60084, Metric::L2, 2, 32, 4, 32, 2146, 0, 10},
      {60211, Metric::L2, 1, 16, 4, 32, 1617, 0, 0},
      {60257, Metric::L2, 0, 32, 4, 32, 1521, 0, 0},
      {90001, Metric::L2, 0, 32, 4, 32, 2803, 1, 0},
      {90294, Metric::L2, 2, 32, 4, 32, 2641, 1, 40},
      {90307, Metric::L2, 0, 32, 4, 32, 3072, 1, 0},
      {31324, Metric::L2, 2, 32, 4, 32, 3068, 1, 10},
      // A re-choice let a node go, and the repair link made for it took the place of the member
      // the re-choice had kept in that list, which was left named by one member that the put's
      // search (for the new node's vector) had passed: no search for its own vector met it.
      {90326, Metric::L2, 0, 32, 4, 64, 1701, 47, 0},
      // Tight cosine clusters: a put on level 5 let go, on level 4, the member that was the
      // descent's road into a cluster of 30 nodes; the member stayed found by a road a hair
      // apart from its neighbours', whose descent now ended far away.
      {70202, Metric::Cosine, 1, 16, 4, 32, 3439, 639, 0},
      // Two nodes took one place in their nearest's list from each other until the chain's
      // bound; the link of the one left out then took the place from the other, which no search
      // looked for again (now no node of the chain gives way there, and the one that does is
      // checked in turn).
      {41030, Metric::L2, 0, 32, 4, 32, 3488, 356, 10},
      {31181, Metric::L2, 0, 32, 4, 200, 2595, 2445, 0},
      {31078, Metric::L2, 2, 32, 4, 200, 2569, 343, 10},
      // Lose none with the rule above and the check behind a node taken out (not traced one by
      // one): before, 13150 was spared by the two-namer gate and 31276 lost a pair of copies to
      // a link made while the put checked its let-go members.
      {13150, Metric::L2, 2, 32, 4, 64, 964, 1622, 10},
      {31276, Metric::L2, 2, 32, 4, 200, 2353, 129, 0},
      // 70308: a re-choice of the list of node 1905's nearest kept it and let another go; the
      // two then took that full list's last place from each other in the chain until its bound,
      // and the link made at the bound put 1905 out once more, unchecked (now no node of the
      // chain gives way there, as for 41030 above).
      {70308, Metric::L2, 2, 32, 4, 64, 2805, 242, 0},
      // 31095 from empty: a member that gave way in a put's chain was spared as named near it by
      // one namer the insertion's search had come to; the chain's marks now spare only a member
      // two of its own list name back.
      {31095, Metric::L2, 2, 32, 4, 64, 0, 697, 0},
      // Found by the stresses from seeds 80000 to 140000; each lost one to three nodes and loses
      // none with all of the checks above together (not traced one by one). Those with one put
      // lost their nodes in the repair after the build, which now ends by searching for every
      // node; in 80217 and 90264 (from empty) a put moved the road of the searches for a node
      // though no list naming it changed.
      {80217, Metric::L2, 0, 32, 4, 200, 2786, 2215, 0},
      {80294, Metric::L2, 2, 32, 4, 64, 2716, 491, 0},
      {90264, Metric::L2, 2, 32, 4, 64, 0, 2171, 10},
      {100047, Metric::L2, 2, 32, 4, 64, 2352, 1001, 0},
      {100131, Metric::L2, 1, 32, 4, 64, 2771, 2166, 0},
      {100220, Metric::L2, 0, 32, 4, 64, 1661, 382, 0},
      {100431, Metric::L2, 2, 32, 4, 64, 2308, 910, 0},
      {110077, Metric::L2, 0, 32, 4, 32, 3477, 1, 0},
      {110134, Metric::L2, 0, 32, 4, 32, 3474, 1, 40},
      {120051, Metric::L2, 2, 32, 4, 32, 2362, 1, 10},
      {120309, Metric::L2, 0, 32, 4, 64, 3311, 1, 10},
      {130018, Metric::L2, 0, 32, 4, 64, 3269, 1050, 40},
      {140047, Metric::L2, 2, 32, 4, 32, 3134, 1, 0},
      {140047, Metric::L2, 2, 32, 4, 32, 0, 1788, 0},
      {140436, Metric::L2, 2, 32, 4, 32, 2988, 1, 0},
      // Tight clusters whose level-0 ways in came only from far nodes, met while their descent
      // went the old way through a level above, which a put moved though no list naming them
      // changed. 100247 (M 8, 225 lost, one put): a new node of level 2, a hair nearer to half
      // the cluster than the member whose level-2 list led into it, took that step in a list
      // of level 2 and ended their descent far away, while the member's own descent and its
      // nearest nodes' still came down in the cluster.
      {100247, Metric::Cosine, 1, 16, 8, 32, 2515, 2605, 0},
      // 110189 (M 8, 5 lost): the same from a new node of level 3, whose taken step had led on
      // into the cluster one level down.
      {110189, Metric::Cosine, 1, 32, 8, 32, 2753, 458, 0},
      // 110416 (M 16, 1 lost): a member let go on level 1 was the cluster's road; the check of
      // its descent and its nearest nodes' passed, the lost node's descent stopped at the list's
      // node, near the new one.
      {110416, Metric::L2, 1, 32, 16, 64, 2533, 917, 0},
      // 31340 (56 lost): a member let go on level 2 whose own list there led into the cluster;
      // mended by the same search from the new node (not traced again).
      {31340, Metric::Cosine, 1, 4, 6, 64, 2491, 1299, 0},
      // Tight clusters at M 4, mended by the same check (not traced again; 80206 was an open
      // case whose put moved the road of the searches for a node named only from far).
      {80206, Metric::L2, 1, 16, 4, 64, 1657, 2199, 0},
      {120076, Metric::L2, 1, 8, 4, 32, 1978, 1299, 0},
      // A stress of 120 s from seed 190000 found this one losing a whole tight cluster (330
      // nodes) before that check was in; it loses none with it (not traced).
      {190095, Metric::L2, 1, 8, 4, 32, 2251, 542, 0},
      // M 4 into a parallel-built graph: the lost node, met after the build's repair only
      // through far lists (80222: named by its 5th and 7th list members, none of its nearest
      // four; 80204: by its 6th alone), stopped being met when a put moved the searches' road
      // (80222: the new node lay nearer to it than any member and did not name it; 80204: a far
      // new node of level 5). The repair now links from its nearest every node named by none of
      // the nearer half of its own list. The others were open cases the same link mends (not
      // traced one by one; 90264's node had a near namer, so it changed by another road).
      {80204, Metric::L2, 2, 32, 4, 32, 3480, 352, 40},
      {80222, Metric::L2, 0, 32, 4, 32, 2804, 143, 10},
      {90264, Metric::L2, 2, 32, 4, 64, 1488, 1617, 10},
      {60104, Metric::L2, 0, 32, 4, 32, 2770, 962, 0},
      // With second namers at M 4 and no copies vouching in the check behind alone, it lost a
      // node (traced): one named by two near nodes apart (its nearest and fourth nearest), both
      // off the road of the searches for it after a put seven nodes from it, though no list
      // naming it or them changed. With both rules in, it loses none again.
      {120268, Metric::L2, 2, 32, 4, 64, 1893, 1031, 0},
      {150243, Metric::L2, 2, 32, 4, 32, 3412, 1438, 0},
      {160151, Metric::L2, 1, 32, 4, 32, 1549, 98, 0},
      {180039, Metric::L2, 2, 32, 4, 32, 1865, 1796, 40},
      {180192, Metric::L2, 2, 32, 4, 32, 3112, 428, 10},
      // M 4, found by the stresses from seeds 80000 to 230000. Traced (130018, 200012, and
      // 150243 above while it lost nodes to first forms of the rule): a node met only through a
      // namer (or a pair of copies) that the nodes nearer to it named neither, so that its
      // searches came there by one road, from far; a put moved that road (130018: a re-put
      // took away the one near namer of that namer; 200012: a put let go the link three steps
      // before the node; 150243: a put let go a link into a copy whose other namers were its
      // copy and the node) and no search met the node after. Each loses none since, in lists as
      // short as M 4's, during live changes a node counts as named near it only from as near as
      // its nearest list member, one behind a let-go member as named back only by its own
      // nearest, and copies do not vouch for one another (the others not traced one by one).
      {80255, Metric::L2, 0, 32, 4, 64, 2458, 1193, 10},
      {120375, Metric::Cosine, 0, 32, 4, 32, 2983, 2289, 40},
      {130018, Metric::L2, 0, 32, 4, 64, 0, 2329, 40},
      {150027, Metric::L2, 0, 32, 4, 32, 988, 1090, 0},
      {150072, Metric::L2, 0, 32, 4, 32, 1452, 1717, 0},
      {110322, Metric::L2, 2, 32, 4, 32, 889, 2042, 0},
      {200134, Metric::L2, 0, 32, 4, 32, 0, 3029, 0},
      {200328, Metric::L2, 0, 16, 4, 64, 2509, 3024, 10},
      {170091, Metric::Cosine, 1, 16, 4, 32, 1880, 2222, 10},
      {220457, Metric::L2, 0, 32, 4, 64, 2859, 1560, 0},
      {220546, Metric::L2, 2, 32, 4, 32, 1867, 735, 0},
      {230164, Metric::L2, 2, 32, 4, 64, 1479, 565, 10},
      {230477, Metric::L2, 2, 32, 4, 64, 0, 2162, 40},
      {200012, Metric::L2, 2, 32, 4, 32, 3082, 1075, 0},
      // Tight clusters at M 8 into a parallel-built graph: the lost node (200141: 2121; 210026:
      // 3063) was named on level 0 only by nodes of another cluster after the build's repair
      // (three at 1.03 where its own nearest lie at 0.001; six at 20.7 where they lie at 0.02 to
      // 0.04), none of its own cluster naming it, and met while the descent for its vector ended
      // in that far cluster. 200141's last put, a node of level 3 in a third cluster a hair
      // nearer to it than the level-3 node its descent had gone through, led the descent on
      // through its own level-2 list into the node's own cluster; 210026's, the first node of
      // level 1 in the node's own cluster (every member of its level-1 list some 20.8 away), was
      // taken into the level-1 list of the far node where the descent had ended, and the descent
      // ended at it. No list naming the node changed either time. The far namers held places in
      // the nearer half of its list, so the repair's link for nodes named from afar (then made at
      // M 4 only, by that count) would not have seen it; above M 4 it now looks at every node
      // that no member within the stray reach names.
      {200141, Metric::Cosine, 1, 16, 8, 64, 3102, 497, 10},
      {210026, Metric::L2, 1, 32, 8, 32, 3125, 346, 0},
      // 150275 (M 16, 2 lost, 400 and 2975): the last put's new node 3855, of level 1, lies in
      // the cluster of member 1269, whose level-1 list held the one long link (to 97) into the
      // lost nodes' cluster, and lies a hair nearer to them than 1269 (both 0.865 from 400).
      // The level-1 list of 3212, where their descent came from level 2, took it and now led
      // them to it; its own level-1 list named no node of that cluster, their descent ended at
      // it, and no level-0 list of its cluster led there. Mended by the check from the new node
      // at level 1 (the nodes that such members' level-1 lists name, where the new node's road
      // stops and their neighbourhood has no way of level 0 out).
      {150275, Metric::Cosine, 1, 32, 16, 32, 3407, 449, 0},
      // Found by the stresses from seeds 250000 to 280000 before those checks were in, each
      // losing one node; none loses a node with them (not traced one by one). 250065 is at M 6.
      {250065, Metric::L2, 2, 32, 6, 64, 3473, 3007, 0},
      {250137, Metric::L2, 2, 32, 4, 32, 1570, 2464, 40},
      {260408, Metric::L2, 0, 32, 4, 64, 1170, 1365, 10},
      {260508, Metric::L2, 2, 32, 4, 32, 2922, 476, 0},
      {270159, Metric::L2, 2, 32, 4, 32, 934, 2276, 10},
      {280099, Metric::L2, 0, 32, 4, 64, 2262, 118, 0},
      // A stress of 300 s from seed 310000 (1136 cases) found this one, copies at M 6, before the
      // check behind let-go members took both namers near at lists of 12; it loses none with it.
      {310103, Metric::L2, 0, 32, 6, 32, 2788, 1119, 40},
      // Copies at M 6, found by the stresses from seeds 240000 and 280000, each losing one to
      // three nodes; they lose none since the check behind a let-go member asks at lists of 12
      // too that both namers lie near (not traced).
      {280136, Metric::L2, 2, 32, 6, 32, 3446, 2531, 0},
      {240081, Metric::L2, 2, 32, 6, 32, 2583, 706, 0},
      // Tight clusters at M 16 into a parallel-built graph (from a stress of 300 s from seed
      // 340000): three nodes of one cluster, whose lists were full of nodes of a cluster 18 away,
      // were named by one another and by far nodes only, and met while their descent ended in
      // the far cluster. The 21st put, a node of their own cluster, became the entry point, the
      // descent came down among their own, and all three were lost. The repair after the build
      // now links from its own neighbourhood a small group that only its own nodes name near.
      {340322, Metric::L2, 1, 32, 16, 32, 2433, 21, 0},
      // Copies at M 4 (from a stress of 300 s from seed 330000): three copies whose one way in
      // from the rest of level 0 was one list, whose node a put let go from another list; the
      // check behind that member took each copy as vouched for by the other two and searched
      // for none, and all three were lost. Kept by the tree before the tighter named-near bound
      // of short lists, lost with it (the graph went another way); the copies of a node no
      // longer vouch for it.
      {330470, Metric::L2, 2, 32, 4, 64, 764, 2063, 0},
      // M 4 cases the stresses from seeds 120000 to 340000 found, shrunk. Each lost a node named
      // on level 0 near it by one node (its first to thirtieth nearest) or one group of copies
      // only, or by none at all (met through a level above), and a put far off (mostly hundreds
      // of nodes away) moved the road of the searches for it while no list naming it or its
      // namer changed (traced: all twelve). They lose none since a node at M 4 with fewer than
      // two namers apart near it is given a second one: the new node, every node that loses a
      // namer in a live change, and every node after a build.
      {120157, Metric::L2, 2, 32, 4, 64, 3356, 166, 40},
      {140436, Metric::L2, 2, 32, 4, 32, 0, 1080, 0},
      {210131, Metric::L2, 2, 32, 4, 32, 1267, 797, 10},
      {270140, Metric::Cosine, 1, 16, 4, 32, 3479, 1515, 10},
      {240134, Metric::L2, 0, 32, 4, 64, 2438, 486, 0},
      {320223, Metric::L2, 0, 32, 4, 64, 1211, 2369, 0},
      {300108, Metric::L2, 2, 32, 4, 32, 3327, 766, 0},
      {300120, Metric::L2, 0, 32, 4, 64, 1618, 2888, 0},
      {330100, Metric::L2, 2, 32, 4, 32, 2880, 985, 10},
      {340024, Metric::L2, 0, 32, 4, 32, 2666, 2227, 0},
      {340122, Metric::L2, 2, 32, 4, 32, 0, 2006, 10},
      {340354, Metric::L2, 0, 32, 4, 64, 2505, 2296, 0},
      // From a stress of 120 s from seed 390000, copies at M 4 (traced): the lost node was named
      // on level 0 by one node only, its 3rd list member (13.7 away where its nearest lies at
      // 12.3); the last put, a node of level 0, changed nine level-0 lists besides its own, none
      // naming the node or its namer, as in 240134 above. Kept with second namers at M 4.
      {390099, Metric::L2, 2, 32, 4, 32, 3343, 242, 0},
      // From a stress of 120 s from seed 350000, tight clusters at M 4, not traced: the tree
      // before second namers at M 4 loses a node.
      {350069, Metric::L2, 1, 32, 4, 32, 2720, 3173, 0},
      // Copies at M 6 (from a stress of 300 s from seed 330000; traced): the lost node was
      // named after the build by two lists only, its 6th and 12th nearest, each one of a group of
      // copies, while its own list held neither of its two nearest; no put changed its list or
      // searched for it, and a re-put on its searches' road some 800 puts before the end moved that
      // road off its namers, until the last put left it unmet. The repair after a build at M 6
      // now links a node named by two lists or fewer, none of them its nearest found, from those.
      {330012, Metric::L2, 2, 32, 6, 32, 3188, 2157, 10},
      // Uniform at M 4, from a stress of 120 s from seed 360000 (traced): a chain of
      // link_left_out ran to its bound in check_behind's last round, and its last step put the
      // lost node out of the list of its nearest; named then by its 15th nearest alone, it was
      // given no second namer, since the members let go in that round were dropped unchecked.
      // Its searches (breadth 800) met it at their 773rd expansion, and 127 puts later a put of
      // level 2 that changed three lists on that road, none naming it, left it met by none. Kept
      // since the last round's members go on to name_apart_after.
      {360018, Metric::L2, 0, 32, 4, 200, 1779, 2225, 0},
      // Copies at M 4, from a stress of 120 s from seed 390000 (traced). Node 2357 was named by
      // its two nearest (each named back by it) and by one list from outside them; a second
      // namer's link (link_apart) took that list's place, and the node, still named twice apart,
      // was searched for by no one: the searches for it (breadth 400) came to its third nearest
      // and never to its two namers. Kept since a member that gives way for a second namer is
      // searched for. Node 2506, named only by its 19th and 25th nearest and met while the
      // descent ended on the second, was lost (with second namers in, before the last round of
      // check_behind handed its members on) when a put's back-link let that one go from a list
      // of level 1; no rule looks at it, and it is not lost on this tree.
      {390151, Metric::L2, 2, 32, 4, 32, 3168, 1050, 10},
      // Copies at M 4, from a stress of 120 s from seed 450000 on the tree before that search
      // (traced there): a node named by its 7th and 25th nearest, apart, and by a far node, was
      // met by no search for its vector after a re-put 21.0 away changed nineteen lists, none
      // naming it. This tree loses none: its graph went another way, not a rule acting on the
      // node.
      {450081, Metric::L2, 2, 32, 4, 64, 2823, 1398, 40},
      // From a stress of 300 s from seed 470000; shrunk, traced. Uniform vectors at M 6, 32-d.
      // The lost node (1437, put 690 of 2,448) came in named by two lists, 1185 and 1308 (3.77
      // and 3.54 from it). A re-put of 1255 took 1185's link (put 710), and a re-put of 1308 took
      // the other (put 732): from then on one list named it, that of 672, its third nearest (3.41)
      // and the nearest member of its own list, so named_near held and no check looked again; of
      // the eleven other members of its list none named it back. 672 was itself named only from
      // afar: over the next 1,700 puts, none changing a list that named either, the search for
      // the lost node's vector at breadth 400 met 672 ever later (its 36th expansion after put
      // 732, 265th after 1,408, 400th, through a node 4.39 off, before the last put). The last put
      // (a new node of level 1, 4.08 away) changed fourteen level-0 lists, none naming it or 672,
      // and that search ended after 400 expansions without meeting 672. Kept since a node that
      // loses a namer in lists of 12 is given a second one apart (as in lists of 8): at put 710 it
      // was linked from 826, its nearest member, and was still named twice after put 732.
      {470142, Metric::L2, 0, 32, 6, 32, 747, 2448, 10},
      // From a stress of 300 s from seed 480000; shrunk, traced. Uniform vectors at M 4. The lost
      // node, of level 0, was named by its second and fifth nearest, apart, both named back by it
      // and both still found by searches for their own vectors after the last put. Before that put
      // the search for the node's vector met it at its 47th expansion, through a list that named
      // its fifth nearest (the way in, 0.61 from it); the put (a node of level 1, 0.74 away) let
      // that member go from that list, and changed five other lists far off, none naming the node.
      // The let-go member was reached again from the list's side, and the node behind it passed
      // as named near twice (its second nearest named it, and that one was named by a nearer
      // node), so no search for its own vector was made. After the put that search ends in its
      // nearest node's neighbourhood (0.455 away, which names it not, nor it that one) and at
      // breadth 400 meets neither namer. Kept since every node naming back a member the change
      // let go is searched for.
      {480086, Metric::Cosine, 0, 32, 4, 32, 2283, 2910, 0},
      // From a stress of 120 s from seed 440000; shrunk, traced. Copies at M 4. Node 1171 was named
      // on level 0 by its nearest and third nearest, apart. At put 303 a change let go a member that
      // it names back, and the search for its vector fell from its 2nd expansion to its 113th (no
      // longer met at breadth 64); over the next 1,300 puts, none changing a list naming it, that
      // search met it ever later, until put 1,637 left it unmet at 400. Kept since every node naming
      // back a member a change let go is searched for: at put 303 that search linked it from its
      // second nearest, and it stays met within 20 expansions to the end. That search now follows
      // only the members a put's insertion let go; the case still loses none, not traced again.
      {440101, Metric::L2, 2, 32, 4, 64, 2357, 1638, 0},
      // From a stress of 300 s from seed 500000; shrunk, traced. Uniform vectors at M 4. Node 2721
      // (put 1,170) was met at its search's 11th expansion until put 1,722, a node of level 1 far
      // from it (its 1,965th nearest). That put's repair ran chains in a crowded part of level 0,
      // where some twenty nodes took places in full lists from one another: a chain of
      // link_left_out ran to its bound with the node given way last, out of the list of its second
      // nearest (1672), for a member of that chain, and no step searched for it; the second namer
      // name_apart_after gave it took that member's place, and a later round's chain ran to its
      // bound the same way, the node last again. Named then by one list only (its 111th nearest),
      // it was met at the 381st expansion, and ever later over the next 230 puts, none changing a
      // list naming it, until put 1,952 left it unmet at 400. Kept since each live change in short
      // lists checks a rotation of the nodes at breadth 64: here the graph goes another way from
      // early on (the rotation relinks a few nodes as it goes), and the node stays met within 51
      // expansions to the end; ARotationLinksANodeMetOnlyPastItsBreadth shows the rotation linking
      // such a node itself.
      {500036, Metric::L2, 0, 32, 4, 32, 1551, 2002, 0},
      // From a stress of 120 s from seed 522000 with that rotation in; shrunk, traced. Copies at
      // M 4. Node 2011 was named by its nearest (2994) and second nearest (3112), and by its 42nd,
      // and met at its search's 9th expansion through 3112. The last put's repair linked a member
      // its back-links had dropped from 3112, in 2011's place; the insertion's marks vouched for
      // 2011 (its nearest, which names it, was marked, and two members name it back), so no step
      // searched for it, and the search for its vector, which had come to it through 3112, now
      // met neither namer left within 400 expansions: lost in one put, past any margin. Kept since
      // in lists of 8 the marks vouch for no member that gives way.
      {522070, Metric::L2, 2, 32, 4, 64, 3391, 1379, 0},
  };
  for (const PutCase& c : kept) EXPECT_EQ(run_case(c), std::vector<uint64_t>{}) << describe(c);
}

}  // namespace
}  // namespace qv
