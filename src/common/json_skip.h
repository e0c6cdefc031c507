// Skipping over JSON text a machine word at a time, for the readers that look for one
// top-level member of a stored document and must pass over the others' values without
// parsing them. These do not validate: they assume a text the JSON reader accepted and only
// find where a string or a value ends; on text that is not JSON they stop at the end.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

// From just past a string's opening quote: the position just past its closing quote, or
// none when the text ends first. `escaped` (when given) is set when a backslash occurs.
std::optional<size_t> skip_json_string_body(std::string_view t, size_t i, bool* escaped);

// From the first byte of a value: the position just past it, or none when the text ends
// inside it or no value starts there. Scalars end at a comma, a closing bracket or
// whitespace.
std::optional<size_t> skip_json_value(std::string_view t, size_t i);

// One top-level member of an object text, as the member walk sees it.
struct RawMember {
  std::string_view raw_key;  // between the quotes, escapes not decoded
  bool key_escaped = false;
  size_t value_begin = 0;
  size_t value_end = 0;
};

// Calls visit(const RawMember&) for each top-level member of an object text, in text order;
// false when the text is not an object text by this walk (the members seen so far were
// visited). Nothing but whitespace may precede the opening brace; what follows the closing
// one is not looked at.
template <class F>
bool walk_top_level_members(std::string_view t, F&& visit);

// ---- implementation: inline, as the member walks run once per document of a scan ----

// The walk runs once per document of a scan: its steps are inlined into it, never called
// through the module's symbol table.
#define QV_JSON_SKIP_INLINE inline __attribute__((always_inline))

namespace json_skip_detail {
QV_JSON_SKIP_INLINE bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
// Compact text has no white space between tokens: one compare settles the usual case.
QV_JSON_SKIP_INLINE size_t skip_space(std::string_view t, size_t i) {
  if (i < t.size() && static_cast<unsigned char>(t[i]) > ' ') return i;
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// The bytes that end a scalar: a comma, a closing bracket or brace, white space.
inline constexpr std::array<bool, 256> kScalarEnd = [] {
  std::array<bool, 256> a{};
  for (unsigned char c : {',', '}', ']', ' ', '\n', '\r', '\t'}) a[c] = true;
  return a;
}();

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

QV_JSON_SKIP_INLINE uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The high bit of each byte of `w` equal to `c` is set, and possibly of bytes above the
// first such one (a borrow runs upward): the lowest set bit is always exact, so the first
// byte of interest is found by counting trailing zeros, even of an OR of several masks.
QV_JSON_SKIP_INLINE uint64_t bytes_equal(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

QV_JSON_SKIP_INLINE size_t first_byte(uint64_t mask) {
  return static_cast<size_t>(std::countr_zero(mask)) / 8;
}

#if defined(__SSE2__)
// Sixteen bytes at a time where the processor has the vector compares (every x86-64 does);
// the word loops below finish the last few bytes.
QV_JSON_SKIP_INLINE uint32_t vector_mask(const char* p, char a, char b) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)), _mm_cmpeq_epi8(v, _mm_set1_epi8(b)));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}
QV_JSON_SKIP_INLINE uint32_t structural_mask(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                           _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                        _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}
// The bytes that end a scalar (those of kScalarEnd), sixteen at a time.
QV_JSON_SKIP_INLINE uint32_t scalar_end_mask(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Setting bit 0x20 turns ']' into '}' and no other byte into it.
  __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')),
                              _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
  __m128i space = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(ends, space)));
}
// The last 1..15 bytes of a text of 16 or more are looked at through the text's last 16,
// which the vector compares read in one go: of `mask` (over those 16) only the top `left`
// bits count. The offset of the first byte found among them, or `left`.
QV_JSON_SKIP_INLINE size_t tail_first(uint32_t mask, size_t left) {
  mask >>= 16 - left;
  return mask != 0 ? static_cast<size_t>(std::countr_zero(mask)) : left;
}
#endif

