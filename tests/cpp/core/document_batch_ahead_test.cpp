// Chunks filled on the pool ahead of the thread that takes them: an item said to be ready
// holds its own results, untouched while the taker is in its chunk; an item whose fill
// failed or is stuck is left to the taker, who never waits for it; and no two fills ever
// share a slot at once.
#include "core/document_batch_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Slots of `chunk` results each; every fill marks its slot busy while it runs, and a fill
// that finds it busy counts an overlap.
struct Slots {
  Slots(size_t chunk, size_t depth) : chunk(chunk), depth(depth), values(chunk * depth), busy(depth) {}
  size_t chunk;
  size_t depth;
  std::vector<size_t> values;
  std::vector<std::atomic<bool>> busy;
  std::atomic<int> overlaps{0};

  void fill(size_t begin, size_t end, size_t slot) {
    if (busy[slot].exchange(true)) ++overlaps;
    for (size_t i = begin; i < end; ++i) values[slot * chunk + i % chunk] = i * 7 + 1;
    busy[slot].store(false);
  }
  bool holds(size_t i) const { return values[(i / chunk % depth) * chunk + i % chunk] == i * 7 + 1; }
};

TEST(ChunksAhead, ReadyItemsHoldTheirOwnResultsWhileTheTakerIsInTheirChunk) {
  struct Case {
    size_t items, chunk, depth;
  };
  for (const Case c : {Case{0, 4, 2}, Case{1, 4, 2}, Case{4, 4, 2}, Case{5, 4, 2},
                       Case{1000, 7, 3}, Case{4096, 256, 8}, Case{50, 3, 1}}) {
    SCOPED_TRACE(testing::Message() << c.items << " items, chunks of " << c.chunk << ", depth "
                                    << c.depth);
    Slots slots(c.chunk, c.depth);
    size_t ready = 0;
    {
      ChunksAhead ahead(c.items, c.chunk, c.depth,
                        [&](size_t b, size_t e, size_t s) { slots.fill(b, e, s); });
      std::vector<size_t> in_chunk;
      for (size_t i = 0; i < c.items; ++i) {
        if (i % c.chunk == 0) {
          // Every ready item of the chunk just left still holds its results.
          for (size_t j : in_chunk) EXPECT_TRUE(slots.holds(j)) << "item " << j << " later";
          in_chunk.clear();
          // A slow taker now and then, so that the pool gets ahead and fills slots again: it
          // waits (boundedly, so a pool that never runs fails below rather than hangs) for
          // the chunk it is about to enter to be filled, however loaded the machine.
          if (i / c.chunk % 5 == 1 && c.depth > 1) {
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (!slots.holds(i) && std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(100us);
            }
          }
        }
        if (!ahead.ready(i)) continue;
        ++ready;
        in_chunk.push_back(i);
        EXPECT_TRUE(slots.holds(i)) << "item " << i;
      }
      EXPECT_FALSE(ahead.ready(c.items));  // past the end
    }
    EXPECT_EQ(slots.overlaps.load(), 0);
    // The first chunk is the taker's own; with the pauses, pool threads fill some others.
    if (c.items >= 200 && c.depth > 1) {
      EXPECT_GT(ready, 0u);
    }
  }
}

TEST(ChunksAhead, AFailedFillLeavesTheRestOfItsChunkToTheTaker) {
  const size_t chunk = 40, depth = 3, items = 400;
  Slots slots(chunk, depth);
  std::vector<size_t> ready;
  {
    ChunksAhead ahead(items, chunk, depth, [&](size_t b, size_t e, size_t s) {
      if (b / chunk == 6 && e > 6 * chunk + 20) throw std::runtime_error("no");
      slots.fill(b, e, s);
    });
    for (size_t i = 0; i < items; ++i) {
      if (i % chunk == 0) std::this_thread::sleep_for(2ms);
      if (ahead.ready(i)) {
        ready.push_back(i);
        EXPECT_TRUE(slots.holds(i)) << "item " << i;
      }
    }
  }
  for (size_t i : ready) EXPECT_FALSE(i >= 6 * chunk + 16 && i < 7 * chunk) << "item " << i;
  EXPECT_EQ(slots.overlaps.load(), 0);
}

