// The bounds, for one row j and a query q, both coded as step * code + rest:
//   the dot product the row kernels measure lies within u(n + 32) |q| |v| of q.v (a sum of n
//   fused products in at most n/8 + 8 roundings, and the coded product's own three roundings);
//   q.v lies within |q| |v - v'| + |q - q'| |v'| of q'.v', which the 8-bit sums give exactly.
// Every norm there is bounded from above in double precision when the codes are made. In the
// cosine's terms the bound is divided by the kept norms, and a slack of 32u (1 + |c|) covers
// the roundings of that division and of the finish (1 - c) on both sides; |c| is at most
// |q'| |v'| over the norms, so that part of the slack goes with each row's o. Where the kernels
// clamp c to [-1, 1] the bounds are not clamped: the count-th smallest upper bound is taken as
// at least 0, and a count-th smallest of 2 or more keeps every row.
#include "vector/row_codes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_X86 1
#endif

namespace qv {
namespace {

constexpr size_t kBlock = 16;
constexpr double kLowNorm = 1e-12, kHighNorm = 1e12;
constexpr float kUnit = 0x1p-24f;
constexpr float kSlack = 32 * kUnit;
// Each product rounded below the normal range loses far less than this, which is itself a
// normal number: arithmetic on subnormal ones takes a slow path on many processors.
constexpr float kTiny = 0x1p-100f;

// The least float not below x (x finite and not negative).
float up(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// A vector's codes (in [-127, 127]) and step; the bounds of |v - step * code| and of |v| go
// to `off` and `norm`. False when a value is not finite.
bool code_of(const float* v, size_t dim, int8_t* out, float& step, float& off, double& norm) {
  float top = 0.0f;
  for (size_t i = 0; i < dim; ++i) {
    if (!std::isfinite(v[i])) return false;
    top = std::max(top, std::fabs(v[i]));
  }
  step = top / 127.0f;
  double err = 0.0, sq = 0.0;
  for (size_t i = 0; i < dim; ++i) {
    // Any code will do (the residual below is of the code chosen): rounded half away from
    // zero without a call.
    const float x = step > 0.0f ? v[i] / step : 0.0f;
    int c = static_cast<int>(x + (x < 0.0f ? -0.5f : 0.5f));
    c = std::clamp(c, -127, 127);
    out[i] = static_cast<int8_t>(c);
    const double d = static_cast<double>(v[i]) - static_cast<double>(step) * static_cast<double>(c);
    err += d * d;
    sq += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  }
  off = up(std::sqrt(err) * (1.0 + 1e-12));
  norm = std::sqrt(sq) * (1.0 + 1e-12);
  return true;
}

// What a pass keeps per thread, so that it allocates nothing once warm.
struct PassScratch {
  std::vector<int8_t> query;
  std::vector<int32_t> quads;
  std::vector<float> lows;
  std::vector<float> uppers;
};

PassScratch& pass_scratch() {
  thread_local PassScratch scratch;
  return scratch;
}

// The query's side of the pass: c' = sum * scale * row's w, and the bound of |c - c'| is
// near * row's o + far * row's h + the slack.
struct QuerySide {
  const int32_t* quads;  // four codes per word
  int32_t bias;          // 128 * the sum of the codes: what the rows' bias adds
  float scale;           // step / norm
  float near;            // bounds (|q| or |q'|) / norm, and a little more for roundings
  float far;             // bounds (|q - q'| + u (n + 32) |q'|) / norm, likewise
};

#ifdef QV_X86
// Q, when not 0, is the number of code words a row takes, fixed at compile time: the query's
// words then stay in registers across the blocks.
template <size_t Q>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void bound_pass(
    const uint8_t* codes, size_t quads, size_t rows, const float* ws, const float* os,
    const float* hs, const QuerySide& q, size_t count, PassScratch& s,
    std::vector<uint32_t>& out) {
  if constexpr (Q != 0) quads = Q;
  __m512i words[Q == 0 ? 1 : Q];
  if constexpr (Q != 0) {
    for (size_t t = 0; t < Q; ++t) words[t] = _mm512_set1_epi32(q.quads[t]);
  }
  const size_t blocks = (rows + kBlock - 1) / kBlock;
  s.lows.resize(blocks * kBlock);
  // Plain pointers: through the scratch (thread-local) every store below might move the vectors'
  // own pointers, and reading them again reaches the thread's storage through a call, before
  // which the wide registers are cleared.
  float* lows = s.lows.data();
  // The count smallest upper bounds met so far, ascending; the count-th is the bound. Up to
  // 16 of them sit in one register, into which a new one goes without a branch on where.
  const float far_away = std::numeric_limits<float>::infinity();
  s.uppers.assign(count, far_away);
  float* best = s.uppers.data();
  size_t filled = 0;
  float bound = far_away;
  __m512 top = _mm512_set1_ps(far_away);
  const __m512i before = _mm512_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  const __m512i at_count = _mm512_set1_epi32(static_cast<int>(count - 1));
  alignas(64) float block_uppers[kBlock];
  const bool in_register = count <= kBlock;
  const __m512i bias = _mm512_set1_epi32(q.bias);
  const __m512 scale = _mm512_set1_ps(q.scale);
  const __m512 near = _mm512_set1_ps(q.near), far = _mm512_set1_ps(q.far);
  const __m512 one = _mm512_set1_ps(1.0f), slack = _mm512_set1_ps(kSlack);
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* at = codes + b * quads * 64;
    // Four sums in flight: integer sums are the same in any order.
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    if constexpr (Q != 0) {
#pragma GCC unroll 16
      for (size_t t = 0; t < Q; t += 4) {
        a0 = _mm512_dpbusd_epi32(a0, _mm512_loadu_si512(at + t * 64), words[t]);
        a1 = _mm512_dpbusd_epi32(a1, _mm512_loadu_si512(at + (t + 1) * 64), words[t + 1]);
        a2 = _mm512_dpbusd_epi32(a2, _mm512_loadu_si512(at + (t + 2) * 64), words[t + 2]);
        a3 = _mm512_dpbusd_epi32(a3, _mm512_loadu_si512(at + (t + 3) * 64), words[t + 3]);
      }
    }
    for (size_t t = Q; t < quads; t += 4) {
      a0 = _mm512_dpbusd_epi32(a0, _mm512_loadu_si512(at + t * 64), _mm512_set1_epi32(q.quads[t]));
      a1 = _mm512_dpbusd_epi32(a1, _mm512_loadu_si512(at + (t + 1) * 64),
                               _mm512_set1_epi32(q.quads[t + 1]));
      a2 = _mm512_dpbusd_epi32(a2, _mm512_loadu_si512(at + (t + 2) * 64),
                               _mm512_set1_epi32(q.quads[t + 2]));
      a3 = _mm512_dpbusd_epi32(a3, _mm512_loadu_si512(at + (t + 3) * 64),
                               _mm512_set1_epi32(q.quads[t + 3]));
    }
    const __m512i sum = _mm512_sub_epi32(
        _mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)), bias);
    const size_t r = b * kBlock;
    // The zero-masked conversion: the plain one trips a false uninitialized warning in this
    // compiler's headers, as do plain min and max.
    const __m512 c = _mm512_mul_ps(_mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, sum), scale),
                                   _mm512_loadu_ps(ws + r));
    const __m512 eps =
        _mm512_fmadd_ps(near, _mm512_loadu_ps(os + r),
                        _mm512_fmadd_ps(far, _mm512_loadu_ps(hs + r), slack));
    const __m512 m = _mm512_sub_ps(one, c);
    const __m512 lower = _mm512_sub_ps(m, eps), upper = _mm512_add_ps(m, eps);
    _mm512_storeu_ps(lows + r, lower);
    const __mmask16 live =
        rows - r >= kBlock ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (rows - r)) - 1);
    const __mmask16 beats = _mm512_mask_cmp_ps_mask(live, upper, _mm512_set1_ps(bound), _CMP_LT_OQ);
    if (beats != 0) {
      _mm512_store_ps(block_uppers, upper);
      for (unsigned bits = beats; bits != 0; bits &= bits - 1) {
        const float u = block_uppers[std::countr_zero(bits)];
        // An earlier one of the block may have lowered the bound.
        if (!(u < bound)) continue;
        if (in_register) {
          // The lanes above u move up one; the first of them takes u.
          const __mmask16 above = _mm512_cmp_ps_mask(top, _mm512_set1_ps(u), _CMP_GT_OQ);
          const __mmask16 first = static_cast<__mmask16>(above & ~(above << 1));
          top = _mm512_mask_mov_ps(top, above, _mm512_maskz_permutexvar_ps(0xFFFF, before, top));
          top = _mm512_mask_mov_ps(top, first, _mm512_set1_ps(u));
          bound = _mm512_cvtss_f32(_mm512_maskz_permutexvar_ps(0xFFFF, at_count, top));
          continue;
        }
        size_t p = filled < count ? filled++ : count - 1;
        for (; p > 0 && best[p - 1] > u; --p) best[p] = best[p - 1];
        best[p] = u;
        if (filled == count) bound = best[count - 1];
      }
    }
  }
  // A distance below 0 is 0; none is above 2, so with a bound of 2 every row can be nearest.
  bound = std::max(bound, 0.0f);
  if (!(bound < 2.0f)) {
    out.resize(rows);
    for (size_t j = 0; j < rows; ++j) out[j] = static_cast<uint32_t>(j);
    return;
  }
  // Every row whose lower bound does not pass the count-th smallest upper bound.
  out.resize(blocks * kBlock);
  uint32_t* kept = out.data();
  size_t found = 0;
  const __m512 last = _mm512_set1_ps(bound);
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t r = b * kBlock;
    const __mmask16 live =
        rows - r >= kBlock ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (rows - r)) - 1);
    const __mmask16 keep =
        _mm512_mask_cmp_ps_mask(live, _mm512_loadu_ps(lows + r), last, _CMP_LE_OQ);
    _mm512_mask_compressstoreu_epi32(kept + found, keep,
                                     _mm512_add_epi32(iota, _mm512_set1_epi32(static_cast<int>(r))));
    found += static_cast<size_t>(std::popcount(static_cast<unsigned>(keep)));
  }
  out.resize(found);
}
#endif

}  // namespace

