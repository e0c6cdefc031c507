// A compact flat object, read as bit masks: one bit per byte for quotes, backslashes,
// colons, and the bytes that would make the text something else (a brace, a bracket or
// white space outside a string). Without backslashes every quote opens or closes a string,
// so the bytes inside strings are a running parity of the quotes; a colon outside them
// ends a key, which lies between the two quotes just before it.
#include "core/compact_member_plan.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

namespace {

// Past this length the members are mostly long values, which the walk skips as fast.
constexpr size_t kLongestCompact = 4096;

struct BlockMasks {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t colon = 0;
  uint64_t brace_or_space = 0;  // braces and brackets of either side, white space
};

#define QV_SCAN_INLINE inline __attribute__((always_inline))

// Bit i set when an odd number of bits at or below i are set.
QV_SCAN_INLINE uint64_t prefix_parity(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Sixteen bytes a compare, on every x86-64; the last block is read from a copy, since the
// text may end anywhere.
struct NarrowBlocks {
#if defined(__SSE2__)
  static QV_SCAN_INLINE uint64_t bits(__m128i m) {
    return static_cast<uint32_t>(_mm_movemask_epi8(m));
  }
#endif
  static QV_SCAN_INLINE BlockMasks read(const char* p, size_t n) {
    alignas(16) char tail[64];
    if (n < 64) {
      std::memset(tail, 'x', sizeof tail);
      std::memcpy(tail, p, n);
      p = tail;
    }
    BlockMasks m;
#if defined(__SSE2__)
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // Setting bit 0x20 turns '[' into '{' and ']' into '}', and no other byte into either.
      __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
      __m128i brace = _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                   _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
      // Bytes up to 0x20: white space, and control bytes no JSON text holds unescaped.
      __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v);
      const int at = 16 * k;
      m.quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << at;
      m.backslash |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << at;
      m.colon |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))) << at;
      m.brace_or_space |= bits(_mm_or_si128(brace, low)) << at;
    }
#else
    for (int k = 0; k < 64; ++k) {
      const unsigned char c = static_cast<unsigned char>(p[k]);
      const uint64_t bit = uint64_t{1} << k;
      const unsigned char folded = c | 0x20;
      if (c == '"') m.quote |= bit;
      if (c == '\\') m.backslash |= bit;
      if (c == ':') m.colon |= bit;
      if (folded == '{' || folded == '}' || c <= 0x20) m.brace_or_space |= bit;
    }
#endif
    return m;
  }
  static QV_SCAN_INLINE uint64_t parity(uint64_t x) { return prefix_parity(x); }
};

#if defined(__x86_64__)
#define QV_WIDE_TARGET __attribute__((target("avx512f,avx512bw,pclmul")))
// Sixty-four bytes a compare where the processor has them; a masked load reads the last
// block without touching the bytes past the text.
struct WideBlocks {
  static inline QV_WIDE_TARGET BlockMasks read(const char* p, size_t n) {
    const __mmask64 keep = n < 64 ? (uint64_t{1} << n) - 1 : ~uint64_t{0};
    const __m512i v = _mm512_maskz_loadu_epi8(keep, p);
    const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
    BlockMasks m;
    m.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
    m.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    m.colon = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':'));
    m.brace_or_space = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{')) |
                       _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}')) |
                       _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x20));
    return m;
  }
  // A carry-less product with all ones is the running parity.
  static inline QV_WIDE_TARGET uint64_t parity(uint64_t x) {
    const __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)),
                                           _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
  }
};
#endif

// The mask shifted up by s (1..63) bits, the previous block's top bits coming in below.
QV_SCAN_INLINE uint64_t shifted_in(uint64_t mask, uint64_t previous, unsigned s) {
  return (mask << s) | (previous >> (64 - s));
}

// Just past the value that starts at `i` of a compact flat text without escapes: a string
// ends at its next quote, a scalar at the comma or brace after it.
inline size_t value_end(std::string_view t, size_t i) {
  if (t[i] == '"') return t.find('"', i + 1) + 1;
  size_t j = i;
  while (t[j] != ',' && t[j] != '}') ++j;
  return j;
}

