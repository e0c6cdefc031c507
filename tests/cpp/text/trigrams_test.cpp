#include "text/trigrams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fnv.h"

namespace qv {
namespace {

using Trigrams = std::vector<std::string>;

TEST(Trigrams, OfTexts) {
  struct Case {
    std::string text;
    Trigrams want;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {}},
      {"\u00e9\u00e9", {}},  // two characters, four bytes
      {"abc", {" ab", "abc", "bc "}},
      {"Cat", {" ca", "cat", "at "}},
      {"aaaa", {" aa", "aaa", "aaa", "aa "}},
      {"\u00c4BC", {" \u00e4b", "\u00e4bc", "bc "}},
      {"\u65e5\u672c\u8a9e", {" \u65e5\u672c", "\u65e5\u672c\u8a9e", "\u672c\u8a9e "}},
      {"a b", {" a ", "a b", " b "}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_trigrams(c.text), c.want) << c.text;
  EXPECT_EQ(text_trigrams("HELLO World"), text_trigrams("hello world"));

  std::vector<uint32_t> ids;
  text_trigram_ids("Cat", ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{fnv1a32(" ca"), fnv1a32("cat"), fnv1a32("at ")}));
}

TEST(Trigrams, FinalSigmaIsFolded) {
  // Upper-case text lower-cases its last sigma to the final form; the trigrams do not tell the
  // two forms apart, so a pattern cut from the middle of a longer word still finds the text.
  EXPECT_EQ(text_trigrams("\u039f\u0394\u039f\u03a3"), text_trigrams("\u03bf\u03b4\u03bf\u03c3"));
  EXPECT_EQ(text_trigrams("\u03bf\u03b4\u03bf\u03c2"), text_trigrams("\u03bf\u03b4\u03bf\u03c3"));
  EXPECT_EQ(like_pattern_trigrams("%\u039f\u0394\u039f\u03a3%"),
            (Trigrams{"\u03bf\u03b4\u03bf", "\u03b4\u03bf\u03c3"}));
}

TEST(Trigrams, OfLikePatterns) {
  struct Case {
    std::string pattern;
    Trigrams want;
  };
  const Case cases[] = {
      {"", {}},
      {"%", {}},
      {"%%", {}},
      {"%ab%", {}},
      {"ab", {}},
      {"abc%", {" ab", "abc"}},
      {"%abc", {"abc", "bc "}},
      {"abc", {" ab", "abc", "bc "}},
      {"ab%cdef", {"cde", "def", "ef "}},
      {"%xy%cdef%", {"cde", "def"}},
      {"abc_", {" ab", "abc", "bc_", "c_ "}},
      {"%%abc%%", {"abc"}},
      {"a%%bcd", {"bcd", "cd "}},
      {"ABC%", {" ab", "abc"}},
      // Three bytes but two characters: nothing, and the next piece is not padded in front.
      {"\u00e9\u00e9%abcd", {"abc", "bcd", "cd "}},
      {"abcd%\u00e9\u00e9", {" ab", "abc", "bcd"}},
      {"abc%def", {" ab", "abc", "def", "ef "}},
  };
  for (const Case& c : cases) EXPECT_EQ(like_pattern_trigrams(c.pattern), c.want) << c.pattern;
}

TEST(Trigrams, DedupeKeepsFirstPositions) {
  EXPECT_EQ(dedupe_trigrams({"aaa", " aa", "aaa", "aa ", " aa"}), (Trigrams{"aaa", " aa", "aa "}));
  EXPECT_EQ(dedupe_trigrams({}), Trigrams{});
}

TEST(Trigrams, TermIdIsFnv1a32) {
  // Published FNV-1a 32-bit values.
  EXPECT_EQ(trigram_term_id(""), 0x811c9dc5u);
  EXPECT_EQ(trigram_term_id("a"), 0xe40c292cu);
  EXPECT_EQ(trigram_term_id("foobar"), 0xbf9cf968u);
}

}  // namespace
}  // namespace qv
