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

TEST(FindTopLevelMember, ReadsTheLastTopLevelValue) {
  EXPECT_EQ(find_top_level_member(R"({"a":{"c":1},"c": 12 })", "c"), "12");
  EXPECT_EQ(find_top_level_member(R"({"c":1,"c":[3, 4]})", "c"), "[3, 4]");
  EXPECT_FALSE(find_top_level_member(R"({"a":{"c":1}})", "c").has_value());
  EXPECT_FALSE(find_top_level_member(R"({"a":"\"c\":1"})", "c").has_value());
}

}  // namespace
}  // namespace qv
