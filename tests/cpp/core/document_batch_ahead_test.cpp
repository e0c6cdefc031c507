// Chunks filled on the pool ahead of the thread that takes them: what a taken chunk holds is
// its own items' results, untouched until the next take; a chunk whose fill failed or is
// stuck is left to the taker; and no two fills ever share a slot at once.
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

// Slots of `chunk` results each; every fill marks its slot busy for its whole run, and a
// fill that finds it busy counts an overlap.
struct Slots {
  Slots(size_t chunk, size_t depth) : chunk(chunk), values(chunk * depth), busy(depth) {}
  size_t chunk;
  std::vector<size_t> values;
  std::vector<std::atomic<bool>> busy;
  std::atomic<int> overlaps{0};

  void fill(size_t begin, size_t end, size_t slot) {
    if (busy[slot].exchange(true)) ++overlaps;
    for (size_t i = begin; i < end; ++i) values[slot * chunk + i - begin] = i * 7 + 1;
    busy[slot].store(false);
  }
  // Whether the slot holds exactly the results of items [begin, end).
  bool holds(size_t begin, size_t end, size_t slot) const {
    for (size_t i = begin; i < end; ++i) {
      if (values[slot * chunk + i - begin] != i * 7 + 1) return false;
    }
    return true;
  }
};

TEST(ChunksAhead, TakenChunksHoldTheirOwnResultsUntilTheNextTake) {
  struct Case {
    size_t items, chunk, depth;
  };
  for (const Case c : {Case{0, 4, 2}, Case{1, 4, 2}, Case{4, 4, 2}, Case{5, 4, 2},
                       Case{1000, 7, 3}, Case{4096, 256, 8}, Case{50, 3, 1}}) {
    SCOPED_TRACE(testing::Message() << c.items << " items, chunks of " << c.chunk << ", depth "
                                    << c.depth);
    Slots slots(c.chunk, c.depth);
    size_t filled = 0;
    {
      ChunksAhead ahead(c.items, c.chunk, c.depth,
                        [&](size_t b, size_t e, size_t s) { slots.fill(b, e, s); });
      const size_t chunks = (c.items + c.chunk - 1) / c.chunk;
      for (size_t k = 0; k < chunks; ++k) {
        // A slow taker now and then, so that the pool gets ahead and fills the slots again.
        if (k % 5 == 1) std::this_thread::sleep_for(1ms);
        if (!ahead.take(k)) continue;
        ++filled;
        const size_t begin = k * c.chunk;
        const size_t end = std::min(c.items, begin + c.chunk);
        EXPECT_TRUE(slots.holds(begin, end, k % c.depth)) << "chunk " << k;
        std::this_thread::sleep_for(50us);  // no fill may write the slot meanwhile
        EXPECT_TRUE(slots.holds(begin, end, k % c.depth)) << "chunk " << k << " again";
      }
      EXPECT_FALSE(ahead.take(chunks));  // past the end
    }
    EXPECT_EQ(slots.overlaps.load(), 0);
    // The first chunk is the taker's own; with the pauses, pool threads fill some others.
    if (c.items >= 200 && c.depth > 1) {
      EXPECT_GT(filled, 0u);
    }
  }
}

TEST(ChunksAhead, AFailedFillLeavesItsChunkToTheTaker) {
  const size_t chunk = 10, depth = 3, items = 200;
  Slots slots(chunk, depth);
  std::vector<size_t> taken;
  {
    ChunksAhead ahead(items, chunk, depth, [&](size_t b, size_t e, size_t s) {
      if (b / chunk == 6) throw std::runtime_error("no");
      slots.fill(b, e, s);
    });
    for (size_t k = 0; k < items / chunk; ++k) {
      std::this_thread::sleep_for(2ms);
      if (ahead.take(k)) {
        taken.push_back(k);
        EXPECT_TRUE(slots.holds(k * chunk, (k + 1) * chunk, k % depth));
      }
    }
  }
  for (size_t k : taken) EXPECT_NE(k, 6u);
  EXPECT_EQ(slots.overlaps.load(), 0);
}

TEST(ChunksAhead, AStuckFillNeitherHoldsTheTakerNorSharesItsSlot) {
  const size_t chunk = 4, depth = 2, items = 40;
  Slots slots(chunk, depth);
  std::atomic<bool> release{false};
  std::atomic<bool> stuck_started{false};
  std::atomic<bool> stuck_ended{false};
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
    EXPECT_FALSE(ahead.take(0));  // the taker's own
    while (!stuck_started) std::this_thread::sleep_for(100us);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ahead.take(1));  // its thread is stuck: not waited for long
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // Chunk 3 would share the stuck chunk's slot: it is the taker's too.
    for (size_t k = 2; k < items / chunk; ++k) {
      std::this_thread::sleep_for(1ms);
      const bool got = ahead.take(k);
      if (k == 3) {
        EXPECT_FALSE(got);
      }
      if (got) {
        EXPECT_TRUE(slots.holds(k * chunk, (k + 1) * chunk, k % depth)) << "chunk " << k;
      }
    }
    releaser = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      release = true;
    });
  }  // waits for the stuck fill
  EXPECT_TRUE(stuck_ended.load());
  releaser.join();
  EXPECT_EQ(slots.overlaps.load(), 0);
}

}  // namespace
}  // namespace qv
