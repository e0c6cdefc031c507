#include "core/document_batch_ahead.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/pool_handoff.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qv {

namespace {

// A chunk's state. It leaves kWaiting once, to whichever thread claims it first: a pool
// thread (kRunning, then kDone) or the taker (kTakenOver).
enum : uint8_t { kWaiting = 0, kRunning = 1, kDone = 2, kTakenOver = 3 };

// Items a pool thread fills between two notes of its progress: the taker reads a note's
// cache line from the filling core, which costs more than one item's wait for it.
constexpr size_t kStep = 16;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// A wait for a pool thread that may need the taker's core: spins a little, then gives the
// core away.
void wait_turn(unsigned spins) {
  if (spins < 64) {
    pause();
  } else if (spins < 4096) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

// What the pool's tasks share with the taker. Tasks own it with it: one that starts after
// the batch has ended finds `stopping` and leaves it alone.
struct ChunksAhead::Shared {
  Fill fill;
  std::unique_ptr<std::atomic<uint8_t>[]> state;
  // By chunk: how many of its items, from its first, have their results in its slot.
  std::unique_ptr<std::atomic<uint32_t>[]> filled;
  std::atomic<bool> stopping{false};
  // Tasks between their look at `stopping` and the end of their fill.
  std::atomic<uint32_t> active{0};
  PoolHandoff handoff;
};

namespace {

// The pool's threads that take scans ahead: two keep up with one taker, and wake no more of
// the pool's threads than that, which would only spin for work.
tbb::task_arena& ahead_arena() {
  static tbb::task_arena arena(2, 0);
  return arena;
}

}  // namespace

ChunksAhead::ChunksAhead(size_t items, size_t chunk, size_t depth, Fill fill, bool wait_for_pool)
    : items_(items),
      chunk_(std::clamp<size_t>(chunk, 1, UINT32_MAX)),
      depth_(std::max<size_t>(depth, 1)),
      chunks_((items + chunk_ - 1) / chunk_),
      wait_for_pool_(wait_for_pool),
      shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.fill = std::move(fill);
  s.state = std::make_unique<std::atomic<uint8_t>[]>(chunks_);
  s.filled = std::make_unique<std::atomic<uint32_t>[]>(chunks_);
  for (size_t k = 0; k < chunks_; ++k) {
    s.state[k].store(kWaiting, std::memory_order_relaxed);
    s.filled[k].store(0, std::memory_order_relaxed);
  }
  last_launched_.assign(depth_, kNone);
  // The first chunk is wanted before a pool thread could wake for it: the taker does it,
  // and the pool starts on those after it.
  for (size_t k = 1; k < chunks_ && k < depth_; ++k) launch(k);
}

ChunksAhead::~ChunksAhead() {
  Shared& s = *shared_;
  s.stopping.store(true);
  // A fill stops within a step of items, unless its thread lost its core.
  for (unsigned spins = 0; s.active.load() != 0; ++spins) {
    if (spins < 4096) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }
  s.handoff.joined();
}

void ChunksAhead::launch(size_t k) {
  if (k >= chunks_) return;
  const size_t begin = k * chunk_;
  const size_t end = std::min(items_, begin + chunk_);
  const size_t slot = k % depth_;
  // The slot goes to the chunk only when no pool thread still writes it for an earlier one
  // (a chunk the taker went past before its thread was done); otherwise the chunk is left
  // to the taker. A taker that waits for the pool waits for the slot too.
  if (const size_t last = last_launched_[slot]; last != kNone) {
    for (unsigned spins = 0; shared_->state[last].load(std::memory_order_acquire) == kRunning;
         ++spins) {
      if (!wait_for_pool_) return;
      wait_turn(spins);
    }
  }
  last_launched_[slot] = k;
  shared_->handoff.give();
  ahead_arena().enqueue([s = shared_, k, begin, end, slot] {
    PoolHandoff::Task task(s->handoff);
    // Counted before the look, so that the destructor, which sets `stopping` before it
    // reads the count, either waits for this fill or keeps it from starting.
    s->active.fetch_add(1);
    uint8_t expected = kWaiting;
    if (!s->stopping.load() &&
        s->state[k].compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) {
      try {
        for (size_t at = begin; at < end && !s->stopping.load(std::memory_order_relaxed);) {
          const size_t to = std::min(end, at + kStep);
          s->fill(at, to, slot);
          s->filled[k].store(static_cast<uint32_t>(to - begin), std::memory_order_release);
          at = to;
        }
      } catch (...) {
        // The items filled so far keep their results; the taker does the others.
      }
      s->state[k].store(kDone, std::memory_order_release);
    }
    s->active.fetch_sub(1);
  });
}

void ChunksAhead::begin_chunk(size_t k) {
  // Chunk k-1's slot goes on to the chunk `depth` after it.
  if (k > 0 && current_ == k - 1) launch(k - 1 + depth_);
  current_ = k;
  known_ = k * chunk_;
  if (wait_for_pool_ && last_launched_[k % depth_] == k) {
    for (unsigned spins = 0; shared_->state[k].load(std::memory_order_acquire) == kWaiting;
         ++spins) {
      wait_turn(spins);
    }
  }
  uint8_t expected = kWaiting;
  current_own_ = shared_->state[k].compare_exchange_strong(expected, kTakenOver,
                                                           std::memory_order_relaxed);
}

bool ChunksAhead::ready(size_t i) {
  if (i < known_) return true;
  if (i >= items_) return false;
  const size_t k = i / chunk_;
  if (k != current_) begin_chunk(k);
  if (current_own_) return false;
  known_ = k * chunk_ + shared_->filled[k].load(std::memory_order_acquire);
  for (unsigned spins = 0; wait_for_pool_ && i >= known_; ++spins) {
    // Read before the count: a fill marked done has stored its last count, and one that
    // threw leaves the rest of its chunk to the taker.
    const bool done = shared_->state[k].load(std::memory_order_acquire) == kDone;
    known_ = k * chunk_ + shared_->filled[k].load(std::memory_order_acquire);
    if (done) break;
    wait_turn(spins);
  }
  return i < known_;
}

}  // namespace qv
