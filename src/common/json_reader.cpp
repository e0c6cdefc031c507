/*
 * Parses JSON text into JsonValue trees, and offers cursor helpers that read records and lists
 * straight from the text. One cursor moves forward through the text: parse_value chooses a parser
 * by the first byte, and arrays and objects recurse through it. Elements of open containers wait
 * on stacks shared by the readers of a thread, and each container moves its own share off the top
 * when it closes. Errors are thrown as JsonError with a line and column worked out from the
 * cursor, so each routine places the cursor before it fails.
 */
#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/errors.h"
#include "common/json_bytes.h"
#include "common/json_writer.h"

namespace qv {

namespace {

// One comparison suffices because a byte below '0' wraps to a large unsigned value: '/' gives 255,
// which is not below 10.
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Returns -1 for a byte that is no hex digit; read_hex4 relies on the negative value to tell it
// from a digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes without checking the code point, so surrogates must be dealt with before the call, as
// parse_escape does. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

using json_bytes::string_run;
using json_bytes::utf8_sequence_length;

// Byte-order comparison of keys, eight bytes at a time: keys are short, and a call to
// memcmp per comparison dominates sorting them.
inline int key_compare(const std::string& a, const std::string& b) {
  const char* pa = a.data();
  const char* pb = b.data();
  size_t na = a.size(), nb = b.size();
  size_t n = na < nb ? na : nb;
  size_t i = 0;
  // The words are first compared as loaded, since equality does not depend on byte order. When
  // they differ, the swap makes the first key byte the most significant on a little-endian
  // machine, so the integer order equals the byte order.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, pa + i, 8);
    std::memcpy(&y, pb + i, 8);
    if (x != y) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(pa[i]);
    unsigned char cb = static_cast<unsigned char>(pb[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // All shared bytes are equal here, so the shorter key sorts first: "ab" comes before "abc".
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// The first eight bytes of a key, zero-padded, as a number in byte order. Equal prefixes
// do not mean equal keys (padding and NUL bytes look alike): ties go to key_compare.
inline uint64_t key_prefix(const std::string& k) {
  uint64_t x = 0;
  size_t n = k.size();
  if (k.capacity() >= 8) {
    // The buffer holds at least nine bytes: load eight and clear those past the end.
    std::memcpy(&x, k.data(), 8);
    // On a little-endian machine the key's first n bytes are the low 8 * n bits. For "ab" the mask
    // keeps 0x6261, and the swap below turns it into 0x6162000000000000. With n equal to 8 the
    // shift would be undefined, hence the condition.
    if (n < 8) x &= (uint64_t{1} << (8 * n)) - 1;
  } else {
    std::memcpy(&x, k.data(), n < 8 ? n : 8);
  }
  return __builtin_bswap64(x);
}

inline bool key_less(const std::string& a, const std::string& b) { return key_compare(a, b) < 0; }

}  // namespace

void append_debug_string(std::string_view s, std::string& out) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {

// Shortest float text in the style of error messages: 1.5, 1e16, 1e-7, 100.0.
std::string describe_float(double d) {
  // NaN and the infinities are settled here, so write_f64 is handed finite numbers alone.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string text;
  write_f64(d, text);
  // The writer's form differs only in its "+" exponent sign.
  auto plus = text.find("e+");
  // Drops the one character after the "e": "1e+16" becomes "1e16".
  if (plus != std::string::npos) text.erase(plus + 1, 1);
  return text;
}

}  // namespace

// Names the value for the "invalid type" and "invalid value" messages. Scalars are shown with
// their content, whereas arrays and objects are named by kind alone, which keeps the message short
// however large they are.
std::string describe_json_value(const JsonValue& v) {
  using Type = JsonValue::Type;
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      switch (v.num_kind()) {
        case JsonValue::NumKind::UInt:
          return "integer `" + std::to_string(*v.as_u64()) + "`";
        case JsonValue::NumKind::Int:
          return "integer `" + std::to_string(*v.as_i64()) + "`";
        case JsonValue::NumKind::Float:
          return "floating point `" + describe_float(v.as_f64()) + "`";
      }
      break;
    case Type::String: {
      std::string out = "string ";
      append_debug_string(v.as_string(), out);
      return out;
    }
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

// ---- JsonReader ----

namespace {

// Scratch space kept between documents, so that nested containers need not each grow a vector of
// their own. Nested containers and several live readers can share it because each remembers the
// size at which its own entries begin.
struct ReaderStacks {
  std::vector<JsonValue> values;
  std::vector<JsonValue::Object::Member> members;
  std::vector<json_detail::KeyOrder> order;
};

ReaderStacks& thread_stacks() {
  thread_local ReaderStacks stacks;
  return stacks;
}

// Capacity kept for the next document; one unusually large document does not pin its
// stacks' memory for the thread's lifetime.
constexpr size_t kKeptStackEntries = 1 << 14;

}  // namespace

// The reader keeps pointers into `text`, whose bytes must outlive it. The two bases are sizes read
// through the stack references, so those references must be initialised first, which means they
// must also be declared first in the class.
JsonReader::JsonReader(std::string_view text)
    : begin_(text.data()),
      cur_(text.data()),
      end_(text.data() + text.size()),
      value_stack_(thread_stacks().values),
      member_stack_(thread_stacks().members),
      order_(thread_stacks().order),
      value_base_(value_stack_.size()),
      member_base_(member_stack_.size()) {}

// After a successful parse the stacks are already back at their bases, so the erasures matter when
// an exception left containers half read. Entries below the bases belong to a reader further out
// and stay.
JsonReader::~JsonReader() {
  // After an error, entries of the containers that were open remain: drop them.
  if (value_stack_.size() > value_base_) {
    value_stack_.erase(value_stack_.begin() + static_cast<std::ptrdiff_t>(value_base_),
                       value_stack_.end());
  }
  if (member_stack_.size() > member_base_) {
    member_stack_.erase(member_stack_.begin() + static_cast<std::ptrdiff_t>(member_base_),
                        member_stack_.end());
  }
  // Memory is given back only when the stack is empty, so a reader nested within another's open
  // container leaves the outer entries where they are.
  if (value_stack_.empty() && value_stack_.capacity() > kKeptStackEntries) {
    value_stack_.shrink_to_fit();
  }
  if (member_stack_.empty() && member_stack_.capacity() > kKeptStackEntries) {
    member_stack_.shrink_to_fit();
  }
}

// Counts lines from the start of the text on each call, a cost paid only when an error is raised.
// Lines start at 1, and the column is the number of bytes, not characters, between the line's
// start and `p`.
std::pair<uint64_t, uint64_t> JsonReader::position_of(const char* p) const {
  uint64_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q != p; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return {line, static_cast<uint64_t>(p - line_start)};
}

void JsonReader::fail_at(const char* p, std::string_view message) const {
  auto [line, column] = position_of(p);
  throw JsonError(std::string(message), line, column);
}

void JsonReader::fail(std::string_view message) const { fail_at(cur_, message); }

// Reports a byte that was looked at but not consumed, counting it as if it had been. In "[1,]" the
// cursor stands on "]" at offset 3, and the error names column 4. At the end of the text there is
// no such byte, so the cursor itself is used.
void JsonReader::fail_at_peek(std::string_view message) const {
  fail_at(cur_ == end_ ? cur_ : cur_ + 1, message);
}

void JsonReader::expect(char c, std::string_view message, std::string_view eof_message) {
  skip_ws();
  if (cur_ == end_) fail_at_peek(eof_message);
  if (*cur_ != c) fail_at_peek(message);
  ++cur_;
}

// Must follow read_value when the text should hold a single value: read_value stops after the
// first one, so "1 2" would otherwise be accepted as 1.
void JsonReader::finish() {
  skip_ws();
  if (cur_ != end_) fail_at_peek("trailing characters");
}

JsonValue JsonReader::read_value() { return parse_value(); }

JsonValue JsonReader::read_embedded_value() {
  // Puts the caller's depth back on both exits, by return or by exception. An error skips the
  // leave() calls of the containers still open, so the saved number is restored rather than
  // counted back.
  struct Restore {
    int& depth;
    int saved;
    ~Restore() { depth = saved; }
  } restore{remaining_depth_, remaining_depth_};
  remaining_depth_ = kNestingBudget;
  return parse_value();
}

std::string JsonReader::read_string() {
  skip_ws();
  if (cur_ == end_) fail_at_peek("EOF while parsing a value");
  if (*cur_ != '"') fail_invalid_type("a string");
  ++cur_;
  return read_string_body();
}

// The cursor must already be past the opening quote; on return it is past the closing one.
std::string JsonReader::read_string_body() {
  std::string s;
  parse_string_into(s);
  return s;
}

void JsonReader::fail_invalid_type(std::string_view expected) {
  skip_ws();
  std::string found;
  if (cur_ != end_ && (*cur_ == '[' || *cur_ == '{')) {
    found = *cur_ == '[' ? "sequence" : "map";
  } else {
    char c = cur_ == end_ ? '\0' : *cur_;
    bool scalar = c == 'n' || c == 't' || c == 'f' || c == '-' || c == '"' || is_digit(c);
    if (!scalar) fail_at_peek("expected value");
    // Reading the token first lets its own syntax errors take precedence.
    found = describe_json_value(parse_value());
  }
  fail(std::string("invalid type: ") + found + ", expected " + std::string(expected));
}

// Reads one value and leaves the cursor just after it, without looking at what follows: "nulls"
// yields null here, and the "s" is refused by whoever reads next.
JsonValue JsonReader::parse_value() {
  skip_ws();
  if (cur_ == end_) fail_at_peek("EOF while parsing a value");
  switch (*cur_) {
    case 'n':
      ++cur_;
      parse_ident("ull");
      return JsonValue();
    case 't':
      ++cur_;
      parse_ident("rue");
      return JsonValue::boolean(true);
    case 'f':
      ++cur_;
      parse_ident("alse");
      return JsonValue::boolean(false);
    case '-':
      ++cur_;
      return parse_number(true);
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
      return parse_number(false);
    case '"': {
      ++cur_;
      // The string is parsed directly into the value's own storage, which spares a temporary.
      JsonValue v = JsonValue::string({});
      parse_string_into(v.as_string());
      return v;
    }
    case '[':
      return parse_array();
    case '{':
      return parse_object();
    default:
      fail_at_peek("expected value");
  }
}

// The caller has consumed the first letter. A wrong letter is consumed before failing, so that the
// reported column includes it.
void JsonReader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (cur_ == end_) fail("EOF while parsing a value");
    if (*cur_ != *rest) {
      ++cur_;
      fail("expected ident");
    }
    ++cur_;
  }
}

// Scans the token once to check its syntax, gathering the digits on the way, then picks the
// result: an unsigned or signed integer when there is no fraction or exponent and the value fits,
// otherwise a double.
JsonValue JsonReader::parse_number(bool negative) {
  // The cursor is past the sign, if any.
  const char* start = negative ? cur_ - 1 : cur_;
  if (cur_ == end_) fail("EOF while parsing a value");
  const char* int_start = cur_;
  uint64_t significand = 0;
  bool long_integer = false;  // more digits than a u64 holds
  bool nonzero = false;       // some digit of the mantissa is not 0
  char c = *cur_;
  // A leading zero must stand alone: "0", "0.5" and "0e1" pass, "01" is refused.
  if (c == '0') {
    ++cur_;
    if (cur_ != end_ && is_digit(*cur_)) fail_at_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    significand = static_cast<uint64_t>(c - '0');
    ++cur_;
    while (cur_ != end_ && is_digit(*cur_)) {
      uint64_t digit = static_cast<uint64_t>(*cur_ - '0');
      // Tests before multiplying, so the product never wraps. With 1844674407370955161 gathered so
      // far, a next digit 5 still fits and gives 2^64 - 1, but for a 6 the bound falls to
      // 1844674407370955160 and the number becomes a float.
      if (significand > (UINT64_MAX - digit) / 10) {
        long_integer = true;
        while (cur_ != end_ && is_digit(*cur_)) ++cur_;
        break;
      }
      significand = significand * 10 + digit;
      ++cur_;
    }
  } else {
    ++cur_;
    fail("invalid number");
  }

  bool is_float = long_integer;
  // For the exact fast path: all mantissa digits as one integer, and its decimal scale.
  uint64_t mantissa = significand;
  // Includes a leading zero, so the count may exceed the significant digits. That can only send a
  // number to the slower path, never to a wrong result.
  int mantissa_digits = static_cast<int>(cur_ - int_start);
  int64_t exp10 = 0;
  if (cur_ != end_ && *cur_ == '.') {
    is_float = true;
    ++cur_;
    const char* digits = cur_;
    while (cur_ != end_ && is_digit(*cur_)) {
      unsigned d = static_cast<unsigned>(*cur_ - '0');
      if (d != 0) nonzero = true;
      // Nineteen decimal digits always fit in 64 bits. Later digits are counted but not gathered,
      // and the count then keeps the incomplete mantissa out of the fast path.
      if (++mantissa_digits <= 19) mantissa = mantissa * 10 + d;
      ++cur_;
    }
    if (cur_ == digits) {
      if (cur_ == end_) fail_at_peek("EOF while parsing a value");
      fail_at_peek("invalid number");
    }
    // The mantissa has the fraction digits appended, so the scale goes down by one for each: "1.5"
    // is 15 with scale -1.
    exp10 = -(cur_ - digits);
  }
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    is_float = true;
    ++cur_;
    bool positive_exp = true;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
      positive_exp = *cur_ == '+';
      ++cur_;
    }
    if (cur_ == end_) fail("EOF while parsing a value");
    if (!is_digit(*cur_)) {
      ++cur_;
      fail("invalid number");
    }
    int64_t exp = 0;
    while (cur_ != end_ && is_digit(*cur_)) {
      exp = exp * 10 + (*cur_ - '0');
      ++cur_;
      // Checked after each digit, so `exp` stays far below the int64_t limit. "1e99999999999" is
      // refused, while "0e99999999999" and "1e-99999999999" read as zero with the sign kept.
      if (exp > std::numeric_limits<int32_t>::max()) {
        // An exponent beyond any representable scale: a nonzero mantissa overflows, the
        // rest is zero.
        if (nonzero && positive_exp) fail("number out of range");
        while (cur_ != end_ && is_digit(*cur_)) ++cur_;
        return JsonValue::from_f64(negative ? -0.0 : 0.0);
      }
    }
    // Adds to the scale of the fraction: "1.5e3" has -1 + 3 = 2, so the value is 15 * 100.
    exp10 += positive_exp ? exp : -exp;
  }

