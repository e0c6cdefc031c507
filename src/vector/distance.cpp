// The wide forms are compiled for AVX2+FMA through function attributes, so the library itself
// still runs on any x86-64; the feature cache decides per call which form runs.
#include "vector/distance.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "vector/layer_search.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_X86 1
#endif

namespace qv {
namespace {

// Bit 0: the cache is filled; bit 1: AVX2; bit 2: FMA. Concurrent first users may all detect
// and store; they store the same word.
std::atomic<uint32_t> cpu_features{0};
constexpr uint32_t kFilled = 1, kAvx2 = 2, kFma = 4;

uint32_t features() {
  uint32_t f = cpu_features.load(std::memory_order_relaxed);
  if (f & kFilled) return f;
  f = kFilled;
#ifdef QV_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) f |= kAvx2;
  if (__builtin_cpu_supports("fma")) f |= kFma;
#endif
  cpu_features.store(f, std::memory_order_relaxed);
  return f;
}

bool wide_float() { return (features() & (kAvx2 | kFma)) == (kAvx2 | kFma); }
bool wide_int() { return (features() & kAvx2) != 0; }

// The ratio steps shared by both forms, over the square roots of the sums of squares
// (cosine_from_dot). A root is zero exactly when its sum is: no direction. A sum that is not a
// number is not zero and falls through to the clamp, which maps NaN to -1.
float finish_cosine(float dot, float na, float nb) {
  return cosine_from_dot(dot, std::sqrt(na), std::sqrt(nb));
}

#ifdef QV_X86
// Lanes added strictly left to right, so the result does not depend on how a compiler would
// have shuffled a horizontal sum.
__attribute__((target("avx2,fma"))) float reduce_lanes(__m256 v) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  float s = lanes[0];
  for (int i = 1; i < 8; ++i) s += lanes[i];
  return s;
}

// One block of 8 lanes per helper; the lambdas of the kernels only bind the loop variables.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 l2_block(const float* a,
                                                                          const float* b,
                                                                          __m256 acc) {
  const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
  return _mm256_fmadd_ps(d, d, acc);
}

__attribute__((target("avx2,fma"), always_inline)) inline void cosine_block(const float* a,
                                                                            const float* b,
                                                                            __m256& dot, __m256& na,
                                                                            __m256& nb) {
  const __m256 x = _mm256_loadu_ps(a);
  const __m256 y = _mm256_loadu_ps(b);
  dot = _mm256_fmadd_ps(x, y, dot);
  na = _mm256_fmadd_ps(x, x, na);
  nb = _mm256_fmadd_ps(y, y, nb);
}

// 16 bytes widened to 16-bit lanes; d*d + d*d of a lane pair is at most 130050, which fits the
// 32-bit lane, and lane sums wrap like the scalar form.
__attribute__((target("avx2"), always_inline)) inline __m256i code_block(const uint8_t* a,
                                                                         const uint8_t* b,
                                                                         __m256i acc) {
  const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  const __m256i d = _mm256_sub_epi16(x, y);
  return _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
}

// Tail products must stay unfused: the wide forms are compiled with FMA enabled, and the
// compiler may otherwise contract `s += x * y`. Routing the product through a volatile keeps
// the multiply and the add separate.
inline float mul_unfused(float x, float y) {
  volatile float p = x * y;
  return p;
}
#endif

}  // namespace

namespace kernels {

bool cpu_has_avx2_fma() { return wide_float(); }
bool cpu_has_avx2() { return wide_int(); }

float dot_product_scalar(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float l2_distance_sq_scalar(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float cosine_distance_scalar(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return finish_cosine(dot, na, nb);
}

uint32_t quantized_l2_sq_scalar(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t d = int32_t{a[i]} - int32_t{b[i]};
    s += static_cast<uint32_t>(d * d);
  }
  return s;
}

#ifdef QV_X86

// Main loop: one 8-lane accumulator updated block after block; unrolled by four blocks, which
// keeps the order of additions of a loop over single blocks.
__attribute__((target("avx2,fma"))) float dot_product_wide(std::span<const float> a,
                                                           std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t main = n & ~size_t{7};
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= main; i += 32) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc);
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8), acc);
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 16), _mm256_loadu_ps(pb + i + 16), acc);
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i + 24), _mm256_loadu_ps(pb + i + 24), acc);
  }
  for (; i < main; i += 8) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i), acc);
  }
  float s = reduce_lanes(acc);
  for (; i < n; ++i) s += mul_unfused(pa[i], pb[i]);
  return s;
}