QV_SCAN_INLINE uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
QV_SCAN_INLINE uint32_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Keys are short: whole words, the last one overlapping the one before, beat a call.
QV_SCAN_INLINE bool same_bytes(const char* a, std::string_view b) {
  const size_t n = b.size();
  if (n >= 8) {
    for (size_t k = 0; k + 8 < n; k += 8) {
      if (load8(a + k) != load8(b.data() + k)) return false;
    }
    return load8(a + n - 8) == load8(b.data() + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b.data()) && load4(a + n - 4) == load4(b.data() + n - 4);
  for (size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// Whether the text is a compact flat object; its plan in `plan` when it is.
template <class Blocks>
QV_SCAN_INLINE bool plan_compact(std::string_view t, std::span<const MemberEdit> edits,
                                 SplicePlan& plan) {
  const size_t n = t.size();
  if (n < 2 || n > kLongestCompact || t.front() != '{' || t.back() != '}') return false;
  // Where each edit's key was last seen: the position of the colon after it.
  std::array<size_t, kMaxMemberEdits> last_colon;
  std::array<unsigned, kMaxMemberEdits> span{};  // the key's length and its two quotes
  for (size_t e = 0; e < edits.size(); ++e) {
    last_colon[e] = 0;
    span[e] = static_cast<unsigned>(edits[e].key.size() + 2);
    if (span[e] > 63) return false;
  }
  uint64_t in_string_carry = 0;
  uint64_t previous_quote = 0;
  bool any_colon = false;
  for (size_t at = 0; at < n; at += 64) {
    const size_t left = n - at;
    const BlockMasks m = Blocks::read(t.data() + at, left);
    if (m.backslash != 0) return false;
    const uint64_t valid = left < 64 ? (uint64_t{1} << left) - 1 : ~uint64_t{0};
    const uint64_t in_string = Blocks::parity(m.quote) ^ in_string_carry;
    in_string_carry = uint64_t{0} - (in_string >> 63);
    const uint64_t outside = ~in_string & valid;
    // Only the opening and the closing brace may stand outside the strings.
    uint64_t allowed = at == 0 ? 1 : 0;
    if (left <= 64) allowed |= uint64_t{1} << (left - 1);
    if ((m.brace_or_space & outside & ~allowed) != 0) return false;
    const uint64_t colons = m.colon & outside;
    if (colons != 0) {
      any_colon = true;
      const uint64_t closes_key = colons & shifted_in(m.quote, previous_quote, 1);
      for (size_t e = 0; e < edits.size(); ++e) {
        uint64_t found = closes_key & shifted_in(m.quote, previous_quote, span[e]);
        while (found != 0) {
          const size_t top = 63 - static_cast<size_t>(std::countl_zero(found));
          const size_t colon = at + top;
          const std::string_view key = edits[e].key;
          if (same_bytes(t.data() + colon - 1 - key.size(), key)) {
            last_colon[e] = colon;
            break;
          }
          found &= ~(uint64_t{1} << top);
        }
      }
    }
    previous_quote = m.quote;
  }
  if (in_string_carry != 0) return false;
  plan.close = n - 1;
  plan.has_members = any_colon;
  for (size_t e = 0; e < edits.size(); ++e) {
    if (last_colon[e] == 0) {
      plan.hits[e] = SplicePlan::Hit{};
      continue;
    }
    const size_t begin = last_colon[e] + 1;
    plan.hits[e] = SplicePlan::Hit{begin, value_end(t, begin), true};
  }
  return true;
}

bool plan_narrow(std::string_view t, std::span<const MemberEdit> edits, SplicePlan& plan) {
  return plan_compact<NarrowBlocks>(t, edits, plan);
}

#if defined(__x86_64__)
QV_WIDE_TARGET bool plan_wide(std::string_view t, std::span<const MemberEdit> edits,
                              SplicePlan& plan) {
  return plan_compact<WideBlocks>(t, edits, plan);
}

// Asked once, at the first plan: not from a static initializer, which may run before the
// processor's features are read.
bool wide_compares() {
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("pclmul");
  }();
  return wide;
}
#endif

}  // namespace

bool plan_compact_member_edits(std::string_view text, std::span<const MemberEdit> edits,
                               SplicePlan& plan) {
  if (edits.size() > kMaxMemberEdits) return false;
#if defined(__x86_64__)
  if (wide_compares()) return plan_wide(text, edits, plan);
#endif
  return plan_narrow(text, edits, plan);
}

std::optional<SplicePlan> plan_member_edits_of_stored(std::string_view text,
                                                      std::span<const MemberEdit> edits) {
  SplicePlan plan;
  if (plan_compact_member_edits(text, edits, plan)) return plan;
  return plan_member_edits(text, edits);
}

namespace compact_member_plan_detail {
bool plan_with_sixteen_byte_compares(std::string_view text, std::span<const MemberEdit> edits,
                                     SplicePlan& plan) {
  return edits.size() <= kMaxMemberEdits && plan_narrow(text, edits, plan);
}
}  // namespace compact_member_plan_detail

}  // namespace qv
