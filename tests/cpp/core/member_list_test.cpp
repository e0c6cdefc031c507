#include "core/member_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Queries of several threads, and the morsels of one query, read one list at once; the
// first question on a long list builds its position index, which must happen once and be
// whole before anyone reads it.
TEST(MemberList, ReadersOnManyThreadsShareOneIndex) {
  constexpr uint64_t kMembers = 200000;
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    MemberList list;
    for (uint64_t id = 0; id < kMembers; ++id) list.append(id * 3 + 1);
    std::atomic<int> waiting{kThreads};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        const uint64_t probe = static_cast<uint64_t>(t) * 1000 + 7;
        if (t % 2 == 0) {
          if (!list.contains(probe * 3 + 1) || list.contains(probe * 3 + 2)) wrong.fetch_add(1);
        } else if (list.rank(probe * 3 + 1) != probe || list.rank(probe * 3)) {
          wrong.fetch_add(1);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    EXPECT_EQ(list.size(), kMembers);
  }
}

}  // namespace
}  // namespace qv