TEST(ChunksAhead, AStuckFillNeitherHoldsTheTakerNorSharesItsSlot) {
  const size_t chunk = 4, depth = 2, items = 40;
  Slots slots(chunk, depth);
  std::atomic<bool> release{false};
  std::atomic<bool> stuck_started{false};
  std::atomic<bool> stuck_ended{false};
  std::atomic<bool> taker_done{false};
  std::thread releaser;
  {
    ChunksAhead ahead(items, chunk, depth, [&](size_t b, size_t e, size_t s) {
      if (b / chunk == 1) {
        if (slots.busy[s].exchange(true)) ++slots.overlaps;
        stuck_started = true;
        while (!release) std::this_thread::sleep_for(100us);
        slots.busy[s].store(false);
        stuck_ended = true;
        return;
      }
      slots.fill(b, e, s);
    });
    EXPECT_FALSE(ahead.ready(0));  // the taker's own
    while (!stuck_started) std::this_thread::sleep_for(100us);
    // The stuck fill ends only when the releaser lets it: once the taker is through, or
    // after ten seconds, so that a taker that waited for it shows as a release it saw.
    releaser = std::thread([&] {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!taker_done && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100us);
      }
      std::this_thread::sleep_for(20ms);
      release = true;
    });
    for (size_t i = chunk; i < 2 * chunk; ++i) EXPECT_FALSE(ahead.ready(i));  // not waited for
    EXPECT_FALSE(release.load()) << "the taker waited for the stuck fill";
    // Chunk 3, and every later chunk of that slot, would share the stuck chunk's slot: they
    // are the taker's too.
    for (size_t i = 2 * chunk; i < items; ++i) {
      if (i % chunk == 0) std::this_thread::sleep_for(1ms);
      const bool got = ahead.ready(i);
      if (i / chunk % depth == 1) {
        EXPECT_FALSE(got) << "item " << i;
      }
      if (got) {
        EXPECT_TRUE(slots.holds(i)) << "item " << i;
      }
    }
    EXPECT_FALSE(release.load()) << "the taker waited for the stuck fill";
    taker_done = true;
  }  // waits for the stuck fill
  EXPECT_TRUE(stuck_ended.load());
  releaser.join();
  EXPECT_EQ(slots.overlaps.load(), 0);
}

// The test-only mode in which the taker waits: every item but the first chunk's comes from a
// pool thread, whatever the core count (put_many's tests take the pool's scans through it),
// and a failed fill still leaves the rest of its chunk to the taker.
TEST(ChunksAhead, AWaitingTakerTakesEveryChunkButTheFirstFromThePool) {
  // Fills come in steps of 16 items: chunk 20's first step is filled, its second throws.
  const size_t chunk = 40, depth = 3, items = 1200;
  Slots slots(chunk, depth);
  size_t ready = 0;
  {
    ChunksAhead ahead(
        items, chunk, depth,
        [&](size_t b, size_t e, size_t s) {
          if (b / chunk == 20 && b % chunk >= 16) throw std::runtime_error("no");
          slots.fill(b, e, s);
        },
        true);
    for (size_t i = 0; i < items; ++i) {
      const bool got = ahead.ready(i);
      const bool failed = i >= 20 * chunk + 16 && i < 21 * chunk;
      EXPECT_EQ(got, i >= chunk && !failed) << "item " << i;
      if (got) {
        ++ready;
        EXPECT_TRUE(slots.holds(i)) << "item " << i;
      }
    }
  }
  EXPECT_EQ(ready, items - chunk - (chunk - 16));
  EXPECT_EQ(slots.overlaps.load(), 0);
}

}  // namespace
}  // namespace qv