__attribute__((target("avx2,fma"))) float l2_distance_sq_wide(std::span<const float> a,
                                                              std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t main = n & ~size_t{7};
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= main; i += 32) {
    acc = l2_block(pa + i, pb + i, acc);
    acc = l2_block(pa + i + 8, pb + i + 8, acc);
    acc = l2_block(pa + i + 16, pb + i + 16, acc);
    acc = l2_block(pa + i + 24, pb + i + 24, acc);
  }
  for (; i < main; i += 8) acc = l2_block(pa + i, pb + i, acc);
  float s = reduce_lanes(acc);
  for (; i < n; ++i) {
    const float d = pa[i] - pb[i];
    s += mul_unfused(d, d);
  }
  return s;
}

__attribute__((target("avx2,fma"))) float cosine_distance_wide(std::span<const float> a,
                                                               std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t main = n & ~size_t{7};
  const float* pa = a.data();
  const float* pb = b.data();
  __m256 dot = _mm256_setzero_ps(), na = _mm256_setzero_ps(), nb = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= main; i += 32) {
    cosine_block(pa + i, pb + i, dot, na, nb);
    cosine_block(pa + i + 8, pb + i + 8, dot, na, nb);
    cosine_block(pa + i + 16, pb + i + 16, dot, na, nb);
    cosine_block(pa + i + 24, pb + i + 24, dot, na, nb);
  }
  for (; i < main; i += 8) cosine_block(pa + i, pb + i, dot, na, nb);
  float sd = reduce_lanes(dot), sa = reduce_lanes(na), sb = reduce_lanes(nb);
  for (; i < n; ++i) {
    sd += mul_unfused(pa[i], pb[i]);
    sa += mul_unfused(pa[i], pa[i]);
    sb += mul_unfused(pb[i], pb[i]);
  }
  return finish_cosine(sd, sa, sb);
}

__attribute__((target("avx2"))) uint32_t quantized_l2_sq_wide(std::span<const uint8_t> a,
                                                              std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const uint8_t* pa = a.data();
  const uint8_t* pb = b.data();
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc = code_block(pa + i, pb + i, acc);
    acc = code_block(pa + i + 16, pb + i + 16, acc);
  }
  for (; i + 16 <= n; i += 16) acc = code_block(pa + i, pb + i, acc);
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint32_t s = 0;
  for (uint32_t lane : lanes) s += lane;
  for (; i < n; ++i) {
    const int32_t d = int32_t{pa[i]} - int32_t{pb[i]};
    s += static_cast<uint32_t>(d * d);
  }
  return s;
}

