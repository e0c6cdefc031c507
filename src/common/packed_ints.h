// The packed integer sequence of the topology files (adjacency peers, collection members):
// n unsigned 64-bit values stored as ceil(n / 4) width bytes followed by the values, each in
// 1, 2, 4 or 8 little-endian bytes. Value k's 2-bit width code (0: below 256, 1: below 65536,
// 2: up to 2^32 - 1, 3: larger) sits in bits 2(k mod 4) and 2(k mod 4) + 1 of width byte k / 4;
// unused bits of the last width byte are 0. The count itself is written separately, as a
// varint, by the file that holds the sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

constexpr size_t packed_width_byte_count(size_t n) { return n / 4 + (n % 4 != 0 ? 1 : 0); }

constexpr unsigned packed_width_code(uint64_t v) {
  return v < (1ull << 8) ? 0 : v < (1ull << 16) ? 1 : v < (1ull << 32) ? 2 : 3;
}

// Appends the width bytes of values to width_bytes and the values, in their widths, to
// value_bytes. Callers write the count, the width bytes and the value bytes one after another.
void encode_packed(std::span<const uint64_t> values, std::string& width_bytes,
                   std::string& value_bytes);

struct PackedValues {
  std::vector<uint64_t> values;
  size_t value_bytes_used = 0;  // where whatever follows the values begins
};

// Decodes n values given their width bytes and the bytes holding the values. Nothing when
// either runs short; nothing is ever read outside the two spans.
std::optional<PackedValues> decode_packed(std::span<const uint8_t> width_bytes,
                                          std::span<const uint8_t> value_bytes, size_t n);

// Decodes a sequence of n values that starts at pos (width bytes, then values) and advances pos
// past it. On failure pos is left where it was.
std::optional<std::vector<uint64_t>> read_packed(std::span<const uint8_t> bytes, size_t& pos,
                                                 size_t n);

}  // namespace qv
