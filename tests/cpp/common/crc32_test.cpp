/*
 * Checks the CRC-32 functions against fixed values and against zlib, which serves as the
 * independent reference. The one-shot calls run over the same spans as the portable ones, so a
 * mismatch tells which of the two is off. Random inputs come from fixed seeds, so a failure
 * repeats on the next run. The last test checks that a checksum carried from piece to piece equals
 * the one taken in a single call.
 */
#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

// Starts from 0, zlib's checksum of no bytes, so an empty span must give 0 as well.
uint32_t zlib_crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32_z(0, p, n)); }

// Keeps the low eight bits of each draw; the standard fixes this engine's sequence, so a seed
// gives the same bytes everywhere.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The published values are listed in tests/data/hash-vectors.md.
TEST(Crc32, PublishedValues) {
  EXPECT_EQ(crc32_ieee(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee(std::string_view()), 0u);
  EXPECT_EQ(crc32_ieee(std::string_view("The quick brown fox jumps over the lazy dog")),
            0x414FA339u);
  const std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc32_ieee(digits), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee_portable(digits), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee_portable({}), 0u);
}

// Every length up to a few fold blocks, at every misalignment, hits each boundary of the
// folding kernel (64-byte lanes, 16-byte tail folds, short table tails); random longer lengths
// cover the main loop.
TEST(Crc32, KernelsAgreeWithZlibOnAllLengthsAndAlignments) {
  // The 16 spare bytes keep the furthest span inside the buffer: offset 15 plus length 4096 ends
  // at 4111 of 4112.
  const auto data = random_bytes(4096 + 16, 7);
  if (!crc32_uses_clmul()) {
    std::cout << "note: no carry-less multiply here; only the table kernel is checked\n";
  }
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t len = 0; len <= 300; ++len) {
      std::span<const uint8_t> s(data.data() + offset, len);
      const uint32_t want = zlib_crc(s.data(), s.size());
      // ASSERT ends the test at the first mismatch, as one broken kernel could otherwise report
      // thousands of the 4816 cases.
      ASSERT_EQ(crc32_ieee(s), want) << "offset " << offset << " len " << len;
      ASSERT_EQ(crc32_ieee_portable(s), want) << "offset " << offset << " len " << len;
    }
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const size_t offset = rng() % 16;
    const size_t len = rng() % 4097;
    std::span<const uint8_t> s(data.data() + offset, len);
    const uint32_t want = zlib_crc(s.data(), s.size());
    ASSERT_EQ(crc32_ieee(s), want) << "offset " << offset << " len " << len;
    ASSERT_EQ(crc32_ieee_portable(s), want) << "offset " << offset << " len " << len;
  }
}

TEST(Crc32, LongInputAndUniformBytes) {
  const auto data = random_bytes(1 << 20, 3);
  EXPECT_EQ(crc32_ieee(data), zlib_crc(data.data(), data.size()));
  // In zero bytes only the initial value carries the checksum, so a kernel that loses it shows.
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    const std::vector<uint8_t> same(1000, fill);
    EXPECT_EQ(crc32_ieee(same), zlib_crc(same.data(), same.size()));
  }
}

TEST(Crc32, UpdateContinuesAChecksum) {
  const auto data = random_bytes(3000, 5);
  const std::span<const uint8_t> all(data);
  const uint32_t whole = crc32_ieee(all);
  // Cuts 0 and 3000 leave one side empty; 63, 64 and 65 fall around the 64-byte lane edge.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65},
                     size_t{1500}, size_t{2999}, size_t{3000}}) {
    const uint32_t head = crc32_ieee(all.first(cut));
    EXPECT_EQ(crc32_update(head, all.subspan(cut)), whole) << "cut " << cut;
    EXPECT_EQ(crc32_update_portable(head, all.subspan(cut)), whole) << "cut " << cut;
  }
  // Streaming in uneven pieces.
  uint32_t crc = 0;
  size_t pos = 0;
  // Pieces run 1, 4, 13, 40, 121, 364, 1093, which makes 1636 bytes; the next, 3280, is clipped to
  // the remaining 1364, so pos lands exactly on the end.
  for (size_t piece = 1; pos < all.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, all.size() - pos);
    crc = crc32_update(crc, all.subspan(pos, n));
    pos += n;
  }
  EXPECT_EQ(crc, whole);
  // An empty update must hand back the checksum it was given.
  EXPECT_EQ(crc32_update(0xCBF43926u, std::string_view()), 0xCBF43926u);
  EXPECT_EQ(crc32_update(crc32_ieee(std::string_view("1234")), std::string_view("56789")),
            0xCBF43926u);
}

}  // namespace
}  // namespace qv