// Each of eight accumulators' lanes summed strictly left to right, as reduce_lanes does, but the
// eight sums side by side: the accumulators are transposed so that vector k holds lane k of each,
// and those vectors are added in lane order.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 reduce_lanes8(
    const __m256 (&r)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  // Lanes k and k + 4 of accumulators 0-3 (first four) and 4-7 (last four).
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  __m256 s = _mm256_permute2f128_ps(u0, u4, 0x20);
  s = _mm256_add_ps(s, _mm256_permute2f128_ps(u1, u5, 0x20));
  s = _mm256_add_ps(s, _mm256_permute2f128_ps(u2, u6, 0x20));
  s = _mm256_add_ps(s, _mm256_permute2f128_ps(u3, u7, 0x20));
  s = _mm256_add_ps(s, _mm256_permute2f128_ps(u0, u4, 0x31));
  s = _mm256_add_ps(s, _mm256_permute2f128_ps(u1, u5, 0x31));
  s = _mm256_add_ps(s, _mm256_permute2f128_ps(u2, u6, 0x31));
  return _mm256_add_ps(s, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// The terms the eight-pair forms add: one block of 8 lanes into an accumulator, and one tail
// component (unfused, as in the single-pair forms).
struct L2Terms {
  __attribute__((target("avx2,fma"), always_inline)) static __m256 block(__m256 x, __m256 y,
                                                                         __m256 acc) {
    const __m256 d = _mm256_sub_ps(x, y);
    return _mm256_fmadd_ps(d, d, acc);
  }
  static float tail(float x, float y) {
    const float d = x - y;
    return mul_unfused(d, d);
  }
};

struct DotTerms {
  __attribute__((target("avx2,fma"), always_inline)) static __m256 block(__m256 x, __m256 y,
                                                                         __m256 acc) {
    return _mm256_fmadd_ps(x, y, acc);
  }
  static float tail(float x, float y) { return mul_unfused(x, y); }
};

// Eight pairs side by side: at short lengths the four-pair form waits on its chains of fused
// multiply-adds, and eight independent chains fill that wait. Bit for bit the single-pair values,
// as the four-pair forms are. N, when not 0, is the length fixed at compile time (see
// kFixedLengths): the same blocks in the same order, fully unrolled.
template <typename Terms, size_t N>
__attribute__((target("avx2,fma"), always_inline)) inline void eight_pairs(
    const float* pa, const float* const* pb, size_t n, float* out) {
  if constexpr (N != 0) n = N;
  const size_t main = n & ~size_t{7};
  __m256 acc[8];
  for (int j = 0; j < 8; ++j) acc[j] = _mm256_setzero_ps();
  size_t i = 0;
  if constexpr (N != 0) {
#pragma GCC unroll 16
    for (; i < main; i += 8) {
      const __m256 x = _mm256_loadu_ps(pa + i);
      for (int j = 0; j < 8; ++j) acc[j] = Terms::block(x, _mm256_loadu_ps(pb[j] + i), acc[j]);
    }
  } else {
    for (; i < main; i += 8) {
      const __m256 x = _mm256_loadu_ps(pa + i);
      for (int j = 0; j < 8; ++j) acc[j] = Terms::block(x, _mm256_loadu_ps(pb[j] + i), acc[j]);
    }
  }
  _mm256_storeu_ps(out, reduce_lanes8(acc));
  if (i == n) return;
  for (int j = 0; j < 8; ++j) {
    for (size_t t = i; t < n; ++t) out[j] += Terms::tail(pa[t], pb[j][t]);
  }
}

// Dimensions common enough to earn kernels with the length fixed at compile time: the loops
// unroll fully and the tail code drops out. Every other length runs the general form, which
// adds in the same order, so which one ran never shows in a value.
#define QV_BY_LENGTH(n, call)              \
  do {                                     \
    if ((n) == 64) {                       \
      call(64);                            \
    } else if ((n) == 32) {                \
      call(32);                            \
    } else if ((n) == 128) {               \
      call(128);                           \
    } else {                               \
      call(0);                             \
    }                                      \
  } while (0)

__attribute__((target("avx2,fma"))) void l2_distance_sq_wide8(const float* pa,
                                                              const float* const* pb, size_t n,
                                                              float* out) {
#define QV_CALL(N) eight_pairs<L2Terms, N>(pa, pb, n, out)
  QV_BY_LENGTH(n, QV_CALL);
#undef QV_CALL
}

__attribute__((target("avx2,fma"))) void dot_product_wide8(const float* pa, const float* const* pb,
                                                           size_t n, float* out) {
#define QV_CALL(N) eight_pairs<DotTerms, N>(pa, pb, n, out)
  QV_BY_LENGTH(n, QV_CALL);
#undef QV_CALL
}

// Four pairs of one common length n side by side. Each pair keeps its own accumulators and
// visits its components exactly as the single-pair form does, so each result is bit-identical
// to that form's; only independent instructions are interleaved. N as in eight_pairs.
template <typename Terms, size_t N>
__attribute__((target("avx2,fma"), always_inline)) inline void four_pairs(const float* pa,
                                                                         const float* const* pb,
                                                                         size_t n, float* out) {
  if constexpr (N != 0) n = N;
  const size_t main = n & ~size_t{7};
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  size_t i = 0;
  if constexpr (N != 0) {
#pragma GCC unroll 16
    for (; i < main; i += 8) {
      const __m256 x = _mm256_loadu_ps(pa + i);
      for (int j = 0; j < 4; ++j) acc[j] = Terms::block(x, _mm256_loadu_ps(pb[j] + i), acc[j]);
    }
  } else {
    for (; i < main; i += 8) {
      const __m256 x = _mm256_loadu_ps(pa + i);
      for (int j = 0; j < 4; ++j) acc[j] = Terms::block(x, _mm256_loadu_ps(pb[j] + i), acc[j]);
    }
  }
  for (int j = 0; j < 4; ++j) {
    float s = reduce_lanes(acc[j]);
    for (size_t t = i; t < n; ++t) s += Terms::tail(pa[t], pb[j][t]);
    out[j] = s;
  }
}

__attribute__((target("avx2,fma"))) void l2_distance_sq_wide4(const float* pa,
                                                              const float* const* pb, size_t n,
                                                              float* out) {
#define QV_CALL(N) four_pairs<L2Terms, N>(pa, pb, n, out)
  QV_BY_LENGTH(n, QV_CALL);
#undef QV_CALL
}

__attribute__((target("avx2,fma"))) void dot_product_wide4(const float* pa, const float* const* pb,
                                                           size_t n, float* out) {
#define QV_CALL(N) four_pairs<DotTerms, N>(pa, pb, n, out)
  QV_BY_LENGTH(n, QV_CALL);
#undef QV_CALL
}

// cosine_from_dot over eight lanes, bit for bit: the same product, quotient and clamp (max
// returns its second operand, the bound, for a ratio that is not a number, as the scalar test
// does), 1 where either norm is zero.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 cosine_from_dot8(__m256 dot,
                                                                                  __m256 na,
                                                                                  __m256 nb) {
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  __m256 c = _mm256_div_ps(dot, _mm256_mul_ps(na, nb));
  c = _mm256_max_ps(c, _mm256_set1_ps(-1.0f));
  c = _mm256_min_ps(c, one);
  const __m256 none =
      _mm256_or_ps(_mm256_cmp_ps(na, zero, _CMP_EQ_OQ), _mm256_cmp_ps(nb, zero, _CMP_EQ_OQ));
  return _mm256_blendv_ps(_mm256_sub_ps(one, c), one, none);
}

