#include "common/json_scan.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common/errors.h"
#include "common/json_bytes.h"
#include "common/json_reader.h"

namespace qv {

namespace {

// The scan runs once per stored document: its steps are inlined into each kernel's loop.
#define QV_SCAN_INLINE inline __attribute__((always_inline))

// The reader's nesting budget: at most this many arrays and objects open at once.
constexpr int kMaxOpen = JsonReader::kNestingBudget - 1;

// Digits of the integer part up to which a number without exponent is a finite double
// whatever its other digits: it stays below 1e308.
constexpr ptrdiff_t kSafeIntegerDigits = 308;
// Decimal exponent of the leading digit up to which a number is a finite double.
constexpr int64_t kSafeLeadExponent = 307;

QV_SCAN_INLINE bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
QV_SCAN_INLINE bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
QV_SCAN_INLINE bool is_hex(char c) {
  return is_digit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6;
}

// Compact text has no white space between tokens: one compare settles the usual case.
QV_SCAN_INLINE const char* skip_ws(const char* p, const char* end) {
  if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
  while (p != end && is_ws(*p)) ++p;
  return p;
}

// Four hex digits at p as a code unit; -1 when cut off or not hex.
inline int32_t hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    if (!is_hex(c)) return -1;
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = (v << 4) | d;
  }
  return v;
}

// With p just past a backslash: the position past the escape, or null for one the reader
// refuses. Out of line: most strings have none.
__attribute__((noinline)) const char* escape_body(const char* p, const char* end) {
  if (p == end) return nullptr;
  switch (*p++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p;
    case 'u':
      break;
    default:
      return nullptr;
  }
  int32_t u = hex4(p, end);
  if (u < 0) return nullptr;
  p += 4;
  if (u >= 0xDC00 && u <= 0xDFFF) return nullptr;
  if (u < 0xD800 || u > 0xDBFF) return p;
  // A leading surrogate: an escaped trailing one must follow.
  if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
  p += 2;
  int32_t u2 = hex4(p, end);
  if (u2 < 0xDC00 || u2 > 0xDFFF) return nullptr;
  return p + 4;
}

// With p just past an opening quote: the position just past the closing quote, or null for
// a string the reader refuses. `begin` is where the text starts (see json_bytes.h's runs).
template <class Run>
QV_SCAN_INLINE const char* string_body(const char* begin, const char* p, const char* end,
                                       bool* escaped) {
  // Most strings (keys, short values) end within one vector: one look settles them.
  if (end - p >= Run::kWidth) {
    const char* q = Run::first(p);
    if (q == nullptr) {
      p += Run::kWidth;
    } else if (*q == '"') {
      return q + 1;
    } else {
      p = q;
    }
  }
  for (;;) {
    p = Run::find(begin, p, end);
    if (p == end) return nullptr;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c >= 0x80) {
      p = Run::utf8_run(p, end);
    } else if (c == '\\') {
      *escaped = true;
      p = escape_body(p + 1, end);
    } else {
      return nullptr;  // a control character
    }
    if (p == nullptr) return nullptr;
  }
}

// A number near or beyond the largest double: the reader's own conversion decides.
__attribute__((noinline)) bool number_is_finite(const char* start, const char* end) {
  try {
    (void)parse_json(std::string_view(start, static_cast<size_t>(end - start)));
  } catch (const JsonError&) {
    return false;
  }
  return true;
}

QV_SCAN_INLINE const char* skip_digits(const char* p, const char* end) {
  while (p != end && is_digit(*p)) ++p;
  return p;
}

