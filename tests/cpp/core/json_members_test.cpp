#include "core/json_members.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qv {
namespace {

struct SpliceCase {
  const char* text;
  const char* expected;  // nullptr: not an object text
};

// Sets "_id" to "s" and "_key" to "k" (in that order), as put does.
TEST(SetTopLevelMembers, TouchesOnlyTopLevelMembers) {
  const SpliceCase cases[] = {
      {R"({})", R"({"_id":"s","_key":"k"})"},
      {" { \n} ", " { \n\"_id\":\"s\",\"_key\":\"k\"} "},
      {R"({"a":1})", R"({"a":1,"_id":"s","_key":"k"})"},
      // Nested members and string contents that look like the keys stay untouched.
      {R"({"n":{"_key":"inner"},"t":"\"_id\":1"})",
       R"({"n":{"_key":"inner"},"t":"\"_id\":1","_id":"s","_key":"k"})"},
      {R"({"arr":[{"_id":2}],"x":"}"})", R"({"arr":[{"_id":2}],"x":"}","_id":"s","_key":"k"})"},
      // Present members get their value replaced in place, spacing kept.
      {R"({"_id" :  7 , "b":true})", R"({"_id" :  "s" , "b":true,"_key":"k"})"},
      {R"({"_key":{"deep":[1,2]},"_id":null})", R"({"_key":"k","_id":"s"})"},
      // A repeated key: the last occurrence is the one a reader keeps.
      {R"({"_id":1,"_id":2})", R"({"_id":1,"_id":"s","_key":"k"})"},
      // An escaped spelling of the key is the same key.
      {R"({"\u005fid":1})", R"({"\u005fid":"s","_key":"k"})"},
      {R"([1,2])", nullptr},
      {R"({"a":1} x)", nullptr},
      {R"({"a":)", nullptr},
  };
  std::array<MemberEdit, 2> edits{{{"_id", "\"s\""}, {"_key", "\"k\""}}};
  for (const SpliceCase& c : cases) {
    std::optional<std::string> out = set_top_level_members(c.text, edits);
    if (c.expected == nullptr) {
      EXPECT_FALSE(out.has_value()) << c.text;
    } else {
      ASSERT_TRUE(out.has_value()) << c.text;
      EXPECT_EQ(*out, c.expected) << c.text;
    }
  }
}

// The splice over the text's own bytes gives what the splice into a fresh buffer gives,
// or refuses (writing nothing) when a byte would land before it has been read.
TEST(WriteSplicedInPlace, MatchesTheCopyOrRefuses) {
  struct Case {
    const char* text;
    std::array<MemberEdit, 2> edits;
    bool fits;
  };
  const Case cases[] = {
      {R"({"a":"long value","b":2})", {{{"a", "\"x\""}, {"b", "3"}}}, true},
      {R"({"a":"same","b":2})", {{{"a", "\"same\""}, {"b", "2"}}}, true},
      // A later edit that gives back bytes cannot make room for an earlier one that grows.
      {R"({"a":1,"b":"long value"})", {{{"a", "12345"}, {"b", "\"x\""}}}, false},
      // But an earlier one's bytes can make room for a later one, in text order.
      {R"({"b":"long value","a":1})", {{{"a", "12345"}, {"b", "\"x\""}}}, true},
      // An added member fits in the bytes a replaced value gave back.
      {R"({"a":"a long long value", "z" : [1, {"q":2}] })", {{{"a", "1"}, {"c", "2"}}}, true},
      {R"({"a":"shor"})", {{{"a", "1"}, {"c", "2"}}}, false},
      {R"({"a":"short"})", {{{"a", "1"}, {"c", "2"}}}, true},  // exactly as long
      {R"({"a":1})", {{{"a", "12"}, {"b", "1"}}}, false},
      // A repeated key: the last occurrence is replaced.
      {R"({"a":"first","a":"second one"})", {{{"a", "0"}, {"b", "1"}}}, true},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    std::optional<SplicePlan> plan = plan_member_edits(text, c.edits);
    ASSERT_TRUE(plan.has_value()) << c.text;
    std::optional<std::string> copy = set_top_level_members(c.text, c.edits);
    size_t length = 0;
    bool wrote = write_spliced_in_place(text.data(), text.size(), *plan, c.edits, length);
    EXPECT_EQ(wrote, c.fits) << c.text;
    if (wrote) {
      EXPECT_EQ(text.substr(0, length), *copy) << c.text;
      EXPECT_EQ(length, spliced_size(c.text, *plan, c.edits)) << c.text;
    } else {
      EXPECT_EQ(text, c.text) << "a refused splice wrote";
    }
  }
}

TEST(FindTopLevelMember, ReadsTheLastTopLevelValue) {
  EXPECT_EQ(find_top_level_member(R"({"a":{"c":1},"c": 12 })", "c"), "12");
  EXPECT_EQ(find_top_level_member(R"({"c":1,"c":[3, 4]})", "c"), "[3, 4]");
  EXPECT_FALSE(find_top_level_member(R"({"a":{"c":1}})", "c").has_value());
  EXPECT_FALSE(find_top_level_member(R"({"a":"\"c\":1"})", "c").has_value());
}

}  // namespace
}  // namespace qv
