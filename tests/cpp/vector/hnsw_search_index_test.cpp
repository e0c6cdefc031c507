#include "vector/hnsw_search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "vector/hnsw_builder.h"

namespace qv {
namespace {

using F = std::vector<float>;

// The descent of a search written over the graph's id lists and the store alone, as the graph
// answered before it had a dense form.
template <Metric M>
std::vector<ScoredId> reference_search(const HnswGraph& g, const VectorMap& store, const F& query,
                                       size_t k, uint64_t ef) {
  if (!g.entry_point) return {};
  auto [ep, top] = *g.entry_point;
  for (uint64_t l = top; l >= 1; --l) {
    auto w = HnswGraph::search_layer<M>(g.nodes, query, ep, 1, l, store);
    if (!w.empty()) ep = w.front().id;
  }
  auto w = HnswGraph::search_layer<M>(g.nodes, query, ep, ef, 0, store);
  if (w.size() > k) w.resize(k);
  return w;
}

// The index must answer exactly as the graph's lists and the store do: same ids, same
// distances, same order, for every ef and k asked; so must the graph's own (kept) dense form.
template <Metric M>
void expect_same_answers(const HnswGraph& g, const VectorMap& store, std::mt19937& rng, size_t dim,
                         int queries = 15) {
  const HnswSearchIndex index = HnswSearchIndex::from_graph(g, store);
  std::normal_distribution<float> nd;
  for (int q = 0; q < queries; ++q) {
    F query(dim);
    for (float& x : query) x = nd(rng);
    for (uint64_t ef : {0, 1, 5, 40, 200}) {
      for (size_t k : {1, 10}) {
        SCOPED_TRACE(testing::Message() << "q=" << q << " ef=" << ef << " k=" << k);
        const auto expected = reference_search<M>(g, store, query, k, ef);
        ASSERT_EQ(index.search<M>(query, k, ef), expected);
        ASSERT_EQ(g.search<M>(query, k, ef, store), expected);
      }
    }
  }
}

TEST(HnswSearchIndex, AnswersAsTheGraphForEveryMetricAndBuild) {
  std::mt19937 rng(21);
  std::normal_distribution<float> nd;
  const size_t dim = 24;
  const size_t n = 900;
  VectorMap store;
  std::vector<uint64_t> ids;
  F flat;
  for (size_t i = 0; i < n; ++i) {
    F v(dim);
    for (float& x : v) x = nd(rng);
    // A few exact duplicates give equal distances, where the tie-breaks by id decide.
    if (i % 50 == 7) v = F(flat.end() - dim, flat.end());
    ids.push_back(rng() * 0x9e3779b97f4a7c15ULL + i);
    store.put(ids.back(), v);
    flat.insert(flat.end(), v.begin(), v.end());
  }
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    SCOPED_TRACE(metric_name(metric));
    with_metric(metric, [&]<Metric M>(MetricTag<M>) {
      expect_same_answers<M>(HnswBuilder::build_parallel<M>(flat, dim, ids, 8, 60), store, rng,
                             dim);
      HnswGraph live = HnswGraph::with_m(6);
      for (uint64_t id : ids) live.insert<M>(store, id, 30);
      expect_same_answers<M>(live, store, rng, dim);
    });
  }
}

// Graphs as a snapshot or live insertion can leave them: listed ids that are no node, ids without
// vectors, vectors of several lengths, duplicates in a list, an entry level above every list.
TEST(HnswSearchIndex, IrregularGraphsAnswerAsTheGraph) {
  std::mt19937 rng(3);
  VectorMap store;
  for (uint64_t id = 1; id <= 9; ++id) {
    F v(id == 4 ? 3 : 4);  // node 4 is shorter: only the common length counts
    for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<float>((id * 7 + j * 3) % 11) - 5;
    if (id != 5) store.put(id, v);  // node 5 has lists but no vector
  }
  HnswGraph g;
  g.nodes[1] = {{2, 3, 5, 5, 9, 42}, {6}};
  g.nodes[2] = {{1, 4, 8}};
  g.nodes[3] = {{1, 4, 2, 2}};
  g.nodes[4] = {{3, 7}};
  g.nodes[5] = {{1, 6}};
  g.nodes[6] = {{5, 9}, {1}};
  // 7, 8 and 9 are listed but hold no lists; 8 and 9 have vectors, 42 has nothing.
  g.entry_point = std::pair{uint64_t{6}, uint64_t{5}};
  expect_same_answers<Metric::L2>(g, store, rng, 4, 30);
  expect_same_answers<Metric::Cosine>(g, store, rng, 4, 30);

  // An entry without a vector: the graph answers nothing, and so does the index.
  g.entry_point = std::pair{uint64_t{5}, uint64_t{0}};
  const HnswSearchIndex index = HnswSearchIndex::from_graph(g, store);
  EXPECT_TRUE(index.search<Metric::L2>(F{0, 0, 0, 0}, 3, 10).empty());
  EXPECT_EQ(index.size(), 8u);  // 1-4 and 6-9
  // An empty graph.
  EXPECT_TRUE(
      HnswSearchIndex::from_graph(HnswGraph{}, store).search<Metric::L2>(F{1}, 3, 10).empty());
}

// Distances that are not numbers (a stored vector or the query holding a NaN) rank as ties with
// everything; the answers, and the first k of them, stay those of the graph.
TEST(HnswSearchIndex, UnorderedDistancesAnswerAsTheGraph) {
  std::mt19937 rng(17);
  std::normal_distribution<float> nd;
  const size_t dim = 12;
  VectorMap store;
  std::vector<uint64_t> ids;
  F flat;
  for (uint64_t i = 0; i < 300; ++i) {
    F v(dim);
    for (float& x : v) x = nd(rng);
    ids.push_back(i * 7919 + 3);
    store.put(ids.back(), v);
    flat.insert(flat.end(), v.begin(), v.end());
  }
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    SCOPED_TRACE(metric_name(metric));
    with_metric(metric, [&]<Metric M>(MetricTag<M>) {
      const HnswGraph g = HnswBuilder::build_parallel<M>(flat, dim, ids, 6, 40);
      VectorMap spoiled = store;
      for (size_t i = 0; i < ids.size(); i += 9) {
        F v(flat.begin() + i * dim, flat.begin() + (i + 1) * dim);
        v[i % dim] = std::nanf("");
        spoiled.put(ids[i], v);
      }
      const HnswSearchIndex index = HnswSearchIndex::from_graph(g, spoiled);
      for (int q = 0; q < 12; ++q) {
        F query(dim);
        for (float& x : query) x = nd(rng);
        if (q % 4 == 3) query[q % dim] = std::nanf("");
        for (uint64_t ef : {1, 5, 40}) {
          for (size_t k : {1, 3, 10}) {
            SCOPED_TRACE(testing::Message() << "q=" << q << " ef=" << ef << " k=" << k);
            const auto got = index.search<M>(query, k, ef);
            const auto want = reference_search<M>(g, spoiled, query, k, ef);
            ASSERT_EQ(got.size(), want.size());
            for (size_t j = 0; j < got.size(); ++j) {
              EXPECT_EQ(got[j].id, want[j].id) << j;
              EXPECT_EQ(std::bit_cast<uint32_t>(got[j].distance),
                        std::bit_cast<uint32_t>(want[j].distance));
            }
          }
        }
      }
    });
  }
}

