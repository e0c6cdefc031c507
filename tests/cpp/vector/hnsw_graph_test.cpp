#include "vector/hnsw_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace qv {
namespace {

using F = std::vector<float>;
using Ids = std::vector<uint64_t>;

// A vector source that counts the reads of each id, to see what an algorithm examined.
struct CountingSource {
  VectorMap map;
  mutable absl::flat_hash_map<uint64_t, int> reads;
  std::optional<std::span<const float>> vector_of(uint64_t id) const {
    ++reads[id];
    return map.vector_of(id);
  }
  uint64_t generation() const { return map.generation(); }
};

Ids ids_of(const std::vector<ScoredId>& w) {
  Ids out;
  for (const auto& e : w) out.push_back(e.id);
  return out;
}

TEST(DrawLevel, ReproducesKnownDraws) {
  const double mult16 = 1.0 / std::log(16.0);
  EXPECT_EQ(mult16, 0.36067376022224085);
  EXPECT_EQ(draw_level(0, 0, mult16), 1u);
  EXPECT_EQ(draw_level(1, 0, mult16), 0u);
  EXPECT_EQ(draw_level(0, 1, mult16), 0u);
  EXPECT_EQ(draw_level(1, 96, mult16), 2u);
  EXPECT_EQ(draw_level(0, 0, 0.0), 0u);
  EXPECT_EQ(draw_level(0, 0, -1.0), 0u);  // negative v
  EXPECT_EQ(draw_level(0, 0, std::nan("")), 0u);
  EXPECT_EQ(draw_level(0, 0, 1e300), UINT64_MAX);  // saturates

  // About one node in m reaches level 1, and the floor on u caps levels at 12 for m 16.
  int above0 = 0;
  uint64_t highest = 0;
  for (uint64_t i = 0; i < 100000; ++i) {
    const uint64_t l = draw_level(i, i * 0x9e3779b97f4a7c15ULL, mult16);
    above0 += l > 0;
    highest = std::max(highest, l);
  }
  EXPECT_NEAR(above0 / 100000.0, 1.0 / 16, 0.005);
  EXPECT_LE(highest, 12u);
}

TEST(HnswGraph, WithMRaisesSmallM) {
  struct Case {
    uint64_t m, want_m, want_m0;
    double want_mult;
  };
  for (const Case& c : {Case{0, 2, 4, 1.4426950408889634}, Case{1, 2, 4, 1.4426950408889634},
                        Case{2, 2, 4, 1.4426950408889634}, Case{8, 8, 16, 1 / std::log(8.0)},
                        Case{16, 16, 32, 0.36067376022224085}}) {
    const HnswGraph g = HnswGraph::with_m(c.m);
    EXPECT_EQ(g.m, c.want_m) << c.m;
    EXPECT_EQ(g.m_max0, c.want_m0) << c.m;
    EXPECT_EQ(g.level_mult, c.want_mult) << c.m;
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_FALSE(g.entry_point.has_value());
  }
}

// Points on a line: the distance between ids a and b is (a - b)^2 under L2.
CountingSource line_source(std::initializer_list<uint64_t> ids) {
  CountingSource s;
  for (uint64_t id : ids) s.map.put(id, F{static_cast<float>(id)});
  return s;
}

TEST(SearchLayer, EntryWithoutVectorGivesNothing) {
  CountingSource s = line_source({2, 3});
  HnswGraph::NodeMap nodes{{1, {{2, 3}}}, {2, {{1, 3}}}, {3, {{1, 2}}}};
  EXPECT_TRUE((HnswGraph::search_layer<Metric::L2>(nodes, F{2}, 1, 10, 0, s).empty()));
  EXPECT_FALSE(s.reads.contains(2));
}

TEST(SearchLayer, FindsNearestAndVisitsEachNodeOnce) {
  // A chain 1-2-3-4-5 with repeated entries and a node (9) listed but without a vector.
  CountingSource s = line_source({1, 2, 3, 4, 5});
  HnswGraph::NodeMap nodes{
      {1, {{2, 2, 9}}}, {2, {{1, 3, 3}}}, {3, {{2, 4}}}, {4, {{3, 5, 9}}}, {5, {{4}}}};
  const F q{4.2f};
  auto w = HnswGraph::search_layer<Metric::L2>(nodes, q, 1, 1, 0, s);
  ASSERT_EQ(w.size(), 1u);  // ef 1: exactly the nearest node met
  EXPECT_EQ(w[0].id, 4u);
  for (auto [id, n] : s.reads) EXPECT_EQ(n, 1) << id;

  s.reads.clear();
  w = HnswGraph::search_layer<Metric::L2>(nodes, q, 1, 3, 0, s);
  EXPECT_EQ(ids_of(w), (Ids{4, 5, 3}));
  EXPECT_NEAR(w[0].distance, 0.04f, 1e-6);
  EXPECT_TRUE(
      std::is_sorted(w.begin(), w.end(), [](auto& a, auto& b) { return a.distance < b.distance; }));

  // ef 0 behaves as ef 1.
  w = HnswGraph::search_layer<Metric::L2>(nodes, q, 1, 0, 0, s);
  EXPECT_EQ(ids_of(w), (Ids{4}));

  // A level the nodes do not have contributes no neighbours.
  w = HnswGraph::search_layer<Metric::L2>(nodes, q, 1, 5, 1, s);
  EXPECT_EQ(ids_of(w), (Ids{1}));
}

TEST(SearchLayer, TiesAtTheWorstResultAreNotAdmitted) {
  // Query 0; entry 10 at distance 1 expands to 11 (distance 1, equal to the worst when ef 1):
  // it is neither kept nor expanded, so 12 (distance 0) is never reached.
  CountingSource s;
  s.map.put(10, F{1});
  s.map.put(11, F{-1});
  s.map.put(12, F{0});
  HnswGraph::NodeMap nodes{{10, {{11}}}, {11, {{12}}}, {12, {{}}}};
  auto w = HnswGraph::search_layer<Metric::L2>(nodes, F{0}, 10, 1, 0, s);
  EXPECT_EQ(ids_of(w), (Ids{10}));
  EXPECT_FALSE(s.reads.contains(12));
  // With room for two, 11 is kept and expanded, and 12 replaces the worst.
  w = HnswGraph::search_layer<Metric::L2>(nodes, F{0}, 10, 2, 0, s);
  EXPECT_EQ(w.front().id, 12u);
  ASSERT_EQ(w.size(), 2u);
  // Of the equal distances 10 and 11, the smaller id is evicted first.
  EXPECT_EQ(w[1].id, 11u);
}

TEST(SearchLayer, DotRanksLargerProductsNearer) {
  CountingSource s;
  s.map.put(1, F{1, 0});
  s.map.put(2, F{3, 0});
  s.map.put(3, F{2, 0});
  HnswGraph::NodeMap nodes{{1, {{2, 3}}}, {2, {{1, 3}}}, {3, {{1, 2}}}};
  auto w = HnswGraph::search_layer<Metric::Dot>(nodes, F{1, 0}, 1, 3, 0, s);
  EXPECT_EQ(ids_of(w), (Ids{2, 3, 1}));
}

TEST(SelectNeighbours, Heuristic) {
  // Few candidates: all ids in order, without reading vectors (id 99 has none).
  {
    CountingSource s = line_source({1});
    std::vector<ScoredId> c{{99, 0.5f}, {1, 1.0f}};
    EXPECT_EQ(HnswGraph::select_neighbours<Metric::L2>(c, 2, s), (Ids{99, 1}));
    EXPECT_TRUE(s.reads.empty());
  }
  // n = 1: a is taken and b is never examined.
  {
    CountingSource s = line_source({1, 2});
    std::vector<ScoredId> c{{1, 1.0f}, {2, 2.0f}};
    EXPECT_EQ(HnswGraph::select_neighbours<Metric::L2>(c, 1, s), (Ids{1}));
    EXPECT_FALSE(s.reads.contains(2));
  }
  // Node being linked at 0; a = 1, b = 2 (nearer to a than to 0), c = -3: [a, c].
  {
    CountingSource s;
    s.map.put(1, F{1});
    s.map.put(2, F{2});
    s.map.put(3, F{-3});
    std::vector<ScoredId> c{{1, 1.0f}, {2, 4.0f}, {3, 9.0f}};
    EXPECT_EQ(HnswGraph::select_neighbours<Metric::L2>(c, 2, s), (Ids{1, 3}));
    // If c is also nearer to a, both are set aside and the fill gives [a, b].
    s.map.put(3, F{3});
    EXPECT_EQ(HnswGraph::select_neighbours<Metric::L2>(c, 2, s), (Ids{1, 2}));
    // Exactly as far from a as from the node being linked: not set aside.
    s.map.put(2, F{1, 0});
    s.map.put(1, F{0, 0});
    std::vector<ScoredId> c2{{1, 0.0f}, {2, 1.0f}, {3, 9.0f}};
    EXPECT_EQ(HnswGraph::select_neighbours<Metric::L2>(c2, 2, s), (Ids{1, 2}));
  }
  // A candidate without a vector is dropped, not set aside.
  {
    CountingSource s = line_source({1, 2});
    std::vector<ScoredId> c{{7, 0.1f}, {1, 1.0f}, {2, 4.0f}};
    EXPECT_EQ(HnswGraph::select_neighbours<Metric::L2>(c, 2, s), (Ids{1, 2}));
  }
}

TEST(HnswInsert, FirstNodesAndEntryPoint) {
  // Ids 0 and 96 draw levels 1 (count 0) and 2 (count 1) with m 16.
  VectorMap s;
  s.put(0, F{0, 1});
  s.put(96, F{1, 1});
  HnswGraph g = HnswGraph::with_m(16);
  g.insert<Metric::Cosine>(s, 0, 200);
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes.at(0), HnswGraph::Levels(2));
  EXPECT_EQ(g.entry_point, (std::pair<uint64_t, uint64_t>{0, 1}));

