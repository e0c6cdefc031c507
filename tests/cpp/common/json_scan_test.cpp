#include "common/json_scan.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_test_suite_files.h"

namespace qv {
namespace {

// Joins pieces (operator+ on temporaries trips a false -Wrestrict in g++ 12).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out += p;
  return out;
}

bool parser_accepts(std::string_view text) {
  try {
    parse_json(text);
    return true;
  } catch (const JsonError&) {
    return false;
  }
}

// The scanner's verdict must be the parser's; for an accepted object, the members it
// reports (last occurrence per decoded key) must be the parsed object's members.
void expect_same_as_parser(std::string_view text, const std::string& label) {
  std::map<std::string, std::string_view> members;
  std::string scratch;
  std::optional<JsonScanShape> shape = scan_json(text, [&](const JsonScanMember& m) {
    std::string key;
    if (m.key_escaped) {
      std::string token = cat({"\"", m.raw_key, "\""});
      key = std::string(decode_json_string_token(token, scratch));
    } else {
      key = std::string(m.raw_key);
    }
    members[key] = text.substr(m.value_begin, m.value_end - m.value_begin);
  });
  bool accepted = parser_accepts(text);
  ASSERT_EQ(shape.has_value(), accepted) << label;
  if (!accepted) return;
  JsonValue v = parse_json(text);
  ASSERT_EQ(shape->is_object, v.is_object()) << label;
  if (!v.is_object()) return;
  EXPECT_EQ(text[shape->close], '}') << label;
  EXPECT_EQ(shape->has_members, !v.as_object().empty()) << label;
  ASSERT_EQ(members.size(), v.as_object().size()) << label;
  for (const auto& [key, value_text] : members) {
    const JsonValue* expected = v.get(key);
    ASSERT_NE(expected, nullptr) << label << " key " << key;
    EXPECT_EQ(parse_json(value_text), *expected) << label << " key " << key;
  }
}

TEST(JsonScan, AgreesWithTheReaderOnTheJsonTestSuite) {
  const auto files = qv::testing::json_test_suite_files();
  for (const auto& [name, text] : files) expect_same_as_parser(text, name);
  EXPECT_GT(files.size(), 300u);
}

TEST(JsonScan, AgreesWithTheReaderOnEdgeCases) {
  const std::vector<std::string> texts = {
      "",
      " ",
      "{}",
      " {\n} ",
      "[]",
      "{\"a\":1,}",
      "[1,]",
      "[,1]",
      "{,}",
      "{\"a\"}",
      "{\"a\":}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "{\"a\":1}}",
      "{\"a\":1}]",
      "[1]x",
      "[1] ",
      "tru",
      "truex",
      "nul",
      "false",
      "null ",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud800\\udc00\"",
      "\"\\udc00\"",
      "\"\\ud800\\",
      "\"\\ud800\\x\"",
      "\"\\x\"",
      "\"a\tb\"",
      "\"\x7f\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xe0\x80\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xff\"",
      "\"\xc3\xa9",
      "\xc3\xa9",
      // Numbers: syntax, and the range of a double.
      "-",
      "-a",
      "01",
      "-01",
      "0.",
      ".5",
      "1.e3",
      "1e",
      "1e+",
      "0e0",
      "-0",
      "1E-2",
      "2.5e+3",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1e308",
      "1e309",
      "-1e309",
      "10e307",
      "100e306",
      "0.1e309",
      "0.01e310",
      "0.000e999999999999",
      "1e-400",
      "1e2147483647",
      "1e2147483648",
      "0e2147483648",
      "1e-2147483648",
      "123456789012345678901234567890",
      std::string(308, '9'),
      std::string(309, '9'),
      cat({"1", std::string(308, '0')}),
      cat({"1", std::string(308, '0'), ".5"}),
      cat({"0.", std::string(400, '0'), "1e708"}),
      cat({"0.", std::string(400, '0'), "1e710"}),
      // Nesting: 127 levels open at once are fine, 128 are not.
      cat({std::string(127, '['), std::string(127, ']')}),
      cat({std::string(128, '['), std::string(128, ']')}),
      cat({"{\"a\":", std::string(126, '['), std::string(126, ']'), "}"}),
      cat({"{\"a\":", std::string(127, '['), std::string(127, ']'), "}"}),
      cat({std::string(126, '['), "[],[],{}", std::string(126, ']')}),
      // Members: nested keys, keys in strings, repeated and escaped keys.
      R"({"a":{"_id":1},"b":"\"_id\":2","_id":[{}],"_id":{"x":[]}})",
      R"({"\u005fkey":"k","_key":"m","\"":1,"":2})",
      R"( { "a" : 1 , "b" : [ 1 , { "c" : "}" } ] , "d" : -0.5e-3 } )",
  };
  for (const std::string& t : texts) expect_same_as_parser(t, cat({"text: ", t}));
}