// Vectors of a few distinct values make equal distances everywhere: between new entries and the
// results, at the farthest result when one is let go, and among the first k. Breadths on both
// sides of the widest search kept in one sorted array answer as the graph's heaps do.
TEST(HnswSearchIndex, TiedDistancesAnswerAsTheGraphAtEveryBreadth) {
  std::mt19937 rng(5);
  const size_t dim = 12;
  VectorMap store;
  std::vector<uint64_t> ids;
  F flat;
  for (uint64_t i = 0; i < 1500; ++i) {
    F v(dim);
    for (float& x : v) x = static_cast<float>(rng() % 3);
    ids.push_back(i * 104729 + 11);
    store.put(ids.back(), v);
    flat.insert(flat.end(), v.begin(), v.end());
  }
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    SCOPED_TRACE(metric_name(metric));
    with_metric(metric, [&]<Metric M>(MetricTag<M>) {
      const HnswGraph g = HnswBuilder::build_parallel<M>(flat, dim, ids, 6, 40);
      const HnswSearchIndex index = HnswSearchIndex::from_graph(g, store);
      for (int q = 0; q < 30; ++q) {
        F query(dim);
        for (float& x : query) x = static_cast<float>(rng() % 3) + (q % 5 == 4 ? 0.37f : 0.0f);
        for (uint64_t ef : {1, 2, 3, 8, 20, 63, 64, 65}) {
          for (size_t k : {size_t{1}, size_t{10}, size_t(ef), size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << "q=" << q << " ef=" << ef << " k=" << k);
            ASSERT_EQ(index.search<M>(query, k, ef), reference_search<M>(g, store, query, k, ef));
          }
        }
      }
    });
  }
}

