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

// A batch removal leaves the list as removing its ids one by one does: order, size, ranks
// and membership, whether the list is short or long, indexed or not, holds tombstones or
// repeated ids, and whether few or many leave.
TEST(MemberList, RemoveManyAgreesWithRemovingOneByOne) {
  struct Case {
    const char* name;
    uint64_t members;
    bool indexed;       // a removal before the batch built the position index
    bool repeat;        // one id appended twice
    uint64_t every;     // every n-th member leaves
  };
  const Case cases[] = {
      {"short", 20, false, false, 3},       {"long, all leave", 5000, false, false, 1},
      {"long, half leave", 5000, false, false, 2}, {"indexed, few leave", 5000, true, false, 97},
      {"indexed, many leave", 5000, true, false, 3}, {"repeated id", 5000, true, true, 5},
  };
  for (const Case& c : cases) {
    MemberList batch;
    MemberList single;
    for (uint64_t id = 1; id <= c.members; ++id) {
      batch.append(id * 11);
      single.append(id * 11);
    }
    if (c.repeat) {
      batch.append(55);
      single.append(55);
    }
    if (c.indexed) {
      EXPECT_TRUE(batch.remove(22));
      EXPECT_TRUE(single.remove(22));
    }
    std::vector<uint64_t> leaving;
    for (uint64_t id = 1; id <= c.members; id += c.every) leaving.push_back(id * 11);
    leaving.push_back(7);  // not a member
    uint64_t stamp = batch.stamp();
    batch.remove_many(leaving);
    for (uint64_t id : leaving) single.remove(id);
    EXPECT_NE(batch.stamp(), stamp) << c.name;
    EXPECT_EQ(batch.to_vector(), single.to_vector()) << c.name;
    EXPECT_EQ(batch.size(), single.size()) << c.name;
    for (uint64_t id = 0; id <= c.members + 1; ++id) {
      EXPECT_EQ(batch.contains(id * 11), single.contains(id * 11)) << c.name << " " << id;
      EXPECT_EQ(batch.rank(id * 11).has_value(), single.rank(id * 11).has_value())
          << c.name << " " << id;
    }
    // The list goes on working after the batch.
    batch.append(3);
    EXPECT_TRUE(batch.contains(3)) << c.name;
    EXPECT_TRUE(batch.remove(3)) << c.name;
  }
}

}  // namespace
}  // namespace qv
