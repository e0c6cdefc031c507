#include "vector/hnsw_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "oneapi/tbb/task_arena.h"

namespace qv {
namespace {

using F = std::vector<float>;

struct Data {
  size_t dim = 0;
  std::vector<uint64_t> ids;
  std::vector<float> values;  // ids.size() * dim
  VectorMap map;

  std::span<const float> vec(size_t i) const { return {values.data() + i * dim, dim}; }
};

Data random_data(size_t n, size_t dim, uint32_t seed) {
  Data d;
  d.dim = dim;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  d.values.resize(n * dim);
  for (float& x : d.values) x = u(rng);
  for (size_t i = 0; i < n; ++i) {
    d.ids.push_back(i * 0x9e3779b97f4a7c15ULL + 0x51);  // spread, like node ids
    d.map.put(d.ids.back(), F(d.vec(i).begin(), d.vec(i).end()));
  }
  return d;
}

// Every listed id is a node, every node has level+1 lists, lists keep their bounds, and the
// entry point sits on the highest level.
void check_structure(const HnswGraph& g, size_t n) {
  ASSERT_EQ(g.nodes.size(), n);
  if (n == 0) {
    EXPECT_FALSE(g.entry_point.has_value());
    return;
  }
  ASSERT_TRUE(g.entry_point.has_value());
  uint64_t top = 0;
  for (const auto& [id, levels] : g.nodes) {
    ASSERT_FALSE(levels.empty());
    top = std::max<uint64_t>(top, levels.size() - 1);
    for (size_t l = 0; l < levels.size(); ++l) {
      const uint64_t bound = l == 0 ? g.m_max0 : g.m;
      EXPECT_LE(levels[l].size(), bound) << "node " << id << " level " << l;
      for (uint64_t x : levels[l]) {
        auto it = g.nodes.find(x);
        ASSERT_NE(it, g.nodes.end());
        EXPECT_GT(it->second.size(), l);  // a neighbour on level l has that level
      }
    }
  }
  EXPECT_EQ(g.entry_point->second, top);
  EXPECT_EQ(g.nodes.at(g.entry_point->first).size(), top + 1);
}

double recall_at_10(const HnswGraph& g, const Data& base, const Data& queries, uint64_t ef) {
  size_t hits = 0;
  const size_t nq = queries.ids.size();
  for (size_t q = 0; q < nq; ++q) {
    std::vector<ScoredId> exact;
    exact.reserve(base.ids.size());
    for (size_t i = 0; i < base.ids.size(); ++i) {
      exact.push_back({base.ids[i], l2_distance_sq(queries.vec(q), base.vec(i))});
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end(),
                      [](auto& a, auto& b) { return a.distance < b.distance; });
    const auto got = g.search<Metric::L2>(queries.vec(q), 10, ef, base.map);
    for (size_t i = 0; i < 10; ++i) {
      hits += std::any_of(got.begin(), got.end(), [&](auto& e) { return e.id == exact[i].id; });
    }
  }
  return static_cast<double>(hits) / static_cast<double>(nq * 10);
}

// Uniform random 128-d data is the hard case for HNSW: at ef 200 recall@10 is near 0.88 for
// every implementation (hnswlib too); the search breadth of a query is the executor's choice.
constexpr uint64_t kQueryEf = 500;

class Recall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new Data(random_data(20000, 128, 1));
    queries_ = new Data(random_data(200, 128, 2));
  }
  static void TearDownTestSuite() {
    delete base_;
    delete queries_;
  }
  static Data* base_;
  static Data* queries_;
};
Data* Recall::base_ = nullptr;
Data* Recall::queries_ = nullptr;

TEST_F(Recall, SerialBuildReachesRecall95) {
  const HnswGraph g = HnswBuilder::build<Metric::L2>(base_->map);
  check_structure(g, base_->ids.size());
  const double r = recall_at_10(g, *base_, *queries_, kQueryEf);
  RecordProperty("recall", std::to_string(r));
  EXPECT_GE(r, 0.95);
}

