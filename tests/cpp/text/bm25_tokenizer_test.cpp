#include "text/bm25_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/unicode_text.h"

namespace qv {
namespace {

using Tokens = std::vector<std::string>;

TEST(Bm25Tokenizer, Cases) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"Hello, WORLD!", {"hello", "world"}},
      {"x1 42 2024", {"2024"}},
      {"e-mail don't", {"mail", "don"}},
      {"x\u00b2", {"x\u00b2"}},  // superscript two is a number (No)
      {"\u4e2d", {"\u4e2d"}},    // one ideograph is 3 bytes
      {"ab cd", {}},
      {"", {}},
      {"foo_bar baz-qux", {"foo", "bar", "baz", "qux"}},  // underscore and hyphen split
      {"\u00dcBER caf\u00c9s", {"\u00fcber", "caf\u00e9s"}},
      {"\u216b!", {"\u217b"}},  // roman numeral twelve (Nl) lower-cases
      {"abc\xff"
       "def",
       {"abc", "def"}},  // a stray byte ends a token
      {"apple apple", {"apple", "apple"}},
      {"\u00e9\u00e9", {"\u00e9\u00e9"}},  // two 2-byte letters: 4 bytes
      {"\u00e9 ab\u00e9", {"ab\u00e9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bm25_tokenize(c.text), c.tokens) << c.text;
  }
}

TEST(Bm25Tokenizer, FullLowerCasingWithFinalSigma) {
  // Capital sigma at a word end becomes the final form, elsewhere the ordinary one.
  EXPECT_EQ(bm25_tokenize("\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a6\u039f\u03a3"),
            (Tokens{"\u03bf\u03b4\u03bf\u03c2", "\u03c3\u03bf\u03c6\u03bf\u03c2"}));
  // A word ends its sigma's context: the letter beyond '.', ':' or an apostrophe does not make
  // the sigma ordinary, so the word gives the term it gives alone.
  for (const char* text : {"\u039f\u0394\u039f\u03a3.\u0391\u0398\u0397\u039d\u0391",
                           "\u039f\u0394\u039f\u03a3'\u0391\u0398\u0397\u039d\u0391",
                           "\u039f\u0394\u039f\u03a3:\u0391\u0398\u0397\u039d\u0391"}) {
    EXPECT_EQ(bm25_tokenize(text), (Tokens{"\u03bf\u03b4\u03bf\u03c2",
                                          "\u03b1\u03b8\u03b7\u03bd\u03b1"}))
        << text;
  }
  // Capital I with dot above maps to two characters in the full mapping.
  EXPECT_EQ(unicode_lowercase("\u0130"), "i\u0307");
  // Sharp s has no single lower-case change; upper-case German text keeps its letters.
  EXPECT_EQ(unicode_lowercase("STRA\u00dfE"), "stra\u00dfe");
  // Ill-formed bytes survive lower-casing unchanged.
  EXPECT_EQ(unicode_lowercase("\xc3"
                              "A\xff\u00c9"),
            "\xc3"
            "a\xff\u00e9");
}

TEST(Bm25Tokenizer, Utf8Decode) {
  struct Case {
    std::string bytes;
    char32_t cp;
    size_t len;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\u00e9", U'\u00e9', 2},
      {"\u4e2d", U'\u4e2d', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {"\xc0\xaf", 0xFFFD, 1},          // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xe4\xb8", 0xFFFD, 1},          // truncated
      {"\x80", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(utf8_decode(c.bytes, 0, cp), c.len);
    EXPECT_EQ(cp, c.cp);
  }
}

}  // namespace
}  // namespace qv