  if (!is_float) {
    if (!negative) return JsonValue::from_u64(significand);
    // "-0" has no negative integer: it reads as the float -0.0, like any negative integer
    // beyond i64.
    if (significand == 0 || significand > (uint64_t{1} << 63)) {
      return JsonValue::from_f64(-static_cast<double>(significand));
    }
    // The subtraction wraps in unsigned arithmetic, which also covers the lowest i64: a
    // significand of 2^63 cannot be negated as a signed number, but 0 - 2^63 is again 2^63 and
    // converts to -2^63.
    return JsonValue::from_i64(static_cast<int64_t>(0 - significand));
  }

  // Exact fast path: a mantissa below 2^53 and a power of ten up to 1e22 are both exact
  // doubles, and one IEEE multiplication or division rounds correctly.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!long_integer && mantissa_digits <= 19 && mantissa <= (uint64_t{1} << 53) && exp10 >= -22 &&
      exp10 <= 22) {
    double d = static_cast<double>(mantissa);
    // A negative scale divides by the positive power, since 1e-3 is not an exact double while 1e3
    // is: "0.001" is computed as 1 / 1000.
    d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
    return JsonValue::from_f64(negative ? -d : d);
  }

  double value = 0;
  // Converts the token again from its text, sign included, because the gathered mantissa may be
  // incomplete or the scale out of the table's range.
  auto res = std::from_chars(start, cur_, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod tells which, and gives the underflowed value.
    std::string copy(start, cur_);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) fail("number out of range");
  } else if (res.ec != std::errc() || res.ptr != cur_) {
    fail("invalid number");  // cannot happen after the scan above
  }
  return JsonValue::from_f64(value);
}

