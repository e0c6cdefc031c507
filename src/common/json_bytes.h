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

// ---- UTF-8 runs ----
// From a byte >= 0x80 inside a string, after ASCII: past the well-formed UTF-8 that follows,
// up to a quote, a backslash or a control byte (or the end), or null at a malformed sequence.

// A sequence at a time. Text in most languages holds them back to back: they are taken in
// one loop rather than one string run each.
QV_JSON_BYTES_INLINE const char* utf8_run_sequences(const char* p, const char* end) {
  do {
    size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return nullptr;
    p += n;
  } while (p != end && static_cast<unsigned char>(*p) >= 0x80);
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

  static QV_JSON_BYTES_INLINE const char* utf8_run(const char* p, const char* end) {
    return utf8_run_sequences(p, end);
  }
};

#if defined(__SSE2__)
// Sixteen bytes at a time: every x86-64 processor has these compares.
struct Sse2Run {
  static QV_JSON_BYTES_INLINE unsigned stops(const char* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Flipping bit 0x02 turns a quote into 0x20 and keeps the control characters below it;
    // bytes >= 0x80 are negative: a signed subtraction of 0x21, saturating, leaves the sign
    // bit of quotes, controls and non-ASCII set, which is all the mask reads.
    __m128i low = _mm_subs_epi8(_mm_xor_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x21));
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

  // Validating UTF-8 a vector at a time needs byte shuffles, which SSE2 lacks.
  static QV_JSON_BYTES_INLINE const char* utf8_run(const char* p, const char* end) {
    return utf8_run_sequences(p, end);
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
        _mm256_subs_epi8(_mm256_xor_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8(0x21));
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

  // A sixteen-entry table in both halves of a vector, for the byte shuffles.
  __attribute__((target("avx2"))) static QV_JSON_BYTES_INLINE __m256i table(__m128i entries) {
    return _mm256_broadcastsi128_si256(entries);
  }

  // UTF-8 checked thirty-two bytes at a time. Each byte's class is looked up from the
  // high nibble of the byte before it, that byte's low nibble and its own high nibble; the
  // three lookups share a bit only for a pair no well-formed text holds (a lead byte without
  // its continuation, a continuation without a lead, an overlong form, a surrogate, a code
  // point above U+10FFFF). A continuation that follows another is wrong unless two or three
  // bytes back stands a lead of a three- or four-byte sequence.
  // Out of line: its tables would otherwise be built on every scan, ASCII ones too.
  __attribute__((target("avx2"), noinline)) static const char* utf8_run(const char* p,
                                                                        const char* end) {
    constexpr char kTooShort = 1 << 0;   // a lead, then no continuation
    constexpr char kTooLong = 1 << 1;    // ASCII, then a continuation
    constexpr char kOverlong3 = 1 << 2;  // E0, then 80..9F
    constexpr char kTooLarge = 1 << 3;   // F4, then 90..BF; F5..FF
    constexpr char kSurrogate = 1 << 4;  // ED, then A0..BF
    constexpr char kOverlong2 = 1 << 5;  // C0 or C1
    constexpr char kTooLarge1000 = 1 << 6;  // F5..FF, then 80..8F
    constexpr char kOverlong4 = 1 << 6;     // F0, then 80..8F
    constexpr char kTwoConts = static_cast<char>(1 << 7);  // a continuation, then another
    constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
    // By the high nibble of the byte before.
    const __m256i before_high = table(_mm_setr_epi8(
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
        kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
        kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
    // By the low nibble of the byte before.
    const __m256i before_low = table(_mm_setr_epi8(
        kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
        kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000));
    // By the byte's own high nibble.
    const __m256i own_high = table(_mm_setr_epi8(
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
        kTooShort, kTooShort));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // The first bytes of the last vector that count; the others read as ASCII.
    alignas(32) static constexpr char kKeep[64] = {
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

    __m256i before = _mm256_setzero_si256();  // what precedes p is ASCII
    __m256i error = _mm256_setzero_si256();
    for (;;) {
      __m256i v;
      if (end - p >= 32) {
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      } else {
        // The text's last bytes, then zeros: control bytes, which end the run.
        alignas(32) char last[32] = {};
        std::memcpy(last, p, static_cast<size_t>(end - p));
        v = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
      }
      // The run ends at a quote, a backslash or a control byte (as Sse2Run::stops, without
      // the non-ASCII bytes). From there on the bytes count as ASCII, so that a sequence
      // the run's end cuts short shows as one without its continuation.
      const __m256i flipped = _mm256_xor_si256(v, _mm256_set1_epi8(0x02));
      const uint32_t ends =
          static_cast<uint32_t>(_mm256_movemask_epi8(
              _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x21), flipped),
                              _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))))) &
          ~static_cast<uint32_t>(_mm256_movemask_epi8(v));
      const int run = ends != 0 ? __builtin_ctz(ends) : 32;
      if (ends != 0) {
        v = _mm256_and_si256(
            v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeep + 32 - run)));
      }
      // Each byte beside the one, two and three before it.
      const __m256i carried = _mm256_permute2x128_si256(before, v, 0x21);
      const __m256i prev1 = _mm256_alignr_epi8(v, carried, 15);
      const __m256i prev2 = _mm256_alignr_epi8(v, carried, 14);
      const __m256i prev3 = _mm256_alignr_epi8(v, carried, 13);
      const __m256i classes = _mm256_and_si256(
          _mm256_and_si256(
              _mm256_shuffle_epi8(before_high,
                                  _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
              _mm256_shuffle_epi8(before_low, _mm256_and_si256(prev1, nibble))),
          _mm256_shuffle_epi8(own_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
      // 0x80 set where a three-byte lead is two back or a four-byte lead three back.
      const __m256i third_or_fourth =
          _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                          _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80))));
      error = _mm256_or_si256(
          error, _mm256_xor_si256(
                     _mm256_and_si256(third_or_fourth, _mm256_set1_epi8(static_cast<char>(0x80))),
                     classes));
      if (ends != 0) return _mm256_testz_si256(error, error) ? p + run : nullptr;
      before = v;
      p += 32;
    }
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