namespace {
std::atomic<bool> turned_off{false};
}  // namespace

RowCodes::OffForTests::OffForTests() : was_(turned_off.exchange(true)) {}
RowCodes::OffForTests::~OffForTests() { turned_off.store(was_); }

bool RowCodes::available() {
#ifdef QV_X86
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
  }();
  return has && !turned_off.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

std::optional<RowCodes> RowCodes::make(const float* rows, size_t dim, size_t count,
                                       const float* norms) {
  if (dim == 0 || dim > kMaxDim || count == 0 || count > (size_t{1} << 31)) return std::nullopt;
  RowCodes rc;
  rc.dim_ = dim;
  rc.rows_ = count;
  rc.quads_ = (dim + 15) / 16 * 4;
  const size_t blocks = (count + kBlock - 1) / kBlock;
  rc.codes_.assign(blocks * rc.quads_ * 64, 128);
  for (auto* v : {&rc.w_, &rc.o_, &rc.h_}) v->assign(blocks * kBlock, 0.0f);
  // What products below the normal range may lose, over the query's norm (at least kLowNorm).
  const double tiny = static_cast<double>(rc.quads_ * 4) * static_cast<double>(kTiny) / kLowNorm;
  std::vector<int8_t> code(dim);
  for (size_t j = 0; j < count; ++j) {
    const float nv = norms[j];
    if (!(nv == 0.0f || (nv >= kLowNorm && nv <= kHighNorm))) return std::nullopt;
    float step = 0.0f, off = 0.0f;
    double norm = 0.0;
    if (!code_of(rows + j * dim, dim, code.data(), step, off, norm)) return std::nullopt;
    uint8_t* block = rc.codes_.data() + (j / kBlock) * rc.quads_ * 64 + (j % kBlock) * 4;
    for (size_t i = 0; i < dim; ++i) {
      block[(i / 4) * 64 + i % 4] = static_cast<uint8_t>(code[i] + 128);
    }
    // A zero norm gives the distance 1 whatever the dot product: c' = 0 and only the slack.
    if (nv == 0.0f) continue;
    const double inv = 1.0 / static_cast<double>(nv);
    rc.w_[j] = static_cast<float>(static_cast<double>(step) * inv);
    const double h = (norm + static_cast<double>(off)) * inv * (1.0 + 1e-12);
    rc.o_[j] = up((static_cast<double>(off) + tiny) * inv * (1.0 + 1e-12) +
                  static_cast<double>(kSlack) * h * 1.01);
    rc.h_[j] = up(h);
  }
  return rc;
}