  g.insert<Metric::Cosine>(s, 96, 200);
  const auto& n96 = g.nodes.at(96);
  ASSERT_EQ(n96.size(), 3u);
  // Linked both ways on levels 0 and 1; level 2 is the new node's alone.
  for (size_t l = 0; l < 2; ++l) {
    EXPECT_EQ(n96[l], (Ids{0})) << l;
    EXPECT_EQ(g.nodes.at(0)[l], (Ids{96})) << l;
  }
  EXPECT_TRUE(n96[2].empty());
  EXPECT_EQ(g.entry_point, (std::pair<uint64_t, uint64_t>{96, 2}));

  // An id without a vector changes nothing.
  g.insert<Metric::Cosine>(s, 5, 200);
  EXPECT_EQ(g.nodes.size(), 2u);
}

TEST(HnswInsert, UnreadableEntryPointLeavesTheNewNodeUnlinked) {
  VectorMap s;
  s.put(0, F{1});
  HnswGraph g = HnswGraph::with_m(16);
  g.entry_point = std::pair<uint64_t, uint64_t>{77, 5};  // no vector for 77
  g.nodes[77] = HnswGraph::Levels(6);
  g.insert<Metric::L2>(s, 0, 200);
  for (const auto& l : g.nodes.at(0)) EXPECT_TRUE(l.empty());
  EXPECT_EQ(g.entry_point->first, 77u);
}

TEST(HnswInsert, BackLinksPastTheBoundReprune) {
  // m 2: level-0 bound 4. A hub (id 100) at 0 with four listed neighbours; a fifth back-link
  // re-prunes by the heuristic rather than truncating.
  VectorMap s;
  s.put(100, F{0, 0});
  const std::vector<std::pair<uint64_t, F>> pts{
      {1, {1, 0}}, {2, {-1, 0}}, {3, {0, 1}}, {4, {0, -1}}};
  HnswGraph g = HnswGraph::with_m(2);
  g.nodes[100] = HnswGraph::Levels(1);
  for (auto& [id, v] : pts) {
    s.put(id, v);
    g.nodes[id] = HnswGraph::Levels(1, Ids{100});
    g.nodes[100][0].push_back(id);
  }
  g.entry_point = std::pair<uint64_t, uint64_t>{100, 0};
  // Exactly at the bound: a list of 4 stays as it is.
  EXPECT_EQ(g.nodes[100][0].size(), 4u);
  s.put(5, F{0.9f, 0.1f});
  // id 5 may draw a level above 0 with m 2; only level 0 matters here.
  g.insert<Metric::L2>(s, 5, 10);
  const Ids& hub = g.nodes.at(100)[0];
  EXPECT_LE(hub.size(), 4u);
  EXPECT_EQ(std::count(hub.begin(), hub.end(), 5u), 1);
  for (const auto& [id, levels] : g.nodes) {
    for (size_t l = 0; l < levels.size(); ++l) {
      EXPECT_LE(levels[l].size(), l == 0 ? 4u : 2u) << id;
    }
  }
}

TEST(HnswInsert, ReinsertGivesFreshListsAndKeepsOthersReferences) {
  VectorMap s;
  for (uint64_t i = 1; i <= 5; ++i) s.put(i, F{static_cast<float>(i)});
  HnswGraph g = HnswGraph::with_m(16);
  for (uint64_t i = 1; i <= 5; ++i) g.insert<Metric::L2>(s, i, 50);
  s.put(3, F{100});
  g.insert<Metric::L2>(s, 3, 50);
  EXPECT_EQ(g.nodes.size(), 5u);
  // The level was drawn with count 5 (the node itself counted).
  EXPECT_EQ(g.nodes.at(3).size(), draw_level(5, 3, g.level_mult) + 1);
  // Other nodes still name 3, some possibly twice.
  size_t refs = 0;
  for (const auto& [id, levels] : g.nodes) {
    if (id != 3) refs += std::count(levels[0].begin(), levels[0].end(), 3u);
  }
  EXPECT_GE(refs, 1u);
}

