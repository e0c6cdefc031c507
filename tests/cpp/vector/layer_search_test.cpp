#include "vector/layer_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <random>
#include <vector>

namespace qv {
namespace {

using E = Scored<uint32_t>;

std::vector<E> stable_sorted(std::vector<E> v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const E& x, const E& y) { return x.distance < y.distance; });
  return v;
}

// Every road of the sort (short, long, with a NaN) gives the standard stable sort's order: the
// searches' answers and the builds' graphs depend on where equal distances land.
TEST(SortByDistance, MatchesTheStableSortOnEveryRoad) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(5);
  for (size_t n : {size_t{0}, size_t{1}, size_t{64}, size_t{65}, size_t{300}, size_t{5000}}) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind);
      std::vector<E> v(n);
      for (size_t i = 0; i < n; ++i) {
        // Few distinct values, so that ties are many; both zeros, infinities and negatives.
        const float pick[] = {0.0f, -0.0f, 1.5f, -2.0f, kInf, -kInf, 0.25f, 1e-30f};
        v[i] = {static_cast<uint32_t>(i),
                kind == 0 ? pick[rng() % 8] : static_cast<float>(rng() % 7) - 3.0f};
      }
      if (kind == 2 && n > 0) v[n / 2].distance = std::nanf("");
      std::vector<E> got = v;
      hnsw_detail::sort_by_distance(got);
      const std::vector<E> want = stable_sorted(v);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < n; ++i) {
        // By id: a NaN distance compares unequal to itself.
        EXPECT_EQ(got[i].id, want[i].id) << i;
      }
    }
  }
}

// A list among more exact copies of its node than it holds: at most half its bound are picked
// copies, the nearest other nodes are picked (the group's way out, which copies never set
// aside, lying as far from them as the node does), and copies fill the rest. Which copies are
// picked is ranked per list, so lists of different nodes spread their picks over the group;
// without copies the rule changes nothing.
TEST(SelectHeuristic, CopiesLeaveAWayOutAndSpreadTheirPicks) {
  const uint64_t bound = 8;
  std::vector<std::vector<float>> pts;
  std::vector<E> cands;
  for (uint32_t i = 0; i < 40; ++i) {
    pts.push_back({0.0f, 0.0f});
    cands.push_back({i, 0.0f});
  }
  // Others around the copies, the two nearest in opposite directions.
  for (const std::vector<float>& p : {std::vector<float>{1, 0}, {-1.5f, 0}, {1.2f, 0.1f}, {3, 3}}) {
    cands.push_back({static_cast<uint32_t>(pts.size()), std::sqrt(p[0] * p[0] + p[1] * p[1])});
    pts.push_back(p);
  }
  cands = stable_sorted(cands);
  auto vector_of = [&](uint32_t i) { return std::optional<std::span<const float>>(pts[i]); };
  auto measure = [&](uint32_t, std::span<const float> cv, std::span<const uint32_t>,
                     std::span<const std::span<const float>> kept, float* out) {
    for (size_t j = 0; j < kept.size(); ++j) {
      out[j] = std::sqrt(l2_distance_sq(cv, kept[j]));
    }
  };
  std::vector<size_t> times_picked(40, 0);
  for (uint64_t self = 1000; self < 1200; ++self) {
    std::vector<uint32_t> out;
    size_t picked = 0;
    select_heuristic_into<Metric::L2, uint32_t>(
        std::span<const E>(cands), bound, vector_of, measure, out, &picked,
        [self](uint32_t x) { return hnsw_detail::copy_rank(self, x); });
    ASSERT_EQ(out.size(), bound);
    ASSERT_EQ(picked, bound / 2 + 2) << "four copies, then the two nodes on either side";
    EXPECT_EQ(out[bound / 2], 40u);
    EXPECT_EQ(out[bound / 2 + 1], 41u);
    for (size_t j = 0; j < bound; ++j) {
      if (j < bound / 2 || j >= picked) ASSERT_LT(out[j], 40u) << j;
    }
    for (size_t j = 0; j < bound / 2; ++j) ++times_picked[out[j]];
  }
  // 200 lists of four picks over 40 copies: each copy some twenty times, none left out.
  EXPECT_GT(*std::min_element(times_picked.begin(), times_picked.end()), 5u);
  // Distinct points at equal distances are no copies: all are picked, as before.
  std::vector<std::vector<float>> ring = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0.6f, 0.8f}};
  std::vector<E> ring_cands;
  for (uint32_t i = 0; i < ring.size(); ++i) ring_cands.push_back({i, 1.0f});
  auto ring_vec = [&](uint32_t i) { return std::optional<std::span<const float>>(ring[i]); };
  std::vector<uint32_t> out;
  select_heuristic_into<Metric::L2, uint32_t>(std::span<const E>(ring_cands), 4, ring_vec,
                                              measure, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace qv