// The number at p (its first byte is '-' or a digit): the position past it, or null when
// the reader refuses it, for its syntax or because it overflows a double.
QV_SCAN_INLINE const char* number_body(const char* p, const char* end) {
  const char* start = p;
  if (*p == '-') {
    ++p;
    if (p == end) return nullptr;
  }
  const char* int_begin = p;
  if (*p == '0') {
    ++p;
    if (p != end && is_digit(*p)) return nullptr;
  } else if (is_digit(*p)) {
    p = skip_digits(p + 1, end);
  } else {
    return nullptr;
  }
  const char* int_end = p;
  const char* frac_begin = nullptr;
  const char* frac_end = nullptr;
  if (p != end && *p == '.') {
    ++p;
    frac_begin = p;
    p = skip_digits(p, end);
    if (p == frac_begin) return nullptr;
    frac_end = p;
  }
  if (p == end || (*p | 0x20) != 'e') {
    if (int_end - int_begin <= kSafeIntegerDigits) return p;
    return number_is_finite(start, p) ? p : nullptr;
  }
  ++p;
  bool exp_negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    exp_negative = *p == '-';
    ++p;
  }
  if (p == end || !is_digit(*p)) return nullptr;
  int64_t exp = 0;
  while (p != end && is_digit(*p)) {
    // Saturates far beyond any scale a double has; the exact check below decides then.
    if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
    ++p;
  }
  // The decimal exponent of the leading nonzero digit; a zero mantissa is zero.
  int64_t lead;
  if (*int_begin != '0') {
    lead = static_cast<int64_t>(int_end - int_begin) - 1;
  } else {
    const char* q = frac_begin;
    while (q != nullptr && q != frac_end && *q == '0') ++q;
    if (q == nullptr || q == frac_end) return p;
    lead = -static_cast<int64_t>(q - frac_begin) - 1;
  }
  if (lead + (exp_negative ? -exp : exp) <= kSafeLeadExponent) return p;
  return number_is_finite(start, p) ? p : nullptr;
}

// Whether `word` (a literal's full spelling, four or five letters) is at p: compared as a
// four-byte word and a last byte, where a five-byte memcmp would be a call.
template <size_t N>
QV_SCAN_INLINE bool literal_at(const char* p, const char* end, const char (&word)[N]) {
  static_assert(N == 5 || N == 6);
  if (end - p < static_cast<ptrdiff_t>(N - 1)) return false;
  uint32_t have, want;
  std::memcpy(&have, p, 4);
  std::memcpy(&want, word, 4);
  return have == want && (N == 5 || p[4] == word[4]);
}

// One value and everything in it, from its first byte at p (white space skipped), with at
// most `max_open` arrays and objects open at once: the position just past it, or null when the
// reader refuses it. A walk with the grammar's states as labels: each step reads the byte it
// stands on and goes to the state the grammar allows next.
template <class Run>
QV_SCAN_INLINE const char* walk_value(const char* begin, const char* p, const char* end,
                                      int max_open) {
  // One bit per open container, set for objects; the innermost one's is kept at hand.
  uint64_t object_bits[2] = {0, 0};
  int depth = 0;
  bool in_object = false;

value:
  // On a value's first byte, white space skipped.
  if (p == end) return nullptr;
  // Strings first: most values are.
  if (*p == '"') {
    bool escaped = false;
    p = string_body<Run>(begin, p + 1, end, &escaped);
    if (p == nullptr) return nullptr;
    goto after_value;
  }
  switch (*p) {
    case '{':
    case '[': {
      const bool is_object = *p == '{';
      if (depth == max_open) return nullptr;
      const int i = depth++;
      const uint64_t bit = uint64_t{1} << (i & 63);
      uint64_t& word = object_bits[i >> 6];
      word = is_object ? (word | bit) : (word & ~bit);
      in_object = is_object;
      p = skip_ws(p + 1, end);
      if (p == end) return nullptr;
      if (*p == (is_object ? '}' : ']')) goto close;
      if (!is_object) goto value;
      if (*p != '"') return nullptr;
      goto key;
    }
    case 't':
      if (!literal_at(p, end, "true")) return nullptr;
      p += 4;
      goto after_value;
    case 'f':
      if (!literal_at(p, end, "false")) return nullptr;
      p += 5;
      goto after_value;
    case 'n':
      if (!literal_at(p, end, "null")) return nullptr;
      p += 4;
      goto after_value;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      p = number_body(p, end);
      if (p == nullptr) return nullptr;
      goto after_value;
    default:
      return nullptr;
  }

after_value:
  // Just past a value: a separator or the innermost container's closer follows (compact
  // text: right away).
  if (depth == 0) return p;
  if (p == end) return nullptr;
  if (*p != ',' && *p != (in_object ? '}' : ']')) {
    p = skip_ws(p, end);
    if (p == end) return nullptr;
  }
  if (*p == ',') {
    p = skip_ws(p + 1, end);
    // In an array the value's own step refuses a closer: a trailing comma.
    if (!in_object) goto value;
    if (p == end || *p != '"') return nullptr;
    goto key;
  }
  if (*p != (in_object ? '}' : ']')) return nullptr;

close:
  // On the innermost container's closer.
  if (--depth > 0) {
    const int i = depth - 1;
    in_object = ((object_bits[i >> 6] >> (i & 63)) & 1) != 0;
  }
  ++p;
  goto after_value;

key : {
  // On a key's opening quote.
  bool escaped = false;
  p = string_body<Run>(begin, p + 1, end, &escaped);
  if (p == nullptr) return nullptr;
  if (p == end || *p != ':') {
    p = skip_ws(p, end);
    if (p == end || *p != ':') return nullptr;
  }
  p = skip_ws(p + 1, end);
  goto value;
}
}

