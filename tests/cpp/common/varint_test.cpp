/*
 * Checks variable-length integer coding and the zigzag mapping against fixed bytes, then against
 * random values. Writers append to a string or a byte vector, decode_varint returns the value with
 * the bytes it used, and read_varint walks a buffer through a position that moves on success
 * alone. The length function has to agree with what the writers produce.
 */
#include "common/varint.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Varint, EncodingsOfKnownValues) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // 300 is 2 * 128 + 44: the low seven bits, 0x2C, go first with the continuation bit set, giving
  // 0xAC, and the remaining 2 follows as 0x02.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {std::numeric_limits<uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    std::string s;
    write_varint(c.value, s);
    EXPECT_EQ(Bytes(s.begin(), s.end()), c.bytes) << c.value;
    Bytes v;
    write_varint(c.value, v);
    EXPECT_EQ(v, c.bytes) << c.value;
    EXPECT_EQ(varint_len(c.value), c.bytes.size()) << c.value;

    auto d = decode_varint(c.bytes);
    ASSERT_TRUE(d.has_value()) << c.value;
    EXPECT_EQ(d->first, c.value);
    EXPECT_EQ(d->second, c.bytes.size());
  }
}

TEST(Varint, TenthByte) {
  // Nine bytes of 0x80 carry 63 zero bits, which leaves room for a single bit from the tenth byte.
  Bytes b(9, 0x80);
  b.push_back(0x80);  // bit 7 set in the tenth byte
  EXPECT_FALSE(decode_varint(b).has_value());
  b.back() = 0xFF;
  EXPECT_FALSE(decode_varint(b).has_value());

  // Only bit 0 of the tenth byte counts; the others are ignored, not an error.
  b.back() = 0x7E;
  // 0x7E has bit 0 clear, so the value is 0 although ten bytes are used; 0x7F has it set, which
  // lands at bit 63.
  auto d = decode_varint(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first, 0u);
  EXPECT_EQ(d->second, 10u);
  b.back() = 0x7F;
  EXPECT_EQ(decode_varint(b)->first, uint64_t{1} << 63);

  // A tenth byte ends the value even when more continuation bytes could follow.
  b.push_back(0x05);
  EXPECT_EQ(decode_varint(b)->second, 10u);
}

TEST(Varint, CutOffOrEmptyFails) {
  EXPECT_FALSE(decode_varint({}).has_value());
  // 0xAC announces a further byte that is not there.
  const Bytes cut = {0xAC};
  EXPECT_FALSE(decode_varint(cut).has_value());
  const Bytes nine(9, 0xFF);
  EXPECT_FALSE(decode_varint(nine).has_value());
}

TEST(Varint, ReadAdvancesAndStopsAtFailure) {
  std::string buf;
  const std::vector<uint64_t> values = {0, 300, 5, std::numeric_limits<uint64_t>::max(), 127, 128};
  for (uint64_t v : values) write_varint(v, buf);
  buf.push_back(static_cast<char>(0x80));  // a cut-off varint at the end

  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  size_t pos = 0;
  for (uint64_t v : values) {
    auto r = read_varint(bytes, pos);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, v);
  }
  // A failed read must leave the position at the start of the cut-off value.
  const size_t before = pos;
  EXPECT_FALSE(read_varint(bytes, pos).has_value());
  EXPECT_EQ(pos, before);
  pos = bytes.size();
  EXPECT_FALSE(read_varint(bytes, pos).has_value());
  pos = bytes.size() + 5;  // a position past the end is refused, not read
  EXPECT_FALSE(read_varint(bytes, pos).has_value());
  EXPECT_EQ(pos, bytes.size() + 5);
}

TEST(Varint, RandomRoundTrip) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20000; ++i) {
    // Unshifted 64-bit draws would nearly all need nine or ten bytes; the random shift brings in
    // the short encodings too.
    const uint64_t v = rng() >> (rng() % 64);
    std::string s;
    write_varint(v, s);
    ASSERT_EQ(s.size(), varint_len(v));
    size_t pos = 0;
    const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    ASSERT_EQ(read_varint(b, pos), v);
    ASSERT_EQ(pos, s.size());
  }
}

TEST(Zigzag, MapsSignedOntoUnsigned) {
  struct Case {
    int64_t n;
    uint64_t z;
  };
  // Non-negative n maps to 2n and negative n to -2n - 1, so -2 gives 3 and the int64 minimum gives
  // 2^64 - 1.
  const Case cases[] = {
      {0, 0},
      {-1, 1},
      {1, 2},
      {-2, 3},
      {2, 4},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max() - 1},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zigzag_encode(c.n), c.z) << c.n;
    EXPECT_EQ(zigzag_decode(c.z), c.n) << c.n;
  }
}

}  // namespace
}  // namespace qv