// Groups of exact copies fill a narrow breadth with a few vectors: a walk at breadth 60 holds the
// copies of two, and a group can be missed by a search for its own vector (one of these 130 is).
// Counted once, the copies widen the walk, and every group is found whole, with the same first
// answer for k 1 as for k 30. The build is below the parallel threshold: the same graph each run.
TEST(HnswSearchIndex, CopiesCountedOnceFindEveryGroupOfCopies) {
  constexpr size_t kGroups = 130, kCopies = 30, kDim = 64;
  constexpr uint64_t kEf = 60, kSeed = 4;
  constexpr Metric M = Metric::Cosine;
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<F> base(kGroups, F(kDim));
  for (F& v : base) {
    for (float& x : v) x = u(rng);
  }
  std::vector<size_t> order(kGroups * kCopies);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  auto id_of = [&](size_t i) { return i * 0x9e3779b97f4a7c15ULL + kSeed; };
  VectorMap store;
  std::vector<uint64_t> ids;
  F flat;
  for (size_t i : order) {
    ids.push_back(id_of(i));
    store.put(ids.back(), base[i % kGroups]);
    flat.insert(flat.end(), base[i % kGroups].begin(), base[i % kGroups].end());
  }
  auto group_of = [&](uint64_t id) {
    return static_cast<size_t>((id - kSeed) * 0xf1de83e19937733dULL % kGroups);
  };
  const HnswGraph g = HnswBuilder::build_parallel<M>(flat, kDim, ids, 16, 200);
  const HnswSearchIndex index = HnswSearchIndex::from_graph(g, store);
  size_t missed_without = 0;
  for (size_t gi = 0; gi < kGroups; ++gi) {
    SCOPED_TRACE(testing::Message() << "group " << gi);
    auto whole = [&](const std::vector<Scored<uint64_t>>& found) {
      return found.size() == kCopies && std::all_of(found.begin(), found.end(), [&](const auto& s) {
               return group_of(s.id) == gi;
             });
    };
    missed_without += !whole(index.search<M>(base[gi], kCopies, kEf));
    const auto found = index.search_counting_copies_once<M>(base[gi], kCopies, kEf);
    EXPECT_TRUE(whole(found));
    const auto one = index.search_counting_copies_once<M>(base[gi], 1, kEf);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.front(), found.front());
  }
  // The plain walk at that breadth does miss a group: the fixture shows what the count mends.
  EXPECT_GT(missed_without, 0u);
}