// Elements collect on the shared stack above `base`. For [1,[2,3]] the outer base is 0 and the
// inner one 1; the inner array takes 2 and 3 off the stack, then is pushed itself beside the 1.
JsonValue JsonReader::parse_array() {
  enter();
  ++cur_;
  size_t base = value_stack_.size();
  bool first = true;
  for (;;) {
    skip_ws();
    if (cur_ == end_) fail_at_peek("EOF while parsing a list");
    char c = *cur_;
    if (c == ']') break;
    // A comma is required before each element but the first, and it must be followed by an
    // element: "[]" passes, "[1,]" is a trailing comma.
    if (!first) {
      if (c != ',') fail_at_peek("expected `,` or `]`");
      ++cur_;
      skip_ws();
      if (cur_ == end_) fail_at_peek("EOF while parsing a value");
      if (*cur_ == ']') fail_at_peek("trailing comma");
    }
    first = false;
    // The element is complete before the push begins, so nested arrays may grow the shared stack
    // or return it to its earlier size meanwhile.
    value_stack_.push_back(parse_value());
  }
  ++cur_;
  leave();
  // Taken only after the loop, since pushing elements may move the stack's storage and invalidate
  // earlier iterators.
  auto from = value_stack_.begin() + static_cast<std::ptrdiff_t>(base);
  JsonValue::Array items(std::make_move_iterator(from),
                         std::make_move_iterator(value_stack_.end()));
  value_stack_.erase(from, value_stack_.end());
  return JsonValue::array(std::move(items));
}

