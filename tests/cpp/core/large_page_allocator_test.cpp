#include "core/large_page_allocator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace qv {
namespace {

// A table filled while its block is still being faulted in keeps every entry: the prefault
// must change no byte, and unmapping waits for it.
TEST(LargePageAllocator, TableFilledDuringItsPrefaultKeepsEveryEntry) {
  for (int round = 0; round < 3; ++round) {
    LargePageHashMap<uint64_t, uint64_t> map;
    map.reserve(1 << 20);
    for (uint64_t i = 0; i < 200000; ++i) map.emplace(i * 7919, i);
    ASSERT_EQ(map.size(), 200000u);
    for (uint64_t i = 0; i < 200000; i += 997) EXPECT_EQ(map.at(i * 7919), i);
  }
}

// A forked child has none of its parent's prefault threads: unmapping a block there must not
// wait for one.
TEST(LargePageAllocator, ForkedChildFreesBlocksWithoutWaiting) {
  LargePageAllocator<char> alloc;
  constexpr size_t kLen = size_t{256} << 20;
  char* block = alloc.allocate(kLen);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // a wait that never ends shows as death by the alarm
    block[0] = 1;
    alloc.deallocate(block, kLen);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(block[kLen - 1], 0);
  alloc.deallocate(block, kLen);
}

}  // namespace
}  // namespace qv
