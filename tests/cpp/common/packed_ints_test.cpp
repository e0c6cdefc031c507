#include "common/packed_ints.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/varint.h"

namespace qv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A packed list as the topology files hold it: varint count, width bytes, values.
std::string packed_list(const std::vector<uint64_t>& values) {
  std::string widths, vals, out;
  encode_packed(values, widths, vals);
  write_varint(values.size(), out);
  return out + widths + vals;
}

TEST(PackedInts, AdjacencyListExample) {
  // Peers 3, 300, 70000 as deltas; edge types 0, 1, 0; metadata none, 0, none.
  std::string list = packed_list({3, 297, 69700});
  for (uint32_t t : {0u, 1u, 0u}) append_u32_le(list, t);
  for (uint32_t m : {0xFFFFFFFFu, 0u, 0xFFFFFFFFu}) append_u32_le(list, m);
  const Bytes want = {0x03, 0x24, 0x03, 0x29, 0x01, 0x44, 0x10, 0x01, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF,
                      0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(to_bytes(list), want);

  // And back: the count, then the deltas, then the type numbers start where the values end.
  const std::span<const uint8_t> b(want);
  size_t pos = 0;
  const auto n = read_varint(b, pos);
  ASSERT_EQ(n, 3u);
  const auto deltas = read_packed(b, pos, *n);
  ASSERT_TRUE(deltas.has_value());
  EXPECT_EQ(*deltas, (std::vector<uint64_t>{3, 297, 69700}));
  EXPECT_EQ(pos, 9u);
  EXPECT_EQ(load_u32_le(b.data() + pos + 4), 1u);
}

TEST(PackedInts, CollectionMembersExample) {
  // Members 0, 1, 2, 5 as deltas 0, 1, 1, 3.
  EXPECT_EQ(to_bytes(packed_list({0, 1, 1, 3})), (Bytes{0x04, 0x00, 0x00, 0x01, 0x01, 0x03}));
  EXPECT_EQ(to_bytes(packed_list({})), Bytes{0x00});
}

TEST(PackedInts, WidthBoundaries) {
  struct Case {
    uint64_t value;
    unsigned code;
    size_t width;
  };
  const Case cases[] = {
      {0, 0, 1},     {255, 0, 1},           {256, 1, 2},           {65535, 1, 2},
      {65536, 2, 4}, {4294967295ull, 2, 4}, {4294967296ull, 3, 8}, {~uint64_t{0}, 3, 8},
  };
  for (const auto& c : cases) {
    std::string widths, vals;
    const uint64_t v[1] = {c.value};
    encode_packed(v, widths, vals);
    ASSERT_EQ(widths.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(widths[0]), c.code) << c.value;
    EXPECT_EQ(vals.size(), c.width) << c.value;
    auto d = decode_packed(byte_span(widths), byte_span(vals), 1);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->values[0], c.value);
    EXPECT_EQ(d->value_bytes_used, c.width);
  }
}

TEST(PackedInts, CodesFillWidthBytesLowBitsFirst) {
  // Five values: codes 3, 2, 1, 0 in the first byte (0b00011011), code 1 alone in the second.
  std::string widths = "x", vals = "y";  // encoding appends to what is there
  const std::vector<uint64_t> values = {1ull << 40, 70000, 300, 7, 256};
  encode_packed(values, widths, vals);
  EXPECT_EQ(to_bytes(widths), (Bytes{'x', 0x1B, 0x01}));
  EXPECT_EQ(vals.size(), 1u + 8 + 4 + 2 + 1 + 2);
  EXPECT_EQ(vals[0], 'y');
}

TEST(PackedInts, RandomRoundTrip) {
  std::mt19937_64 rng(4);
  for (int round = 0; round < 500; ++round) {
    std::vector<uint64_t> values(rng() % 40);
    for (auto& v : values) v = rng() >> (rng() % 64);
    std::string widths, vals;
    encode_packed(values, widths, vals);
    ASSERT_EQ(widths.size(), (values.size() + 3) / 4);
    vals += "tail";  // bytes after the values are not consumed
    auto d = decode_packed(byte_span(widths), byte_span(vals), values.size());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->values, values);
    EXPECT_EQ(d->value_bytes_used, vals.size() - 4);
  }
}

TEST(PackedInts, ShortInputIsRefused) {
  const std::vector<uint64_t> values = {1, 1000, 100000, 1ull << 33, 9};
  std::string widths, vals;
  encode_packed(values, widths, vals);
  // Every cut of the value bytes fails, and so does a missing width byte. The decoder sees only
  // the cut span, so a read beyond it would also show under a sanitizer.
  for (size_t cut = 0; cut < vals.size(); ++cut) {
    EXPECT_FALSE(decode_packed(byte_span(widths), byte_span(vals).first(cut), values.size()))
        << cut;
  }
  EXPECT_FALSE(decode_packed(byte_span(widths).first(1), byte_span(vals), values.size()));

  // A damaged count far beyond the bytes fails without trying to allocate for it.
  EXPECT_FALSE(decode_packed(byte_span(widths), byte_span(vals), size_t{1} << 60));
  EXPECT_FALSE(decode_packed(byte_span(widths), byte_span(vals), ~size_t{0}));

  const std::string all = widths + vals;
  for (size_t cut = 0; cut < all.size(); ++cut) {
    size_t pos = 0;
    EXPECT_FALSE(read_packed(byte_span(all).first(cut), pos, values.size())) << cut;
    EXPECT_EQ(pos, 0u);
  }
  size_t pos = all.size() + 1;
  EXPECT_FALSE(read_packed(byte_span(all), pos, 0));
  pos = all.size();
  EXPECT_EQ(read_packed(byte_span(all), pos, 0), std::vector<uint64_t>{});
}

}  // namespace
}  // namespace qv