// Lists too long for the runs the index starts with, at level 0 and above, widen every run;
// answers stay the same, and so they do when a node is later given more levels than it had.
TEST(HnswSearchIndex, VeryLongListsAnswerAsTheGraph) {
  std::mt19937 rng(9);
  std::normal_distribution<float> nd;
  VectorMap store;
  HnswGraph g;
  std::vector<uint64_t> hub_list, hub_upper;
  for (uint64_t id = 1; id <= 400; ++id) {
    F v(8);
    for (float& x : v) x = nd(rng);
    store.put(id, v);
    if (id > 1) {
      hub_list.push_back(id);
      g.nodes[id] = {{1, id % 399 + 2}};
      if (id % 3 == 0) {
        hub_upper.push_back(id);
        g.nodes[id].push_back({1, (id + 3) % 399 / 3 * 3 + 3});
      }
    }
  }
  g.nodes[1] = {hub_list};
  g.entry_point = std::pair{uint64_t{1}, uint64_t{0}};
  expect_same_answers<Metric::L2>(g, store, rng, 8, 10);
  g.nodes[1].push_back(hub_upper);
  g.touched();  // changed behind the graph's back: its kept dense form is made again
  g.entry_point = std::pair{uint64_t{1}, uint64_t{1}};
  expect_same_answers<Metric::L2>(g, store, rng, 8, 10);

  // One index changed in place: nodes given levels, lists set above the runs' first width,
  // and a node given more levels than its room held.
  HnswSearchIndex index = HnswSearchIndex::from_graph(g, store);
  const uint32_t a = index.find(2), b = index.find(3);
  index.reset_levels(a, 3);
  std::vector<uint32_t> wide;
  for (uint64_t id = 4; id < 44; ++id) wide.push_back(index.find(id));
  index.set_list(a, 2, wide);
  index.set_list(a, 1, {&b, 1});
  index.reset_levels(b, 5);
  index.set_list(b, 4, {&a, 1});
  index.reset_levels(a, 2);
  EXPECT_EQ(index.num_levels(a), 2u);
  EXPECT_TRUE(index.list(a, 1).empty());
  EXPECT_TRUE(index.list(a, 2).empty());
  index.set_list(a, 1, wide);
  ASSERT_EQ(std::vector<uint32_t>(index.list(a, 1).begin(), index.list(a, 1).end()), wide);
  ASSERT_EQ(index.list(b, 4).size(), 1u);
  EXPECT_EQ(index.list(b, 4)[0], a);
  EXPECT_TRUE(index.list(b, 3).empty());
  EXPECT_TRUE(index.list(b, 5).empty());
  // The hub's own lists came through the changes of the others.
  const auto hub = index.list(index.find(1), 1);
  ASSERT_EQ(hub.size(), hub_upper.size());
  for (size_t j = 0; j < hub.size(); ++j) EXPECT_EQ(index.id(hub[j]), hub_upper[j]);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The graph's dense form is changed with the graph by insertions, re-puts and removals, and
// made again when the store changed behind the graph's back; either way it answers as the
// graph's lists and the store do.
TEST(HnswSearchIndex, KeptFormFollowsTheGraphAndTheStore) {
  std::mt19937 rng(5);
  std::normal_distribution<float> nd;
  const size_t dim = 6;
  auto draw = [&] {
    F v(dim);
    for (float& x : v) x = nd(rng);
    // A few duplicates: equal distances are ordered by id however the slots were numbered.
    if (rng() % 9 == 0) v.assign(dim, 0.5f);
    return v;
  };
  VectorMap store;
  HnswGraph g = HnswGraph::with_m(4);
  for (uint64_t id = 1; id <= 300; ++id) {
    const uint64_t before = store.generation();
    store.put(id * 7919, draw());
    g.store_moved_on(before, store);
    g.insert<Metric::L2>(store, id * 7919, 20);
  }
  const auto kept = g.dense(store);
  expect_same_answers<Metric::L2>(g, store, rng, dim, 10);
  for (int r = 0; r < 200; ++r) {
    const uint64_t id = (rng() % 300 + 1) * 7919;
    const uint64_t before = store.generation();
    if (r % 4 == 0) {
      VectorMap less;  // the store without the id: a removal
      for (const auto& [x, v] : store.map()) {
        if (x != id) less.put(x, v);
      }
      store = std::move(less);
      g.store_moved_on(before, store);
      g.unlink(id, store);
    } else {
      store.put(id, draw());
      g.store_moved_on(before, store);
      g.unlink(id, store);
      g.insert<Metric::L2>(store, id, 20);
    }
  }
  // Moving on kept the same form throughout.
  EXPECT_EQ(g.dense(store), kept);
  expect_same_answers<Metric::L2>(g, store, rng, dim, 10);
  // A vector changed without the graph hearing of it: the next search makes the form again.
  const uint64_t some = g.nodes.begin()->first;
  store.put(some, draw());
  EXPECT_NE(g.dense(store), kept);
  expect_same_answers<Metric::L2>(g, store, rng, dim, 10);
  // A copied graph carries no form along; a touched one drops its own.
  const auto now = g.dense(store);
  HnswGraph copy = g;
  EXPECT_NE(copy.dense(store), now);
  g.touched();
  EXPECT_NE(g.dense(store), now);
}

// The exact scan of the rows against a ranking of every stored vector by the single-pair kernel:
// the first `count` by (distance, id), duplicates and a zero vector among them; none where the
// rows cannot answer (a vector of another length, a slot without a vector, a NaN, L1). A cosine
// scan of a few nearest reads the rows' codes once earned, which must not show; the same scan
// with the codes' pass turned off (the road of processors without its instructions) reads the
// rows in full and gives the same answers.
TEST(HnswSearchIndex, ScanRanksEveryVectorExactly) {
  std::mt19937 rng(5);
  std::normal_distribution<float> nd;
  for (size_t dim : {3, 17, 64, 100}) {
    for (size_t n : {1, 9, 300, 700}) {
      SCOPED_TRACE(testing::Message() << "dim=" << dim << " n=" << n);
      VectorMap store;
      std::vector<uint64_t> ids;
      F flat;
      for (size_t i = 0; i < n; ++i) {
        F v(dim);
        for (float& x : v) x = dim == 3 ? static_cast<float>(static_cast<int>(rng() % 5) - 2) : nd(rng);
        if (i % 9 == 4) v = F(flat.end() - dim, flat.end());
        if (i == n / 2) v = F(dim, 0.0f);
        ids.push_back(rng() | 1);
        store.put(ids.back(), v);
        flat.insert(flat.end(), v.begin(), v.end());
      }
      const HnswGraph g = HnswBuilder::build_parallel<Metric::L2>(flat, dim, ids, 6, 30);
      const HnswSearchIndex index = HnswSearchIndex::from_graph(g, store);
      for (uint32_t i = 0; i <= RowCodesCache::kScansBeforeCodes; ++i) {
        index.nearest_by_scan<Metric::Cosine>(F(dim, 1.0f), 1);
      }
      EXPECT_EQ(index.has_row_codes(), RowCodes::available() && n > 1);
      for (int q = 0; q < 8; ++q) {
        // Half the queries on each road, the codes' first while the processor has them.
        std::optional<RowCodes::OffForTests> off;
        if (q >= 4) off.emplace();
        SCOPED_TRACE(testing::Message() << "codes " << (RowCodes::available() ? "on" : "off"));
        if (q >= 4) {
          ASSERT_FALSE(RowCodes::available());
          // No codes are made or read while off, whatever the scans before earned.
          for (uint32_t i = 0; i <= RowCodesCache::kScansBeforeCodes; ++i) {
            index.nearest_by_scan<Metric::Cosine>(F(dim, 1.0f), 1);
          }
        }
        F query(dim);
        for (float& x : query) x = nd(rng);
        auto check = [&]<Metric M>(MetricTag<M>) {
          std::vector<ScoredId> all;
          for (uint64_t id : ids) all.push_back({id, metric_distance<M>(query, *store.vector_of(id))});
          std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
            return x.distance < y.distance || (x.distance == y.distance && x.id < y.id);
          });
          for (size_t count : {size_t{1}, size_t{11}, n, n + 3}) {
            const auto got = index.nearest_by_scan<M>(query, count);
            if (M == Metric::L1) {
              EXPECT_FALSE(got);
              continue;
            }
            ASSERT_TRUE(got);
            const std::vector<ScoredId> want(all.begin(), all.begin() + std::min(count, n));
            ASSERT_EQ(got->size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
              EXPECT_EQ((*got)[i].id, want[i].id) << metric_name(M) << " i=" << i;
              EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].distance),
                        std::bit_cast<uint32_t>(want[i].distance));
            }
          }
          F other = query;
          other.push_back(1.0f);
          EXPECT_FALSE(index.nearest_by_scan<M>(other, 5));
        };
        check(MetricTag<Metric::Cosine>{});
        check(MetricTag<Metric::L2>{});
        check(MetricTag<Metric::Dot>{});
        check(MetricTag<Metric::L1>{});
      }
    }
  }
  // A NaN anywhere, a vector of another length, a slot without a vector: no answer.
  VectorMap store;
  store.put(1, {1, 2});
  store.put(2, {std::nanf(""), 0});
  store.put(3, {2, 1});
  HnswGraph g = HnswGraph::with_m(4);
  for (uint64_t id : {1, 2, 3}) g.insert<Metric::L2>(store, id, 10);
  EXPECT_FALSE(HnswSearchIndex::from_graph(g, store).nearest_by_scan<Metric::L2>(F{0, 0}, 2));
  store.put(2, {1, 1, 1});
  EXPECT_FALSE(HnswSearchIndex::from_graph(g, store).nearest_by_scan<Metric::L2>(F{0, 0}, 2));
  store.remove(2);
  EXPECT_FALSE(HnswSearchIndex::from_graph(g, store).nearest_by_scan<Metric::L2>(F{0, 0}, 2));
  store.put(2, {0, 1});
  const auto got = HnswSearchIndex::from_graph(g, store).nearest_by_scan<Metric::L2>(F{0, 0}, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<ScoredId>{{2, 1.0f}, {1, 5.0f}}));
}

