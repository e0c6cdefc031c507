/*
 * Runs a table of byte strings through the UTF-8 validity check and the lossy repair, which must
 * leave valid input unchanged and put U+FFFD (EF BF BD) in place of bad bytes.
 */
#include "storage/utf8.h"

#include <gtest/gtest.h>

#include "common/byte_order.h"

namespace qv {
namespace {

TEST(Utf8, ValidityAndRepair) {
  // Literals are split after some escapes because a hex escape takes in every hex digit that
  // follows, so "\xFFb" would be read as one escape.
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"é✓𝄞", true, "é✓𝄞"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x9C", false, "\xEF\xBF\xBD"},                   // cut: one replacement
      {"\xE2\x9C"
       "x",
       false,
       "\xEF\xBF\xBD"
       "x"},
      {"\xF0\x9D\x84", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(byte_span(c.in)), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(byte_span(c.in)), c.repaired) << c.in;
  }
}

}  // namespace
}  // namespace qv