// Cosine distances of rows picked by slot from their dot products and kept norms, eight at a
// time; a last group of fewer repeats its last row in the unused lanes, which are neither read
// from `slots` nor written to `out`. The rows' addresses are made side by side from the slots,
// which takes the row width in bytes below 2^32 (the caller checks). A last group of fewer
// takes its slots and writes its distances lane by lane: the machine's masked loads and stores
// are microcoded, and a search measures few rows per call.
// With Ahead, the rows of the next eight are asked for before each eight is measured.
template <size_t N, bool Ahead>
__attribute__((target("avx2,fma"), always_inline)) inline void cosine_from_dot_rows_wide(
    const float* pa, size_t n, float a_norm, const float* rows, size_t stride, const float* norms,
    const uint32_t* slots, size_t count, float* out) {
  const __m256 na = _mm256_set1_ps(a_norm);
  const __m256i row_bytes = _mm256_set1_epi64x(static_cast<int64_t>(stride * sizeof(float)));
  const __m256i base = _mm256_set1_epi64x(reinterpret_cast<int64_t>(rows));
  for (size_t j = 0; j < count; j += 8) {
    if constexpr (Ahead) {
      const size_t end = std::min(count, j + 16);
      for (size_t t = j + 8; t < end; ++t) prefetch_vector({rows + size_t{slots[t]} * stride, n});
    }
    const size_t left = std::min<size_t>(8, count - j);
    alignas(32) uint32_t picked[8];
    __m256i sl;
    if (left == 8) [[likely]] {
      sl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + j));
      _mm256_store_si256(reinterpret_cast<__m256i*>(picked), sl);
    } else {
      for (size_t t = 0; t < 8; ++t) picked[t] = slots[j + std::min(t, left - 1)];
      sl = _mm256_load_si256(reinterpret_cast<const __m256i*>(picked));
    }
    const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sl));
    const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sl, 1));
    alignas(32) const float* pb[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(pb),
                       _mm256_add_epi64(base, _mm256_mul_epu32(lo, row_bytes)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pb + 4),
                       _mm256_add_epi64(base, _mm256_mul_epu32(hi, row_bytes)));
    const __m256 nb = _mm256_setr_ps(norms[picked[0]], norms[picked[1]], norms[picked[2]],
                                     norms[picked[3]], norms[picked[4]], norms[picked[5]],
                                     norms[picked[6]], norms[picked[7]]);
    alignas(32) float dots[8];
    eight_pairs<DotTerms, N>(pa, pb, n, dots);
    const __m256 d = cosine_from_dot8(_mm256_load_ps(dots), na, nb);
    if (left == 8) [[likely]] {
      _mm256_storeu_ps(out + j, d);
    } else {
      _mm256_store_ps(dots, d);
      for (size_t t = 0; t < left; ++t) out[j + t] = dots[t];
    }
  }
}