JsonValue JsonReader::parse_object() {
  enter();
  ++cur_;
  size_t base = member_stack_.size();
  bool first = true;
  for (;;) {
    skip_ws();
    if (cur_ == end_) fail_at_peek("EOF while parsing an object");
    char c = *cur_;
    if (c == '}') break;
    if (!first) {
      if (c != ',') fail_at_peek("expected `,` or `}`");
      ++cur_;
      skip_ws();
      if (cur_ == end_) fail_at_peek("EOF while parsing a value");
      c = *cur_;
      if (c == '}') fail_at_peek("trailing comma");
    }
    first = false;
    if (c != '"') fail_at_peek("key must be a string");
    ++cur_;
    // Key and value go straight into their slot; the slot is found again by index, since
    // nested containers may grow the stack meanwhile.
    size_t slot = member_stack_.size();
    // The reference to the new key stays valid because reading a string does not touch the member
    // stack.
    parse_string_into(member_stack_.emplace_back().first);
    skip_ws();
    if (cur_ == end_) fail_at_peek("EOF while parsing an object");
    if (*cur_ != ':') fail_at_peek("expected `:`");
    ++cur_;
    // Parsed into a local first: nested objects may reallocate the stack, so the slot is looked up
    // once they are done.
    JsonValue value = parse_value();
    member_stack_[slot].second = std::move(value);
  }
  ++cur_;
  leave();
  return JsonValue::object(take_members(base));
}