// What flat_array returns for an array that holds an array or an object.
const char kNotFlatMark = 0;
const char* const kNotFlat = &kNotFlatMark;

// The array at p (on its opening bracket) in a member of the document's object, when it holds
// only strings, numbers and literals (tags, coordinates): past its closing bracket, or null
// when the reader refuses it; kNotFlat, with nothing reported, when it holds an array or an
// object, which the general walk then takes from the start. `skip` passes white space
// without looking for the end: the document's last brace stops it.
template <class Run, class Skip>
QV_SCAN_INLINE const char* flat_array(const char* begin, const char* p, const char* end,
                                      Skip skip) {
  p = skip(p + 1);
  if (*p == ']') return p + 1;
  for (;;) {
    // On an element's first byte. Each kind ends before the document's last brace.
    if (*p == '"') {
      bool escaped = false;
      p = string_body<Run>(begin, p + 1, end, &escaped);
    } else if (is_digit(*p) || *p == '-') {
      p = number_body(p, end);
    } else if (*p == '[' || *p == '{') {
      return kNotFlat;
    } else if (*p == 't') {
      p = literal_at(p, end, "true") ? p + 4 : nullptr;
    } else if (*p == 'f') {
      p = literal_at(p, end, "false") ? p + 5 : nullptr;
    } else if (*p == 'n') {
      p = literal_at(p, end, "null") ? p + 4 : nullptr;
    } else {
      return nullptr;  // a closer after a comma, or no value
    }
    if (p == nullptr) return nullptr;
    if (*p != ',' && *p != ']') p = skip(p);
    if (*p == ']') return p + 1;
    if (*p != ',') return nullptr;
    p = skip(p + 1);
  }
}

// The whole scan, one kernel's. A document that is an object (what put stores) has its own
// loop over the members, which it reports; the values inside them, and documents of other
// kinds, are walked by walk_value.
template <class Run>
QV_SCAN_INLINE std::optional<JsonScanShape> scan_body(std::string_view text,
                                                      JsonScanMemberFn on_member,
                                                      void* context) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();

  const char* p = skip_ws(begin, end);
  if (p == end) return std::nullopt;
  if (*p != '{') {
    p = walk_value<Run>(begin, p, end, kMaxOpen);
    if (p == nullptr || skip_ws(p, end) != end) return std::nullopt;
    return JsonScanShape{};
  }

  // An object text ends with its closing brace, then white space only: found first, that
  // brace stops every look for a byte in the member loop, which then needs no check for the
  // text's end. Only a string (which may run on past it) and a nested value (which may
  // close with it) are bounded by the end itself.
  const char* close = end;
  while (is_ws(close[-1])) --close;
  --close;
  if (close == p || *close != '}') return std::nullopt;
  auto skip = [](const char* q) {
    if (static_cast<unsigned char>(*q) > ' ') return q;
    while (is_ws(*q)) ++q;
    return q;
  };

  JsonScanShape shape;
  shape.is_object = true;
  shape.close = static_cast<size_t>(close - begin);
  p = skip(p + 1);
  if (*p != '}') {
    JsonScanMember member;
    for (;;) {
      // On the byte where a key must open.
      if (*p != '"') return std::nullopt;
      const char* key_begin = p + 1;
      bool escaped = false;
      p = string_body<Run>(begin, key_begin, end, &escaped);
      // Past a closing quote: before the brace.
      if (p == nullptr) return std::nullopt;
      member.raw_key = std::string_view(key_begin, static_cast<size_t>(p - 1 - key_begin));
      member.key_escaped = escaped;
      if (*p != ':') {
        p = skip(p);
        if (*p != ':') return std::nullopt;
      }
      p = skip(p + 1);
      member.value_begin = static_cast<size_t>(p - begin);
      if (*p == '"') {
        bool value_escaped = false;
        p = string_body<Run>(begin, p + 1, end, &value_escaped);
      } else if (is_digit(*p) || *p == '-') {
        // A number ends before the brace, as before any byte not its own.
        p = number_body(p, end);
      } else {
        const char* flat = *p == '[' ? flat_array<Run>(begin, p, end, skip) : kNotFlat;
        // The document's object holds one level open. A value that took the brace as its
        // own closer leaves the document's object open.
        p = flat != kNotFlat ? flat : walk_value<Run>(begin, p, end, kMaxOpen - 1);
        if (p == nullptr || p > close) return std::nullopt;
      }
      if (p == nullptr) return std::nullopt;
      member.value_end = static_cast<size_t>(p - begin);
      shape.has_members = true;
      if (on_member != nullptr) on_member(context, member);
      if (*p != ',' && *p != '}') p = skip(p);
      if (*p != ',') break;
      p = skip(p + 1);
    }
  }
  // The object must close at the text's last brace.
  if (p != close) return std::nullopt;
  return shape;
}

