#include "storage/utf8.h"

#include <cstring>

namespace qv {

namespace {

// Length of the well-formed prefix of the sequence at p (1 to 4), or 0 when the sequence is
// complete and valid: then *len holds its length. `bad` is how many bytes form the maximal
// ill-formed subpart when the sequence is not valid.
struct SeqCheck {
  size_t len;  // bytes of the sequence when valid, else 0
  size_t bad;  // bytes to replace with one U+FFFD when invalid
};

SeqCheck check_sequence(const uint8_t* p, size_t avail) {
  uint8_t b0 = p[0];
  if (b0 < 0x80) return {1, 0};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= avail) return {0, i};
    uint8_t b = p[i];
    uint8_t l = i == 1 ? lo : uint8_t{0x80};
    uint8_t h = i == 1 ? hi : uint8_t{0xBF};
    if (b < l || b > h) return {0, i};
  }
  return {need, 0};
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    // Stored texts are mostly ASCII: eight bytes at a time while no high bit is set.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    SeqCheck c = check_sequence(bytes.data() + i, n - i);
    if (c.len == 0) return false;
    i += c.len;
  }
  return true;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    SeqCheck c = check_sequence(bytes.data() + i, n - i);
    if (c.len != 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), c.len);
      i += c.len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += c.bad;
    }
  }
  return out;
}

}  // namespace qv
