#include "common/varint.h"

namespace qv {

void write_varint(uint64_t v, std::string& out) {
  uint8_t buf[kMaxVarintLen];
  const size_t n = encode_varint(v, buf);
  out.append(reinterpret_cast<const char*>(buf), n);
}

void write_varint(uint64_t v, std::vector<uint8_t>& out) {
  uint8_t buf[kMaxVarintLen];
  const size_t n = encode_varint(v, buf);
  out.insert(out.end(), buf, buf + n);
}

std::optional<std::pair<uint64_t, size_t>> decode_varint(std::span<const uint8_t> bytes) {
  const size_t limit = bytes.size() < kMaxVarintLen ? bytes.size() : kMaxVarintLen;
  uint64_t v = 0;
  for (size_t i = 0; i < limit; ++i) {
    const uint8_t b = bytes[i];
    if (i == kMaxVarintLen - 1) {
      // Only bit 0 of the tenth byte fits in 64 bits; the rest of its low bits are ignored.
      if (b >= 0x80) return std::nullopt;
      return std::pair{v | (static_cast<uint64_t>(b & 1) << 63), kMaxVarintLen};
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return std::pair{v, i + 1};
  }
  return std::nullopt;
}

}  // namespace qv
