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
#include <optional>
#include <random>
#include <sstream>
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
#include "vector/row_codes.h"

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

// One case of a small collection's exact road: documents of collection "c" (some without a
// vector) and of "d", vectors, a query, k and a metric.
struct SmallPoolCase {
  struct Doc {
    bool member;
    std::optional<std::vector<float>> vector;
  };
  std::vector<Doc> docs;
  std::vector<float> query;
  uint64_t k = 1;
  Metric metric = Metric::Cosine;

  std::string text() const {
    std::ostringstream o;
    o << metric_name(metric) << " k=" << k << " query";
    for (float x : query) o << ' ' << x;
    for (const Doc& d : docs) {
      o << '\n' << (d.member ? "c" : "d");
      if (d.vector) {
        for (float x : *d.vector) o << ' ' << x;
      } else {
        o << " (no vector)";
      }
    }
    return o.str();
  }
};

// The query's answer through filtered_vector_near (breadth past the collection, so its exact
// road) and exact_nearest over the collection's members. Node entries the road hands back must
// be the answer's, id for id in its order (the rows are built from them): a mismatch shows as
// an answer that differs. `with_entries` counts the answers that came with them.
std::pair<Ids, Ids> run_small_pool(const SmallPoolCase& c, int* with_entries = nullptr) {
  Database db;
  Ids members;
  for (size_t i = 0; i < c.docs.size(); ++i) {
    const bool m = c.docs[i].member;
    const std::string slug = (m ? "c/" : "d/") + std::to_string(i);
    const uint64_t id = db.put(slug, m ? R"({"_collection":"c"})" : R"({"_collection":"d"})");
    if (m) members.push_back(id);
    if (c.docs[i].vector) db.ensure_vector_store("emb").put(id, *c.docs[i].vector);
  }
  if (field_vector_store(db, "emb") == nullptr) return {};
  db.rebuild_hnsw_index("emb", 4, 20, c.metric);
  db.ef_search_override = 1u << 20;
  const std::vector<Step> filters{Step::WhereEq{"_collection", JsonValue::string("c")}};
  // (An empty set would stand for the whole field.)
  Ids want = members.empty() ? Ids{}
                             : exact_nearest(*field_vector_store(db, "emb"), c.metric, c.query,
                                             c.k, members);
  // Asked again, the rows' codes answer once earned: the first answer that differs, if any.
  Ids got;
  for (uint32_t i = 0; i <= RowCodesCache::kScansBeforeCodes + 1; ++i) {
    FoundNodes found;
    got = filtered_vector_near(db, Step::VectorNear{"emb", c.query, c.k}, filters, &found);
    if (!found.empty()) {
      bool same = found.size() == got.size();
      for (size_t j = 0; same && j < found.size(); ++j) {
        same = found[j]->first == got[j] && db.node(got[j]).get() == &found[j]->second;
      }
      if (!same) got.push_back(UINT64_MAX);  // entries out of step with the ids
      if (with_entries != nullptr && i == 0) ++*with_entries;
    }
    if (got != want) break;
  }
  return {std::move(got), std::move(want)};
}

// Whether the case is one the graph copy's rows can answer: every one of the k + 1 nearest of
// the field a member, their distances numbers, the k-th nearer than the (k + 1)-th (equals
// before it are put in the store's order), the query of the field's length.
bool rows_can_answer(const SmallPoolCase& c, size_t dim) {
  if (c.metric == Metric::L1 || c.query.size() != dim) return false;
  std::vector<std::pair<float, bool>> ranked;
  for (const auto& d : c.docs) {
    if (!d.vector) continue;
    const float x = vector_distance(c.metric, c.query, *d.vector);
    if (x != x) return false;
    ranked.emplace_back(x, d.member);
  }
  if (c.k >= ranked.size()) return false;
  std::sort(ranked.begin(), ranked.end());
  for (size_t i = 0; i <= c.k; ++i) {
    if (!ranked[i].second) return false;
  }
  return c.k == 0 || ranked[c.k - 1].first < ranked[c.k].first;
}