// Moves the members above `base` off the stack into an Object: ordered by key bytes, and
// of repeated keys only the last. Objects written by this engine arrive sorted, so check
// that first; otherwise sort a small index array (moving whole members while sorting costs
// more than the sort) and move each member once.
JsonValue::Object JsonReader::take_members(size_t base) {
  using Member = JsonValue::Object::Member;
  Member* m = member_stack_.data() + base;
  size_t n = member_stack_.size() - base;
  std::vector<Member> members;
  members.reserve(n);
  // Neighbours must be strictly increasing, so a repeated key also ends this check and goes to the
  // sort. With no members or one, the loop does not run and the first branch takes them as they
  // are.
  size_t i = 1;
  while (i < n && key_less(m[i - 1].first, m[i].first)) ++i;
  if (i >= n) {
    members.assign(std::make_move_iterator(m), std::make_move_iterator(m + n));
  } else {
    // Sort (first eight key bytes, index) pairs: most keys differ in their first bytes, and
    // the index orders repeated keys by position so that the last one can be kept.
    order_.resize(n);
    for (size_t k = 0; k < n; ++k) order_[k] = {key_prefix(m[k].first), static_cast<uint32_t>(k)};
    using json_detail::KeyOrder;
    // The index as last criterion makes the order total, so equal keys stand in document order
    // even though std::sort is not stable.
    std::sort(order_.begin(), order_.end(), [m](const KeyOrder& a, const KeyOrder& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      int c = key_compare(m[a.index].first, m[b.index].first);
      return c < 0 || (c == 0 && a.index < b.index);
    });
    for (size_t k = 0; k < n; ++k) {
      // Skips a key that occurs again right after it. For {"b":1,"a":2,"b":3} the sorted indices
      // are 1, 0, 2: index 0 is dropped for index 2, leaving a:2 and b:3.
      if (k + 1 < n && order_[k].prefix == order_[k + 1].prefix &&
          m[order_[k].index].first == m[order_[k + 1].index].first) {
        continue;
      }
      members.push_back(std::move(m[order_[k].index]));
    }
  }
  // What is left above `base` has been moved from or was a dropped repeat; removing it returns the
  // stack to its size before this object.
  member_stack_.erase(member_stack_.begin() + static_cast<std::ptrdiff_t>(base),
                      member_stack_.end());
  return JsonValue::Object(std::move(members));
}

