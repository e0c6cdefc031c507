#include "common/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

namespace {

// Appends to a std::string through a raw pointer: room is reserved ahead in one check per
// token, and the string's length is set once at the end. Every write below reserves
// before it stores.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s) {
    size_t used = s_.size();
    grow(used, s_.capacity() > used + 64 ? s_.capacity() - used : 64);
  }
  ~Sink() { s_.resize(static_cast<size_t>(p_ - s_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes room for n more bytes; returns the write position.
  char* reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]] {
      grow(static_cast<size_t>(p_ - s_.data()), n);
    }
    return p_;
  }
  void commit(char* p) { p_ = p; }
  void put(char c) { *reserve(1) = c, ++p_; }
  void put(const char* text, size_t n) {
    char* p = reserve(n);
    std::memcpy(p, text, n);
    p_ = p + n;
  }

 private:
  void grow(size_t used, size_t need) {
    size_t cap = std::max(s_.size() * 2, used + need);
    // The bytes past `used` are scratch until written; no need to clear them.
    s_.resize_and_overwrite(cap, [](char*, size_t n) { return n; });
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

#if defined(__SSE2__)
// Mask of the bytes of v that need an escape (a quote, a backslash or a byte below 0x20).
inline unsigned escape_mask(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max_control = _mm_set1_epi8(0x1F);
  __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, max_control), max_control);
  __m128i m =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// The first n (< 16) bytes at s, the rest zero, without reading past s + n. The two halves
// are put together in registers: a vector loaded from a buffer just filled by narrower
// stores waits for them, and most keys and values are such short tails. (x86 is
// little-endian: the byte at s + i is bits 8i of its half.)
inline __m128i load_partial(const char* s, size_t n) {
  uint64_t lo = 0;
  uint64_t hi = 0;
  if (n >= 8) {
    std::memcpy(&lo, s, 8);
    if (n > 8) {
      // The last 8 bytes, moved down so that byte s + 8 comes first.
      std::memcpy(&hi, s + n - 8, 8);
      hi >>= (16 - n) * 8;
    }
  } else if (n >= 4) {
    // Two 4-byte reads that overlap; the shared bytes land on themselves.
    uint32_t a = 0;
    uint32_t b = 0;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    lo = a | (uint64_t{b} << ((n - 4) * 8));
  } else {
    for (size_t i = 0; i < n; ++i) lo |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}
#endif

constexpr char kHex[] = "0123456789abcdef";

// Writes the escape for byte c at p; returns the new end.
inline char* put_escape(char* p, unsigned char c) {
  *p++ = '\\';
  switch (c) {
    case '"':
      *p++ = '"';
      break;
    case '\\':
      *p++ = '\\';
      break;
    case '\b':
      *p++ = 'b';
      break;
    case '\t':
      *p++ = 't';
      break;
    case '\n':
      *p++ = 'n';
      break;
    case '\f':
      *p++ = 'f';
      break;
    case '\r':
      *p++ = 'r';
      break;
    default:
      p[0] = 'u';
      p[1] = '0';
      p[2] = '0';
      p[3] = kHex[c >> 4];
      p[4] = kHex[c & 15];
      p += 5;
  }
  return p;
}

void put_string(Sink& k, std::string_view str) {
  const char* s = str.data();
  const char* end = s + str.size();
  // Room for the text, both quotes, one escape, and 16 bytes of slack for block stores
  // that run past the final end.
  char* p = k.reserve(str.size() + 24);
  *p++ = '"';
  for (;;) {
#if defined(__SSE2__)
    unsigned m = 0;
    while (end - s >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      m = escape_mask(v);
      if (m != 0) break;
      s += 16;
      p += 16;
    }
    if (m == 0) {
      size_t t = static_cast<size_t>(end - s);
      if (t == 0) break;
      __m128i v = load_partial(s, t);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      m = escape_mask(v) & ((1u << t) - 1);
      if (m == 0) {
        p += t;
        break;
      }
    }
    unsigned i = static_cast<unsigned>(__builtin_ctz(m));
    s += i;
    p += i;
#else
    while (s != end) {
      unsigned char c = static_cast<unsigned char>(*s);
      if (c == '"' || c == '\\' || c < 0x20) break;
      *p++ = *s++;
    }
    if (s == end) break;
#endif
    // *s needs an escape; each one may grow the text by five bytes.
    k.commit(p);
    p = k.reserve(static_cast<size_t>(end - s) + 24);
    p = put_escape(p, static_cast<unsigned char>(*s));
    ++s;
  }
  *p++ = '"';
  k.commit(p);
}

// Float text (see the header): the shortest round-trip digits and decimal exponent come
// from to_chars' scientific form, then are laid out in plain or scientific notation.
// Writes at most 32 bytes.
template <typename F>
char* put_float(char* w, F v, int plain_min, int plain_max) {
  if (!std::isfinite(v)) {
    std::memcpy(w, "null", 4);
    return w + 4;
  }
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(w, "-0.0", 4);
      return w + 4;
    }
    std::memcpy(w, "0.0", 3);
    return w + 3;
  }
  char buf[48];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  // buf holds [-]d[.ddd]e(+|-)dd[d].
  const char* p = buf;
  if (*p == '-') {
    *w++ = '-';
    ++p;
  }
  char digits[32];
  int nd = 0;
  digits[nd++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[nd++] = *p++;
  }
  ++p;  // 'e'
  bool exp_negative = *p == '-';
  ++p;
  int e = 0;
  while (p != end) e = e * 10 + (*p++ - '0');
  if (exp_negative) e = -e;

  if (e >= plain_min && e <= plain_max) {
    if (e < 0) {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -e - 1; ++i) *w++ = '0';
      std::memcpy(w, digits, static_cast<size_t>(nd));
      w += nd;
    } else if (nd <= e + 1) {
      std::memcpy(w, digits, static_cast<size_t>(nd));
      w += nd;
      for (int i = nd; i < e + 1; ++i) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    } else {
      std::memcpy(w, digits, static_cast<size_t>(e + 1));
      w += e + 1;
      *w++ = '.';
      std::memcpy(w, digits + e + 1, static_cast<size_t>(nd - e - 1));
      w += nd - e - 1;
    }
  } else {
    *w++ = digits[0];
    if (nd > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, static_cast<size_t>(nd - 1));
      w += nd - 1;
    }
    *w++ = 'e';
    if (e < 0) {
      *w++ = '-';
      e = -e;
    } else {
      *w++ = '+';
    }
    w = std::to_chars(w, w + 8, e).ptr;
  }
  return w;
}

