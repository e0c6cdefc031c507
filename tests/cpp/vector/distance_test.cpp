#include "vector/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vector/metric.h"

namespace qv {
namespace {

using F = std::vector<float>;
using kernels::cpu_has_avx2;
using kernels::cpu_has_avx2_fma;

// Double-precision references of the three sums.
struct Sums {
  double dot = 0, na = 0, nb = 0, l2 = 0, l1 = 0;
};
Sums reference(const F& a, const F& b) {
  Sums s;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    s.dot += double{a[i]} * b[i];
    s.na += double{a[i]} * a[i];
    s.nb += double{b[i]} * b[i];
    s.l2 += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
    s.l1 += std::fabs(double{a[i]} - b[i]);
  }
  return s;
}

double ref_cosine(const Sums& s) {
  if (s.na == 0 || s.nb == 0) return 1.0;
  return 1.0 - std::clamp(s.dot / (std::sqrt(s.na) * std::sqrt(s.nb)), -1.0, 1.0);
}

F random_vector(std::mt19937& rng, size_t n, bool zero = false) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  F v(n);
  if (!zero) {
    for (float& x : v) x = dist(rng);
  }
  return v;
}

// The kernel forms to run: the scalar one always, the wide one where the processor has it.
struct Form {
  const char* name;
  float (*cosine)(std::span<const float>, std::span<const float>);
  float (*l2)(std::span<const float>, std::span<const float>);
  float (*dot)(std::span<const float>, std::span<const float>);
};

std::vector<Form> forms() {
  std::vector<Form> f{{"scalar", kernels::cosine_distance_scalar, kernels::l2_distance_sq_scalar,
                       kernels::dot_product_scalar}};
  if (cpu_has_avx2_fma()) {
    f.push_back({"wide", kernels::cosine_distance_wide, kernels::l2_distance_sq_wide,
                 kernels::dot_product_wide});
  }
  f.push_back({"dispatch", cosine_distance, l2_distance_sq, dot_product});
  return f;
}

TEST(DistanceKernels, BothFormsMatchReferenceOnRandomData) {
  if (!cpu_has_avx2_fma()) GTEST_LOG_(INFO) << "no AVX2+FMA: only the scalar form runs";
  std::mt19937 rng(7);
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    for (size_t n : {0, 1, 7, 8, 9, 15, 31, 32, 33, 63, 64, 100, 128, 129, 768}) {
      for (int zero_side = 0; zero_side < 3; ++zero_side) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " zero_side=" << zero_side);
        const F a = random_vector(rng, n, zero_side == 1);
        const F b = random_vector(rng, n + (n % 3), zero_side == 2);  // b may be longer
        const Sums s = reference(a, b);
        const double scale = std::sqrt(s.na * s.nb) + 1e-30;
        EXPECT_NEAR(form.dot(a, b), s.dot, 1e-5 * scale + 1e-6);
        EXPECT_NEAR(form.l2(a, b), s.l2, 1e-5 * (s.na + s.nb) + 1e-6);
        EXPECT_NEAR(form.cosine(a, b), ref_cosine(s), 1e-5);
        EXPECT_NEAR(l1_distance(a, b), s.l1, 1e-5 * s.l1 + 1e-6);
      }
    }
  }
}

// The batch kernels give each pair exactly the single-pair value: groups of eight or four of one
// length go through the interleaved forms, groups of mixed lengths and the remainder pair by
// pair.
TEST(DistanceKernels, BatchFormsEqualSinglePairsBitForBit) {
  std::mt19937 rng(11);
  for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 64, 128, 131}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    const F a = random_vector(rng, n);
    std::vector<F> bs;
    for (int j = 0; j < 9; ++j) bs.push_back(random_vector(rng, n, j == 2));
    bs[6].resize(n / 2);  // a second group of mixed lengths
    bs[8].resize(n + 5);  // longer than a: only the common length counts
    // Prefixes of several sizes: full groups, and two or three pairs left over.
    // Then runs of one length long enough for groups of eight, one broken by a shorter vector.
    for (int j = 9; j < 30; ++j) bs.push_back(random_vector(rng, n, j == 20));
    bs[25].resize(n / 3);
    for (size_t count : {1, 2, 3, 6, 7, 9, 17, 19, 24, 27, 30}) {
      SCOPED_TRACE(testing::Message() << "count=" << count);
      std::vector<std::span<const float>> views(bs.begin(), bs.begin() + count);
      std::vector<float> out(count);
      auto check = [&](auto single, const char* name) {
        for (size_t j = 0; j < count; ++j) {
          const float want = single(a, bs[j]);
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(out[j])) << name << " j=" << j;
          } else {
            EXPECT_EQ(std::bit_cast<uint32_t>(out[j]), std::bit_cast<uint32_t>(want))
                << name << " j=" << j;
          }
        }
      };
      l2_distance_sq_many(a, views, out.data());
      check(l2_distance_sq, "l2");
      dot_product_many(a, views, out.data());
      check(dot_product, "dot");
      cosine_distance_many(a, views, out.data());
      check(cosine_distance, "cosine");
      metric_distances<Metric::Dot>(a, views, out.data());
      check(metric_distance<Metric::Dot>, "metric dot");
      metric_distances<Metric::L1>(a, views, out.data());
      check(metric_distance<Metric::L1>, "metric l1");
    }
  }
}