// Strings: the common case (ASCII, no escapes) is one scan and one copy.
void JsonReader::parse_string_into(std::string& out) {
  // The cursor stays at the string's start while `p` scans ahead, so each exit has to set `cur_`
  // before returning or failing.
  const char* start = cur_;
  const char* p = cur_;
  bool bad_utf8 = false;
  for (;;) {
    p = string_run(p, end_);
    if (p == end_) {
      cur_ = end_;
      fail("EOF while parsing a string");
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.assign(start, p);
      cur_ = p + 1;
      // The cursor is past the closing quote by now, so invalid UTF-8 is reported at the string's
      // end, not at the bad byte.
      if (bad_utf8) fail("invalid unicode code point");
      return;
    }
    if (c == '\\') {
      out.assign(start, p);
      cur_ = p;
      // Invalid UTF-8 seen so far is reported at the end of the string: later syntax
      // errors win over it.
      parse_string_slow(out, bad_utf8);
      return;
    }
    if (c < 0x20) {
      cur_ = p + 1;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    validate_utf8_run(p, bad_utf8);
  }
}

// Advances `p` past one sequence. An invalid one is noted and passed over by a single byte, so the
// scan makes progress and can still find the closing quote.
void JsonReader::validate_utf8_run(const char*& p, bool& bad_utf8) {
  size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                  reinterpret_cast<const unsigned char*>(end_));
  if (n == 0) {
    bad_utf8 = true;
    n = 1;
  }
  p += n;
}

// After the first escape: `out` holds the text so far and the cursor is on a backslash.
// `bad_utf8` tells whether invalid UTF-8 was already seen.
void JsonReader::parse_string_slow(std::string& out, bool bad_utf8) {
  for (;;) {
    // cur_ is on a backslash or at the start of a raw run.
    if (*cur_ == '\\') {
      ++cur_;
      parse_escape(out);
    }
    const char* run = cur_;
    const char* p = cur_;
    for (;;) {
      p = string_run(p, end_);
      if (p == end_) {
        cur_ = end_;
        fail("EOF while parsing a string");
      }
      unsigned char c = static_cast<unsigned char>(*p);
      // Non-ASCII bytes stay part of the raw run, so the run is copied in one append at the next
      // quote, backslash or control character.
      if (c >= 0x80) {
        validate_utf8_run(p, bad_utf8);
        continue;
      }
      break;
    }
    out.append(run, p);
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      cur_ = p + 1;
      if (bad_utf8) fail("invalid unicode code point");
      return;
    }
    if (c < 0x20) {
      cur_ = p + 1;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    cur_ = p;  // a backslash
  }
}

// All four characters are consumed before the verdict, so a bad digit is reported at the end of
// the group. Masking the -1 of a bad digit yields a meaningless value, which is discarded because
// `ok` is false.
uint16_t JsonReader::read_hex4() {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    fail("EOF while parsing a string");
  }
  int v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(cur_[i]);
    if (h < 0) ok = false;
    v = (v << 4) | (h & 15);
  }
  cur_ += 4;
  if (!ok) fail("invalid escape");
  return static_cast<uint16_t>(v);
}

void JsonReader::parse_escape(std::string& out) {
  if (cur_ == end_) fail("EOF while parsing a string");
  char c = *cur_++;
  switch (c) {
    case '"':
      out.push_back('"');
      return;
    case '\\':
      out.push_back('\\');
      return;
    case '/':
      out.push_back('/');
      return;
    case 'b':
      out.push_back('\b');
      return;
    case 'f':
      out.push_back('\f');
      return;
    case 'n':
      out.push_back('\n');
      return;
    case 'r':
      out.push_back('\r');
      return;
    case 't':
      out.push_back('\t');
      return;
    case 'u':
      break;
    default:
      fail("invalid escape");
  }
  uint32_t n = read_hex4();
  if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(n, out);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (cur_ == end_) fail("EOF while parsing a string");
  if (*cur_ != '\\') {
    ++cur_;
    fail("unexpected end of hex escape");
  }
  ++cur_;
  if (cur_ == end_) fail("EOF while parsing a string");
  if (*cur_ != 'u') {
    ++cur_;
    fail("unexpected end of hex escape");
  }
  ++cur_;
  uint32_t n2 = read_hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
  append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
}