TEST_F(Recall, ParallelBuildReachesRecall95) {
  const HnswGraph g =
      HnswBuilder::build_parallel<Metric::L2>(base_->values, base_->dim, base_->ids, 16, 200);
  // A node's own list may exceed its bound until a later back-link prunes it.
  check_structure(g, base_->ids.size());
  const double r = recall_at_10(g, *base_, *queries_, kQueryEf);
  RecordProperty("recall", std::to_string(r));
  EXPECT_GE(r, 0.95);
}

// Well separated clusters: a back-link that overfills a list must re-choose it with the
// selection heuristic. Keeping only the nearest members cuts the links between clusters, whole
// clusters become unreachable and recall stays near 0.7 whatever the ef.
TEST(ParallelBuild, ClusteredDataStaysConnected) {
  const size_t n = 8000, dim = 32, clusters = 80;
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.05f);
  std::vector<float> centres(clusters * dim);
  for (float& x : centres) x = u(rng);
  Data base, queries;
  base.dim = queries.dim = dim;
  for (Data* d : {&base, &queries}) {
    const size_t count = d == &base ? n : 200;
    for (size_t i = 0; i < count; ++i) {
      const size_t c = rng() % clusters;
      for (size_t j = 0; j < dim; ++j) d->values.push_back(centres[c * dim + j] + spread(rng));
      d->ids.push_back(i * 0x9e3779b97f4a7c15ULL + 3);
      d->map.put(d->ids.back(), F(d->vec(i).begin(), d->vec(i).end()));
    }
  }
  const HnswGraph g = HnswBuilder::build_parallel<Metric::L2>(base.values, dim, base.ids, 16, 100);
  EXPECT_GE(recall_at_10(g, base, queries, 100), 0.97);
}

TEST(ParallelBuild, BothPathsAroundTheThresholdHoldEveryNode) {
  const Data d = random_data(4000, 8, 9);
  for (size_t n : {size_t{3999}, size_t{4000}}) {
    SCOPED_TRACE(n);
    const HnswGraph g = build_hnsw_parallel(Metric::Cosine, std::span(d.values).first(n * d.dim),
                                            d.dim, std::span(d.ids).first(n), 8, 40);
    // Neither path leaves a list past its bound: a node's own selections that come after
    // back-links re-choose its list as a back-link would.
    check_structure(g, n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(g.nodes.at(d.ids[i]).size(), draw_level(i, d.ids[i], g.level_mult) + 1);
    }
  }
}

// From m 129 on, level 0's lists are too long for the build's flat array and every list lies in
// vectors instead, on the concurrent path and on a pool of one thread alike.
TEST(ParallelBuild, ListsTooLongForTheFlatArraysHoldEveryNode) {
  const Data d = random_data(HnswBuilder::kParallelThreshold, 8, 21);
  tbb::task_arena one(1);
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone);
    auto build = [&] { return build_hnsw_parallel(Metric::L2, d.values, d.dim, d.ids, 130, 40); };
    const HnswGraph g = alone ? one.execute(build) : build();
    ASSERT_EQ(g.m_max0, 260u);
    check_structure(g, d.ids.size());
    size_t lost = 0;
    for (size_t i = 0; i < d.ids.size(); ++i) {
      EXPECT_EQ(g.nodes.at(d.ids[i]).size(), draw_level(i, d.ids[i], g.level_mult) + 1);
      const auto got = g.search<Metric::L2>(d.vec(i), 1, 64, d.map);
      lost += got.empty() || got[0].id != d.ids[i];
    }
    EXPECT_EQ(lost, 0u);
  }
}

