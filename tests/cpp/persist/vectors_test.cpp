// Vectors through the database: live HNSW graphs under puts, re-puts and removals, graphs
// kept by the checkpoint, and the log-size trigger for vector-only loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/catalog.h"
#include "core/database.h"
#include "vector/hnsw_search_index.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class VectorDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_vec_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }
  fs::path dir_;
};

void declare(Database& db, const std::string& collection, const std::string& field) {
  TableSchema t;
  t.collection = collection;
  t.indexes = IndexHint::default_for_table();
  t.indexes.vector.push_back(field);
  db.schemas.insert_or_assign(collection, t);
}

// Points around 50 centres: clustered data is where a careless insertion loses recall.
std::vector<std::vector<float>> clustered(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(50, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = g(rng) * 4.0f;
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    const auto& c = centres[i % centres.size()];
    for (size_t d = 0; d < dim; ++d) out[i][d] = c[d] + g(rng);
  }
  return out;
}

std::vector<std::vector<float>> uniform(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out)
    for (float& x : v) x = u(rng);
  return out;
}

std::string slug(size_t i) { return "v/" + std::to_string(i); }

// recall@10 of the field's graph against exact search over the ids still stored.
double recall_at_10(const Database& db, const std::vector<std::vector<float>>& queries) {
  const VectorStore& store = db.vector_stores.find("emb")->second;
  const HnswGraph& graph = db.hnsw_indexes.find("emb")->second;
  auto all = store.ids();
  size_t hits = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, uint64_t>> exact;
    for (const auto& [id, v] : all) exact.emplace_back(metric_distance<Metric::Cosine>(q, v), id);
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    // Uniform 128-d data is HNSW's hard case: ef 200 gives about 0.88 with any implementation.
    auto found = graph.search<Metric::Cosine>(q, 10, 500, store);
    for (const auto& s : found) {
      EXPECT_TRUE(store.vector_of(s.id).has_value()) << "a result without a stored vector";
      for (size_t k = 0; k < 10; ++k) hits += exact[k].second == s.id;
    }
  }
  return static_cast<double>(hits) / (10.0 * queries.size());
}

void expect_no_self_links(const HnswGraph& g) {
  for (const auto& [id, levels] : g.nodes) {
    for (const auto& list : levels) {
      ASSERT_EQ(std::count(list.begin(), list.end(), id), 0) << "node " << id << " names itself";
    }
  }
}

TEST_F(VectorDb, LiveGraphKeepsRecallThroughPutsRePutsAndRemovals) {
  constexpr size_t kN = 20000, kDim = 128;
  Database db;
  declare(db, "v", "emb");
  auto data = uniform(kN, kDim, 7);
  for (size_t i = 0; i < kN; ++i) db.put_vector(slug(i), "emb", data[i]);
  auto queries = uniform(100, kDim, 99);
  ASSERT_EQ(db.hnsw_indexes.find("emb")->second.nodes.size(), kN);
  EXPECT_GE(recall_at_10(db, queries), 0.95);

  // Re-puts: the entry point again and again, then random nodes, with new vectors.
  std::mt19937 rng(3);
  auto fresh = uniform(600, kDim, 11);
  for (size_t r = 0; r < 100; ++r) {
    const HnswGraph& g = db.hnsw_indexes.find("emb")->second;
    uint64_t ep = g.entry_point->first;
    size_t i = 0;
    for (size_t j = 0; j < kN; ++j) {
      if (seahash(slug(j)) == ep) {
        i = j;
        break;
      }
    }
    ASSERT_EQ(seahash(slug(i)), ep);
    db.put_vector(slug(i), "emb", fresh[r]);
  }
  for (size_t r = 100; r < 600; ++r) db.put_vector(slug(rng() % kN), "emb", fresh[r]);
  const HnswGraph& g = db.hnsw_indexes.find("emb")->second;
  EXPECT_EQ(g.nodes.size(), kN);
  expect_no_self_links(g);
  EXPECT_GE(recall_at_10(db, queries), 0.95);

  // Removals, the entry point among them: no result names a removed document.
  for (size_t i = 0; i < 2000; ++i) {
    db.put(slug(i * 7), R"({"_collection":"v"})");
    db.apply_remove(slug(i * 7));
  }
  for (size_t i = 0; i < 3; ++i) {
    uint64_t ep = db.hnsw_indexes.find("emb")->second.entry_point->first;
    for (size_t j = 0; j < kN; ++j) {
      if (seahash(slug(j)) == ep) {
        db.put(slug(j), R"({"_collection":"v"})");
        db.apply_remove(slug(j));
        break;
      }
    }
    EXPECT_NE(db.hnsw_indexes.find("emb")->second.entry_point->first, ep);
  }
  EXPECT_FALSE(db.get_vector(slug(7), "emb"));
  EXPECT_GE(recall_at_10(db, queries), 0.95);
}