JsonValue parse_json(std::string_view text) {
  JsonReader r(text);
  JsonValue v = r.read_value();
  r.finish();
  return v;
}

// ---- walking the cursor ----

void fail_value_type(const JsonValue& v, std::string_view expected) {
  // A value already parsed has no place in a text any more, so this error carries no line or
  // column.
  throw JsonError("invalid type: " + describe_json_value(v) + ", expected " +
                  std::string(expected));
}

// Gives the next byte after whitespace without consuming it, and turns the end of the text into an
// error, so callers can compare the result directly.
int peek_value_start(JsonReader& r) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing a value");
  return c;
}

// Starts the loop run by next_array_element: the bracket is consumed and one nesting level
// entered, which is left again when the closing bracket is met.
void open_array(JsonReader& r, std::string_view expected) {
  if (peek_value_start(r) != '[') r.fail_invalid_type(expected);
  r.enter();
  r.advance();
}

// `first` must be true before the first call and is then kept by this function. After true the
// caller must read exactly one element; after false the closing bracket is consumed and the
// nesting level left. The checks and messages match those of parse_array.
bool next_array_element(JsonReader& r, bool& first) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing a list");
  if (c == ']') {
    r.advance();
    r.leave();
    return false;
  }
  if (!first) {
    if (c != ',') r.fail_at_peek("expected `,` or `]`");
    r.advance();
    c = r.peek_nonws();
    if (c < 0) r.fail_at_peek("EOF while parsing a value");
    if (c == ']') r.fail_at_peek("trailing comma");
  }
  first = false;
  return true;
}

// Ends an array whose length the caller knows, after its last element. Another element is refused
// as "trailing characters", while a comma directly before the bracket is reported as a trailing
// comma.
void close_fixed_array(JsonReader& r) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing a list");
  if (c == ']') {
    r.advance();
    r.leave();
    return;
  }
  if (c == ',') {
    r.advance();
    if (r.peek_nonws() == ']') r.fail_at_peek("trailing comma");
  }
  r.fail_at_peek("trailing characters");
}

void open_object(JsonReader& r, std::string_view expected) {
  if (peek_value_start(r) != '{') r.fail_invalid_type(expected);
  r.enter();
  r.advance();
}

// Works like next_array_element, for braces. True means that a member should start at the cursor;
// whether it begins with a quote is left to the caller, as next_member_key does.
bool next_object_member(JsonReader& r, bool& first) {
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing an object");
  if (c == '}') {
    r.advance();
    r.leave();
    return false;
  }
  if (!first) {
    if (c != ',') r.fail_at_peek("expected `,` or `}`");
    r.advance();
    c = r.peek_nonws();
    if (c < 0) r.fail_at_peek("EOF while parsing a value");
    if (c == '}') r.fail_at_peek("trailing comma");
  }
  first = false;
  return true;
}

// Stops before the colon, which the caller has to consume; next_object_key does so. `key` is
// replaced on success and left alone when the object ends.
bool next_member_key(JsonReader& r, bool& first, std::string& key) {
  if (!next_object_member(r, first)) return false;
  if (r.peek() != '"') r.fail_at_peek("key must be a string");
  r.advance();
  key = r.read_string_body();
  return true;
}

bool next_object_key(JsonReader& r, bool& first, std::string& key) {
  if (!next_member_key(r, first, key)) return false;
  r.expect(':', "expected `:`", "EOF while parsing an object");
  return true;
}

// ---- scalars ----