// The same over rows of one array picked by slot (repeats and any order, as a search's lists
// give them), the array's rows wider than a; the cosine forms from kept norms included, with a
// row of no direction, a row that is the query itself and one that is its opposite.
TEST(DistanceKernels, RowFormsEqualSinglePairsBitForBit) {
  std::mt19937 rng(12);
  for (size_t n : {1, 7, 8, 9, 31, 32, 64, 128, 131}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    const size_t stride = n + 3, rows = 40;
    F arena;
    for (size_t r = 0; r < rows; ++r) {
      const F v = random_vector(rng, stride, r == 5);
      arena.insert(arena.end(), v.begin(), v.end());
    }
    const F a = random_vector(rng, n);
    for (size_t i = 0; i < n; ++i) {
      arena[7 * stride + i] = a[i];
      arena[8 * stride + i] = -a[i];
    }
    std::vector<float> norms(rows);
    for (size_t r = 0; r < rows; ++r) {
      norms[r] = cosine_norm(std::span<const float>(arena).subspan(r * stride, n));
    }
    std::vector<uint32_t> slots;
    for (int j = 0; j < 27; ++j) slots.push_back(static_cast<uint32_t>(rng() % rows));
    slots[4] = slots[3];
    slots[6] = 5;
    slots[9] = 7;
    slots[10] = 8;
    for (size_t count : {0, 1, 2, 3, 5, 8, 11, 15, 16, 27}) {
      SCOPED_TRACE(testing::Message() << "count=" << count);
      const std::span<const uint32_t> picked(slots.data(), count);
      std::vector<float> out(count);
      auto check = [&](auto single, const char* name) {
        for (size_t j = 0; j < count; ++j) {
          const float want = single(a, std::span<const float>(arena).subspan(slots[j] * stride, n));
          EXPECT_EQ(std::bit_cast<uint32_t>(out[j]), std::bit_cast<uint32_t>(want))
              << name << " j=" << j;
        }
      };
      l2_distance_sq_rows(a, arena.data(), stride, picked, out.data());
      check(l2_distance_sq, "l2");
      dot_product_rows(a, arena.data(), stride, picked, out.data());
      check(dot_product, "dot");
      // Past the count nothing is written.
      out.push_back(-7.0f);
      cosine_from_dot_rows(a, cosine_norm(a), arena.data(), stride, norms.data(), picked,
                           out.data());
      EXPECT_EQ(out.back(), -7.0f);
      out.pop_back();
      check(cosine_distance, "cosine from norms");
      // Asking for the next eight rows ahead reads only the picked rows and changes no value.
      std::fill(out.begin(), out.end(), -7.0f);
      cosine_from_dot_rows(a, cosine_norm(a), arena.data(), stride, norms.data(), picked,
                           out.data(), /*ahead=*/true);
      check(cosine_distance, "cosine from norms, rows asked for ahead");
      // The finish alone, over the products in place.
      dot_product_rows(a, arena.data(), stride, picked, out.data());
      out.push_back(-7.0f);
      cosine_from_dots(out.data(), cosine_norm(a), norms.data(), picked, out.data());
      EXPECT_EQ(out.back(), -7.0f);
      out.pop_back();
      check(cosine_distance, "cosine from products");
    }
  }
}

