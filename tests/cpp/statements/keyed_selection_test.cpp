#include "statements/keyed_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/seahash.h"

namespace qv {
namespace {

// Only a last top-level "_key" member written plainly may answer yes; every other shape must
// answer no, so that the full reading of the document decides.
TEST(EndsWithKeyMember, AnswersOnlyForAPlainLastMember) {
  struct Case {
    const char* text;
    const char* key;
    bool expected;
  };
  const Case cases[] = {
      {R"({"a":1,"_key":"k1"})", "k1", true},
      {R"({"_key":"k1"})", "k1", true},
      {R"({"a":"x","_id":"u/k1","_key":"k1"})", "k1", true},
      {R"({"a":1,"_key":"k1"})", "k", false},       // a longer stored key
      {R"({"a":1,"_key":"xk1"})", "k1", false},     // a shorter key at its end
      {R"({"a":1,"_key":"k1"})", "", false},
      {R"({"a":1,"_key":""})", "", true},
      {R"({"a":1,"b_key":"k1"})", "k1", false},     // another member's name ending alike
      {R"({"a":{"_key":"k1"}})", "k1", false},      // nested
      {R"({"a":1, "_key": "k1"})", "k1", false},    // white space: read in full
      {R"({"a":1,"_key":"k1"} )", "k1", false},
      {R"({"a":"\"_key\":\"k1\"}"})", "k1", false},  // the member's bytes inside a string
      {R"({"a":1,"_key":"k\"1"})", "k\"1", false},  // an escape: read in full
      {R"({"a":1,"_key":"k\\1"})", "k\\1", false},
      {R"({"_key":"k1","a":1})", "k1", false},      // not last
      {R"(["_key","k1"])", "k1", false},
      {R"("_key":"k1"})", "k1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ends_with_key_member(c.text, c.key), c.expected) << c.text << " / " << c.key;
  }
}

// Whatever the shortcut answers, the selection agrees with reading the document: a stored
// "_key" of its own (written last or not, escaped or not) decides, not the slug.
TEST(KeyMemberIs, AgreesWithTheDocumentsOwnKey) {
  Database db;
  const std::string_view key_name = "_key";
  const MemberFinder finder(std::span<const std::string_view>(&key_name, 1));
  struct Case {
    const char* slug;
    const char* body;
    const char* key;
    bool expected;
  };
  const Case cases[] = {
      {"u/a", R"({"n":1})", "a", true},
      {"u/b", R"({"n":1})", "a", false},
      {"u/c", R"({"n":"\"_key\":\"c\"}"})", "c", true},
      {"u/d\"q", R"({"n":1})", "d\"q", true},
  };
  for (const Case& c : cases) {
    db.put(c.slug, c.body);
    const Node& record = std::as_const(db.nodes).at(seahash(c.slug));
    EXPECT_EQ(key_member_is(db, seahash(c.slug), record, c.key, finder), c.expected) << c.slug;
  }
}

}  // namespace
}  // namespace qv
