#include "common/json_scan.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <random>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_test_suite_files.h"
#include "case_rounds.h"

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

// The kernels this processor can run; each must answer as the reader does.
std::vector<JsonScanKernel> kernels() {
  std::vector<JsonScanKernel> out;
  for (JsonScanKernel k : {JsonScanKernel::Word, JsonScanKernel::Sse2, JsonScanKernel::Avx2}) {
    if (json_scan_kernel_available(k)) out.push_back(k);
  }
  return out;
}

const char* kernel_name(JsonScanKernel k) {
  switch (k) {
    case JsonScanKernel::Word:
      return "word";
    case JsonScanKernel::Sse2:
      return "sse2";
    case JsonScanKernel::Avx2:
      return "avx2";
  }
  return "?";
}

// Everything a scan tells its caller: the verdict, the shape, and each member reported on
// the way (a refused text's too, which a caller may have acted on before the refusal).
struct ScanRecord {
  std::optional<JsonScanShape> shape;
  std::vector<std::tuple<std::string, bool, size_t, size_t>> members;

  bool operator==(const ScanRecord& o) const {
    auto same_shape = [](const std::optional<JsonScanShape>& a,
                         const std::optional<JsonScanShape>& b) {
      if (a.has_value() != b.has_value()) return false;
      return !a || (a->is_object == b->is_object && a->close == b->close &&
                    a->has_members == b->has_members);
    };
    return same_shape(shape, o.shape) && members == o.members;
  }
};

ScanRecord record_scan(JsonScanKernel kernel, std::string_view text) {
  ScanRecord r;
  auto note = [](void* ctx, const JsonScanMember& m) {
    static_cast<ScanRecord*>(ctx)->members.emplace_back(std::string(m.raw_key), m.key_escaped,
                                                        m.value_begin, m.value_end);
  };
  r.shape = scan_json_with(kernel, text, note, &r);
  return r;
}

// The scanner's verdict must be the parser's; for an accepted object, the members it
// reports (last occurrence per decoded key) must be the parsed object's members.
void expect_same_as_parser(JsonScanKernel kernel, std::string_view text, const std::string& label) {
  std::map<std::string, std::string_view> members;
  std::string scratch;
  ScanRecord r = record_scan(kernel, text);
  for (const auto& [raw_key, key_escaped, value_begin, value_end] : r.members) {
    std::string key = raw_key;
    if (key_escaped) {
      std::string token = cat({"\"", raw_key, "\""});
      key = std::string(decode_json_string_token(token, scratch));
    }
    members[key] = text.substr(value_begin, value_end - value_begin);
  }
  const std::optional<JsonScanShape>& shape = r.shape;
  bool accepted = parser_accepts(text);
  ASSERT_EQ(shape.has_value(), accepted) << kernel_name(kernel) << " " << label;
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

void expect_same_as_parser(std::string_view text, const std::string& label) {
  for (JsonScanKernel k : kernels()) expect_same_as_parser(k, text, label);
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
      // The document's last brace: taken by a nested value, inside a string, not last.
      R"({"a":{"b":1})",
      R"({"a":[1})",
      R"({"a":"})",
      R"({"a":"x } )",
      R"({"a":"x"}  )",
      R"({"a":1} x)",
      R"({"a":1}})",
      R"({"a":tru})",
      R"({"a":1,"b":})",
      R"({"a":1)",
      R"({"a":-})",
      R"({)",
      R"({ })",
      cat({"{\"a\":1}", std::string(1, '\0')}),
      // A member's array of scalars, and one that turns out to nest.
      R"({"a":[ 1 , "b" , null , true , false , -2.5e3 ]})",
      R"({"a":[1,]})",
      R"({"a":[,1]})",
      R"({"a":[1 2]})",
      R"({"a":[tru]})",
      R"({"a":[1]]})",
      R"({"a":[})",
      R"({"a":["x",[1,{"b":[]}]],"c":[]})",
      R"({"a":[{"b":1}}})",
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