namespace {

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

// Reads the whole number before judging it, so errors point to its end. For u32, 4294967296 and -1
// are each an "invalid value", whereas 1.0 is an "invalid type". "-0" is also an invalid type,
// since it reads as a float.
uint64_t read_unsigned(JsonReader& r, uint64_t max, std::string_view type) {
  if (!starts_number(peek_value_start(r))) r.fail_invalid_type(type);
  JsonValue v = r.read_value();
  switch (v.num_kind()) {
    case JsonValue::NumKind::UInt:
      if (*v.as_u64() <= max) return *v.as_u64();
      [[fallthrough]];
    case JsonValue::NumKind::Int:
      r.fail("invalid value: " + describe_json_value(v) + ", expected " + std::string(type));
    case JsonValue::NumKind::Float:
      break;
  }
  r.fail("invalid type: " + describe_json_value(v) + ", expected " + std::string(type));
}

uint64_t read_u64(JsonReader& r) {
  return read_unsigned(r, std::numeric_limits<uint64_t>::max(), "u64");
}

uint32_t read_u32(JsonReader& r) {
  return static_cast<uint32_t>(read_unsigned(r, std::numeric_limits<uint32_t>::max(), "u32"));
}

// Integers are accepted as well and converted to double.
double read_f64(JsonReader& r) { return read_number(r).as_f64(); }

JsonValue read_number(JsonReader& r) {
  if (!starts_number(peek_value_start(r))) r.fail_invalid_type("f64");
  return r.read_value();
}

bool read_bool(JsonReader& r) {
  int c = peek_value_start(r);
  if (c != 't' && c != 'f') r.fail_invalid_type("a boolean");
  return r.read_value().as_bool();
}

// False leaves the value unread for the caller. An "n" commits to null, so a misspelt "nul" throws
// instead of returning false.
bool consume_null(JsonReader& r) {
  if (r.peek_nonws() != 'n') return false;
  (void)r.read_value();
  return true;
}

// ---- record refusals ----

void fail_missing_field(JsonReader& r, std::string_view key) {
  r.fail("missing field `" + std::string(key) + "`");
}

void fail_duplicate_field(JsonReader& r, std::string_view key) {
  r.fail("duplicate field `" + std::string(key) + "`");
}

void fail_invalid_length(JsonReader& r, size_t n, std::string_view expected) {
  r.fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

void fail_unknown_variant(JsonReader& r, std::string_view name,
                          std::span<const std::string_view> variants) {
  std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) message += ", ";
    message += '`';
    message += variants[i];
    message += '`';
  }
  r.fail(message);
}

// ---- list readers ----

namespace {

// Integers convert to float directly, since a detour through double could round twice. For 2^60 +
// 2^36 + 1 a double drops the final 1 and leaves a tie that rounds to 2^60, while the direct
// conversion gives 2^60 + 2^37.
float f32_of(const JsonValue& v) {
  switch (v.num_kind()) {
    case JsonValue::NumKind::UInt:
      return static_cast<float>(*v.as_u64());
    case JsonValue::NumKind::Int:
      return static_cast<float>(*v.as_i64());
    case JsonValue::NumKind::Float:
      break;
  }
  return static_cast<float>(v.as_f64());
}

}  // namespace

std::vector<std::string> read_string_list(JsonReader& r) {
  return read_list(r, [](JsonReader& e) { return e.read_string(); });
}

std::vector<float> read_f32_list(JsonReader& r) {
  return read_list(r, [](JsonReader& e) {
    if (!starts_number(e.peek_nonws())) e.fail_invalid_type("f32");
    return f32_of(e.read_value());
  });
}

std::vector<JsonValue> read_json_value_list(JsonReader& r) {
  return read_list(r, [](JsonReader& e) { return e.read_value(); });
}

// The same result as read_string_list, but from a value already parsed. Strings are copied, so `v`
// stays intact, and a single element of another type refuses the whole list.
std::vector<std::string> string_list_from_value(const JsonValue& v) {
  if (!v.is_array()) fail_value_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const JsonValue& e : v.as_array()) {
    if (!e.is_string()) fail_value_type(e, "a string");
    out.push_back(e.as_string());
  }
  return out;
}

// Uses the same conversion as read_f32_list, so a number gives the same float whether it is read
// from the text or from a parsed value.
std::vector<float> f32_list_from_value(const JsonValue& v) {
  if (!v.is_array()) fail_value_type(v, "a sequence");
  std::vector<float> out;
  out.reserve(v.as_array().size());
  for (const JsonValue& e : v.as_array()) {
    if (!e.is_number()) fail_value_type(e, "f32");
    out.push_back(f32_of(e));
  }
  return out;
}

}  // namespace qv