__attribute__((target("avx2,fma"))) void cosine_from_dot_rows_wide(
    const float* pa, size_t n, float a_norm, const float* rows, size_t stride, const float* norms,
    const uint32_t* slots, size_t count, float* out, bool ahead) {
#define QV_CALL(N)                                                                         \
  if (ahead) {                                                                             \
    cosine_from_dot_rows_wide<N, true>(pa, n, a_norm, rows, stride, norms, slots, count, out); \
  } else {                                                                                 \
    cosine_from_dot_rows_wide<N, false>(pa, n, a_norm, rows, stride, norms, slots, count, out); \
  }
  QV_BY_LENGTH(n, QV_CALL);
#undef QV_CALL
}

// Consecutive rows eight at a time, each row's address the one before plus the stride: no slot
// list to read and no addresses to make from it. A last group of fewer repeats its last row in
// the unused lanes, which are not written. With Cosine the dot products are finished with the
// rows' kept norms (norms[j] for row j), as cosine_from_dot_rows_wide does.
template <typename Terms, size_t N, bool Cosine>
__attribute__((target("avx2,fma"), always_inline)) inline void run_wide(
    const float* pa, size_t n, float a_norm, const float* rows, size_t stride, const float* norms,
    size_t count, float* out) {
  const __m256 na = _mm256_set1_ps(a_norm);
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (size_t j = 0; j < count; j += 8) {
    const size_t left = std::min<size_t>(8, count - j);
    const float* pb[8];
    if (left == 8) [[likely]] {
      for (size_t t = 0; t < 8; ++t) pb[t] = rows + (j + t) * stride;
    } else {
      for (size_t t = 0; t < 8; ++t) pb[t] = rows + (j + std::min(t, left - 1)) * stride;
    }
    alignas(32) float sums[8];
    eight_pairs<Terms, N>(pa, pb, n, sums);
    __m256 d = _mm256_load_ps(sums);
    if (left == 8) {
      if constexpr (Cosine) d = cosine_from_dot8(d, na, _mm256_loadu_ps(norms + j));
      _mm256_storeu_ps(out + j, d);
    } else {
      const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)), iota);
      if constexpr (Cosine) {
        alignas(32) float nb[8];
        for (size_t t = 0; t < 8; ++t) nb[t] = norms[j + std::min(t, left - 1)];
        d = cosine_from_dot8(d, na, _mm256_load_ps(nb));
      }
      _mm256_maskstore_ps(out + j, live, d);
    }
  }
}

__attribute__((target("avx2,fma"))) void l2_distance_sq_run_wide(const float* pa, size_t n,
                                                                 const float* rows, size_t stride,
                                                                 size_t count, float* out) {
#define QV_CALL(N) run_wide<L2Terms, N, false>(pa, n, 0.0f, rows, stride, nullptr, count, out)
  QV_BY_LENGTH(n, QV_CALL);
#undef QV_CALL
}

__attribute__((target("avx2,fma"))) void dot_product_run_wide(const float* pa, size_t n,
                                                              const float* rows, size_t stride,
                                                              size_t count, float* out) {
#define QV_CALL(N) run_wide<DotTerms, N, false>(pa, n, 0.0f, rows, stride, nullptr, count, out)
  QV_BY_LENGTH(n, QV_CALL);
#undef QV_CALL
}

__attribute__((target("avx2,fma"))) void cosine_from_dot_run_wide(const float* pa, size_t n,
                                                                  float a_norm, const float* rows,
                                                                  size_t stride,
                                                                  const float* norms, size_t count,
                                                                  float* out) {
#define QV_CALL(N) run_wide<DotTerms, N, true>(pa, n, a_norm, rows, stride, norms, count, out)
  QV_BY_LENGTH(n, QV_CALL);
#undef QV_CALL
}

// The norms are loaded one by one and a last group of fewer than eight is finished lane by lane
// (cosine_from_dot takes the same steps): the machine's gather and masked store are microcoded,
// and the build finishes a few products per call, so they cost more than the rest of the finish.
__attribute__((target("avx2,fma"))) void cosine_from_dots_wide(const float* dots, float a_norm,
                                                               const float* norms,
                                                               const uint32_t* slots,
                                                               size_t count, float* out) {
  const __m256 na = _mm256_set1_ps(a_norm);
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const uint32_t* s = slots + j;
    const __m256 nb = _mm256_setr_ps(norms[s[0]], norms[s[1]], norms[s[2]], norms[s[3]],
                                     norms[s[4]], norms[s[5]], norms[s[6]], norms[s[7]]);
    _mm256_storeu_ps(out + j, cosine_from_dot8(_mm256_loadu_ps(dots + j), na, nb));
  }
  for (; j < count; ++j) out[j] = cosine_from_dot(dots[j], a_norm, norms[slots[j]]);
}