// Strings whose stop bytes (quotes, escapes, controls, multi-byte and broken UTF-8) fall at
// every offset of a vector and of the text's last vector, in texts of every short length.
std::string boundary_text(std::mt19937& rng) {
  static const char* kStops[] = {"\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\\ud83d",
                                 "\\x",  "\x01", "\t",      "\xc3\xa9",       "\xe2\x82\xac",
                                 "\xc3", "\xff", "\"",      "\x7f",           "\xf0\x9f\x98\x80"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string body(pick(80), 'a');
  int stops = static_cast<int>(pick(3));
  for (int i = 0; i < stops; ++i) body.insert(pick(body.size() + 1), kStops[pick(std::size(kStops))]);
  std::string lead(pick(40), ' ');
  switch (pick(4)) {
    case 0:
      return cat({"\"", body, "\""});
    case 1:
      return cat({lead, "{\"", body, "\":", std::to_string(pick(1000)), "}"});
    case 2:
      return cat({"{\"a\":1,\"s\":\"", body, "\"}", lead});
    default:
      return cat({"[\"", body, "\",\"", body.substr(0, pick(body.size() + 1)), "\"]"});
  }
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A smallest text the predicate still holds for, by cutting ever shorter stretches out.
template <class Fails>
std::string shrink(std::string text, Fails&& fails) {
  for (size_t cut = text.size() / 2; cut >= 1; cut = cut > 1 ? cut / 2 : 0) {
    bool shorter_found = true;
    while (shorter_found) {
      shorter_found = false;
      for (size_t at = 0; at + cut <= text.size(); ++at) {
        std::string shorter = text.substr(0, at) + text.substr(at + cut);
        if (fails(shorter)) {
          text = std::move(shorter);
          shorter_found = true;
          break;
        }
      }
    }
  }
  return text;
}

// The vector kernels against the machine-word one over random, boundary and mutated texts:
// the same verdict, shape and members, and the verdict the reader gives. Seeded, a fixed
// count of rounds (QV_SCAN_DIFF_SECONDS=<n> soaks n seconds, QV_SCAN_DIFF_SEED picks another
// seed); a difference is shrunk to a small text and printed.
TEST(JsonScan, KernelsAgreeWithTheWordKernel) {
  const char* seed_env = std::getenv("QV_SCAN_DIFF_SEED");
  const uint32_t seed = seed_env != nullptr ? static_cast<uint32_t>(std::atol(seed_env)) : 75017;
  const std::vector<JsonScanKernel> ks = kernels();
  ASSERT_FALSE(ks.empty());
  auto scan_json_record = [](std::string_view text) {
    ScanRecord r;
    r.shape = scan_json(text, [&](const JsonScanMember& m) {
      r.members.emplace_back(std::string(m.raw_key), m.key_escaped, m.value_begin, m.value_end);
    });
    return r;
  };
  // What differs for a text, or empty.
  auto difference = [&](std::string_view text) -> std::string {
    ScanRecord reference = record_scan(JsonScanKernel::Word, text);
    for (JsonScanKernel k : ks) {
      if (!(record_scan(k, text) == reference)) return kernel_name(k);
    }
    if (!(scan_json_record(text) == reference)) return "scan_json";
    if (reference.shape.has_value() != parser_accepts(text)) return "the reader's verdict";
    return {};
  };

  DocumentMaker maker(seed);
  std::mt19937 rng(seed);
  size_t texts = 0, accepted = 0;
  testing::CaseRounds rounds(400, testing::soak_seconds("QV_SCAN_DIFF_SECONDS"));
  while (rounds.next()) {
    for (int round = 0; round < 64; ++round) {
      std::string text = rng() % 2 ? maker.document() : boundary_text(rng);
      for (int variant = 0; variant < 3; ++variant) {
        if (variant > 0) text = maker.mutate(text);
        ++texts;
        std::string what = difference(text);
        if (what.empty()) {
          accepted += parser_accepts(text);
          continue;
        }
        std::string small = shrink(text, [&](const std::string& t) { return !difference(t).empty(); });
        FAIL() << what << " differs (seed " << seed << ") on \"" << printable(small)
               << "\" (shrunk from \"" << printable(text) << "\"): " << difference(small);
      }
    }
  }
  // Both verdicts must be common, or the comparison says little.
  EXPECT_GT(accepted, texts / 10);
  EXPECT_LT(accepted, texts - texts / 10);
}

// Every lead byte with second, third and fourth bytes from each class a UTF-8 check tells
// apart (ASCII, quote, backslash, control, each continuation range, each lead range), as the
// first non-ASCII bytes of a string, across the edge between two vectors, and near the
// text's end or far from it: every kernel answers as the word kernel does.
TEST(JsonScan, KernelsAgreeOnEveryShortUtf8Sequence) {
  const unsigned char kBytes[] = {0x00, 0x1f, 0x20, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                  0xa0, 0xbf, 0xc0, 0xc2, 0xe0, 0xed, 0xf0, 0xf4, 0xf5, 0xff};
  // A vector run starts at the string's first non-ASCII byte: after "é" and 28, 29 or 30
  // letters the sequence starts two, one or zero bytes before a vector's end.
  const std::string prefixes[] = {"", cat({"\xc3\xa9", std::string(28, 'a')}),
                                  cat({"\xc3\xa9", std::string(29, 'a')}),
                                  cat({"\xc3\xa9", std::string(30, 'a')})};
  const std::string suffixes[] = {"\"", cat({std::string(40, 'z'), "\""})};
  size_t texts = 0, accepted = 0;
  std::string text;
  for (unsigned lead = 0x80; lead <= 0xff; ++lead) {
    for (unsigned char b1 : kBytes) {
      for (unsigned char b2 : kBytes) {
        for (unsigned char b3 : kBytes) {
          for (const std::string& prefix : prefixes) {
            for (const std::string& suffix : suffixes) {
              text.assign("\"");
              text += prefix;
              text += static_cast<char>(lead);
              text += static_cast<char>(b1);
              text += static_cast<char>(b2);
              text += static_cast<char>(b3);
              text += suffix;
              ++texts;
              const bool expected = scan_json_with(JsonScanKernel::Word, text, nullptr, nullptr)
                                        .has_value();
              accepted += expected;
              for (JsonScanKernel k : kernels()) {
                if (scan_json_with(k, text, nullptr, nullptr).has_value() != expected) {
                  FAIL() << kernel_name(k) << " says " << !expected << " on \"" << printable(text)
                         << "\"";
                }
              }
            }
          }
        }
      }
    }
  }
  // Some of each: well-formed sequences are a small share of these byte mixes.
  EXPECT_GT(accepted, texts / 1000);
  EXPECT_LT(accepted, texts / 2);
  EXPECT_EQ(scan_json(cat({"\"", prefixes[1], "\xf0\x9f\x98\x80\""}), nullptr, nullptr).has_value(),
            true);
}

// Each byte value at each place of a string of every short length, so that every kernel
// meets it in its first look, its loop, a vector's last byte and the text's last vector.
TEST(JsonScan, KernelsAgreeOnEveryByteAtEveryPlace) {
  std::string text;
  for (size_t length = 1; length <= 70; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        text.assign("\"");
        text.append(length, 'a');
        text[1 + at] = static_cast<char>(byte);
        text += '"';
        const bool expected =
            scan_json_with(JsonScanKernel::Word, text, nullptr, nullptr).has_value();
        // Only a letter-like byte leaves the string whole.
        ASSERT_EQ(expected, byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\')
            << "byte " << byte;
        for (JsonScanKernel k : kernels()) {
          ASSERT_EQ(scan_json_with(k, text, nullptr, nullptr).has_value(), expected)
              << kernel_name(k) << " byte " << byte << " at " << at << " of " << length;
        }
      }
    }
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