// The slugs of the stored vectors a search for their own vector (k 1, breadth 1000) misses.
std::vector<std::string> not_found(const Database& db, const std::vector<std::vector<float>>& data,
                                   const std::vector<bool>& stored) {
  const VectorStore& store = db.vector_stores.find("emb")->second;
  const HnswSearchIndex index = HnswSearchIndex::from_graph(db.hnsw_indexes.find("emb")->second,
                                                            store);
  std::vector<std::string> lost;
  for (size_t i = 0; i < data.size(); ++i) {
    if (!stored[i]) continue;
    auto hit = index.search<Metric::Cosine>(data[i], 1, 1000);
    if (hit.empty() || hit.front().id != seahash(slug(i))) lost.push_back(slug(i));
  }
  return lost;
}

// Live puts, then half as many changes again (re-puts of a changed vector, removals, puts of a
// removed one): every stored vector is still found by a search for itself, live, after the
// rebuild of a reopen and after a checkpoint keeps the graph. Before the repair made every node
// findable (not only reachable), some ten in 20,000 (a few in 10,000) were passed by every search after the
// rebuild: named by no list near them, only by far ones.
TEST_F(VectorDb, EveryVectorIsFoundByItselfAfterRePutsAndRemovals) {
  const size_t n = std::getenv("QV_LONG_TESTS") ? 20000 : 10000;
  auto data = uniform(n, 64, 21);
  auto fresh = uniform(n, 64, 22);
  std::vector<bool> stored(n, true);
  {
    auto db = Database::open(path(), OpenConfig::for_path());
    db->sync_disabled = 1;
    declare(*db, "v", "emb");
    // Logged too, so that the reopen declares the field before its vectors are replayed.
    std::string schema;
    serialize_table_schema(db->schemas.find("v")->second, schema);
    db->wal_append(WalEntry{WalEntry::CreateTable{"v", schema}});
    for (size_t i = 0; i < n; ++i) db->put_vector(slug(i), "emb", data[i]);
    std::mt19937 rng(5);
    for (size_t r = 0; r < n / 2; ++r) {
      const size_t i = rng() % n;
      if (rng() % 100 < 15 && stored[i]) {
        db->put(slug(i), R"({"_collection":"v"})");
        db->wal_append(WalEntry{WalEntry::Remove{slug(i)}});
        db->apply_remove(slug(i));
        stored[i] = false;
        continue;
      }
      data[i] = fresh[r];
      stored[i] = true;
      db->put_vector(slug(i), "emb", data[i]);
    }
    EXPECT_EQ(not_found(*db, data, stored), std::vector<std::string>{}) << "live";
  }
  {
    auto db = Database::open(path(), OpenConfig::for_path());
    EXPECT_EQ(not_found(*db, data, stored), std::vector<std::string>{}) << "reopened";
    db->checkpoint();
  }
  auto db = Database::open(path(), OpenConfig::for_path());
  EXPECT_EQ(not_found(*db, data, stored), std::vector<std::string>{}) << "checkpointed";
}

TEST_F(VectorDb, FirstIndexedPutCreatesTheGraphUndeclaredFieldsGetNone) {
  Database db;
  declare(db, "other", "emb");  // a table of another collection still declares it
  db.hnsw_params.insert_or_assign("small", std::pair<uint64_t, uint64_t>{1, 50});
  declare(db, "t", "small");
  db.put_vector("a", "plain", std::vector<float>{1, 2});
  db.put_vector("a", "emb", std::vector<float>{1, 2});
  db.put_vector("a", "small", std::vector<float>{1, 2});
  EXPECT_FALSE(db.hnsw_indexes.contains("plain"));
  const HnswGraph& g = db.hnsw_indexes.find("emb")->second;
  EXPECT_EQ(g.m, 16u);
  EXPECT_EQ(g.m_max0, 32u);
  EXPECT_EQ(g.entry_point->first, seahash("a"));
  EXPECT_EQ(db.hnsw_indexes.find("small")->second.m, 2u);
  // A re-put of the only node keeps it the entry, with no list naming itself.
  db.put_vector("a", "emb", std::vector<float>{3, 4});
  db.put_vector("b", "emb", std::vector<float>{3, 5});
  db.put_vector("b", "emb", std::vector<float>{1, 5});
  EXPECT_EQ(db.hnsw_indexes.find("emb")->second.nodes.size(), 2u);
  expect_no_self_links(db.hnsw_indexes.find("emb")->second);
}