// The sum of a's squares is the same sequence of operations for every pair, so it is computed
// once and shared.
__attribute__((target("avx2,fma"))) void cosine_distance_wide4(const float* pa,
                                                               const float* const* pb, size_t n,
                                                               float* out) {
  const size_t main = n & ~size_t{7};
  __m256 na = _mm256_setzero_ps();
  __m256 dot[4], nb[4];
  for (int j = 0; j < 4; ++j) dot[j] = nb[j] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i < main; i += 8) {
    const __m256 x = _mm256_loadu_ps(pa + i);
    na = _mm256_fmadd_ps(x, x, na);
    for (int j = 0; j < 4; ++j) {
      const __m256 y = _mm256_loadu_ps(pb[j] + i);
      dot[j] = _mm256_fmadd_ps(x, y, dot[j]);
      nb[j] = _mm256_fmadd_ps(y, y, nb[j]);
    }
  }
  float sa = reduce_lanes(na);
  for (size_t t = i; t < n; ++t) sa += mul_unfused(pa[t], pa[t]);
  for (int j = 0; j < 4; ++j) {
    float sd = reduce_lanes(dot[j]), sb = reduce_lanes(nb[j]);
    for (size_t t = i; t < n; ++t) {
      sd += mul_unfused(pa[t], pb[j][t]);
      sb += mul_unfused(pb[j][t], pb[j][t]);
    }
    out[j] = finish_cosine(sd, sa, sb);
  }
}

#else

float dot_product_wide(std::span<const float> a, std::span<const float> b) {
  return dot_product_scalar(a, b);
}
float l2_distance_sq_wide(std::span<const float> a, std::span<const float> b) {
  return l2_distance_sq_scalar(a, b);
}
float cosine_distance_wide(std::span<const float> a, std::span<const float> b) {
  return cosine_distance_scalar(a, b);
}
uint32_t quantized_l2_sq_wide(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return quantized_l2_sq_scalar(a, b);
}

#endif

}  // namespace kernels

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  return wide_float() ? kernels::cosine_distance_wide(a, b) : kernels::cosine_distance_scalar(a, b);
}

float l2_distance_sq(std::span<const float> a, std::span<const float> b) {
  return wide_float() ? kernels::l2_distance_sq_wide(a, b) : kernels::l2_distance_sq_scalar(a, b);
}

float dot_product(std::span<const float> a, std::span<const float> b) {
  return wide_float() ? kernels::dot_product_wide(a, b) : kernels::dot_product_scalar(a, b);
}

float cosine_norm(std::span<const float> v) { return std::sqrt(dot_product(v, v)); }

float l1_distance(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
  return s;
}

uint32_t quantized_l2_sq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return wide_int() ? kernels::quantized_l2_sq_wide(a, b) : kernels::quantized_l2_sq_scalar(a, b);
}