// Random documents, written with random spacing, then cut, widened and scrambled.
class DocumentMaker {
 public:
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0, true);
    return out;
  }

  std::string mutate(std::string text) {
    if (text.empty()) return text;
    static const char kAlphabet[] = "{}[]:,\"\\ \n0123456789-+.eEtrufalsn\x01\x7f\x80\xc3\xed\xff";
    int edits = 1 + pick(3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = static_cast<size_t>(pick(static_cast<int>(text.size())));
      char c = kAlphabet[pick(sizeof kAlphabet - 1)];
      switch (pick(4)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 2:
          text[at] = c;
          break;
        default:
          text.resize(at);
      }
    }
    return text;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  void ws(std::string& out) {
    static const char* kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    out += kSpaces[pick(7)];
  }

  void string(std::string& out) {
    static const char* kPieces[] = {"a",
                                    "_id",
                                    "_key",
                                    "_collection",
                                    "\\\"",
                                    "\\\\",
                                    "\\n",
                                    "\\u005f",
                                    "\\ud83d\\ude00",
                                    "\xc3\xa9",
                                    "\xe2\x82\xac",
                                    "}",
                                    "{\"x\":1}",
                                    ",",
                                    " "};
    out += '"';
    int n = pick(4);
    for (int i = 0; i < n; ++i) out += kPieces[pick(15)];
    out += '"';
  }

  void value(std::string& out, int depth, bool top) {
    int kind = top ? 6 : pick(depth > 4 ? 5 : 7);
    switch (kind) {
      case 0:
        out += "null";
        break;
      case 1:
        out += pick(2) ? "true" : "false";
        break;
      case 2: {
        static const char* kNumbers[] = {"0",
                                         "-0",
                                         "17",
                                         "-4.25",
                                         "1e5",
                                         "3.5E-2",
                                         "1e308",
                                         "1e309",
                                         "-2e400",
                                         "1e-999",
                                         "12345678901234567890123"};
        out += kNumbers[pick(11)];
        break;
      }
      case 3:
      case 4:
        string(out);
        break;
      case 5: {
        out += '[';
        int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          ws(out);
          value(out, depth + 1, false);
          ws(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        int n = pick(top ? 7 : 4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          ws(out);
          string(out);
          ws(out);
          out += ':';
          ws(out);
          value(out, depth + 1, false);
          ws(out);
        }
        out += '}';
      }
    }
  }

  std::mt19937 rng_;
};

TEST(JsonScan, AgreesWithTheReaderOnRandomAndMutatedDocuments) {
  DocumentMaker maker(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string doc = maker.document();
    expect_same_as_parser(doc, cat({"document: ", doc}));
    std::string bad = maker.mutate(doc);
    expect_same_as_parser(bad, cat({"mutated: ", bad}));
    if (HasFatalFailure()) return;
  }
}

TEST(JsonScan, DecodesStringTokens) {
  std::string scratch;
  EXPECT_EQ(decode_json_string_token(R"("plain")", scratch), "plain");
  EXPECT_EQ(decode_json_string_token(R"("a\"b\u005f\n")", scratch), "a\"b_\n");
  EXPECT_EQ(decode_json_string_token(R"("")", scratch), "");
}

}  // namespace
}  // namespace qv