// The insertion's own searches beside the road they stand for: a breadth-1 best-first search
// of each level above the new node's, each with fresh marks, then the breadth-ef search of its
// level, all without the new node's slot. The same entry, the same results in the same order
// with the same distance bits, and the same nodes marked visited, over graphs with ties (repeated
// vectors), ids without vectors and (in the second round) vectors of another length, for every
// metric. The new node's slot is a node of the graph, often met as the nearest: its vector is
// mostly the query.
// The insertion's sort of what a search found gives the order of sort_by_distance: ascending
// distance, equal distances (-0 and +0 among them) in array order, negative distances (the dot
// metric's) before the rest; with a NaN, whatever that sort does.
TEST(HnswInsertSearch, FoundSortKeepsTheDistanceOrder) {
  struct Case {
    const char* name;
    size_t size;
    int levels;  // distinct distances drawn from; 0: any
    bool negative;
    bool nan;
  };
  const Case cases[] = {
      {"short", 40, 0, false, false},  {"just past short", 65, 0, false, false},
      {"search-sized", 200, 0, true, false}, {"many ties", 300, 7, true, false},
      {"one distance", 150, 1, false, false}, {"large", 5000, 0, true, false},
      {"with a NaN", 120, 5, false, true},
  };
  std::mt19937 rng(5);
  hnsw_detail::InsertScratch sc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uniform_real_distribution<float> any(c.negative ? -2.0f : 0.0f, 2.0f);
    std::uniform_int_distribution<int> level(0, std::max(c.levels, 1) - 1);
    std::vector<Scored<uint32_t>> v;
    for (uint32_t i = 0; i < c.size; ++i) {
      float d = c.levels == 0 ? any(rng) : 0.25f * static_cast<float>(level(rng));
      // Zeros of both signs, which order as one distance.
      if (c.levels != 0 && d == 0.0f && i % 2 == 1) d = -0.0f;
      v.push_back({i, d});
    }
    if (c.nan) v[c.size / 2].distance = std::nanf("");
    std::vector<Scored<uint32_t>> want = v;
    hnsw_detail::sort_by_distance(want);
    hnsw_detail::sort_found(v, sc);
    ASSERT_EQ(v.size(), want.size());
    for (size_t t = 0; t < v.size(); ++t) {
      ASSERT_EQ(v[t].id, want[t].id) << t;
      ASSERT_EQ(std::bit_cast<uint32_t>(v[t].distance), std::bit_cast<uint32_t>(want[t].distance))
          << t;
    }
  }
}

