#include "vector/layer_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

}  // namespace
}  // namespace qv