constexpr size_t kMaxFloatText = 32;
constexpr size_t kMaxIntText = 24;

inline void put_f64(Sink& k, double v) { k.commit(put_float(k.reserve(kMaxFloatText), v, -5, 15)); }
inline void put_f32(Sink& k, float v) { k.commit(put_float(k.reserve(kMaxFloatText), v, -6, 12)); }

inline void put_u64(Sink& k, uint64_t v) {
  char* p = k.reserve(kMaxIntText);
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    k.commit(p + 1);
  } else {
    k.commit(std::to_chars(p, p + kMaxIntText, v).ptr);
  }
}

inline void put_i64(Sink& k, int64_t v) {
  char* p = k.reserve(kMaxIntText);
  k.commit(std::to_chars(p, p + kMaxIntText, v).ptr);
}

// Starts loading the memory a value's text comes from, one sibling ahead: documents
// spread over many separate allocations, and writing them is bound by those loads.
inline void prefetch_children(const JsonValue& v) {
  using Type = JsonValue::Type;
  switch (v.type()) {
    case Type::String:
      __builtin_prefetch(v.as_string().data());
      break;
    case Type::Array:
      __builtin_prefetch(v.as_array().data());
      break;
    case Type::Object:
      __builtin_prefetch(v.as_object().members().data());
      break;
    default:
      break;
  }
}

void put_value(Sink& k, const JsonValue& v) {
  using Type = JsonValue::Type;
  switch (v.type()) {
    case Type::Null:
      k.put("null", 4);
      return;
    case Type::Bool:
      if (v.as_bool()) {
        k.put("true", 4);
      } else {
        k.put("false", 5);
      }
      return;
    case Type::Number:
      switch (v.num_kind()) {
        case JsonValue::NumKind::UInt:
          put_u64(k, *v.as_u64());
          return;
        case JsonValue::NumKind::Int:
          put_i64(k, *v.as_i64());
          return;
        case JsonValue::NumKind::Float:
          put_f64(k, v.as_f64());
          return;
      }
      return;
    case Type::String:
      put_string(k, v.as_string());
      return;
    case Type::Array: {
      const JsonValue::Array& items = v.as_array();
      k.put('[');
      for (size_t i = 0, n = items.size(); i < n; ++i) {
        if (i != 0) k.put(',');
        if (i + 1 < n) prefetch_children(items[i + 1]);
        put_value(k, items[i]);
      }
      k.put(']');
      return;
    }
    case Type::Object: {
      const auto& members = v.as_object().members();
      k.put('{');
      for (size_t i = 0, n = members.size(); i < n; ++i) {
        if (i != 0) k.put(',');
        if (i + 1 < n) prefetch_children(members[i + 1].second);
        put_string(k, members[i].first);
        k.put(':');
        put_value(k, members[i].second);
      }
      k.put('}');
      return;
    }
  }
}

