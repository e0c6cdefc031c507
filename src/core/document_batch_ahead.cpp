#include "core/document_batch_ahead.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/pool_handoff.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qv {

namespace {

// A chunk's state. It leaves kWaiting once, to whichever thread claims it first: a pool
// thread (kRunning, then kFilled or kFailed) or the applying thread (kTakenOver).
enum : uint8_t { kWaiting = 0, kRunning = 1, kFilled = 2, kFailed = 3, kTakenOver = 4 };

// How long the applying thread waits for a chunk a pool thread is filling before it does the
// chunk itself: about what a chunk of scans takes, so that waiting never costs more than
// doing, and a thread that lost its core costs the batch no more than that.
constexpr auto kPatience = std::chrono::microseconds(60);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

// What the pool's tasks share with the applying thread. Tasks own it with it: one that
// starts after the batch has ended finds `stopping` and leaves it alone.
struct ChunksAhead::Shared {
  Fill fill;
  std::unique_ptr<std::atomic<uint8_t>[]> state;
  std::atomic<bool> stopping{false};
  // Tasks between their look at `stopping` and the end of their fill.
  std::atomic<uint32_t> active{0};
  PoolHandoff handoff;
};

namespace {

// The pool's threads that take scans ahead: two keep up with one applying thread, and
// wake no more of the pool's threads than that, which would only spin for work.
tbb::task_arena& ahead_arena() {
  static tbb::task_arena arena(2, 0);
  return arena;
}

}  // namespace

ChunksAhead::ChunksAhead(size_t items, size_t chunk, size_t depth, Fill fill)
    : items_(items),
      chunk_(std::max<size_t>(chunk, 1)),
      depth_(std::max<size_t>(depth, 1)),
      chunks_((items + chunk_ - 1) / chunk_),
      shared_(std::make_shared<Shared>()) {
  shared_->fill = std::move(fill);
  shared_->state = std::make_unique<std::atomic<uint8_t>[]>(chunks_);
  for (size_t k = 0; k < chunks_; ++k) shared_->state[k].store(kWaiting, std::memory_order_relaxed);
  // The first chunk is wanted before a pool thread could wake for it: the applying thread
  // takes it over, and the pool starts on those after it.
  last_launched_.assign(depth_, kNone);
  for (size_t k = 1; k < chunks_ && k < depth_; ++k) launch(k);
}

ChunksAhead::~ChunksAhead() {
  Shared& s = *shared_;
  s.stopping.store(true);
  while (s.active.load() != 0) pause();
  s.handoff.joined();
}

void ChunksAhead::launch(size_t k) {
  if (k >= chunks_) return;
  const size_t begin = k * chunk_;
  const size_t end = std::min(items_, begin + chunk_);
  const size_t slot = k % depth_;
  // The slot goes to the chunk only when no pool thread still writes it for an earlier one
  // (a chunk the taker stopped waiting for); otherwise the chunk is left to the taker.
  if (const size_t last = last_launched_[slot];
      last != kNone && shared_->state[last].load(std::memory_order_acquire) == kRunning) {
    return;
  }
  last_launched_[slot] = k;
  shared_->handoff.give();
  ahead_arena().enqueue([s = shared_, k, begin, end, slot] {
    PoolHandoff::Task task(s->handoff);
    // Counted before the look, so that the destructor, which sets `stopping` before it
    // reads the count, either waits for this fill or keeps it from starting.
    s->active.fetch_add(1);
    if (s->stopping.load()) {
      s->active.fetch_sub(1);
      return;
    }
    uint8_t expected = kWaiting;
    if (s->state[k].compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) {
      uint8_t done = kFilled;
      try {
        s->fill(begin, end, slot);
      } catch (...) {
        done = kFailed;
      }
      s->state[k].store(done, std::memory_order_release);
    }
    s->active.fetch_sub(1);
  });
}

bool ChunksAhead::take(size_t k) {
  if (k >= chunks_) return false;
  std::atomic<uint8_t>* state = shared_->state.get();
  // Chunk k-1's slot goes on to the chunk `depth` after it.
  if (k > 0) launch(k - 1 + depth_);
  uint8_t expected = kWaiting;
  if (state[k].compare_exchange_strong(expected, kTakenOver, std::memory_order_relaxed)) {
    return false;
  }
  if (expected != kRunning) return expected == kFilled;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    for (int spin = 0; spin < 32; ++spin) {
      const uint8_t now = state[k].load(std::memory_order_acquire);
      if (now != kRunning) return now == kFilled;
      pause();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace qv