// The collection's road puts equal distances in the store's order by the addresses of the
// store's map entries: that order is the map's iteration order, through growth and erasure.
TEST(SmallPoolDifferential, StoreOrderIsTheEntriesAddressOrder) {
  std::mt19937_64 rng(51);
  Database db;
  VectorStore& store = db.ensure_vector_store("emb");
  absl::flat_hash_map<uint64_t, uint64_t> offsets;  // the disk store's map
  for (int i = 0; i < 3000; ++i) {
    const uint64_t id = rng();
    store.put(id, {1.0f, 2.0f});
    offsets[id] = static_cast<uint64_t>(i);
    if (i % 7 == 0) {
      store.remove(id);
      offsets.erase(id);
    }
  }
  auto in_address_order = [](const auto& map) {
    const void* last = nullptr;
    for (const auto& entry : map) {
      if (last != nullptr && !std::less<const void*>()(last, &entry)) return false;
      last = &entry;
    }
    return true;
  };
  EXPECT_TRUE(in_address_order(store.memory_vectors()));
  EXPECT_TRUE(in_address_order(offsets));
}

// Random small collections rich in equal distances (whole components, repeated vectors), now
// and then a NaN, members without a vector, documents of another collection, queries of other
// lengths: the collection's exact road against exact_nearest over its members, which ranks equal
// distances in the store's order. QV_SMALL_POOL_ROUNDS runs longer; a failure is shrunk.
TEST(SmallPoolDifferential, CollectionRoadEqualsTheExactRanking) {
  const char* env = std::getenv("QV_SMALL_POOL_ROUNDS");
  const int rounds = env ? std::atoi(env) : 150;
  std::mt19937_64 rng(20261215);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  int answerable = 0;
  int with_entries = 0;
  for (int round = 0; round < rounds; ++round) {
    SmallPoolCase c;
    // Long rows of lengths the wide kernels split unevenly now and then, or of their own.
    const size_t long_dims[] = {17, 64, 100};
    const size_t dim = pick(4) == 0 ? long_dims[pick(3)] : 1 + pick(6);
    const size_t n = 1 + pick(round % 10 == 0 ? 400 : 90);
    const bool ties = pick(4) == 0;
    const bool others = pick(4) == 0;
    const bool nans = pick(6) == 0;
    std::normal_distribution<float> normal;
    auto component = [&]() -> float {
      // About as many vectors with a NaN at every length.
      if (nans && pick(std::max<uint64_t>(300, 5 * dim)) == 0) return std::nanf("");
      return ties ? static_cast<float>(static_cast<int>(pick(5)) - 2) : normal(rng);
    };
    std::vector<std::vector<float>> made;
    for (size_t i = 0; i < n; ++i) {
      SmallPoolCase::Doc d{!others || pick(4) != 0, std::nullopt};
      // With another collection's vectors, many members go without one: the collection then
      // counts as many documents as the field has vectors, yet is not every vector's.
      if (pick(d.member && others ? 2 : 12) != 0) {
        std::vector<float> v(dim);
        if (!made.empty() && pick(20) == 0) {
          v = made[pick(made.size())];  // a repeat
        } else {
          for (float& x : v) x = component();
        }
        made.push_back(v);
        d.vector = std::move(v);
      }
      c.docs.push_back(std::move(d));
    }
    c.query.resize(pick(12) == 0 ? dim + 1 : dim);
    for (float& x : c.query) x = ties ? static_cast<float>(static_cast<int>(pick(5)) - 2) : normal(rng);
    const uint64_t ks[] = {1, 3, 10, 10, n / 2 + 1, n + 2};
    c.k = ks[pick(6)];
    // L1 has no row kernel: a draw in eight is enough to see it keep the store's road.
    c.metric = pick(8) == 0 ? Metric::L1 : kMetrics[pick(3)];
    answerable += rows_can_answer(c, dim) ? 1 : 0;
    auto [got, want] = run_small_pool(c, &with_entries);
    if (got == want) continue;
    // Shrink: drop documents one at a time while the case still fails.
    for (size_t i = 0; i < c.docs.size();) {
      SmallPoolCase t = c;
      t.docs.erase(t.docs.begin() + static_cast<ptrdiff_t>(i));
      auto r = run_small_pool(t);
      if (r.first != r.second) {
        c = std::move(t);
      } else {
        ++i;
      }
    }
    FAIL() << "round " << round << ", shrunk to:\n" << c.text();
  }
  // The draws must reach the rows' road often, not only the store's (about a quarter of them
  // can: the bar sits below that, so that it fails only when the road is seldom reached).
  EXPECT_GT(answerable, rounds / 5);
  // The rows' road hands its node entries on: the check above is reached.
  EXPECT_GT(with_entries, rounds / 10);
}

}  // namespace
}  // namespace qv
