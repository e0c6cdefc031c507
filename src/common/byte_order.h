// Little-endian loads and stores for the data files, which are little-endian throughout and
// leave multi-byte values unaligned wherever a blob follows a table. Going through memcpy keeps
// unaligned access well defined; the compiler turns each call into a single move.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace qv {

namespace byte_order_detail {

template <class T>
constexpr T to_little(T v) {
  if constexpr (std::endian::native == std::endian::big) {
    return std::byteswap(v);
  } else {
    return v;
  }
}

template <class T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return to_little(v);
}

template <class T>
inline void store_le(void* p, T v) {
  v = to_little(v);
  std::memcpy(p, &v, sizeof v);
}

template <class T>
inline void append_le(std::string& out, T v) {
  v = to_little(v);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace byte_order_detail

inline uint16_t load_u16_le(const void* p) { return byte_order_detail::load_le<uint16_t>(p); }
inline uint32_t load_u32_le(const void* p) { return byte_order_detail::load_le<uint32_t>(p); }
inline uint64_t load_u64_le(const void* p) { return byte_order_detail::load_le<uint64_t>(p); }
inline float load_f32_le(const void* p) { return std::bit_cast<float>(load_u32_le(p)); }
inline double load_f64_le(const void* p) { return std::bit_cast<double>(load_u64_le(p)); }

inline void store_u16_le(void* p, uint16_t v) { byte_order_detail::store_le(p, v); }
inline void store_u32_le(void* p, uint32_t v) { byte_order_detail::store_le(p, v); }
inline void store_u64_le(void* p, uint64_t v) { byte_order_detail::store_le(p, v); }
inline void store_f32_le(void* p, float v) { store_u32_le(p, std::bit_cast<uint32_t>(v)); }
inline void store_f64_le(void* p, double v) { store_u64_le(p, std::bit_cast<uint64_t>(v)); }

inline void append_u16_le(std::string& out, uint16_t v) { byte_order_detail::append_le(out, v); }
inline void append_u32_le(std::string& out, uint32_t v) { byte_order_detail::append_le(out, v); }
inline void append_u64_le(std::string& out, uint64_t v) { byte_order_detail::append_le(out, v); }
inline void append_f32_le(std::string& out, float v) {
  append_u32_le(out, std::bit_cast<uint32_t>(v));
}
inline void append_f64_le(std::string& out, double v) {
  append_u64_le(out, std::bit_cast<uint64_t>(v));
}

// Views between the two byte containers in use: std::string / std::string_view for buffers we
// build, std::span<const uint8_t> for bytes we decode.
inline std::span<const uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view char_view(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace qv
