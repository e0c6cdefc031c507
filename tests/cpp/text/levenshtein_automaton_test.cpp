/*
 * Pins down how an automaton built from a term and an edit distance judges texts. Whole texts go
 * through matches(), while one test walks start(), step(), is_dead() and accepts() by hand, as a
 * caller does that reads one character at a time. build() returns an optional, and the size test
 * shows which terms and distances it refuses.
 */
#include "text/levenshtein_automaton.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(LevenshteinAutomaton, EditsCountOneEachAndTranspositionsTwo) {
  struct Case {
    const char* term;
    uint32_t distance;
    const char* text;
    bool accepted;
  };
  // A swap of neighbours costs two substitutions, so "tset" fails at distance 1 and passes at 2.
  // "tx" fails at 2 because it takes one substitution and two deletions.
  const Case cases[] = {
      {"test", 0, "test", true},
      {"test", 0, "tes", false},
      {"test", 1, "tests", true},
      {"test", 1, "tst", true},
      {"test", 1, "text", true},
      {"test", 1, "tset", false},
      {"test", 2, "tset", true},
      {"test", 2, "txt", true},
      {"test", 2, "tx", false},
      {"test", 2, "testing", false},
      {"café", 1, "cafe", true},
      {"café", 1, "caf", true},
      {"中文", 1, "中", true},
      {"中文", 1, "文中", false},
      {"中文", 2, "文中", true},
      {"𝄞ab", 1, "ab", true},
      {"", 1, "x", true},
      {"", 1, "xy", false},
      {"abc", 1,
       "a\xff"
       "c",
       true},  // a malformed byte is one character
  };
  for (const Case& c : cases) {
    auto a = LevenshteinAutomaton::build(c.term, c.distance);
    ASSERT_TRUE(a.has_value()) << c.term;
    EXPECT_EQ(a->matches(c.text), c.accepted) << c.term << " ~" << c.distance << " " << c.text;
  }
}

TEST(LevenshteinAutomaton, DeadStatesNeverRecover) {
  auto a = LevenshteinAutomaton::build("abc", 1);
  ASSERT_TRUE(a.has_value());
  // "xy" is at least two edits from "", "a", "ab" and "abc", so with a budget of 1 no further
  // input can lead to acceptance.
  auto s = a->step(a->step(a->start(), U'x'), U'y');
  EXPECT_TRUE(LevenshteinAutomaton::is_dead(s));
  for (char32_t c : {U'a', U'b', U'c', U'z'}) {
    EXPECT_TRUE(LevenshteinAutomaton::is_dead(a->step(s, c)));
  }
  EXPECT_FALSE(a->accepts(s));
}

TEST(LevenshteinAutomaton, SizeLimits) {
  const std::string longest(LevenshteinAutomaton::kMaxTermChars, 'a');
  EXPECT_TRUE(LevenshteinAutomaton::build(longest, 2).has_value());
  EXPECT_FALSE(LevenshteinAutomaton::build(longest + "a", 1).has_value());
  // Counted in characters, not bytes.
  std::string wide;
  // "é" takes two bytes in UTF-8, so this term is twice kMaxTermChars bytes long.
  for (size_t i = 0; i < LevenshteinAutomaton::kMaxTermChars; ++i) wide += "é";
  EXPECT_TRUE(LevenshteinAutomaton::build(wide, 1).has_value());

  // A term of distinct characters at a large distance needs far more than the cap: refused,
  // as is any distance too large for the cap to allow.
  const std::string distinct = "abcdefghijklmnopqrstuvwxyz0123456789";
  EXPECT_FALSE(LevenshteinAutomaton::build(distinct, 6).has_value());
  EXPECT_FALSE(LevenshteinAutomaton::build("abc", 20000).has_value());
  // Adding one to this distance in 32 bits would wrap to zero.
  EXPECT_FALSE(LevenshteinAutomaton::build("abc", UINT32_MAX).has_value());

  auto small = LevenshteinAutomaton::build(distinct, 2);
  ASSERT_TRUE(small.has_value());
  EXPECT_LE(small->state_count(), LevenshteinAutomaton::kMaxStates);
}

}  // namespace
}  // namespace qv
