// VectorNear through a field's HNSW graph and through a compact 8-bit index: recall against
// the exact scan on thousands of vectors, exact answers where the breadth covers the index,
// query lengths unlike the field's, huge breadths and counts, and filtered sets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/mapped_file.h"
#include "core/database.h"
#include "exec/compact_blob.h"
#include "exec/step_executor.h"
#include "exec/vector_steps.h"
#include "storage/file_io.h"
#include "vector/compact.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<uint64_t>;

constexpr Metric kMetrics[] = {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1};

// Vectors around a few centres, as embeddings tend to lie.
std::vector<std::vector<float>> clustered(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<std::vector<float>> centres(16, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = 3 * d(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    const auto& c = centres[i % centres.size()];
    for (size_t j = 0; j < dim; ++j) out[i][j] = c[j] + d(rng);
  }
  return out;
}

class VectorNearIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_vnear_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void load(const std::vector<std::vector<float>>& vs) {
    for (size_t i = 0; i < vs.size(); ++i) {
      const uint64_t id = 1000 + i * 7;
      db.ensure_vector_store("emb").put(id, vs[i]);
      all.push_back(id);
    }
  }
  const VectorStore& store() const { return *field_vector_store(db, "emb"); }

  // Installs a compact index made from the current graph, read from a file as a paged open
  // reads "vecidx.bin".
  void install_compact() {
    const std::string path = (dir_ / "blob.bin").string();
    std::ofstream(path, std::ios::binary) << compact_blob(db.hnsw_indexes.at("emb"), store());
    UniqueFd fd(::open(path.c_str(), O_RDONLY));
    auto map = MappedFile::map(fd.get(), fs::file_size(path));
    ASSERT_TRUE(map);
    auto shared = std::make_shared<const MappedFile>(std::move(*map));
    db.compact_vector_indexes.insert_or_assign("emb",
                                               CompactVectorIndex::decode(shared, 0).first);
  }

  // Mean share of the exact k nearest that the index way finds.
  double recall(Metric metric, const std::vector<std::vector<float>>& queries, uint64_t k) {
    double hit = 0;
    for (const auto& q : queries) {
      Ids want = exact_nearest(store(), metric, q, k, {});
      Ids got = vector_near(db, "emb", q, k, {});
      EXPECT_LE(got.size(), k);
      EXPECT_EQ(absl::flat_hash_set<uint64_t>(got.begin(), got.end()).size(), got.size());
      for (uint64_t id : got) hit += std::count(want.begin(), want.end(), id);
    }
    return hit / double(queries.size() * k);
  }

  Database db;
  Ids all;
  fs::path dir_;
};

TEST_F(VectorNearIndex, GraphAndCompactWaysReachRecallOnThousandsOfVectors) {
  auto vs = clustered(5040, 24, 11);
  const std::vector<std::vector<float>> queries(vs.end() - 40, vs.end());
  vs.resize(5000);
  load(vs);
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot}) {
    SCOPED_TRACE(metric_name(metric));
    db.compact_vector_indexes.clear();
    db.rebuild_hnsw_index("emb", 16, 200, metric);
    EXPECT_EQ(field_metric(db, "emb"), metric);
    EXPECT_GE(recall(metric, queries, 10), 0.95);
    // The codes rank by squared Euclidean distance whatever the metric; re-ranking the best
    // 8k restores the field's own order.
    if (metric == Metric::Dot) continue;
    install_compact();
    EXPECT_GE(recall(metric, queries, 10), 0.95);
  }
}

TEST_F(VectorNearIndex, BreadthCoveringTheIndexAnswersExactlyForEveryMetric) {
  load(clustered(60, 6, 21));
  const std::vector<float> q = clustered(1, 6, 22)[0];
  const std::vector<float> shorter(q.begin(), q.begin() + 3);
  std::vector<float> longer = q;
  longer.resize(9, 2.5f);
  // An override past the node count is cut to it: the search then sees every node.
  db.ef_search_override = std::numeric_limits<uint64_t>::max();
  for (Metric metric : kMetrics) {
    SCOPED_TRACE(metric_name(metric));
    db.compact_vector_indexes.clear();
    db.rebuild_hnsw_index("emb", 16, 200, metric);
    for (int way = 0; way < 2; ++way) {
      if (way == 1) install_compact();
      for (const auto& query : {q, shorter, longer}) {
        EXPECT_EQ(vector_near(db, "emb", query, 10, {}), exact_nearest(store(), metric, query, 10, {}))
            << "way " << way << " length " << query.size();
      }
      // A count past every bound gives every vector once, nearest first.
      EXPECT_EQ(vector_near(db, "emb", q, std::numeric_limits<uint64_t>::max(), {}),
                exact_nearest(store(), metric, q, 60, {}));
      EXPECT_TRUE(vector_near(db, "emb", q, 0, {}).empty());
    }
  }
}

TEST_F(VectorNearIndex, DotPutsTheLargestProductFirstOnEveryWay) {
  const std::vector<std::vector<float>> vs = {{1, 0}, {5, 0}, {-2, 0}, {3, 1}, {0, 4}};
  load(vs);
  db.rebuild_hnsw_index("emb", 16, 200, Metric::Dot);
  // Products with (1, 0.1): 1, 5, -2, 3.1, 0.4.
  const Ids want = {all[1], all[3], all[0], all[4], all[2]};
  const std::vector<float> q = {1, 0.1f};
  EXPECT_EQ(vector_near(db, "emb", q, 5, {}), want);
  install_compact();
  EXPECT_EQ(vector_near(db, "emb", q, 5, {}), want);
}

TEST_F(VectorNearIndex, FilteredSetsAndLaterStepsScanExactly) {
  load(clustered(800, 8, 31));
  db.rebuild_hnsw_index("emb", 4, 20, Metric::L2);
  const std::vector<float> q = clustered(1, 8, 32)[0];
  Ids some;
  for (size_t i = 0; i < all.size(); i += 3) some.push_back(all[i]);
  some.push_back(42);  // no vector
  EXPECT_EQ(vector_near(db, "emb", q, 15, some), exact_nearest(store(), Metric::L2, q, 15, some));
  // As a run's first step the index answers; no vector of another field ever comes back.
  Ids got = execute_steps(db, std::vector<Step>{Step::VectorNear{"emb", q, 5}});
  EXPECT_EQ(got.size(), 5u);
  EXPECT_TRUE(execute_steps(db, std::vector<Step>{Step::VectorNear{"other", q, 5}}).empty());
}

TEST_F(VectorNearIndex, RemovedVectorsNeverComeBackFromTheGraph) {
  load(clustered(300, 8, 41));
  db.rebuild_hnsw_index("emb", 16, 200, Metric::Cosine);
  db.ef_search_override = 1000;
  const std::vector<float> q = db.ensure_vector_store("emb").get(all[5]).value();
  Ids first = vector_near(db, "emb", q, 3, {});
  ASSERT_EQ(first.front(), all[5]);
  db.remove_vectors(all[5]);
  Ids after = vector_near(db, "emb", q, 3, {});
  EXPECT_EQ(std::count(after.begin(), after.end(), all[5]), 0);
  EXPECT_EQ(after, exact_nearest(store(), Metric::Cosine, q, 3, {}));
}

}  // namespace
}  // namespace qv
