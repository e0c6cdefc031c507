/*
 * Checks the distance from a query to one node's stored vector under four metrics, plus a missing
 * vector and an all-zero query.
 */
#include "exec/vector_access.h"

#include <gtest/gtest.h>

#include <cmath>

#include "storage/vecstore.h"

namespace qv {
namespace {

// Distances run over the shorter of the two vectors.
TEST(VectorAccess, NodeDistanceOverTheCommonLength) {
  VectorStore store = VectorStore::in_memory();
  store.put(7, {1, 2, 3, 4, 5});
  std::vector<float> q = {1, 1, 1};
  struct Case {
    Metric metric;
    float want;
  };
  // The differences are 0, 1, 2: L1 gives 3, L2 stays squared at 5, and Dot is the negated product
  // 6.
  for (Case c : {Case{Metric::L1, 3}, Case{Metric::L2, 5}, Case{Metric::Dot, -6},
                 Case{Metric::Cosine, static_cast<float>(1 - 6 / (std::sqrt(3.0) * std::sqrt(14.0)))}}) {
    auto got = node_vector_distance(store, c.metric, q, 7);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 7u);
    EXPECT_NEAR(got->second, c.want, 1e-5) << static_cast<int>(c.metric);
  }
  EXPECT_FALSE(node_vector_distance(store, Metric::L2, q, 8));
  std::vector<float> zero = {0, 0, 0};
  // A zero query has no norm to divide by, so the expected distance is 1, not NaN.
  EXPECT_FLOAT_EQ(node_vector_distance(store, Metric::Cosine, zero, 7)->second, 1.0f);
}

}  // namespace
}  // namespace qv