// The position of the first quote or backslash at or after i, or t.size().
QV_JSON_SKIP_INLINE size_t find_quote_or_backslash(std::string_view t, size_t i) {
  const char* p = t.data();
  const size_t n = t.size();
#if defined(__SSE2__)
  while (i + 16 <= n) {
    uint32_t m = vector_mask(p + i, '"', '\\');
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
    i += 16;
  }
  if (i < n && n >= 16) return i + tail_first(vector_mask(p + n - 16, '"', '\\'), n - i);
#endif
  while (i + 8 <= n) {
    uint64_t w = load_word(p + i);
    uint64_t m = bytes_equal(w, '"') | bytes_equal(w, '\\');
    if (m != 0) return i + first_byte(m);
    i += 8;
  }
  while (i < n && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

// The position of the first quote, opening or closing bracket or brace at or after i, or
// t.size(). Setting bit 0x20 turns '[' into '{' and ']' into '}' and no other byte into
// either, so two comparisons find all four.
QV_JSON_SKIP_INLINE size_t find_structural(std::string_view t, size_t i) {
  const char* p = t.data();
  const size_t n = t.size();
#if defined(__SSE2__)
  while (i + 16 <= n) {
    uint32_t m = structural_mask(p + i);
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
    i += 16;
  }
  if (i < n && n >= 16) return i + tail_first(structural_mask(p + n - 16), n - i);
#endif
  while (i + 8 <= n) {
    uint64_t w = load_word(p + i);
    uint64_t folded = w | (kOnes * 0x20);
    uint64_t m = bytes_equal(w, '"') | bytes_equal(folded, '{') | bytes_equal(folded, '}');
    if (m != 0) return i + first_byte(m);
    i += 8;
  }
  while (i < n) {
    char c = static_cast<char>(p[i] | 0x20);
    if (p[i] == '"' || c == '{' || c == '}') return i;
    ++i;
  }
  return i;
}

}  // namespace json_skip_detail

QV_JSON_SKIP_INLINE std::optional<size_t> skip_json_string_body(std::string_view t, size_t i,
                                                                bool* escaped) {
  using namespace json_skip_detail;
  for (;;) {
    i = find_quote_or_backslash(t, i);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '"') return i + 1;
    if (escaped != nullptr) *escaped = true;
    i += 2;
  }
}

QV_JSON_SKIP_INLINE std::optional<size_t> skip_json_value(std::string_view t, size_t i) {
  using namespace json_skip_detail;
  if (i >= t.size()) return std::nullopt;
  char c = t[i];
  if (c == '"') return skip_json_string_body(t, i + 1, nullptr);
  if (c == '{' || c == '[') {
    size_t depth = 1;
    ++i;
    for (;;) {
      i = find_structural(t, i);
      if (i >= t.size()) return std::nullopt;
      char d = t[i];
      if (d == '"') {
        std::optional<size_t> end = skip_json_string_body(t, i + 1, nullptr);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      ++i;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (--depth == 0) {
        return i;
      }
    }
  }
  const size_t start = i;
#if defined(__SSE2__)
  // A number or a literal: a stored document's time stamps are thirteen digits, which a
  // byte at a time costs more than the rest of a member's skip.
  const size_t n = t.size();
  if (i + 16 <= n) {
    uint32_t m = scalar_end_mask(t.data() + i);
    i = m != 0 ? i + static_cast<size_t>(std::countr_zero(m)) : i + 16;
  } else if (n >= 16) {
    i += tail_first(scalar_end_mask(t.data() + n - 16), n - i);
  }
#endif
  while (i < t.size() && !kScalarEnd[static_cast<unsigned char>(t[i])]) ++i;
  if (i == start) return std::nullopt;
  return i;
}

template <class F>
bool walk_top_level_members(std::string_view t, F&& visit) {
  using namespace json_skip_detail;
  const size_t n = t.size();
  size_t i = skip_space(t, 0);
  if (i >= n || t[i] != '{') return false;
  i = skip_space(t, i + 1);
  if (i >= n) return false;
  if (t[i] == '}') return true;
  for (;;) {
    if (t[i] != '"') return false;
    RawMember m;
    std::optional<size_t> key_end = skip_json_string_body(t, i + 1, &m.key_escaped);
    if (!key_end) return false;
    m.raw_key = std::string_view(t.data() + i + 1, *key_end - i - 2);
    // Compact text: the colon, the value, the comma follow each other directly; the white
    // space skips below settle that with one compare each.
    i = skip_space(t, *key_end);
    if (i >= n || t[i] != ':') return false;
    i = skip_space(t, i + 1);
    if (i >= n) return false;
    m.value_begin = i;
    std::optional<size_t> end = skip_json_value(t, i);
    if (!end) return false;
    m.value_end = *end;
    visit(static_cast<const RawMember&>(m));
    i = skip_space(t, *end);
    if (i >= n) return false;
    if (t[i] != ',') return t[i] == '}';
    i = skip_space(t, i + 1);
    if (i >= n) return false;
  }
}

}  // namespace qv
