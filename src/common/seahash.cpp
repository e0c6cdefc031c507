#include "common/seahash.h"

#include <cstddef>
#include <cstring>

#include "common/byte_order.h"

namespace qv {
namespace {

constexpr uint64_t kMultiplier = 0x6eed0e9da4d94a4full;

inline uint64_t diffuse(uint64_t x) {
  x *= kMultiplier;
  x ^= (x >> 32) >> (x >> 60);
  x *= kMultiplier;
  return x;
}

// Reads the final chunk of 1 to 7 bytes as a little-endian word with zero high bytes. It is
// put together in a register: a word loaded from a buffer just filled byte-wise would wait
// for those stores, and slugs end in such a chunk.
inline uint64_t load_partial(const uint8_t* p, size_t n) {
  if (n >= 4) {
    // Two 4-byte reads that overlap; the shared bytes land on themselves.
    return load_u32_le(p) | (uint64_t{load_u32_le(p + n - 4)} << ((n - 4) * 8));
  }
  uint64_t w = p[0];
  if (n > 1) w |= uint64_t{p[1]} << 8;
  if (n > 2) w |= uint64_t{p[2]} << 16;
  return w;
}

}  // namespace

uint64_t seahash(std::span<const uint8_t> bytes) {
  // Each 8-byte word is mixed into lane 0, after which the lanes rotate down by one. Over 32
  // bytes the rotation comes full circle, so word i of a block always meets lane i: the four
  // lanes of a block are independent and run side by side.
  uint64_t a = 0x16f11fe89b0d677cull;
  uint64_t b = 0xb480a793d8e6c86cull;
  uint64_t c = 0x6fe2e5aaf078ebc9ull;
  uint64_t d = 0x14f994a4c5259381ull;

  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 32) {
    a = diffuse(a ^ load_u64_le(p));
    b = diffuse(b ^ load_u64_le(p + 8));
    c = diffuse(c ^ load_u64_le(p + 16));
    d = diffuse(d ^ load_u64_le(p + 24));
    p += 32;
    n -= 32;
  }
  while (n > 0) {
    const uint64_t w = n >= 8 ? load_u64_le(p) : load_partial(p, n);
    const uint64_t t = diffuse(a ^ w);
    a = b;
    b = c;
    c = d;
    d = t;
    const size_t step = n >= 8 ? 8 : n;
    p += step;
    n -= step;
  }
  return diffuse(a ^ b ^ c ^ d ^ static_cast<uint64_t>(bytes.size()));
}

uint64_t seahash(std::string_view bytes) { return seahash(byte_span(bytes)); }

}  // namespace qv