TEST(HnswInsertSearch, MatchesBestFirstSearchOfEachLevel) {
  for (bool odd : {false, true}) {
    for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
      SCOPED_TRACE(std::string(metric_name(metric)) + (odd ? " odd lengths" : ""));
      with_metric(metric, [&]<Metric M>(MetricTag<M>) {
        std::mt19937 rng(11);
        std::normal_distribution<float> nd;
        auto draw = [&](size_t dim) {
          F v(dim);
          for (float& x : v) x = nd(rng);
          return v;
        };
        VectorMap s;
        HnswGraph g = HnswGraph::with_m(3);
        std::vector<uint64_t> ids;
        for (uint64_t i = 0; i < 250; ++i) {
          const uint64_t id = i * 0x9e3779b97f4a7c15ULL + 3;
          const std::span<const float> earlier =
              i % 10 == 9 ? *s.vector_of(ids[i / 2]) : std::span<const float>();
          s.put(id, earlier.empty() ? draw(6) : F(earlier.begin(), earlier.end()));
          ids.push_back(id);
          g.insert<M>(s, id, 20);
        }
        for (size_t i = 5; i < 250; i += 31) s.remove(ids[i]);
        if (odd) {
          for (size_t i = 7; i < 250; i += 41) s.put(ids[i], draw(4));
        }
        const std::shared_ptr<HnswSearchIndex> d = g.dense(s);
        const uint64_t top = g.entry_point->second;
        const uint32_t entry = d->find(g.entry_point->first);
        auto without = [](std::vector<Scored<uint32_t>> w, uint32_t me) {
          std::erase_if(w, [me](const Scored<uint32_t>& e) { return e.id == me; });
          return w;
        };
        size_t left_alone = 0;
        for (int trial = 0; trial < 150; ++trial) {
          // Drawn by id: slots are numbered in the node map's order, which differs per process.
          const uint32_t me = d->find(ids[rng() % ids.size()]);
          const F q = trial % 5 != 0 && d->vec(me) && d->vec(me)->size() == 6
                          ? F(d->vec(me)->begin(), d->vec(me)->end())
                          : draw(6);
          const uint64_t level = rng() % (top + 2);
          const uint64_t ef = std::vector<uint64_t>{1, 4, 32}[rng() % 3];
          const float qnorm = cosine_norm(q);
          VisitedMarks marks;
          HnswDenseAccess<M> access{*d, marks, qnorm};
          uint32_t want_entry = entry;
          for (uint64_t l = top; l > level; --l) {
            marks.start(d->slots());
            const auto w = layer_search<M, uint32_t>(access, q, want_entry, 1, l);
            if (w.size() == 1 && w[0].id == me) ++left_alone;
            if (const auto rest = without(w, me); !rest.empty()) want_entry = rest.front().id;
          }
          const uint64_t l = std::min(level, top);
          marks.start(d->slots());
          const auto want = without(layer_search<M, uint32_t>(access, q, want_entry, ef, l), me);

          hnsw_detail::InsertScratch& sc = hnsw_detail::insert_scratch();
          const uint32_t got_entry = hnsw_detail::insert_entry<M>(*d, q, qnorm, me, entry, top,
                                                                  level, sc);
          ASSERT_EQ(got_entry, want_entry) << trial;
          hnsw_detail::insert_search<M>(*d, q, qnorm, me, got_entry, ef, l, sc);
          ASSERT_EQ(sc.found.size(), want.size()) << trial;
          for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(sc.found[i].id, want[i].id) << trial << " " << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(sc.found[i].distance),
                      std::bit_cast<uint32_t>(want[i].distance))
                << trial << " " << i;
          }
          for (uint32_t x = 0; x < d->slots(); ++x) {
            ASSERT_EQ(sc.visited.seen(x), marks.seen(x)) << trial << " slot " << x;
          }
        }
        // The walk that ends at the new node's slot, and leaves the level where it started, was
        // met.
        EXPECT_GT(left_alone, 0u);
        // From a node without a vector a search finds nothing and marks nothing, whatever the
        // search before it marked.
        hnsw_detail::InsertScratch& sc = hnsw_detail::insert_scratch();
        const uint32_t bare = d->find(ids[5]);
        ASSERT_FALSE(d->vec(bare));
        hnsw_detail::insert_search<M>(*d, draw(6), 1.0f, bare, entry, 32, 0, sc);
        ASSERT_FALSE(sc.found.empty());
        hnsw_detail::insert_search<M>(*d, draw(6), 1.0f, entry, bare, 32, 0, sc);
        EXPECT_TRUE(sc.found.empty());
        for (uint32_t x = 0; x < d->slots(); ++x) EXPECT_FALSE(sc.visited.seen(x)) << x;
      });
    }
  }
}

// On small sets with ef at least the set size, the search returns the exact nearest k.
TEST(HnswSearch, ExactOnSmallSetsForEveryMetric) {
  std::mt19937 rng(5);
  std::normal_distribution<float> nd;
  VectorMap s;
  std::vector<std::pair<uint64_t, F>> pts;
  for (uint64_t i = 0; i < 300; ++i) {
    F v(16);
    for (float& x : v) x = nd(rng);
    const uint64_t id = i * 0x9e3779b97f4a7c15ULL + 1;
    s.put(id, v);
    pts.emplace_back(id, v);
  }
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    SCOPED_TRACE(metric_name(metric));
    with_metric(metric, [&]<Metric M>(MetricTag<M>) {
      HnswGraph g = HnswGraph::with_m(8);
      for (auto& [id, v] : pts) g.insert<M>(s, id, 40);
      for (int q = 0; q < 20; ++q) {
        F query(16);
        for (float& x : query) x = nd(rng);
        std::vector<ScoredId> exact;
        for (auto& [id, v] : pts) exact.push_back({id, metric_distance<M>(query, v)});
        std::stable_sort(exact.begin(), exact.end(),
                         [](auto& a, auto& b) { return a.distance < b.distance; });
        exact.resize(10);
        const auto got = g.template search<M>(query, 10, 300, s);
        ASSERT_EQ(got.size(), 10u);
        for (size_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(got[i].distance, exact[i].distance);
      }
    });
  }
  EXPECT_TRUE((HnswGraph{}.search<Metric::L2>(F{1}, 5, 10, s).empty()));
}

}  // namespace
}  // namespace qv
