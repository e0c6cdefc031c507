// Exact vector scans against a double-precision brute force, and the orders of the vector
// steps: ties, missing vectors, filtered sets and query lengths unlike the field's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

#include "exec/vector_steps.h"
#include "query/merge_sort.h"
#include "storage/scratch_files.h"
#include "storage/vecstore.h"

namespace qv {
namespace {

using Ids = std::vector<uint64_t>;

double brute(Metric m, const std::vector<float>& q, const std::vector<float>& v) {
  size_t n = std::min(q.size(), v.size());
  double dot = 0, nq = 0, nv = 0, l2 = 0, l1 = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += double(q[i]) * v[i];
    nq += double(q[i]) * q[i];
    nv += double(v[i]) * v[i];
    l2 += (double(q[i]) - v[i]) * (double(q[i]) - v[i]);
    l1 += std::abs(double(q[i]) - v[i]);
  }
  switch (m) {
    case Metric::Cosine:
      return nq == 0 || nv == 0 ? 1.0 : 1.0 - std::clamp(dot / std::sqrt(nq * nv), -1.0, 1.0);
    case Metric::L2:
      return l2;
    case Metric::Dot:
      return -dot;
    case Metric::L1:
      return l1;
  }
  return 0;
}

class VectorStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    std::normal_distribution<float> d;
    for (uint64_t id = 1; id <= 500; ++id) {
      std::vector<float> v(8);
      for (float& x : v) x = d(rng);
      vectors.emplace_back(id, v);
      store.put(id, v);
    }
    query.resize(8);
    for (float& x : query) x = d(rng);
  }
  // Ids ranked by the brute force, over the given ids.
  Ids brute_rank(Metric m, const std::vector<float>& q, const Ids& among, size_t k) const {
    std::vector<std::pair<double, uint64_t>> all;
    for (const auto& [id, v] : vectors) {
      if (std::find(among.begin(), among.end(), id) != among.end()) {
        all.emplace_back(brute(m, q, v), id);
      }
    }
    std::sort(all.begin(), all.end());
    Ids out;
    for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
  }

  VectorStore store = VectorStore::in_memory();
  std::vector<std::pair<uint64_t, std::vector<float>>> vectors;
  std::vector<float> query;
};

TEST_F(VectorStepsTest, ExactScansMatchTheBruteForceForEveryMetric) {
  Ids every;
  for (const auto& [id, v] : vectors) every.push_back(id);
  Ids some;
  for (uint64_t id = 3; id <= 500; id += 7) some.push_back(id);
  for (Metric m : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    for (const auto& [id, v] : vectors) {
      EXPECT_NEAR(vector_distance(m, query, v), brute(m, query, v), 1e-4) << metric_name(m);
    }
    EXPECT_EQ(exact_nearest(store, m, query, 10, {}), brute_rank(m, query, every, 10))
        << metric_name(m);
    // After a filter: only the set's ids, each once, however often the set names them.
    Ids doubled = some;
    doubled.insert(doubled.end(), some.begin(), some.end());
    doubled.push_back(9999);  // no vector
    EXPECT_EQ(exact_nearest(store, m, query, 10, doubled), brute_rank(m, query, some, 10))
        << metric_name(m);
    // Shorter and longer queries compare over the common length.
    std::vector<float> short_q(query.begin(), query.begin() + 3);
    std::vector<float> long_q = query;
    long_q.resize(40, 5.0f);
    EXPECT_EQ(exact_nearest(store, m, short_q, 5, {}), brute_rank(m, short_q, every, 5));
    EXPECT_EQ(exact_nearest(store, m, long_q, 5, {}), brute_rank(m, long_q, every, 5));
  }
  EXPECT_TRUE(exact_nearest(store, Metric::L2, query, 0, {}).empty());
  EXPECT_EQ(exact_nearest(store, Metric::L2, query, 100000, {}).size(), 500u);
}

TEST_F(VectorStepsTest, DotRanksTheLargestProductFirst) {
  VectorStore s = VectorStore::in_memory();
  s.put(1, {1, 0});
  s.put(2, {5, 0});
  s.put(3, {-2, 0});
  EXPECT_EQ(exact_nearest(s, Metric::Dot, std::vector<float>{1, 0}, 3, {}), (Ids{2, 1, 3}));
  EXPECT_FLOAT_EQ(vector_score(Metric::Dot, std::vector<float>{1, 0}, std::vector<float>{5, 0}),
                  5.0f);
  EXPECT_FLOAT_EQ(vector_score(Metric::Cosine, std::vector<float>{1, 0},
                               std::vector<float>{5, 0}),
                  1.0f);
}