// Below the threshold the build runs on the pool in rounds whose outcome does not depend on the
// threads: two builds give one graph, with the recall of the one-by-one insertion.
TEST(ParallelBuild, SmallBuildsAreDeterministicWithTheSerialRecall) {
  const Data base = random_data(3000, 32, 11);
  const Data queries = random_data(500, 32, 12);
  const HnswGraph a = HnswBuilder::build_parallel<Metric::L2>(base.values, 32, base.ids, 16, 200);
  const HnswGraph b = HnswBuilder::build_parallel<Metric::L2>(base.values, 32, base.ids, 16, 200);
  check_structure(a, 3000);
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.entry_point, b.entry_point);
  const HnswGraph serial = HnswBuilder::build<Metric::L2>(base.map);
  const double serial_recall = recall_at_10(serial, base, queries, 40);
  EXPECT_GE(recall_at_10(a, base, queries, 40), serial_recall - 0.01) << serial_recall;
}

// A pool of one thread (a process pinned to one core) inserts one node after another, without
// locks and in smaller list blocks: its graph is the same on every build, keeps every list
// within its bound and finds what the concurrent build finds.
TEST(ParallelBuild, OneThreadPoolBuildsTheSameBoundedGraph) {
  const Data base = random_data(5000, 24, 13);
  const Data queries = random_data(200, 24, 14);
  tbb::task_arena one(1);
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    SCOPED_TRACE(metric_name(metric));
    auto alone = [&] {
      return one.execute([&] {
        return build_hnsw_parallel(metric, base.values, base.dim, base.ids, 16, 100, 1);
      });
    };
    const HnswGraph a = alone();
    const HnswGraph b = alone();
    check_structure(a, base.ids.size());
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.entry_point, b.entry_point);
    for (size_t i = 0; i < base.ids.size(); ++i) {
      EXPECT_EQ(a.nodes.at(base.ids[i]).size(), draw_level(i, base.ids[i], a.level_mult) + 1);
    }
    if (metric == Metric::L2) {
      const HnswGraph shared =
          build_hnsw_parallel(metric, base.values, base.dim, base.ids, 16, 100);
      const double r = recall_at_10(a, base, queries, 40);
      EXPECT_GE(r, recall_at_10(shared, base, queries, 40) - 0.02);
      EXPECT_GE(r, 0.9);
    }
  }
}

// Groups of exact copies put equal distances into nearly every search of a build one insertion
// at a time, which the searches then order as ties: every vector is still found by a search for
// itself, and two builds give one graph.
TEST(ParallelBuild, OneThreadPoolBuildOfCopiesFindsEveryVector) {
  const size_t distinct = 300, copies = 15, dim = 8;
  const Data seeds = random_data(distinct, dim, 15);
  Data d;
  d.dim = dim;
  for (size_t c = 0; c < copies; ++c) {
    for (size_t v = 0; v < distinct; ++v) {
      d.values.insert(d.values.end(), seeds.vec(v).begin(), seeds.vec(v).end());
      d.ids.push_back((c * distinct + v) * 0x9e3779b97f4a7c15ULL + 7);
      d.map.put(d.ids.back(), F(seeds.vec(v).begin(), seeds.vec(v).end()));
    }
  }
  ASSERT_GE(d.ids.size(), HnswBuilder::kParallelThreshold);
  tbb::task_arena one(1);
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    SCOPED_TRACE(metric_name(metric));
    auto alone = [&] {
      return one.execute([&] { return build_hnsw_parallel(metric, d.values, dim, d.ids, 16, 100); });
    };
    const HnswGraph a = alone();
    EXPECT_EQ(a.nodes, alone().nodes);
    check_structure(a, d.ids.size());
    size_t lost = 0;
    for (size_t v = 0; v < distinct; ++v) {
      const auto got = with_metric(metric, [&]<Metric M>(MetricTag<M>) {
        return a.search<M>(seeds.vec(v), 1, 64, d.map);
      });
      const auto found = got.empty() ? std::nullopt : d.map.vector_of(got[0].id);
      lost += !found || !std::ranges::equal(*found, seeds.vec(v));
    }
    EXPECT_EQ(lost, 0u);
  }
}

