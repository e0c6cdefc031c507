#include "common/seahash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/fnv.h"

namespace qv {
namespace {

// The published values, and where they come from, are in tests/data/hash-vectors.md.
TEST(SeaHash, PublishedValues) {
  struct Case {
    const char* input;
    uint64_t want;
  };
  const Case cases[] = {
      {"to be or not to be", 1988685042348123509ull},
      {"love is a wonderful terrible thing", 4784284276849692846ull},
      {"foobar", 5348458858952426560ull},
      {"bar", 15650573571726980301ull},
      {"", 14492805990617963705ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seahash(std::string_view(c.input)), c.want) << c.input;
    const std::string s(c.input);
    const std::vector<uint8_t> bytes(s.begin(), s.end());
    EXPECT_EQ(seahash(std::span<const uint8_t>(bytes)), c.want) << c.input;
  }
}

// The hash as described word by word, lanes rotating after every word; the library runs four
// words at a time, so the two must agree at every length around the 32-byte blocks.
uint64_t seahash_word_by_word(const uint8_t* p, size_t n) {
  auto diffuse = [](uint64_t x) {
    x *= 0x6eed0e9da4d94a4full;
    x ^= (x >> 32) >> (x >> 60);
    x *= 0x6eed0e9da4d94a4full;
    return x;
  };
  uint64_t lane[4] = {0x16f11fe89b0d677cull, 0xb480a793d8e6c86cull, 0x6fe2e5aaf078ebc9ull,
                      0x14f994a4c5259381ull};
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w = 0;
    for (size_t j = 0; j < 8 && i + j < n; ++j) w |= static_cast<uint64_t>(p[i + j]) << (8 * j);
    const uint64_t t = diffuse(lane[0] ^ w);
    lane[0] = lane[1];
    lane[1] = lane[2];
    lane[2] = lane[3];
    lane[3] = t;
  }
  return diffuse(lane[0] ^ lane[1] ^ lane[2] ^ lane[3] ^ n);
}

TEST(SeaHash, BlocksAndTailsAgreeWithWordByWordHash) {
  std::mt19937 rng(1);
  std::vector<uint8_t> data(300 + 8);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 0; len <= 300; ++len) {
      const uint8_t* p = data.data() + offset;
      ASSERT_EQ(seahash(std::span<const uint8_t>(p, len)), seahash_word_by_word(p, len))
          << "offset " << offset << " len " << len;
    }
  }
}

TEST(SeaHash, LengthIsPartOfTheHash) {
  // A trailing zero byte does not change the zero-padded last word, only the length.
  const uint8_t bytes[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
  EXPECT_NE(seahash(std::span<const uint8_t>(bytes, 3)),
            seahash(std::span<const uint8_t>(bytes, 4)));
}

TEST(Fnv1a32, PublishedValues) {
  static_assert(fnv1a32("") == 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
  // Bytes above 0x7F count as unsigned.
  EXPECT_EQ(fnv1a32("\xff"), (0x811c9dc5u ^ 0xFFu) * 16777619u);
}

}  // namespace
}  // namespace qv