TEST_F(VectorStepsTest, EqualDistancesKeepTheStoresOrderAndMissingVectorsGoLast) {
  VectorStore s = VectorStore::in_memory();
  for (uint64_t id = 1; id <= 30; ++id) s.put(id, {id % 2 == 0 ? 1.0f : 2.0f});
  Ids store_order;
  for (const auto& [id, v] : s.ids()) {
    if (v[0] == 1.0f) store_order.push_back(id);
  }
  Ids got = exact_nearest(s, Metric::L2, std::vector<float>{1}, 15, {});
  EXPECT_EQ(got, store_order);
  // A k far below the count takes the nearest without sorting the rest: the same ties.
  VectorStore big = VectorStore::in_memory();
  for (uint64_t id = 1; id <= 400; ++id) big.put(id, {static_cast<float>(id % 3)});
  Ids order;
  for (int want : {0, 1, 2}) {
    for (const auto& [id, v] : big.ids()) {
      if (v[0] == want) order.push_back(id);
    }
  }
  for (uint64_t k : {1, 7, 99, 140}) {
    EXPECT_EQ(exact_nearest(big, Metric::L2, std::vector<float>{0}, k, {}),
              Ids(order.begin(), order.begin() + k))
        << k;
  }
  // SortByVector: nothing removed, duplicates kept, ids without a vector last in their order.
  EXPECT_EQ(sort_ids_by_vector(s, Metric::L2, std::vector<float>{1}, Ids{77, 3, 2, 66, 3, 4}),
            (Ids{2, 4, 3, 3, 77, 66}));
}

// The ranking every exact scan must give: every stored vector of the set in the store's order
// (a disk store's unmapped tail read by copy), a stable sort by distance with NaN unordered,
// the first k.
Ids stable_reference(const VectorStore& s, Metric m, const std::vector<float>& q, uint64_t k,
                     const Ids& ws) {
  std::vector<std::pair<uint64_t, float>> pairs;
  auto take = [&](uint64_t id, std::span<const float> v) {
    if (ws.empty() || std::find(ws.begin(), ws.end(), id) != ws.end()) {
      pairs.emplace_back(id, vector_distance(m, q, v));
    }
  };
  if (s.kind() == VectorStore::Kind::Memory) {
    for (const auto& [id, v] : s.ids()) take(id, v);
  } else {
    for (const auto& [id, off] : s.offsets()) {
      if (auto v = s.vector_of(id)) {
        take(id, *v);
      } else if (auto copy = s.get(id)) {
        take(id, *copy);
      }
    }
  }
  stable_merge_sort(std::span(pairs), [](const auto& a, const auto& b) {
    return a.second < b.second ? -1 : (a.second > b.second ? 1 : 0);
  });
  Ids out;
  for (size_t i = 0; i < pairs.size() && i < k; ++i) out.push_back(pairs[i].first);
  return out;
}

struct ExactCase {
  std::vector<std::pair<uint64_t, std::vector<float>>> vectors;
  size_t mapped = 0;  // a disk store sees the first `mapped` through its mapping
  bool disk = false;
  std::vector<float> query;
  Ids ws;
  uint64_t k = 0;
  Metric metric = Metric::L2;

  std::string text() const {
    std::ostringstream o;
    o << (disk ? "disk" : "memory") << " store, mapped " << mapped << ", metric "
      << metric_name(metric) << ", k " << k << "\nvectors:";
    for (const auto& [id, v] : vectors) {
      o << " " << id << ":[";
      for (float x : v) o << x << ",";
      o << "]";
    }
    o << "\nquery: [";
    for (float x : query) o << x << ",";
    o << "]\nset:";
    for (uint64_t id : ws) o << " " << id;
    return o.str();
  }
};