TEST(ParallelBuild, SmallInputs) {
  const Data d = random_data(3, 4, 4);
  HnswGraph g = build_hnsw_parallel(Metric::L2, {}, 4, {}, 16, 200);
  check_structure(g, 0);
  EXPECT_EQ(g.m, 16u);

  g = build_hnsw_parallel(Metric::L2, d.values, d.dim, std::span(d.ids).first(1), 16, 200);
  check_structure(g, 1);
  const uint64_t level = draw_level(0, d.ids[0], g.level_mult);
  EXPECT_EQ(g.entry_point, (std::pair<uint64_t, uint64_t>{d.ids[0], level}));
  for (const auto& l : g.nodes.at(d.ids[0])) EXPECT_TRUE(l.empty());

  // m 0 and 1 are raised to 2 for the draw and the bounds alike.
  for (uint64_t m : {0, 1}) {
    g = build_hnsw_parallel(Metric::L2, d.values, d.dim, d.ids, m, 10);
    EXPECT_EQ(g.m, 2u);
    EXPECT_EQ(g.m_max0, 4u);
    check_structure(g, 3);
  }

  // Fewer values than ids * dim: only the complete vectors are built.
  g = build_hnsw_parallel(Metric::L2, std::span(d.values).first(9), d.dim, d.ids, 16, 200);
  check_structure(g, 2);
}

TEST(ParallelBuild, DotPrefersLargerProducts) {
  // Vectors along one axis with growing length: under Dot the longest is every query's nearest.
  std::vector<float> values;
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 50; ++i) {
    values.insert(values.end(), {static_cast<float>(i), 0.5f});
    ids.push_back(i);
  }
  const HnswGraph g = build_hnsw_parallel(Metric::Dot, values, 2, ids, 4, 50);
  VectorMap m;
  for (size_t i = 0; i < ids.size(); ++i) m.put(ids[i], F{values[2 * i], values[2 * i + 1]});
  const auto got = g.search<Metric::Dot>(F{1, 0}, 3, 50, m);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 50u);
  EXPECT_EQ(got[1].id, 49u);
  EXPECT_EQ(got[2].id, 48u);
}

TEST(FlatVectors, SkipsVectorsOfAnotherLength) {
  FlatVectors in;
  in.add(1, F{});      // before the dimension is known
  in.add(2, F{1, 2});  // sets dimension 2
  in.add(3, F{1, 2, 3});
  in.add(4, F{3, 4});
  in.add(5, F{});
  EXPECT_EQ(in.dim(), 2u);
  EXPECT_EQ(in.ids(), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(in.size(), 2u);
  EXPECT_EQ(in.skipped(), 3u);
  EXPECT_EQ(std::vector<float>(in.values().begin(), in.values().end()), (F{1, 2, 3, 4}));
  const HnswGraph g = build_hnsw_parallel(Metric::L2, in, 16, 200);
  check_structure(g, 2);

  FlatVectors empties;
  empties.add(7, F{});
  empties.add(8, F{});
  EXPECT_EQ(empties.dim(), 0u);
  EXPECT_EQ(empties.ids(), (std::vector<uint64_t>{7, 8}));
  check_structure(build_hnsw_parallel(Metric::Cosine, empties, 16, 200), 2);
}

TEST(SerialBuild, FixedParametersAndOddLengths) {
  Data d = random_data(500, 6, 12);
  d.map.put(999, F{1, 2, 3});  // another length slips through: left out
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    SCOPED_TRACE(metric_name(metric));
    const HnswGraph g = build_hnsw_serial(metric, d.map);
    EXPECT_EQ(g.m, 16u);
    EXPECT_EQ(g.m_max0, 32u);
    EXPECT_EQ(g.level_mult, 0.36067376022224085);
    check_structure(g, 500);
    EXPECT_FALSE(g.nodes.contains(999));
    for (const auto& [id, levels] : g.nodes) EXPECT_LE(levels.size(), 13u);
  }
  VectorMap one;
  one.put(42, F{1, 1});
  const HnswGraph g = build_hnsw_serial(Metric::Cosine, one);
  check_structure(g, 1);
  EXPECT_EQ(g.entry_point->first, 42u);
  EXPECT_TRUE(build_hnsw_serial(Metric::Cosine, VectorMap{}).nodes.empty());
}

}  // namespace
}  // namespace qv
