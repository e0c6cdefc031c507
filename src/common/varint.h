// Unsigned varints (LEB128: seven bits per byte, low group first, bit 7 set when another byte
// follows) and the zigzag mapping of signed integers onto them. Used by qvbin documents, the
// field table, BM25 postings and the counts of the topology files.
//
// A varint has at most 10 bytes; in the tenth, bit 7 must be clear and only bit 0 counts (it
// becomes bit 63). The readers never look past the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv {

inline constexpr size_t kMaxVarintLen = 10;

constexpr size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the varint of v to dst, which must have room for kMaxVarintLen bytes; returns the
// number of bytes written.
inline size_t encode_varint(uint64_t v, uint8_t* dst) {
  size_t n = 0;
  while (v >= 0x80) {
    dst[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  dst[n++] = static_cast<uint8_t>(v);
  return n;
}

void write_varint(uint64_t v, std::string& out);
void write_varint(uint64_t v, std::vector<uint8_t>& out);

// Reads a varint at the start of bytes: its value and the number of bytes it took (1 to 10), or
// nothing when the bytes end before its last byte or its tenth byte has bit 7 set.
std::optional<std::pair<uint64_t, size_t>> decode_varint(std::span<const uint8_t> bytes);

// Reads a varint at pos and advances pos past it. On failure pos is left where it was.
inline std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, size_t& pos) {
  if (pos < bytes.size() && bytes[pos] < 0x80) return bytes[pos++];  // the common short case
  if (pos > bytes.size()) return std::nullopt;
  auto r = decode_varint(bytes.subspan(pos));
  if (!r) return std::nullopt;
  pos += r->second;
  return r->first;
}

// 0, -1, 1, -2, 2, ... map to 0, 1, 2, 3, 4, ...
constexpr uint64_t zigzag_encode(int64_t n) {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
constexpr int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>((v >> 1) ^ (0 - (v & 1)));
}

}  // namespace qv