// (got, want) for one case, over a store made afresh.
std::pair<Ids, Ids> run_exact_case(const ExactCase& c) {
  std::optional<scratch::TempDir> dir;
  VectorStore s = VectorStore::in_memory();
  if (c.disk) {
    dir.emplace();
    s = VectorStore::open(dir->path(), "emb");
  }
  for (size_t i = 0; i < c.vectors.size(); ++i) {
    s.put(c.vectors[i].first, c.vectors[i].second);
    if (c.disk && i + 1 == c.mapped) s.remap();
  }
  return {exact_nearest(s, c.metric, c.query, c.k, c.ws),
          stable_reference(s, c.metric, c.query, c.k, c.ws)};
}

// Random stores rich in equal distances (small whole components, repeated vectors), now and
// then a NaN, sets naming ids twice or without a vector, queries of other lengths: the exact
// scans against the stable ranking. QV_EXACT_ROUNDS runs longer; a failure is shrunk.
TEST(ExactNearestDifferential, MatchesTheStableRankingOfTheStoresOrder) {
  const char* env = std::getenv("QV_EXACT_ROUNDS");
  const int rounds = env ? std::atoi(env) : 400;
  std::mt19937_64 rng(20261214);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  for (int round = 0; round < rounds; ++round) {
    ExactCase c;
    const size_t dim = 1 + pick(9);
    const size_t n = 1 + pick(round % 10 == 0 ? 600 : 120);
    const bool ties = pick(3) != 0;
    std::normal_distribution<float> normal;
    auto component = [&]() -> float {
      if (pick(500) == 0) return std::nanf("");
      return ties ? static_cast<float>(static_cast<int>(pick(5)) - 2) : normal(rng);
    };
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> v(dim);
      if (i > 0 && pick(6) == 0) {
        v = c.vectors[pick(i)].second;  // a repeat
      } else {
        for (float& x : v) x = component();
      }
      c.vectors.emplace_back(1 + pick(3 * n), v);
    }
    c.disk = pick(4) == 0;
    c.mapped = c.disk ? pick(n + 1) : n;
    const size_t qlen = dim + pick(5);  // two shorter to two longer
    c.query.resize(qlen > 2 ? qlen - 2 : 1);
    for (float& x : c.query) x = ties ? static_cast<float>(static_cast<int>(pick(5)) - 2) : normal(rng);
    if (pick(3) != 0) {
      const size_t count = 1 + pick(2 * n);
      for (size_t i = 0; i < count; ++i) c.ws.push_back(1 + pick(3 * n + 5));
    }
    const uint64_t ks[] = {1, 2, 3, 10, n / 2 + 1, n, n + 4};
    c.k = ks[pick(7)];
    c.metric = static_cast<Metric>(pick(4));
    auto [got, want] = run_exact_case(c);
    if (got == want) continue;
    // Shrink: drop vectors, then set entries, one at a time while the case still fails.
    auto shrink = [&c](auto member) {
      bool shrunk = false;
      for (size_t i = 0; i < (c.*member).size();) {
        ExactCase t = c;
        (t.*member).erase((t.*member).begin() + static_cast<ptrdiff_t>(i));
        t.mapped = std::min(t.mapped, t.vectors.size());
        auto r = run_exact_case(t);
        if (r.first != r.second) {
          c = std::move(t);
          shrunk = true;
        } else {
          ++i;
        }
      }
      return shrunk;
    };
    while (shrink(&ExactCase::vectors) | shrink(&ExactCase::ws)) {
    }
    FAIL() << "round " << round << ", shrunk to:\n" << c.text();
  }
}

TEST_F(VectorStepsTest, ScoreTablesKeyEachQueryVector) {
  VectorScoreTable table;
  add_vector_scores(store, VectorScoreKey(Metric::L2, "v", query), table);
  std::vector<float> other(8, 0.0f);
  add_vector_scores(store, VectorScoreKey(Metric::L2, "v", other), table);
  ASSERT_EQ(table.size(), 2u);
  const auto& a = table.at(VectorScoreKey(Metric::L2, "v", query));
  const auto& b = table.at(VectorScoreKey(Metric::L2, "v", other));
  EXPECT_EQ(a.size(), 500u);
  EXPECT_NEAR(a.at(1), brute(Metric::L2, query, vectors[0].second), 1e-3);
  EXPECT_NEAR(b.at(1), brute(Metric::L2, other, vectors[0].second), 1e-3);
}

}  // namespace
}  // namespace qv
