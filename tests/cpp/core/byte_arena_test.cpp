// The arena keeps every byte written while a thread faults its pages ahead and while it
// grows (its mapping may move), shrinks and moves to another owner.
#include "core/byte_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>

namespace qv {
namespace {

// The byte expected at offset i: no run of it repeats at any small period.
char pattern(size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

bool holds_pattern(const ByteArena& a) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.data()[i] != pattern(i)) {
      ADD_FAILURE() << "byte " << i << " of " << a.size() << " changed";
      return false;
    }
  }
  return true;
}

void fill_to(ByteArena& a, size_t n, std::mt19937_64& rng) {
  std::string chunk;
  while (a.size() < n) {
    size_t len = std::min<size_t>(n - a.size(), 1 + rng() % (size_t{3} << 20));
    size_t at = a.size();
    if (rng() % 2 == 0) {
      chunk.resize(len);
      for (size_t i = 0; i < len; ++i) chunk[i] = pattern(at + i);
      a.append(chunk);
    } else {
      char* p = a.extend(len);
      for (size_t i = 0; i < len; ++i) p[i] = pattern(at + i);
    }
  }
}

TEST(ByteArena, KeepsItsBytesWhilePagesAreFaultedAheadThroughGrowthShrinkAndMove) {
  std::mt19937_64 rng(51);
  ByteArena a;
  // Well past the size from which pages are faulted ahead, and past several growths.
  fill_to(a, size_t{90} << 20, rng);
  ASSERT_TRUE(holds_pattern(a));

  a.shrink_to_fit();
  ASSERT_TRUE(holds_pattern(a));
  fill_to(a, size_t{100} << 20, rng);  // grows again from the shrunk mapping
  ASSERT_TRUE(holds_pattern(a));

  ByteArena b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  fill_to(b, size_t{110} << 20, rng);
  ASSERT_TRUE(holds_pattern(b));

  ByteArena c;
  fill_to(c, size_t{20} << 20, rng);
  c = std::move(b);  // c's own mapping, with a fault thread perhaps running, goes first
  fill_to(c, size_t{120} << 20, rng);
  EXPECT_TRUE(holds_pattern(c));
  EXPECT_EQ(c.size(), size_t{120} << 20);
}

}  // namespace
}  // namespace qv
