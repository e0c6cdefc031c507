// The payload arena keeps every appended byte where it was written while its pages are
// faulted in on other threads, through remaps that outgrow an announced batch, a move of
// the arena, and a shrink.
#include "core/byte_arena.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Record i: its length and bytes vary with i, so that a byte out of place shows.
std::string record(size_t i) {
  std::string r(200 + (i * 37) % 500, '\0');
  for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<char>('a' + (i + k) % 26);
  return r;
}

struct Written {
  size_t offset;
  size_t index;
};

void expect_records(const ByteArena& a, const std::vector<Written>& written) {
  for (const Written& w : written) {
    const std::string want = record(w.index);
    ASSERT_EQ(std::string_view(a.data() + w.offset, want.size()), want) << "record " << w.index;
  }
}

TEST(ByteArena, BatchesKeepTheirBytesThroughRemapsMovesAndShrinks) {
  ByteArena arena;
  std::vector<Written> written;
  size_t i = 0;
  auto write = [&](ByteArena& a, size_t count, bool in_place) {
    for (size_t end = i + count; i < end; ++i) {
      const std::string r = record(i);
      written.push_back({a.size(), i});
      if (in_place) {
        r.copy(a.extend(r.size()), r.size());
      } else {
        a.append(r);
      }
    }
  };
  // A first batch of about 20 MiB, announced as a quarter of what it writes: the arena
  // remaps three times while chunks of the announcement are faulted in.
  arena.reserve(5u << 20);
  write(arena, 45000, true);
  expect_records(arena, written);
  // Moved in the middle of an announced batch, which goes on in the new owner.
  arena.reserve(12u << 20);
  write(arena, 10000, false);
  ByteArena moved(std::move(arena));
  write(moved, 15000, true);
  expect_records(moved, written);
  // An announcement the writer never reaches, then a shrink and more appends.
  moved.reserve(64u << 20);
  write(moved, 1000, false);
  moved.shrink_to_fit();
  write(moved, 5000, true);
  expect_records(moved, written);
  // Assigned over an arena with a batch of its own under way.
  ByteArena other;
  other.reserve(10u << 20);
  other.append(record(0));
  other = std::move(moved);
  write(other, 100, false);
  expect_records(other, written);
}

TEST(ByteArena, AFirstBatchTakesTheRoomItAnnounces) {
  // Doubling instead would take up to twice the address space, and from 64 MiB on the
  // arena marks its mapping for large pages.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t n : {size_t{100}, size_t{3} << 20, (size_t{39} << 20) + 12345}) {
    ByteArena arena;
    arena.reserve(n);
    EXPECT_EQ(arena.capacity(), (n + page - 1) / page * page) << n;
    arena.append(std::string(n, 'q'));
    EXPECT_EQ(arena.capacity(), (n + page - 1) / page * page) << n;
  }
}

}  // namespace
}  // namespace qv
