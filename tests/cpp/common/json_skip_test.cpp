#include "common/json_skip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_scan.h"
#include "common/json_text_maker.h"

namespace qv {
namespace {

// The member walk must see exactly the members the validating scanner reports, with the
// same key bytes and value extents, on texts the reader accepts.
TEST(JsonSkip, WalkSeesTheScannersMembers) {
  JsonTextMaker maker(4901);
  for (int round = 0; round < 3000; ++round) {
    std::string text = round % 3 == 0 ? "  " : "";
    text.append(maker.object(0));
    std::vector<JsonScanMember> want;
    ASSERT_TRUE(scan_json(text, [&](const JsonScanMember& m) { want.push_back(m); })) << text;
    std::vector<RawMember> got;
    ASSERT_TRUE(walk_top_level_members(text, [&](const RawMember& m) { got.push_back(m); }))
        << text;
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].raw_key, want[i].raw_key) << text;
      EXPECT_EQ(got[i].key_escaped, want[i].key_escaped) << text;
      EXPECT_EQ(got[i].value_begin, want[i].value_begin) << text;
      EXPECT_EQ(got[i].value_end, want[i].value_end) << text;
    }
  }
}

// Every value kind ends where it should, at every offset of a word; a text cut short
// anywhere inside a string or a nested value gives none, never a read past its end.
TEST(JsonSkip, ValuesEndWhereTheyShould) {
  for (size_t pad = 0; pad < 17; ++pad) {
    std::string lead(pad, ' ');
    struct Case {
      std::string value;
      std::string after;
    };
    for (const Case& c : {Case{R"("a\"b\\")", ","}, Case{R"({"x":"}]","y":[1,{"z":"["}]})", "}"},
                          Case{"[[],[[]],{}]", " "}, Case{"-12.5e3", "]"}, Case{"true", ","},
                          Case{R"("\\\\\\")", ""}}) {
      std::string text = lead + c.value + c.after;
      std::optional<size_t> end = skip_json_value(text, pad);
      ASSERT_TRUE(end) << text;
      EXPECT_EQ(*end, pad + c.value.size()) << text;
      if (c.value.front() == '"' || c.value.front() == '{' || c.value.front() == '[') {
        for (size_t cut = pad + 1; cut < pad + c.value.size(); ++cut) {
          EXPECT_FALSE(skip_json_value(std::string_view(text).substr(0, cut), pad))
              << text.substr(0, cut);
        }
      }
    }
  }
  EXPECT_FALSE(skip_json_value("", 0));
  EXPECT_FALSE(skip_json_value(",", 0));
  bool escaped = false;
  EXPECT_EQ(skip_json_string_body(R"(ab\"c"x)", 0, &escaped), 6u);
  EXPECT_TRUE(escaped);
}

// A number or literal ends at the first byte of those that end a scalar, whichever it is,
// whether it starts near the text's end or far from it and whether it is shorter or longer
// than the sixteen bytes the skip looks at in one go.
TEST(JsonSkip, ScalarsEndAtEveryTerminator) {
  const std::string filler(20, 'x');
  for (std::string value : {"7", "null", "1797406037518", "-1234567890.12345678e-12"}) {
    for (char end : {',', '}', ']', ' ', '\n', '\r', '\t'}) {
      for (const std::string& tail : {std::string(), filler}) {
        for (size_t pad = 0; pad < 17; pad += 4) {
          std::string text = std::string(pad, ' ') + value + end + tail;
          std::optional<size_t> got = skip_json_value(text, pad);
          ASSERT_TRUE(got) << text;
          EXPECT_EQ(*got, pad + value.size()) << text;
        }
      }
    }
    // Running to the text's end without a terminator: the scalar ends there.
    for (size_t pad = 0; pad < 17; pad += 4) {
      std::string text = std::string(pad, ' ') + value;
      EXPECT_EQ(skip_json_value(text, pad), text.size()) << text;
    }
  }
}

}  // namespace
}  // namespace qv
