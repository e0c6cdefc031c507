#include "common/json_scan.h"

#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "common/json_bytes.h"
#include "common/json_reader.h"

namespace qv {

namespace {

// The reader's nesting budget: at most this many arrays and objects open at once.
constexpr int kMaxOpen = JsonReader::kNestingBudget - 1;

// Digits of the integer part up to which a number without exponent is a finite double
// whatever its other digits: it stays below 1e308.
constexpr size_t kSafeIntegerDigits = 308;
// Decimal exponent of the leading digit up to which a number is a finite double.
constexpr int64_t kSafeLeadExponent = 307;

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline const char* skip_ws(const char* p, const char* end) {
  while (p != end && is_ws(*p)) ++p;
  return p;
}

using json_bytes::string_run;

inline size_t utf8_length(const char* cp, const char* ce) {
  return json_bytes::utf8_sequence_length(reinterpret_cast<const unsigned char*>(cp),
                                          reinterpret_cast<const unsigned char*>(ce));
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

// The string step itself, in this file's namespace so that the scan's loop calls it
// directly (or inlines it) rather than through the shared object's symbol table.
inline const char* string_body(const char* p, const char* end, bool* escaped) {
  for (;;) {
    p = string_run(p, end);
    if (p == end) return nullptr;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c >= 0x80) {
      size_t n = utf8_length(p, end);
      if (n == 0) return nullptr;
      p += n;
      continue;
    }
    if (c < 0x20) return nullptr;
    // A backslash.
    *escaped = true;
    ++p;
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
        continue;
      case 'u':
        break;
      default:
        return nullptr;
    }
    int32_t u = hex4(p, end);
    if (u < 0) return nullptr;
    p += 4;
    if (u >= 0xDC00 && u <= 0xDFFF) return nullptr;
    if (u < 0xD800 || u > 0xDBFF) continue;
    // A leading surrogate: an escaped trailing one must follow.
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
    p += 2;
    int32_t u2 = hex4(p, end);
    if (u2 < 0xDC00 || u2 > 0xDFFF) return nullptr;
    p += 4;
  }
}

}  // namespace

const char* scan_json_string(const char* p, const char* end, bool* escaped) {
  return string_body(p, end, escaped);
}

namespace {

// As string_body: called directly by the scan's loop.
const char* number_body(const char* p, const char* end) {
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
    ++p;
    while (p != end && is_digit(*p)) ++p;
  } else {
    return nullptr;
  }
  const char* int_end = p;
  const char* frac_begin = nullptr;
  const char* frac_end = nullptr;
  if (p != end && *p == '.') {
    ++p;
    frac_begin = p;
    while (p != end && is_digit(*p)) ++p;
    if (p == frac_begin) return nullptr;
    frac_end = p;
  }
  bool has_exp = false;
  bool exp_negative = false;
  int64_t exp = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    has_exp = true;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    if (p == end || !is_digit(*p)) return nullptr;
    while (p != end && is_digit(*p)) {
      // Saturates far beyond any scale a double has; the exact check below decides then.
      if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
      ++p;
    }
  }

  size_t int_digits = static_cast<size_t>(int_end - int_begin);
  if (!has_exp) {
    if (int_digits <= kSafeIntegerDigits) return p;
  } else {
    // The decimal exponent of the leading nonzero digit; a zero mantissa is zero.
    int64_t lead;
    if (*int_begin != '0') {
      lead = static_cast<int64_t>(int_digits) - 1;
    } else {
      const char* q = frac_begin;
      while (q != nullptr && q != frac_end && *q == '0') ++q;
      if (q == nullptr || q == frac_end) return p;
      lead = -static_cast<int64_t>(q - frac_begin) - 1;
    }
    int64_t e = lead + (exp_negative ? -exp : exp);
    if (e <= kSafeLeadExponent) return p;
  }
  // Near or beyond the largest double: the reader's own conversion decides.
  try {
    (void)parse_json(std::string_view(start, static_cast<size_t>(p - start)));
  } catch (const JsonError&) {
    return nullptr;
  }
  return p;
}

}  // namespace

const char* scan_json_number(const char* p, const char* end) { return number_body(p, end); }

