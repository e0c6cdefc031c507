// The log of noted record writes: a reader's mark gives back exactly the ids noted since it,
// and a mark the log can no longer answer for (past its bound, across a clear) reads nothing
// rather than a part.
#include "core/foreign_members.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qv {
namespace {

TEST(ForeignMembersNotes, MarkGivesTheIdsNotedSinceAndNothingOnceTheLogRestarted) {
  ForeignMembers fm;
  fm.note(1, "a/x", "a");  // before any mark: not kept
  const ForeignMembers::NotedMark first = fm.noted_mark();
  fm.note(2, "a/y", "a");
  fm.note(3, "b/z", "a");  // a foreign member is noted too
  fm.note(2, "a/y", "a");
  std::vector<uint64_t> out;
  ASSERT_TRUE(fm.noted_since(first, out));
  EXPECT_EQ(out, (std::vector<uint64_t>{2, 3, 2}));
  const ForeignMembers::NotedMark second = fm.noted_mark();
  ASSERT_TRUE(fm.noted_since(second, out));
  EXPECT_TRUE(out.empty());

  // Past the bound the log starts afresh: neither mark is answered with a part.
  for (uint64_t i = 0; i < (uint64_t{1} << 18) + 1; ++i) fm.note(100 + i, "a/k", "a");
  EXPECT_FALSE(fm.noted_since(first, out));
  EXPECT_FALSE(fm.noted_since(second, out));

  const ForeignMembers::NotedMark third = fm.noted_mark();
  fm.note(7, "a/q", "a");
  fm.clear();
  EXPECT_FALSE(fm.noted_since(third, out));
  const ForeignMembers::NotedMark fourth = fm.noted_mark();
  fm.note(8, "a/r", "a");
  ASSERT_TRUE(fm.noted_since(fourth, out));
  EXPECT_EQ(out, (std::vector<uint64_t>{8}));
}

}  // namespace
}  // namespace qv