// The run forms read consecutive rows: every count around the groups of eight, the lengths of
// the fixed-length kernels and odd ones, an all-zero row; nothing written past the count.
TEST(DistanceKernels, RunFormsEqualSinglePairsBitForBit) {
  std::mt19937 rng(13);
  for (size_t n : {1, 5, 8, 13, 32, 64, 128, 130}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    const size_t stride = n + 2, rows = 35;
    F arena;
    for (size_t r = 0; r < rows; ++r) {
      const F v = random_vector(rng, stride, r == 4);
      arena.insert(arena.end(), v.begin(), v.end());
    }
    const F a = random_vector(rng, n);
    std::vector<float> norms(rows);
    for (size_t r = 0; r < rows; ++r) {
      norms[r] = cosine_norm(std::span<const float>(arena).subspan(r * stride, n));
    }
    for (size_t first : {0, 3}) {
      for (size_t count : {0, 1, 2, 7, 8, 9, 16, 17, 32}) {
        SCOPED_TRACE(testing::Message() << "first=" << first << " count=" << count);
        const float* rows_at = arena.data() + first * stride;
        std::vector<float> out(count + 1, -7.0f);
        auto check = [&](auto single, const char* name) {
          for (size_t j = 0; j < count; ++j) {
            const float want =
                single(a, std::span<const float>(arena).subspan((first + j) * stride, n));
            EXPECT_EQ(std::bit_cast<uint32_t>(out[j]), std::bit_cast<uint32_t>(want))
                << name << " j=" << j;
          }
          EXPECT_EQ(out[count], -7.0f) << name;
        };
        l2_distance_sq_run(a, rows_at, stride, count, out.data());
        check(l2_distance_sq, "l2");
        dot_product_run(a, rows_at, stride, count, out.data());
        check(dot_product, "dot");
        cosine_from_dot_run(a, cosine_norm(a), rows_at, stride, norms.data() + first, count,
                            out.data());
        check(cosine_distance, "cosine from norms");
      }
    }
  }
}

// Graph code measures cosine from a dot product and norms taken once per vector; answers show
// the distances, so the two roads must agree to the bit, in the batch kernels too.
TEST(DistanceKernels, CosineFromNormsEqualsTheCosineKernel) {
  std::mt19937 rng(5);
  for (size_t n : {1, 3, 8, 9, 17, 32, 64, 71, 128, 130}) {
    SCOPED_TRACE(n);
    const F a = random_vector(rng, n);
    std::vector<F> bs;
    for (int j = 0; j < 7; ++j) bs.push_back(random_vector(rng, n));
    bs[3].assign(n, 0.0f);  // no direction
    bs[5] = a;              // itself: distance 0 after the clamp
    std::vector<std::span<const float>> views(bs.begin(), bs.end());
    std::vector<float> dots(bs.size());
    dot_product_many(a, views, dots.data());
    const float na = cosine_norm(a);
    for (size_t j = 0; j < bs.size(); ++j) {
      const float want = cosine_distance(a, bs[j]);
      EXPECT_EQ(std::bit_cast<uint32_t>(cosine_from_dot(dots[j], na, cosine_norm(bs[j]))),
                std::bit_cast<uint32_t>(want))
          << "j=" << j;
      EXPECT_EQ(std::bit_cast<uint32_t>(
                    cosine_from_dot(dot_product(bs[j], a), cosine_norm(bs[j]), na)),
                std::bit_cast<uint32_t>(cosine_distance(bs[j], a)))
          << "j=" << j;
    }
  }
}

// The scalar form sums in index order without fusing; the wide form fuses per lane (lane j
// takes the indices j mod 8), adds the lanes left to right and adds the tail unfused. Both are
// reproduced here bit for bit.
TEST(DistanceKernels, FormsFollowTheirSummationOrderExactly) {
  std::mt19937 rng(11);
  for (size_t n : {0, 3, 8, 9, 17, 32, 40, 64, 71, 130}) {
    SCOPED_TRACE(n);
    const F a = random_vector(rng, n), b = random_vector(rng, n);
    float dot = 0, l2 = 0;
    for (size_t i = 0; i < n; ++i) {
      dot += a[i] * b[i];
      const float d = a[i] - b[i];
      l2 += d * d;
    }
    EXPECT_EQ(kernels::dot_product_scalar(a, b), dot);
    EXPECT_EQ(kernels::l2_distance_sq_scalar(a, b), l2);
    if (!cpu_has_avx2_fma()) continue;
    float lane_dot[8] = {}, lane_l2[8] = {};
    const size_t main = n / 8 * 8;
    for (size_t i = 0; i < main; ++i) {
      lane_dot[i % 8] = std::fma(a[i], b[i], lane_dot[i % 8]);
      const float d = a[i] - b[i];
      lane_l2[i % 8] = std::fma(d, d, lane_l2[i % 8]);
    }
    float wdot = lane_dot[0], wl2 = lane_l2[0];
    for (int j = 1; j < 8; ++j) {
      wdot += lane_dot[j];
      wl2 += lane_l2[j];
    }
    for (size_t i = main; i < n; ++i) {
      const float p = a[i] * b[i];
      wdot += p;
      const float d = a[i] - b[i];
      const float q = d * d;
      wl2 += q;
    }
    EXPECT_EQ(kernels::dot_product_wide(a, b), wdot);
    EXPECT_EQ(kernels::l2_distance_sq_wide(a, b), wl2);
  }
}