template <typename T, typename Fn>
void write_list(std::span<const T> items, std::string& out, Fn&& element) {
  Sink k(out);
  k.put('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) k.put(',');
    element(k, items[i]);
  }
  k.put(']');
}

}  // namespace

std::string write_json_value(const JsonValue& v) {
  // Written into a buffer the thread keeps, then copied once into an exactly-sized
  // string: cheaper than growing a fresh buffer step by step from a small start.
  thread_local std::string scratch;
  scratch.clear();
  write_json_value(v, scratch);
  std::string out(scratch);
  if (scratch.capacity() > (size_t{1} << 20)) std::string().swap(scratch);
  return out;
}

void write_json_value(const JsonValue& v, std::string& out) {
  Sink k(out);
  put_value(k, v);
}

void write_json_string(std::string_view s, std::string& out) {
#if defined(__SSE2__)
  // Most texts written alone are short names and slugs with nothing to escape: appended
  // as they are, without the sink's setting up and trimming of the buffer.
  if (s.size() < 16 && (escape_mask(load_partial(s.data(), s.size())) &
                         ((uint32_t{1} << s.size()) - 1)) == 0) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
#endif
  Sink k(out);
  put_string(k, s);
}

void write_f64(double v, std::string& out) {
  char buf[kMaxFloatText];
  out.append(buf, static_cast<size_t>(put_float(buf, v, -5, 15) - buf));
}

void write_f32(float v, std::string& out) {
  char buf[kMaxFloatText];
  out.append(buf, static_cast<size_t>(put_float(buf, v, -6, 12) - buf));
}

void write_u64(uint64_t v, std::string& out) {
  char buf[kMaxIntText];
  out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void write_i64(int64_t v, std::string& out) {
  char buf[kMaxIntText];
  out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void write_string_list(std::span<const std::string> items, std::string& out) {
  write_list(items, out, [](Sink& k, const std::string& s) { put_string(k, s); });
}

void write_u64_list(std::span<const uint64_t> items, std::string& out) {
  write_list(items, out, [](Sink& k, uint64_t u) { put_u64(k, u); });
}

void write_f32_list(std::span<const float> items, std::string& out) {
  write_list(items, out, [](Sink& k, float f) { put_f32(k, f); });
}

void write_coord_pairs(std::span<const std::pair<double, double>> items, std::string& out) {
  write_list(items, out, [](Sink& k, const std::pair<double, double>& p) {
    k.put('[');
    put_f64(k, p.first);
    k.put(',');
    put_f64(k, p.second);
    k.put(']');
  });
}

void write_json_value_list(std::span<const JsonValue> items, std::string& out) {
  write_list(items, out, [](Sink& k, const JsonValue& v) { put_value(k, v); });
}

// ---- JsonRecordWriter ----

std::string& JsonRecordWriter::field(std::string_view key) {
  if (has_field_) out_.push_back(',');
  has_field_ = true;
  write_json_string(key, out_);
  out_.push_back(':');
  return out_;
}

JsonRecordWriter& JsonRecordWriter::string_field(std::string_view key, std::string_view value) {
  write_json_string(value, field(key));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::bool_field(std::string_view key, bool value) {
  field(key).append(value ? "true" : "false");
  return *this;
}

JsonRecordWriter& JsonRecordWriter::u32_field(std::string_view key, uint32_t value) {
  write_u64(value, field(key));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::u64_field(std::string_view key, uint64_t value) {
  write_u64(value, field(key));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::i64_field(std::string_view key, int64_t value) {
  write_i64(value, field(key));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::f64_field(std::string_view key, double value) {
  write_f64(value, field(key));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::json_field(std::string_view key, const JsonValue& value) {
  write_json_value(value, field(key));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::optional_json_field(std::string_view key,
                                                        const JsonValue* value) {
  if (value) {
    write_json_value(*value, field(key));
  } else {
    field(key).append("null", 4);
  }
  return *this;
}

JsonRecordWriter& JsonRecordWriter::string_list_field(std::string_view key,
                                                      std::span<const std::string> items) {
  write_string_list(items, field(key));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::f32_list_field(std::string_view key,
                                                   std::span<const float> items) {
  write_f32_list(items, field(key));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::column_type_field(std::string_view type_name) {
  write_json_string(type_name, field("ty"));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::metric_field(std::string_view key,
                                                 std::string_view metric_name) {
  write_json_string(metric_name, field(key));
  return *this;
}

JsonRecordWriter& JsonRecordWriter::tag_field(std::string_view tag) {
  write_json_string(tag, field("op"));
  return *this;
}

}  // namespace qv
