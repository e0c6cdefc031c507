// Byte-level pieces of JSON text shared by the reader and the validating scanner, so that
// both accept exactly the same strings.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace qv::json_bytes {

// Length of the well-formed UTF-8 sequence starting at p (whose first byte is >= 0x80),
// or 0 when it is malformed or cut off by `end`: no overlong forms, no surrogates, nothing
// above U+10FFFF.
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return (avail >= 2 && cont(p[1])) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char b1 = p[1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return (cont(b1) && cont(p[2])) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char b1 = p[1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return (cont(b1) && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

// ---- String runs ----
// Each finds the first byte in [p, end) that a string's scan must stop at (a quote, a
// backslash, a control character or a non-ASCII byte), or end when there is none; one per
// instruction set, with the same answers. `begin` is where the whole text starts: a run that
// nears `end` reads the text's last vector in one load, which needs that many bytes before
// `end`; a shorter text is finished a byte at a time.

#define QV_JSON_BYTES_INLINE inline __attribute__((always_inline))

QV_JSON_BYTES_INLINE bool is_string_stop(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

QV_JSON_BYTES_INLINE const char* string_run_bytes(const char* p, const char* end) {
  while (p != end && !is_string_stop(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Eight bytes at a time in a machine word: what every processor has.
struct WordRun {
  static constexpr uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr uint64_t kHighs = 0x8080808080808080ULL;

  // The high bit of each stop byte of `w` (the first in memory lowest) is set, and possibly of
  // bytes above the first one (a borrow runs upward): the lowest set bit is always exact.
  static QV_JSON_BYTES_INLINE uint64_t stops(uint64_t w) {
    // Flipping bit 0x02 turns a quote into 0x20 and keeps the control characters below it:
    // one borrow (below 0x21) or high bit (0x80 or more) finds quotes, controls and non-ASCII.
    uint64_t x = w ^ (kOnes * 0x02);
    uint64_t b = w ^ (kOnes * '\\');
    return (((b - kOnes) & ~b) | (x - kOnes * 0x21) | x) & kHighs;
  }

  static constexpr ptrdiff_t kWidth = 8;

  // The first stop byte among the kWidth at p, or null.
  static QV_JSON_BYTES_INLINE const char* first(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    uint64_t m = stops(w);
    return m != 0 ? p + std::countr_zero(m) / 8 : nullptr;
  }

  static QV_JSON_BYTES_INLINE const char* find(const char* /*begin*/, const char* p,
                                               const char* end) {
    while (end - p >= kWidth) {
      if (const char* q = first(p)) return q;
      p += kWidth;
    }
    return string_run_bytes(p, end);
  }
};

#if defined(__SSE2__)
// Sixteen bytes at a time: every x86-64 processor has these compares.
struct Sse2Run {
  static QV_JSON_BYTES_INLINE unsigned stops(const char* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Flipping bit 0x02 turns a quote into 0x20 and keeps the control characters below it;
    // bytes >= 0x80 are negative: one signed compare finds quotes, controls and non-ASCII.
    __m128i low = _mm_cmpgt_epi8(_mm_set1_epi8(0x21), _mm_xor_si128(v, _mm_set1_epi8(0x02)));
    __m128i m = _mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  }

  static constexpr ptrdiff_t kWidth = 16;

  static QV_JSON_BYTES_INLINE const char* first(const char* p) {
    unsigned m = stops(p);
    return m != 0 ? p + __builtin_ctz(m) : nullptr;
  }

  // The last 1..15 bytes of [p, end) through the text's last sixteen.
  static QV_JSON_BYTES_INLINE const char* tail(const char* begin, const char* p,
                                               const char* end) {
    if (p == end) return end;
    if (end - begin < 16) return string_run_bytes(p, end);
    unsigned m = stops(end - 16) >> (16 - (end - p));
    return m != 0 ? p + __builtin_ctz(m) : end;
  }

  static QV_JSON_BYTES_INLINE const char* find(const char* begin, const char* p,
                                               const char* end) {
    while (end - p >= 16) {
      unsigned m = stops(p);
      if (m != 0) return p + __builtin_ctz(m);
      p += 16;
    }
    return tail(begin, p, end);
  }
};

// Thirty-two bytes at a time, on processors that have AVX2. `find` is not forced inline:
// code compiled for other processors may then name it in a template it never runs, and code
// compiled for AVX2 (chosen after asking the processor) inlines it all the same.
struct Avx2Run {
  __attribute__((target("avx2"))) static QV_JSON_BYTES_INLINE uint32_t stops(const char* p) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // As Sse2Run::stops.
    __m256i low =
        _mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), _mm256_xor_si256(v, _mm256_set1_epi8(0x02)));
    __m256i m = _mm256_or_si256(low, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    return static_cast<uint32_t>(_mm256_movemask_epi8(m));
  }

  // Most strings are short: the first look is sixteen bytes wide, the longer runs after it
  // thirty-two.
  static constexpr ptrdiff_t kWidth = Sse2Run::kWidth;
  static QV_JSON_BYTES_INLINE const char* first(const char* p) { return Sse2Run::first(p); }

  __attribute__((target("avx2"))) static inline const char* find(
      const char* begin, const char* p, const char* end) {
    while (end - p >= 32) {
      uint32_t m = stops(p);
      if (m != 0) return p + __builtin_ctz(m);
      p += 32;
    }
    if (end - p >= 16) {
      unsigned m = Sse2Run::stops(p);
      if (m != 0) return p + __builtin_ctz(m);
      p += 16;
    }
    return Sse2Run::tail(begin, p, end);
  }
};
#endif

// The first stop byte in [p, end), for the readers that run one string at a time.
inline const char* string_run(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    unsigned m = Sse2Run::stops(p);
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
  return string_run_bytes(p, end);
#else
  return WordRun::find(p, p, end);
#endif
}

}  // namespace qv::json_bytes