TEST(DistanceKernels, EdgeCasesInEveryForm) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const F empty;
    EXPECT_EQ(form.dot(empty, empty), 0.0f);
    EXPECT_EQ(form.l2(empty, empty), 0.0f);
    EXPECT_EQ(form.cosine(empty, empty), 1.0f);
    EXPECT_EQ(l1_distance(empty, empty), 0.0f);

    // Only the common length counts, whichever side is longer.
    const F abc{1, 2, 3}, ab{1, 2}, xy{4, -1};
    EXPECT_EQ(form.dot(abc, xy), 2.0f);
    EXPECT_EQ(form.dot(xy, abc), 2.0f);
    EXPECT_EQ(form.l2(abc, ab), 0.0f);
    EXPECT_EQ(form.l2(ab, abc), 0.0f);
    EXPECT_EQ(form.cosine(abc, ab), 0.0f);
    EXPECT_EQ(l1_distance(abc, xy), 6.0f);

    F v(37);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.1f * static_cast<float>(i) - 1.3f;
    F neg(v.size()), zero(v.size(), 0.0f);
    for (size_t i = 0; i < v.size(); ++i) neg[i] = -v[i];
    EXPECT_EQ(form.cosine(zero, v), 1.0f);
    EXPECT_EQ(form.cosine(v, zero), 1.0f);
    const float self = form.cosine(v, v);
    EXPECT_GE(self, 0.0f);
    EXPECT_NEAR(self, 0.0f, 1e-6);
    EXPECT_NEAR(form.cosine(v, neg), 2.0f, 1e-6);
    EXPECT_LE(form.cosine(v, neg), 2.0f);

    // inf*inf / (inf*inf) is NaN, which the clamp maps to -1.
    F infs(9, 1.0f);
    infs[8] = inf;
    EXPECT_EQ(form.cosine(infs, infs), 2.0f);
  }
}

TEST(DistanceKernels, MetricDistancesAndNames) {
  const F x{1, 0}, three{3, 0};
  EXPECT_EQ(metric_distance<Metric::Dot>(x, three), -3.0f);
  EXPECT_EQ(metric_distance<Metric::Dot>(x, x), -1.0f);
  EXPECT_EQ(metric_distance(Metric::L2, x, three), 4.0f);  // squared
  EXPECT_EQ(metric_distance(Metric::L1, x, F{-1, 2}), 4.0f);
  EXPECT_EQ(metric_distance(Metric::Cosine, x, three), 0.0f);

  for (Metric m : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    EXPECT_EQ(metric_from_name(metric_name(m)), m);
    EXPECT_EQ(metric_from_byte(static_cast<uint8_t>(m)), m);
  }
  EXPECT_EQ(metric_name(Metric::Dot), "Dot");
  EXPECT_EQ(static_cast<int>(Metric::L1), 3);
  EXPECT_FALSE(metric_from_name("cosine").has_value());
  EXPECT_FALSE(metric_from_byte(4).has_value());
}

TEST(QuantizedL2, ValuesAndBothForms) {
  using V = std::vector<uint8_t>;
  std::vector<uint32_t (*)(std::span<const uint8_t>, std::span<const uint8_t>)> fs{
      kernels::quantized_l2_sq_scalar, quantized_l2_sq};
  if (cpu_has_avx2()) fs.push_back(kernels::quantized_l2_sq_wide);
  std::mt19937 rng(3);
  for (auto f : fs) {
    EXPECT_EQ(f(V{0}, V{255}), 65025u);
    EXPECT_EQ(f(V{}, V{}), 0u);
    V r(77);
    for (auto& c : r) c = static_cast<uint8_t>(rng());
    EXPECT_EQ(f(r, r), 0u);
    for (size_t n : {1, 15, 16, 17, 31, 32, 33, 100, 128}) {
      V a(n), b(n);
      uint64_t expect = 0;
      for (size_t i = 0; i < n; ++i) {
        a[i] = static_cast<uint8_t>(rng());
        b[i] = static_cast<uint8_t>(rng());
        const int64_t d = int64_t{a[i]} - b[i];
        expect += static_cast<uint64_t>(d * d);
      }
      EXPECT_EQ(f(a, b), expect) << n;
    }
    // Past 66,051 bytes of maximal difference the sum wraps in 32 bits, in every form.
    const size_t big = 70000;
    V zeros(big, 0), full(big, 255);
    EXPECT_EQ(f(zeros, full), static_cast<uint32_t>(uint64_t{big} * 65025u));
  }
}

}  // namespace
}  // namespace qv