namespace {

// Whether pairs j .. j+count-1 share one common length with a; that length into n.
inline bool same_length(std::span<const float> a, std::span<const std::span<const float>> bs,
                        size_t j, size_t count, size_t& n) {
  n = std::min(a.size(), bs[j].size());
  for (size_t t = 1; t < count; ++t) {
    if (std::min(a.size(), bs[j + t].size()) != n) return false;
  }
  return true;
}

// Runs groups of eight pairs of one common length through `wide8` (when given), groups of four
// through `wide4`, everything else through `single`; `single` is the wide single-pair form when
// `wide` holds, else the scalar form.
template <typename Wide8, typename Wide4, typename Single>
void run_many(std::span<const float> a, std::span<const std::span<const float>> bs, float* out,
              bool wide, Wide8 wide8, Wide4 wide4, Single single) {
  size_t j = 0;
  size_t n = 0;
  while (wide && j + 4 <= bs.size()) {
    if constexpr (!std::is_same_v<Wide8, std::nullptr_t>) {
      if (j + 8 <= bs.size() && same_length(a, bs, j, 8, n)) {
        const float* pb[8];
        for (size_t t = 0; t < 8; ++t) pb[t] = bs[j + t].data();
        wide8(a.data(), pb, n, out + j);
        j += 8;
        continue;
      }
    }
    if (same_length(a, bs, j, 4, n)) {
      const float* pb[4] = {bs[j].data(), bs[j + 1].data(), bs[j + 2].data(), bs[j + 3].data()};
      wide4(a.data(), pb, n, out + j);
    } else {
      for (size_t t = 0; t < 4; ++t) out[j + t] = single(a, bs[j + t]);
    }
    j += 4;
  }
  // Two or three pairs left of one length still go side by side, the last one repeated in the
  // unused slots.
  const size_t left = bs.size() - j;
  if (wide && left >= 2) {
    const size_t n = std::min(a.size(), bs[j].size());
    bool same = true;
    for (size_t t = 1; t < left; ++t) same = same && std::min(a.size(), bs[j + t].size()) == n;
    if (same) {
      const float* pb[4];
      for (size_t t = 0; t < 4; ++t) pb[t] = bs[j + std::min(t, left - 1)].data();
      float tmp[4];
      wide4(a.data(), pb, n, tmp);
      for (size_t t = 0; t < left; ++t) out[j + t] = tmp[t];
      return;
    }
  }
  for (; j < bs.size(); ++j) out[j] = single(a, bs[j]);
}

// run_many over rows of one array, all of a's length: groups of eight, then four, then the
// last two or three side by side (the last repeated), a single one alone.
template <typename Wide8, typename Wide4, typename Single>
void run_rows(std::span<const float> a, const float* rows, size_t stride,
              std::span<const uint32_t> slots, float* out, bool wide, Wide8 wide8, Wide4 wide4,
              Single single) {
  const size_t n = a.size();
  auto row = [&](size_t j) { return rows + size_t{slots[j]} * stride; };
  size_t j = 0;
  if (wide) {
    for (; j + 8 <= slots.size(); j += 8) {
      const float* pb[8];
      for (size_t t = 0; t < 8; ++t) pb[t] = row(j + t);
      wide8(a.data(), pb, n, out + j);
    }
    if (j + 4 <= slots.size()) {
      const float* pb[4] = {row(j), row(j + 1), row(j + 2), row(j + 3)};
      wide4(a.data(), pb, n, out + j);
      j += 4;
    }
    const size_t left = slots.size() - j;
    if (left >= 2) {
      const float* pb[4];
      for (size_t t = 0; t < 4; ++t) pb[t] = row(j + std::min(t, left - 1));
      float tmp[4];
      wide4(a.data(), pb, n, tmp);
      for (size_t t = 0; t < left; ++t) out[j + t] = tmp[t];
      return;
    }
  }
  for (; j < slots.size(); ++j) out[j] = single(a, std::span<const float>(row(j), n));
}

}  // namespace

void l2_distance_sq_rows(std::span<const float> a, const float* rows, size_t stride,
                         std::span<const uint32_t> slots, float* out) {
#ifdef QV_X86
  const bool wide = wide_float();
  run_rows(a, rows, stride, slots, out, wide, kernels::l2_distance_sq_wide8,
           kernels::l2_distance_sq_wide4,
           wide ? kernels::l2_distance_sq_wide : kernels::l2_distance_sq_scalar);
#else
  for (size_t j = 0; j < slots.size(); ++j) {
    out[j] = kernels::l2_distance_sq_scalar(a, {rows + size_t{slots[j]} * stride, a.size()});
  }
#endif
}

void dot_product_rows(std::span<const float> a, const float* rows, size_t stride,
                      std::span<const uint32_t> slots, float* out) {
#ifdef QV_X86
  const bool wide = wide_float();
  run_rows(a, rows, stride, slots, out, wide, kernels::dot_product_wide8,
           kernels::dot_product_wide4,
           wide ? kernels::dot_product_wide : kernels::dot_product_scalar);
#else
  for (size_t j = 0; j < slots.size(); ++j) {
    out[j] = kernels::dot_product_scalar(a, {rows + size_t{slots[j]} * stride, a.size()});
  }
#endif
}

void cosine_from_dot_rows(std::span<const float> a, float a_norm, const float* rows,
                          size_t stride, const float* norms, std::span<const uint32_t> slots,
                          float* out, bool ahead) {
#ifdef QV_X86
  if (wide_float() && stride < (size_t{1} << 32) / sizeof(float)) {
    kernels::cosine_from_dot_rows_wide(a.data(), a.size(), a_norm, rows, stride, norms,
                                       slots.data(), slots.size(), out, ahead);
    return;
  }
#endif
  for (size_t j = 0; j < slots.size(); ++j) {
    if (ahead && j % 8 == 0) {
      for (size_t t = j + 8; t < std::min(slots.size(), j + 16); ++t) {
        prefetch_vector({rows + size_t{slots[t]} * stride, a.size()});
      }
    }
    const float dot =
        kernels::dot_product_scalar(a, {rows + size_t{slots[j]} * stride, a.size()});
    out[j] = cosine_from_dot(dot, a_norm, norms[slots[j]]);
  }
}

