#include "vector/row_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vector/distance.h"

namespace qv {
namespace {

using F = std::vector<float>;

// The cosine distances the row kernels give: the dot product of the single-pair kernel
// finished with the kept norms.
F kernel_distances(const F& rows, size_t dim, const F& norms, const F& query) {
  const float qn = cosine_norm(query);
  F out(norms.size());
  for (size_t j = 0; j < out.size(); ++j) {
    out[j] = cosine_from_dot(dot_product(query, {rows.data() + j * dim, dim}), qn, norms[j]);
  }
  return out;
}

// Rows drawn to stress the bounds: components on a coarse grid (many equal distances), a
// repeated row, zero rows, rows scaled far up or down, a row of one component, rows nearly
// opposite the query or equal to it.
struct Drawn {
  F rows, norms;
};

Drawn draw(std::mt19937& rng, size_t n, size_t dim, int shape, const F& query) {
  std::normal_distribution<float> nd;
  Drawn d;
  for (size_t j = 0; j < n; ++j) {
    F v(dim);
    for (float& x : v) x = shape == 1 ? static_cast<float>(static_cast<int>(rng() % 5) - 2) : nd(rng);
    switch (rng() % 12) {
      case 0: std::fill(v.begin(), v.end(), 0.0f); break;
      case 1: if (j > 0) v.assign(d.rows.end() - dim, d.rows.end()); break;
      case 2: for (float& x : v) x *= 1e-9f; break;
      case 3: for (float& x : v) x *= 1e9f; break;
      case 4: std::fill(v.begin(), v.end(), 0.0f); v[rng() % dim] = 3.0f; break;
      case 5: for (size_t i = 0; i < dim; ++i) v[i] = -query[i] * 2.0f; break;
      case 6: v = query; if (shape == 2) v[0] += 1e-6f; break;
      default: break;
    }
    d.rows.insert(d.rows.end(), v.begin(), v.end());
    d.norms.push_back(cosine_norm(v));
  }
  return d;
}

// Every row whose distance is not above the count-th smallest distance is a candidate, in
// whatever order ties fall; the candidates ascend and are rows.
TEST(RowCodes, CandidatesHoldEveryRowThatCanBeNearest) {
  if (!RowCodes::available()) GTEST_SKIP() << "no 8-bit dot products on this processor";
  std::mt19937 rng(50);
  std::normal_distribution<float> nd;
  size_t narrowed = 0, asked = 0;
  for (size_t dim : {1, 3, 7, 16, 17, 64, 100, 130, 768}) {
    for (size_t n : {2, 15, 16, 17, 40, 333}) {
      for (int shape = 0; shape < 3; ++shape) {
        F query(dim);
        for (float& x : query) x = shape == 1 ? static_cast<float>(static_cast<int>(rng() % 5) - 2) : nd(rng);
        if (cosine_norm(query) == 0.0f) query[0] = 1.0f;
        const Drawn d = draw(rng, n, dim, shape, query);
        const auto codes = RowCodes::make(d.rows.data(), dim, n, d.norms.data());
        ASSERT_TRUE(codes);
        const F dist = kernel_distances(d.rows, dim, d.norms, query);
        F sorted = dist;
        std::sort(sorted.begin(), sorted.end());
        for (size_t count : {size_t{1}, size_t{2}, size_t{11}, size_t{16}, size_t{17}, n - 1}) {
          if (count == 0 || count >= n) continue;
          SCOPED_TRACE(testing::Message() << "dim=" << dim << " n=" << n << " shape=" << shape
                                          << " count=" << count);
          std::vector<uint32_t> got;
          ASSERT_TRUE(codes->candidates(query, cosine_norm(query), count, got));
          ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
          ASSERT_TRUE(got.empty() || got.back() < n);
          for (size_t j = 0; j < n; ++j) {
            if (dist[j] <= sorted[count - 1]) {
              EXPECT_TRUE(std::binary_search(got.begin(), got.end(), j))
                  << "row " << j << " at " << dist[j] << ", count-th " << sorted[count - 1];
            }
          }
          ++asked;
          narrowed += got.size() < n ? 1 : 0;
        }
      }
    }
  }
  // The pass must rule rows out, not only keep them all.
  EXPECT_GT(narrowed, asked / 2);
}

// On well-spread rows only a few besides the nearest are kept.
TEST(RowCodes, SpreadRowsKeepFew) {
  if (!RowCodes::available()) GTEST_SKIP() << "no 8-bit dot products on this processor";
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  const size_t n = 1500, dim = 64;
  F rows(n * dim), norms(n);
  for (float& x : rows) x = nd(rng);
  for (size_t j = 0; j < n; ++j) norms[j] = cosine_norm({rows.data() + j * dim, dim});
  const auto codes = RowCodes::make(rows.data(), dim, n, norms.data());
  ASSERT_TRUE(codes);
  F query(dim);
  for (float& x : query) x = nd(rng);
  std::vector<uint32_t> got;
  ASSERT_TRUE(codes->candidates(query, cosine_norm(query), 11, got));
  EXPECT_GE(got.size(), 11u);
  EXPECT_LT(got.size(), n / 4);
}

// Rows or queries the bounds do not cover are refused, never answered.
TEST(RowCodes, RefusesWhatItCannotBound) {
  const size_t dim = 4;
  F rows = {1, 2, 3, 4, 0, 1, 0, 1};
  auto norms_of = [&](const F& r) {
    return F{cosine_norm({r.data(), dim}), cosine_norm({r.data() + dim, dim})};
  };
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), 1e13f, 1e-14f}) {
    F r = rows;
    if (std::fabs(bad) < 1.0f) {
      std::fill(r.begin() + dim, r.end(), bad);  // a norm below the range, not zero
    } else {
      r[5] = bad;
    }
    F norms = norms_of(r);
    EXPECT_FALSE(RowCodes::make(r.data(), dim, 2, norms.data())) << bad;
  }
  EXPECT_FALSE(RowCodes::make(rows.data(), 0, 2, nullptr));
  EXPECT_FALSE(RowCodes::make(rows.data(), RowCodes::kMaxDim + 1, 2, nullptr));
  if (!RowCodes::available()) return;
  F norms = norms_of(rows);
  const auto codes = RowCodes::make(rows.data(), dim, 2, norms.data());
  ASSERT_TRUE(codes);
  std::vector<uint32_t> got{7};
  const F q = {1, 0, 0, 0};
  EXPECT_FALSE(codes->candidates(q, 1.0f, 0, got));
  EXPECT_FALSE(codes->candidates(q, 1.0f, 2, got));
  EXPECT_FALSE(codes->candidates(F{1, 0, 0}, 1.0f, 1, got));
  EXPECT_FALSE(codes->candidates(F{std::nanf(""), 0, 0, 0}, 1.0f, 1, got));
  EXPECT_FALSE(codes->candidates(F{0, 0, 0, 0}, 0.0f, 1, got));
  EXPECT_EQ(got, (std::vector<uint32_t>{7}));
  ASSERT_TRUE(codes->candidates(q, 1.0f, 1, got));
  EXPECT_FALSE(got.empty());
}

}  // namespace
}  // namespace qv