// Codes made from the rows are dropped when a row changes, and the scan stays exact meanwhile:
// a changed row that becomes the nearest is found at once.
TEST(HnswSearchIndex, ScanCodesFollowTheRows) {
  std::mt19937 rng(11);
  std::normal_distribution<float> nd;
  const size_t dim = 24, n = 200;
  VectorMap store;
  std::vector<uint64_t> ids;
  F flat;
  for (size_t i = 0; i < n; ++i) {
    F v(dim);
    for (float& x : v) x = nd(rng);
    ids.push_back(1000 + i);
    store.put(ids.back(), v);
    flat.insert(flat.end(), v.begin(), v.end());
  }
  HnswSearchIndex index =
      HnswSearchIndex::from_graph(HnswBuilder::build_parallel<Metric::Cosine>(flat, dim, ids, 6, 30), store);
  F query(dim);
  for (float& x : query) x = nd(rng);
  for (uint32_t i = 0; i <= RowCodesCache::kScansBeforeCodes; ++i) {
    index.nearest_by_scan<Metric::Cosine>(query, 3);
  }
  EXPECT_EQ(index.has_row_codes(), RowCodes::available());
  const uint32_t s = index.find(ids[n / 2]);
  store.put(ids[n / 2], query);
  index.refresh_vector(s, store);
  EXPECT_FALSE(index.has_row_codes());
  for (uint32_t i = 0; i <= RowCodesCache::kScansBeforeCodes + 1; ++i) {
    const auto got = index.nearest_by_scan<Metric::Cosine>(query, 3);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].id, ids[n / 2]);
    EXPECT_EQ((*got)[0].distance, cosine_distance(query, query));
  }
  EXPECT_EQ(index.has_row_codes(), RowCodes::available());
}