using ScanFn = std::optional<JsonScanShape> (*)(std::string_view, JsonScanMemberFn, void*);

std::optional<JsonScanShape> scan_words(std::string_view text, JsonScanMemberFn on_member,
                                        void* context) {
  return scan_body<json_bytes::WordRun>(text, on_member, context);
}

#if defined(__SSE2__)
std::optional<JsonScanShape> scan_sse2(std::string_view text, JsonScanMemberFn on_member,
                                       void* context) {
  return scan_body<json_bytes::Sse2Run>(text, on_member, context);
}

__attribute__((target("avx2"))) std::optional<JsonScanShape> scan_avx2(
    std::string_view text, JsonScanMemberFn on_member, void* context) {
  return scan_body<json_bytes::Avx2Run>(text, on_member, context);
}

bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

ScanFn kernel_fn(JsonScanKernel kernel) {
  switch (kernel) {
    case JsonScanKernel::Word:
      return scan_words;
#if defined(__SSE2__)
    case JsonScanKernel::Sse2:
      return scan_sse2;
    case JsonScanKernel::Avx2:
      return has_avx2() ? scan_avx2 : nullptr;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

ScanFn best_kernel() {
  for (JsonScanKernel k : {JsonScanKernel::Avx2, JsonScanKernel::Sse2}) {
    if (ScanFn fn = kernel_fn(k)) return fn;
  }
  return scan_words;
}

}  // namespace

const char* scan_json_string(const char* p, const char* end, bool* escaped) {
  // One string at a time, from callers that do not know where the text starts: runs that
  // stop short of a last partial vector, finished a byte at a time.
#if defined(__SSE2__)
  return string_body<json_bytes::Sse2Run>(p, p, end, escaped);
#else
  return string_body<json_bytes::WordRun>(p, p, end, escaped);
#endif
}

const char* scan_json_number(const char* p, const char* end) { return number_body(p, end); }

std::optional<JsonScanShape> scan_json(std::string_view text, JsonScanMemberFn on_member,
                                       void* context) {
  static const ScanFn best = best_kernel();
  return best(text, on_member, context);
}

bool json_scan_kernel_available(JsonScanKernel kernel) { return kernel_fn(kernel) != nullptr; }

std::optional<JsonScanShape> scan_json_with(JsonScanKernel kernel, std::string_view text,
                                            JsonScanMemberFn on_member, void* context) {
  ScanFn fn = kernel_fn(kernel);
  if (fn == nullptr) throw std::invalid_argument("scan kernel not available on this processor");
  return fn(text, on_member, context);
}

std::string_view decode_json_string_token(std::string_view token, std::string& scratch) {
  std::string_view inner = token.substr(1, token.size() - 2);
  // Put decodes its "_collection" value this way, a short name: a byte loop costs less than
  // the library search's call.
  bool escaped = false;
  for (char c : inner) escaped |= c == '\\';
  if (!escaped) return inner;
  JsonReader r(token);
  r.advance();
  scratch = r.read_string_body();
  return scratch;
}

}  // namespace qv
