#include "exec/morsels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

// A morsel that throws ends the run, but the pool hands the exception back only once every
// morsel it started has ended: the caller may then free what they read. Under the thread
// sanitizer the free below is checked against the reads the pool's threads made.
TEST(Morsels, ExceptionReachesTheCallerAfterTheOtherMorselsEnd) {
  constexpr size_t kMorsels = 64;
  constexpr size_t kWidth = 4;
  std::vector<size_t> bounds;
  for (size_t b = 0; b <= kMorsels * kWidth; b += kWidth) bounds.push_back(b);
  auto data = std::make_unique<std::vector<uint64_t>>(kMorsels * kWidth, 1);
  // Relaxed on purpose: they order nothing, so only the pool's join orders the free.
  std::atomic<uint64_t> sum{0};
  std::atomic<size_t> ended{0};
  auto run = [&](size_t k, size_t b, size_t e) {
    if (k == 0) {
      // Let other threads read first; bounded, for a pool that runs everything here.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (ended.load(std::memory_order_relaxed) < kMorsels / 4 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      throw std::runtime_error("morsel 0");
    }
    uint64_t s = 0;
    for (size_t x = b; x < e; ++x) s += (*data)[x];
    sum.fetch_add(s, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ended.fetch_add(1, std::memory_order_relaxed);
  };
  EXPECT_THROW(run_morsels(bounds, run), std::runtime_error);
  // No morsel is still between its sum and its count.
  EXPECT_EQ(sum.load(std::memory_order_relaxed), kWidth * ended.load(std::memory_order_relaxed));
  data.reset();
}

}  // namespace
}  // namespace qv