void l2_distance_sq_run(std::span<const float> a, const float* rows, size_t stride, size_t count,
                        float* out) {
#ifdef QV_X86
  if (wide_float()) {
    kernels::l2_distance_sq_run_wide(a.data(), a.size(), rows, stride, count, out);
    return;
  }
#endif
  for (size_t j = 0; j < count; ++j) {
    out[j] = kernels::l2_distance_sq_scalar(a, {rows + j * stride, a.size()});
  }
}

void dot_product_run(std::span<const float> a, const float* rows, size_t stride, size_t count,
                     float* out) {
#ifdef QV_X86
  if (wide_float()) {
    kernels::dot_product_run_wide(a.data(), a.size(), rows, stride, count, out);
    return;
  }
#endif
  for (size_t j = 0; j < count; ++j) {
    out[j] = kernels::dot_product_scalar(a, {rows + j * stride, a.size()});
  }
}

void cosine_from_dot_run(std::span<const float> a, float a_norm, const float* rows, size_t stride,
                         const float* norms, size_t count, float* out) {
#ifdef QV_X86
  if (wide_float()) {
    kernels::cosine_from_dot_run_wide(a.data(), a.size(), a_norm, rows, stride, norms, count,
                                      out);
    return;
  }
#endif
  for (size_t j = 0; j < count; ++j) {
    const float dot = kernels::dot_product_scalar(a, {rows + j * stride, a.size()});
    out[j] = cosine_from_dot(dot, a_norm, norms[j]);
  }
}

namespace {

// Also the first call, which fills the feature cache.
[[gnu::noinline]] void cosine_from_dots_first_or_scalar(const float* dots, float a_norm,
                                                        const float* norms,
                                                        std::span<const uint32_t> slots,
                                                        float* out) {
#ifdef QV_X86
  if (wide_float()) {
    kernels::cosine_from_dots_wide(dots, a_norm, norms, slots.data(), slots.size(), out);
    return;
  }
#endif
  for (size_t j = 0; j < slots.size(); ++j) {
    out[j] = cosine_from_dot(dots[j], a_norm, norms[slots[j]]);
  }
}

}  // namespace

// The common call is a test of the filled feature cache and a jump: the build calls this for
// every few pairs it measures.
void cosine_from_dots(const float* dots, float a_norm, const float* norms,
                      std::span<const uint32_t> slots, float* out) {
#ifdef QV_X86
  constexpr uint32_t kWide = kFilled | kAvx2 | kFma;
  if ((cpu_features.load(std::memory_order_relaxed) & kWide) == kWide) {
    return kernels::cosine_from_dots_wide(dots, a_norm, norms, slots.data(), slots.size(), out);
  }
#endif
  cosine_from_dots_first_or_scalar(dots, a_norm, norms, slots, out);
}

void cosine_distance_many(std::span<const float> a, std::span<const std::span<const float>> bs,
                          float* out) {
#ifdef QV_X86
  const bool wide = wide_float();
  run_many(a, bs, out, wide, nullptr, kernels::cosine_distance_wide4,
           wide ? kernels::cosine_distance_wide : kernels::cosine_distance_scalar);
#else
  for (size_t j = 0; j < bs.size(); ++j) out[j] = kernels::cosine_distance_scalar(a, bs[j]);
#endif
}

void l2_distance_sq_many(std::span<const float> a, std::span<const std::span<const float>> bs,
                         float* out) {
#ifdef QV_X86
  const bool wide = wide_float();
  run_many(a, bs, out, wide, kernels::l2_distance_sq_wide8, kernels::l2_distance_sq_wide4,
           wide ? kernels::l2_distance_sq_wide : kernels::l2_distance_sq_scalar);
#else
  for (size_t j = 0; j < bs.size(); ++j) out[j] = kernels::l2_distance_sq_scalar(a, bs[j]);
#endif
}

void dot_product_many(std::span<const float> a, std::span<const std::span<const float>> bs,
                      float* out) {
#ifdef QV_X86
  const bool wide = wide_float();
  run_many(a, bs, out, wide, kernels::dot_product_wide8, kernels::dot_product_wide4,
           wide ? kernels::dot_product_wide : kernels::dot_product_scalar);
#else
  for (size_t j = 0; j < bs.size(); ++j) out[j] = kernels::dot_product_scalar(a, bs[j]);
#endif
}

}  // namespace qv
