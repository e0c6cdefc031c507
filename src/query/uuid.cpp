/*
 * Parses, formats and builds UUIDs as 16-byte arrays. The length of a text picks its spelling, and
 * one hex parser then rejects wrong digits and misplaced hyphens. Both builders fill the bytes,
 * from random data or a SHA-1 digest, then set the version and variant bits and format the result.
 */
#include "query/uuid.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <random>
#include <vector>

namespace qv {

namespace {

constexpr UuidBytes kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens exactly at the group boundaries when `hyphens` is set.
std::optional<UuidBytes> parse_hex(std::string_view s, bool hyphens) {
  if (s.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  UuidBytes out{};
  // Counts hex digits apart from i, so skipped hyphens do not shift the byte index.
  size_t digit = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair ends in the high half: "6b" gives 0x06, then 0x60 | 0x0b = 0x6b.
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] << 4 | v);
    ++digit;
  }
  return out;
}

void set_version(UuidBytes& b, uint8_t version) {
  // Only the version half of byte 6 and the top two bits of byte 8 change: for version 4, 0xAB
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
}

}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_hex(text, false);
    case 36:
      return parse_hex(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hex(text.substr(1, 36), true);
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_hex(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

std::string format_uuid(const UuidBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string uuid_v4_text() {
  UuidBytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // OpenSSL could not seed itself: take the bytes from the C++ random device instead.
    std::random_device rd;
    for (uint8_t& x : b) x = static_cast<uint8_t>(rd());
  }
  set_version(b, 4);
  return format_uuid(b);
}

std::string uuid_v5_text(std::string_view namespace_text, std::string_view name) {
  UuidBytes ns = parse_uuid(namespace_text).value_or(kDnsNamespace);
  // The namespace is hashed as its 16 raw bytes, so braces or upper case in its text do not change
  // the result.
  std::vector<unsigned char> input(ns.begin(), ns.end());
  input.insert(input.end(), name.begin(), name.end());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(input.data(), input.size(), digest);
  UuidBytes b{};
  // SHA-1 yields 20 bytes; the last four are dropped.
  for (size_t i = 0; i < 16; ++i) b[i] = digest[i];
  set_version(b, 5);
  return format_uuid(b);
}

}  // namespace qv