// The filtered walk against the exact nearest of the passing vectors: only passing nodes,
// nearest first, a high recall at a moderate breadth and every one at a breadth of the whole
// graph; nothing when none passes; none when the budget runs out first.
TEST(HnswSearchIndex, PassingSearchKeepsOnlyPassingNodes) {
  std::mt19937 rng(5);
  std::normal_distribution<float> nd;
  const size_t dim = 16;
  const size_t n = 3000;
  VectorMap store;
  std::vector<uint64_t> ids;
  F flat;
  for (size_t i = 0; i < n; ++i) {
    F v(dim);
    for (float& x : v) x = nd(rng);
    ids.push_back(rng() * 0x9e3779b97f4a7c15ULL + i);
    store.put(ids.back(), v);
    flat.insert(flat.end(), v.begin(), v.end());
  }
  const HnswGraph g = HnswBuilder::build_parallel<Metric::L2>(flat, dim, ids, 12, 100);
  const HnswSearchIndex index = HnswSearchIndex::from_graph(g, store);
  const size_t k = 10;
  // Every `share`-th slot passes (0: none).
  for (size_t share : {0, 1, 2, 7, 40}) {
    std::vector<uint64_t> bits((index.slots() + 63) / 64, 0);
    std::vector<uint64_t> passing;
    for (uint32_t s = 0; s < index.slots() && share != 0; ++s) {
      if (s % share != 0) continue;
      bits[s / 64] |= uint64_t{1} << (s % 64);
      passing.push_back(index.id(s));
    }
    double hits = 0, wanted = 0;
    for (int q = 0; q < 20; ++q) {
      F query(dim);
      for (float& x : query) x = nd(rng);
      std::vector<ScoredId> exact;
      for (uint64_t id : passing) {
        exact.push_back({id, metric_distance<Metric::L2>(query, *store.vector_of(id))});
      }
      std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
      });
      if (exact.size() > k) exact.resize(k);
      SCOPED_TRACE(testing::Message() << "share=" << share << " q=" << q);
      const auto whole = index.search_passing<Metric::L2>(query, k, n, bits, UINT64_MAX);
      ASSERT_TRUE(whole);
      EXPECT_EQ(*whole, exact);
      const auto found = index.search_passing<Metric::L2>(query, k, 64, bits, UINT64_MAX);
      ASSERT_TRUE(found);
      ASSERT_EQ(found->size(), exact.size());
      for (size_t i = 0; i < found->size(); ++i) {
        const ScoredId& f = (*found)[i];
        EXPECT_TRUE(std::find(passing.begin(), passing.end(), f.id) != passing.end());
        if (i > 0) {
          EXPECT_LE((*found)[i - 1].distance, f.distance);
        }
        for (const ScoredId& e : exact) hits += e.id == f.id ? 1 : 0;
      }
      wanted += static_cast<double>(exact.size());
      if (share != 0) {
        EXPECT_FALSE(index.search_passing<Metric::L2>(query, k, 64, bits, 100));
      }
    }
    if (wanted > 0) {
      EXPECT_GE(hits / wanted, 0.9) << "share " << share;
    }
  }
}

}  // namespace
}  // namespace qv