bool RowCodes::candidates(std::span<const float> query, float query_norm, size_t count,
                          std::vector<uint32_t>& out) const {
  if (query.size() != dim_ || count == 0 || count >= rows_ || !available()) return false;
  if (!(query_norm >= kLowNorm && query_norm <= kHighNorm)) return false;
#ifdef QV_X86
  PassScratch& s = pass_scratch();
  s.query.assign(quads_ * 4, 0);
  QuerySide q{};
  float step = 0.0f, off = 0.0f;
  double norm = 0.0;
  if (!code_of(query.data(), dim_, s.query.data(), step, off, norm)) return false;
  s.quads.resize(quads_);
  int32_t total = 0;
  for (size_t t = 0; t < quads_; ++t) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int8_t c = s.query[t * 4 + i];
      total += c;
      word |= uint32_t{static_cast<uint8_t>(c)} << (8 * i);
    }
    s.quads[t] = static_cast<int32_t>(word);
  }
  q.quads = s.quads.data();
  q.bias = 128 * total;
  // |q| and |q'| are both within norm + off; the measured dot product's rounding is within
  // u (n + 32) |q| |v|, the rows' side of which their h carries.
  const double inv = 1.0 / static_cast<double>(query_norm);
  const double reach = norm + static_cast<double>(off);
  const double rounding = static_cast<double>(kUnit) * static_cast<double>(dim_ + 32);
  q.scale = static_cast<float>(static_cast<double>(step) * inv);
  // The pass's own roundings (a few, each relative to a sum of like terms) are covered by a
  // ten-thousandth more.
  q.near = up(reach * inv * 1.0001);
  q.far = up((static_cast<double>(off) + rounding * reach) * inv * 1.0001);
  // Rows of 49 to 64 values (16 words) are common enough to earn their own pass.
  if (quads_ == 16) {
    bound_pass<16>(codes_.data(), quads_, rows_, w_.data(), o_.data(), h_.data(), q, count, s, out);
  } else {
    bound_pass<0>(codes_.data(), quads_, rows_, w_.data(), o_.data(), h_.data(), q, count, s, out);
  }
  return true;
#else
  (void)out;
  return false;
#endif
}

}  // namespace qv