TEST_F(VectorDb, CheckpointedGraphReopensUnrebuiltAndAReplayedPutRebuildsIt) {
  std::vector<std::vector<float>> data = clustered(600, 16, 5);
  HnswGraph before;
  {
    auto db = Database::open(path(), OpenConfig::for_path());
    declare(*db, "v", "emb");
    db->hnsw_metrics.insert_or_assign("emb", Metric::L2);
    for (size_t i = 0; i < data.size(); ++i) db->put_vector(slug(i), "emb", data[i]);
    db->checkpoint();
    before = db->hnsw_indexes.find("emb")->second;
  }
  {
    auto db = Database::open(path(), OpenConfig::for_path());
    const HnswGraph& g = db->hnsw_indexes.find("emb")->second;
    EXPECT_EQ(g.nodes, before.nodes);
    EXPECT_EQ(g.entry_point, before.entry_point);
    EXPECT_EQ(db->hnsw_metrics.find("emb")->second, Metric::L2);
    EXPECT_EQ(db->vector_stores.find("emb")->second.kind(), VectorStore::Kind::Disk);
    db->put_vector("late", "emb", data[0]);
  }
  auto db = Database::open(path(), OpenConfig::for_path());
  const HnswGraph& g = db->hnsw_indexes.find("emb")->second;
  EXPECT_EQ(g.nodes.size(), data.size() + 1);
  // The rebuild after the replay keeps the field's metric.
  EXPECT_EQ(db->hnsw_metrics.find("emb")->second, Metric::L2);
}

TEST_F(VectorDb, RebuildsReportAFieldWithoutVectors) {
  Database db;
  declare(db, "v", "emb");
  try {
    db.rebuild_hnsw_index("emb", 16, 200, Metric::Cosine);
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "no vectors stored for field 'emb'");
  }
  EXPECT_THROW(db.build_hnsw_index("emb"), IoError);
  EXPECT_FALSE(db.hnsw_indexes.contains("emb"));
  db.rebuild_hnsw_indexes();  // the error is dropped
  for (size_t i = 0; i < 50; ++i) {
    db.put(slug(i), R"({"_collection":"v"})");
    db.put_vector(slug(i), "emb", std::vector<float>{float(i), 1.0f});
  }
  db.put_vector("stray", "emb", std::vector<float>{1.0f, 1.0f});
  db.rebuild_hnsw_indexes();
  EXPECT_EQ(db.hnsw_indexes.find("emb")->second.nodes.size(), 51u);
  // The build after a declaration went away takes every stored vector, as the rebuild at
  // open does, and removes the graph once no table declares the field.
  db.build_hnsw_index("emb");
  EXPECT_EQ(db.hnsw_indexes.find("emb")->second.nodes.size(), 51u);
  db.schemas.clear();
  db.build_hnsw_index("emb");
  EXPECT_FALSE(db.hnsw_indexes.contains("emb"));
}

TEST_F(VectorDb, VectorOnlyLoadsTriggerTheLogSizeCheckpoint) {
  auto db = Database::open(path(), OpenConfig::for_path());
  db->sync_disabled = 1;
  db->checkpoint_wal_bytes = 64 * 1024;
  std::vector<float> v(64, 0.25f);
  for (size_t i = 0; i < 3000; ++i) db->put_vector(slug(i), "emb", v);
  // 3000 entries of 64 floats are far more than 64 KiB; the trigger keeps the log near it.
  EXPECT_LT(fs::file_size(dir_ / "wal.log"), 4 * 64 * 1024u);
  EXPECT_EQ(db->get_vector(slug(2999), "emb"), v);
}

TEST_F(VectorDb, PutVectorRunsTheAfterWriteHookOnce) {
  auto db = Database::open(path(), OpenConfig::for_path());
  db->sync_disabled = 1;
  std::vector<float> v(4, 0.5f);
  db->put_vector(slug(0), "emb", v);
  uint32_t before = db->write_count;
  db->put_vector(slug(1), "emb", v);
  EXPECT_EQ(db->write_count, before + 1);
}

}  // namespace
}  // namespace qv
