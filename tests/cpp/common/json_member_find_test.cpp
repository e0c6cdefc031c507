#include "common/json_member_find.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json_scan.h"
#include "common/json_skip.h"
#include "common/json_text_maker.h"

namespace qv {
namespace {

const MemberFindKernel kKernels[] = {MemberFindKernel::Best, MemberFindKernel::Avx512,
                                     MemberFindKernel::Avx2, MemberFindKernel::Sse2,
                                     MemberFindKernel::Word};

const char* kernel_name(MemberFindKernel k) {
  switch (k) {
    case MemberFindKernel::Best:
      return "best";
    case MemberFindKernel::Avx512:
      return "avx512";
    case MemberFindKernel::Avx2:
      return "avx2";
    case MemberFindKernel::Sse2:
      return "sse2";
    case MemberFindKernel::Word:
      return "word";
  }
  return "?";
}

// What the member walk finds: the value text of the last top-level member whose decoded
// key is the name.
std::vector<std::string_view> walked(std::string_view text,
                                     const std::vector<std::string_view>& names) {
  std::vector<std::string_view> out(names.size());
  std::string scratch;
  EXPECT_TRUE(walk_top_level_members(text, [&](const RawMember& m) {
    std::string_view token(m.raw_key.data() - 1, m.raw_key.size() + 2);
    std::string_view key = decode_json_string_token(token, scratch);
    for (size_t k = 0; k < names.size(); ++k) {
      if (key == names[k]) out[k] = text.substr(m.value_begin, m.value_end - m.value_begin);
    }
  })) << text;
  return out;
}

// How the kernels' answers differ from the walk's ("" when they do not); `unsettled` is set
// when a kernel leaves the text to the walk.
std::string mismatch(std::string_view text, const std::vector<std::string_view>& names,
                     bool* unsettled = nullptr) {
  std::vector<std::string_view> want = walked(text, names);
  for (MemberFindKernel kernel : kKernels) {
    if (!member_find_kernel_available(kernel)) continue;
    std::vector<std::string_view> got(names.size());
    if (!find_top_level_members(text, names, got, kernel)) {
      if (unsettled != nullptr) *unsettled = true;
      continue;
    }
    for (size_t k = 0; k < names.size(); ++k) {
      if (got[k].data() != want[k].data() || got[k].size() != want[k].size()) {
        return std::string(kernel_name(kernel)) + " finds '" + std::string(got[k]) + "' for '" +
               std::string(names[k]) + "', the walk '" + std::string(want[k]) + "'";
      }
    }
  }
  return "";
}

// A random object: white space before it, its members' texts, the end.
struct RandomObject {
  std::string lead;
  std::vector<std::string> members;
  std::string end;
  std::string text() const {
    std::string t = lead + "{";
    for (size_t i = 0; i < members.size(); ++i) t.append(i == 0 ? "" : ",").append(members[i]);
    return t.append(end);
  }
};

// Random objects of random values under keys of many lengths (repeated keys among them),
// behind white space that moves every byte to each offset of a 64-byte block; the find must
// give the walk's member for each name, and settle every text without a backslash. A
// failing text is shrunk member by member and by its white space before it is printed.
// QV_LONG_TESTS runs ten times as many texts.
TEST(JsonMemberFind, AgreesWithTheWalkOnRandomTexts) {
  const std::vector<std::string> keys = {
      "k0", "k1", "age", "", "score", "a key of thirty-one bytes, yes.",
      std::string(62, 'z'), "k1\xc3\xa9"};
  // As many names as the find takes: all keys but the last, and one no text holds.
  std::vector<std::string_view> names(keys.begin(), keys.end() - 1);
  names.push_back("absent");
  ASSERT_EQ(names.size(), kMaxFindNames);
  const int rounds = std::getenv("QV_LONG_TESTS") ? 50000 : 5000;
  for (bool escapes : {false, true}) {
    JsonTextMaker maker(4902 + escapes, escapes);
    std::mt19937 rng(49);
    for (int round = 0; round < rounds; ++round) {
      RandomObject o;
      o.lead.assign(rng() % 70, ' ');
      size_t members = rng() % 9;
      for (size_t i = 0; i < members; ++i) {
        std::string m = rng() % 5 == 0 ? "\n " : "";
        m.append("\"").append(keys[rng() % keys.size()]).append("\"");
        m.append(rng() % 5 == 0 ? " : " : ":");
        o.members.push_back(m.append(maker.value(1)));
      }
      o.end = rng() % 4 == 0 ? " }\n" : "}";
      const std::string text = o.text();
      bool unsettled = false;
      std::string diff = mismatch(text, names, &unsettled);
      if (!diff.empty()) {
        for (size_t i = o.members.size(); i-- > 0;) {
          RandomObject smaller = o;
          smaller.members.erase(smaller.members.begin() + static_cast<std::ptrdiff_t>(i));
          if (!mismatch(smaller.text(), names).empty()) o = smaller;
        }
        while (!o.lead.empty()) {
          RandomObject smaller = o;
          smaller.lead.pop_back();
          if (mismatch(smaller.text(), names).empty()) break;
          o = smaller;
        }
        FAIL() << "round " << round << ": " << mismatch(o.text(), names) << "\nin " << o.text();
      }
      if (text.find('\\') == std::string::npos) {
        EXPECT_FALSE(unsettled) << text;
      }
    }
  }
}

// Quotes, brackets and the name itself at each offset of a block, across the edge between
// two blocks, and a text ending at each position of a block.
TEST(JsonMemberFind, BlockEdges) {
  const std::vector<std::string_view> names = {"k", "score", "nested"};
  for (size_t pad = 0; pad < 140; ++pad) {
    std::string filler(pad, 'x');
    for (size_t i = 0; i < pad; i += 7) filler[i] = "{}[],:"[i % 6];
    std::string tails[] = {
        "{\"p\":\"" + filler + "\",\"k\":1}",
        "{\"p\":\"" + filler + "\",\"score\":[1,{\"k\":2}],\"k\":\"]\"}",
        "{\"p\":[\"" + filler + "\",{\"score\":3}],\"nested\":{\"k\":[]},\"k\":\"\"}",
        "{\"" + filler + "\":0,\"k\":true,\"score\":\"k\"}",
    };
    for (const std::string& text : tails) {
      bool unsettled = false;
      EXPECT_EQ(mismatch(text, names, &unsettled), "") << text;
      EXPECT_FALSE(unsettled) << text;
    }
  }
}

// What the find leaves to the walk, with every kernel.
TEST(JsonMemberFind, LeavesToTheWalk) {
  const std::vector<std::string_view> one = {"k"};
  const std::string long_name(kMaxFindName + 1, 'n');
  std::vector<std::string_view> many(kMaxFindNames + 1, "k");
  struct Case {
    std::string text;
    std::vector<std::string_view> names;
  };
  const Case cases[] = {
      {R"({"k":"a\"b"})", one},           // a backslash
      {R"({"k\u0031":1})", one},          // an escaped key
      {R"(["k",1])", one},                // not an object
      {R"("{\"k\":1}")", one},            // a string
      {R"({"k":"open})", one},            // a string left open
      {R"({"k":[1,2})", one},             // a bracket left open
      {"", one},
      {R"({"k":1})", {long_name}},
      {R"({"k":1})", many},
  };
  for (const Case& c : cases) {
    for (MemberFindKernel kernel : kKernels) {
      if (!member_find_kernel_available(kernel)) continue;
      std::vector<std::string_view> found(c.names.size());
      EXPECT_FALSE(find_top_level_members(c.text, c.names, found, kernel))
          << kernel_name(kernel) << " " << c.text;
    }
  }
  // Settled: a name with a quote is no unescaped key, though its bytes run from one key's
  // opening quote to the next key's closing one.
  for (MemberFindKernel kernel : kKernels) {
    if (!member_find_kernel_available(kernel)) continue;
    std::vector<std::string_view> quoted = {"a\":1,\"b", "b"};
    std::vector<std::string_view> found(2);
    ASSERT_TRUE(find_top_level_members(R"({"a":1,"b":2})", quoted, found, kernel));
    EXPECT_EQ(found[0].data(), nullptr) << kernel_name(kernel);
    EXPECT_EQ(found[1], "2") << kernel_name(kernel);
  }
}

// The last member read back from the end: whenever it answers, it is the walk's member for
// the name, over random objects whose last members try to pass for the name (an escaped key
// that decodes to it, a key ending in an escaped quote, the name inside a string or a nested
// object, values ending in an escaped backslash). It must answer for the plain system-member
// tail too, or it would be no shortcut. A failing text is shrunk member by member.
TEST(JsonMemberFind, LastMemberStringIsTheWalks) {
  const std::string_view name = "_key";
  const std::vector<std::string> keys = {
      R"("_key")", R"("_key")", R"("k")", R"("x\"_key")", R"("_k\u0065y")", R"("_id")",
      R"("\\_key")", R"("_keyy")", R"("")"};
  const std::vector<std::string> strings = {
      R"("1")", R"("")", R"("a\\")", R"("\"_key\":\"z")", "\"\xc3\xa9t\xc3\xa9\"",
      R"({"_key":"n"})", R"(["_key","q"])", R"("q\"")", "7"};
  auto disagrees = [&](const std::string& text) -> std::string {
    std::optional<std::string_view> got = last_member_string(text, name);
    if (!got) return "";
    std::string_view want = walked(text, {name})[0];
    if (got->data() == want.data() && got->size() == want.size()) return "";
    return "reads '" + std::string(*got) + "', the walk '" + std::string(want) + "'";
  };
  JsonTextMaker maker(4903, true);
  std::mt19937 rng(4904);
  const int rounds = std::getenv("QV_LONG_TESTS") ? 200000 : 20000;
  int answered = 0;
  for (int round = 0; round < rounds; ++round) {
    RandomObject o;
    const size_t members = rng() % 6;
    for (size_t i = 0; i < members; ++i) {
      std::string m = keys[rng() % keys.size()];
      m.append(rng() % 8 == 0 ? " : " : ":");
      m.append(rng() % 3 == 0 ? maker.value(1) : strings[rng() % strings.size()]);
      o.members.push_back(std::move(m));
    }
    if (rng() % 3 == 0) o.members.push_back(R"("_key":"k)" + std::to_string(round) + "\"");
    o.end = rng() % 8 == 0 ? " }" : "}";
    const std::string text = o.text();
    if (last_member_string(text, name)) ++answered;
    if (!disagrees(text).empty()) {
      for (size_t i = o.members.size(); i-- > 0;) {
        RandomObject smaller = o;
        smaller.members.erase(smaller.members.begin() + static_cast<std::ptrdiff_t>(i));
        if (!disagrees(smaller.text()).empty()) o = smaller;
      }
      FAIL() << "round " << round << ": " << disagrees(o.text()) << "\nin " << o.text();
    }
  }
  EXPECT_GT(answered, rounds / 20);
  // The stored form of a put document, and what it leaves to the walk.
  EXPECT_EQ(last_member_string(R"({"body":"x","_id":"docs/1","_key":"1"})", name), R"("1")");
  EXPECT_EQ(last_member_string(R"({"_key":""})", name), R"("")");
  for (const char* text : {R"({"_key":"a\"b"})", R"({"_key" :"1"})", R"({"_key":1})",
                           R"({"a":{"_key":"1"}})", R"({"x\"_key":"1"})", R"("_key":"1"})",
                           R"({"_key":"1"} )", "{}", ""}) {
    EXPECT_EQ(last_member_string(text, name), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace qv
