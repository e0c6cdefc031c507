// The crash tests' setting: which step, and which time it is reached.
#include "storage/crash_point.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CrashSetting, ReadsStepAndOccurrence) {
  auto s = parse_crash_setting("commit.apply:3");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->step, "commit.apply");
  EXPECT_EQ(s->occurrence, 3u);
  s = parse_crash_setting("wal.write");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->step, "wal.write");
  EXPECT_EQ(s->occurrence, 1u);
  for (const char* bad : {"", ":2", "wal.write:", "wal.write:0", "wal.write:x", "wal.write:-1"}) {
    EXPECT_FALSE(parse_crash_setting(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv
