// Bounds-checked reading and little-endian writing shared by the text index files
// ("bm25.bin", "gin.bin", "search.bin"). Every length and offset read from a file goes
// through the reader, which refuses any read past its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_order.h"
#include "text/unicode_text.h"

namespace qv {

// Longest name or term a u16 length can carry.
inline constexpr size_t kMaxIndexFileName = 65535;

inline bool is_utf8_text(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = 0;
    size_t n = utf8_decode(s, pos, c);
    if (n == 1 && static_cast<uint8_t>(s[pos]) >= 0x80) return false;
    pos += n;
  }
  return true;
}

class IndexFileReader {
 public:
  explicit IndexFileReader(std::span<const uint8_t> bytes, uint64_t pos = 0)
      : bytes_(bytes), pos_(pos) {}

  uint64_t pos() const { return pos_; }
  uint64_t left() const { return pos_ <= bytes_.size() ? bytes_.size() - pos_ : 0; }
  bool has(uint64_t n) const { return n <= left(); }

  std::optional<uint16_t> u16() { return fixed<uint16_t>(); }
  std::optional<uint32_t> u32() { return fixed<uint32_t>(); }
  std::optional<uint64_t> u64() { return fixed<uint64_t>(); }
  // n bytes in place; none when they do not all lie within the bytes.
  std::optional<std::span<const uint8_t>> take(uint64_t n) {
    if (!has(n)) return std::nullopt;
    std::span<const uint8_t> s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::optional<std::string_view> text(uint64_t n) {
    auto s = take(n);
    if (!s) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
  }

 private:
  template <class T>
  std::optional<T> fixed() {
    if (!has(sizeof(T))) return std::nullopt;
    T v = byte_order_detail::load_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

inline void put_u16(std::string& out, uint16_t v) { byte_order_detail::append_le(out, v); }
inline void put_u32(std::string& out, uint32_t v) { byte_order_detail::append_le(out, v); }
inline void put_u64(std::string& out, uint64_t v) { byte_order_detail::append_le(out, v); }
// u16 length, then the bytes; the caller has checked the length.
inline void put_name(std::string& out, std::string_view s) {
  put_u16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}
inline void put_bytes(std::string& out, std::span<const uint8_t> b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace qv
