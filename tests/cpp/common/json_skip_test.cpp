#include "common/json_skip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_scan.h"

namespace qv {
namespace {

// Random JSON texts whose strings hold quotes, backslashes, brackets and multi-byte
// characters at every offset within a machine word, so that the word-at-a-time search meets
// each of them at each byte of a word and across word boundaries.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : rng_(seed) {}

  std::string string_token() {
    static const std::vector<std::string> pieces = {
        "a", "bc", "\\\"", "\\\\", "\\n", "\\u00e9", "{", "}", "[", "]", ",", ":", " ",
        "\xc3\xa9", "\xe2\x82\xac", "xyzxyzxy", "\\/", "'"};
    std::string s = "\"";
    size_t n = pick(20);
    for (size_t i = 0; i < n; ++i) s += pieces[pick(pieces.size())];
    return s + "\"";
  }

  std::string value(int depth) {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0:
        return std::to_string(static_cast<int64_t>(rng_()) - (1LL << 31));
      case 1:
        return pick(2) ? "true" : "null";
      case 2:
        return "-1.5e-3";
      case 3:
      case 4:
        return string_token();
      case 5: {
        std::string a = "[";
        size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) {
          if (i) a.append(",").append(space());
          a.append(value(depth + 1));
        }
        a.append(space()).append("]");
        return a;
      }
      default:
        return object(depth + 1);
    }
  }

  // Operator+ on temporaries trips a false -Wrestrict in g++ 12: the pieces are appended.
  std::string object(int depth) {
    std::string o = "{";
    o.append(space());
    size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) {
      if (i) o.append(space()).append(",").append(space());
      if (pick(4) == 0) {
        o.append("\"k\\u0031\"");
      } else {
        o.append("\"k").append(std::to_string(pick(4))).append("\"");
      }
      o.append(space()).append(":").append(space()).append(value(depth));
    }
    o.append(space()).append("}");
    return o;
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string space() {
    static const char* spaces[] = {"", "", "", " ", "\n\t", "\r\n  "};
    return spaces[pick(6)];
  }
  std::mt19937 rng_;
};

// The member walk must see exactly the members the validating scanner reports, with the
// same key bytes and value extents, on texts the reader accepts.
TEST(JsonSkip, WalkSeesTheScannersMembers) {
  TextMaker maker(4901);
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

}  // namespace
}  // namespace qv