namespace {

// p is on the first byte of an identifier; `word` is its full spelling.
inline const char* scan_literal(const char* p, const char* end, const char* word, size_t n) {
  if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
  return p + n;
}

}  // namespace

std::optional<JsonScanShape> scan_json(std::string_view text, JsonScanMemberFn on_member,
                                       void* context) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // One bit per open container, set for objects.
  uint64_t object_bits[2] = {0, 0};
  int depth = 0;
  auto top_is_object = [&] {
    int i = depth - 1;
    return ((object_bits[i >> 6] >> (i & 63)) & 1) != 0;
  };

  JsonScanShape shape;
  JsonScanMember member;
  // Whether the value now ending is a member of the top-level object.
  bool top_member = false;

  const char* p = skip_ws(begin, end);
  if (p == end) return std::nullopt;
  shape.is_object = *p == '{';

  for (;;) {
    // ---- a value at p (whitespace skipped) ----
    if (p == end) return std::nullopt;
    switch (*p) {
      case '"': {
        bool escaped = false;
        p = string_body(p + 1, end, &escaped);
        break;
      }
      case '{':
      case '[': {
        bool is_object = *p == '{';
        if (depth == kMaxOpen) return std::nullopt;
        int i = depth++;
        uint64_t bit = uint64_t{1} << (i & 63);
        if (is_object) {
          object_bits[i >> 6] |= bit;
        } else {
          object_bits[i >> 6] &= ~bit;
        }
        p = skip_ws(p + 1, end);
        if (p == end) return std::nullopt;
        if (*p == (is_object ? '}' : ']')) {
          --depth;
          if (depth == 0) {
            shape.close = static_cast<size_t>(p - begin);
          }
          ++p;
          break;
        }
        if (!is_object) continue;  // the first element
        // The first key.
        if (*p != '"') return std::nullopt;
        goto key;
      }
      case 't':
        p = scan_literal(p, end, "true", 4);
        break;
      case 'f':
        p = scan_literal(p, end, "false", 5);
        break;
      case 'n':
        p = scan_literal(p, end, "null", 4);
        break;
      default:
        if (*p == '-' || is_digit(*p)) {
          p = number_body(p, end);
          break;
        }
        return std::nullopt;
    }
    if (p == nullptr) return std::nullopt;

    // ---- after a value: the separators and closers of the open containers ----
    for (;;) {
      if (depth == 0) {
        if (skip_ws(p, end) != end) return std::nullopt;
        return shape;
      }
      if (top_member && depth == 1) {
        member.value_end = static_cast<size_t>(p - begin);
        shape.has_members = true;
        if (on_member != nullptr) on_member(context, member);
        top_member = false;
      }
      p = skip_ws(p, end);
      if (p == end) return std::nullopt;
      char c = *p;
      bool in_object = top_is_object();
      if (c == ',') {
        p = skip_ws(p + 1, end);
        if (p == end) return std::nullopt;
        if (in_object) {
          if (*p != '"') return std::nullopt;
          goto key;
        }
        if (*p == ']') return std::nullopt;  // a trailing comma
        goto value;
      }
      if (c != (in_object ? '}' : ']')) return std::nullopt;
      --depth;
      if (depth == 0) shape.close = static_cast<size_t>(p - begin);
      ++p;
    }

  key : {
    // p is on the opening quote of a key.
    const char* key_begin = p + 1;
    bool escaped = false;
    p = string_body(key_begin, end, &escaped);
    if (p == nullptr) return std::nullopt;
    if (depth == 1) {
      member.raw_key = std::string_view(key_begin, static_cast<size_t>(p - 1 - key_begin));
      member.key_escaped = escaped;
    }
    p = skip_ws(p, end);
    if (p == end || *p != ':') return std::nullopt;
    p = skip_ws(p + 1, end);
    if (depth == 1) {
      top_member = true;
      member.value_begin = static_cast<size_t>(p - begin);
    }
    continue;
  }
  value:
    continue;
  }
}

std::string_view decode_json_string_token(std::string_view token, std::string& scratch) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner;
  JsonReader r(token);
  r.advance();
  scratch = r.read_string_body();
  return scratch;
}

}  // namespace qv
