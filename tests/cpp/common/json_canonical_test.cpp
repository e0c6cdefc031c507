#include "common/json_canonical.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/json_test_suite_files.h"
#include "case_rounds.h"

namespace qv {
namespace {

// What the parse-then-write road gives: the written value, or none when the reader refuses.
std::optional<std::string> parsed_then_written(std::string_view text) {
  try {
    return write_json_value(parse_json(text));
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// None when the writer agrees with the parse-then-write road, else what differs. The writer
// remembers the last document's keys: `before`, when given, is written first.
std::optional<std::string> disagreement(std::string_view text,
                                        std::optional<std::string_view> before = std::nullopt) {
  if (before) {
    std::string ignored;
    write_canonical_json(*before, ignored);
  }
  std::string out = "[";  // the writer appends after what the buffer holds
  bool ok = write_canonical_json(text, out);
  std::optional<std::string> want = parsed_then_written(text);
  if (ok != want.has_value()) {
    return std::string(ok ? "writer accepts, reader refuses" : "writer refuses, reader accepts");
  }
  if (ok && out != "[" + *want) return "writer: " + out.substr(1) + "\nreader: " + *want;
  return std::nullopt;
}

// Removes ever smaller chunks of a failing text (written after `previous`) while it still
// fails: the case to print.
std::string shrink(std::string text, std::string_view previous) {
  for (size_t before = 0; before != text.size();) {
    before = text.size();
    for (size_t chunk = text.size() / 2; chunk >= 1; chunk /= 2) {
      for (size_t at = 0; at + chunk <= text.size();) {
        std::string smaller = text.substr(0, at);
        smaller.append(text, at + chunk);
        if (disagreement(smaller, previous)) {
          text = std::move(smaller);
        } else {
          at += chunk;
        }
      }
    }
  }
  return text;
}

// Random JSON text meant to break a writer: numbers at the edges of the integer and float
// forms, every escape, raw UTF-8, keys that repeat or that only match once decoded, deep
// nesting, random whitespace, and now and then a damaged byte.
class NastyJson {
 public:
  explicit NastyJson(uint64_t seed) : rng_(seed) {}

  std::string document() {
    // Half the documents are compact, as stored ones mostly are, so that the writer's
    // stretches copied as they lie meet the texts that only nearly qualify.
    compact_ = pick(2) == 0;
    std::string out;
    ws(out);
    if (pick(20) == 0) {
      value(out, 0);
    } else {
      object(out, 0);
    }
    ws(out);
    if (pick(12) == 0) damage(out);
    return out;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <size_t N>
  const char* one_of(const char* const (&items)[N]) {
    return items[pick(N)];
  }

  void ws(std::string& out) {
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    if (compact_ && pick(40) != 0) return;
    out += one_of(kSpaces);
  }

  void damage(std::string& out) {
    static const char kBytes[] = ",:[]{}\"\\ 0-e.\x01\xff";
    size_t at = pick(out.size() + 1);
    switch (pick(3)) {
      case 0:
        if (!out.empty()) out.erase(at == out.size() ? at - 1 : at, 1);
        break;
      case 1:
        out.insert(at, 1, kBytes[pick(sizeof kBytes - 1)]);
        break;
      default:
        out.resize(at);
    }
  }

  // A plain decimal near the edges of the spellings the writer keeps: up to 17 digits on
  // either side of the point, leading zeros after it, a trailing zero now and then.
  void plain_decimal(std::string& out) {
    if (pick(2)) out += '-';
    const size_t int_digits = pick(3) == 0 ? 0 : 1 + pick(17);
    if (int_digits == 0) {
      out += '0';
    } else {
      out += static_cast<char>('1' + pick(9));
      for (size_t i = 1; i < int_digits; ++i) out += pick(3) == 0 ? '0' : static_cast<char>('0' + pick(10));
    }
    if (pick(5) == 0) return;
    out += '.';
    const size_t zeros = pick(3) == 0 ? pick(8) : 0;
    out.append(zeros, '0');
    const size_t n = pick(4) == 0 ? 1 : pick(18);
    for (size_t i = 0; i < n; ++i) out += static_cast<char>('0' + pick(10));
    if (zeros + n == 0) out += '0';
    if (pick(6) == 0) out += '0';
  }

  void number(std::string& out) {
    if (compact_ && pick(2) == 0) return plain_decimal(out);
    static const char* const kEdges[] = {
        "0", "-0", "-0.0", "0.0", "1", "-1", "18446744073709551615", "18446744073709551616",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808",
        "-9223372036854775809", "999999999999999999", "-999999999999999999",
        "1000000000000000000", "-1000000000000000000", "123456789012345678901234567890",
        "1e400", "-1e400", "1e-400", "1E2", "1e+2", "1.5e300", "2.2250738585072014e-308",
        "4.9e-324", "5e-324", "1.7976931348623157e308", "1.7976931348623159e308", "0.000001",
        "0.0000001", "1e15", "1e16", "123.456e-5", "-0e5", "0e-0", "100", "100.0", "1.0",
        "0.1", "0.30000000000000004", "9007199254740993", "9007199254740993.0", "3.14159",
        "12.50", "1e22", "1e23", "01", "1.", ".5", "-", "+1", "1e", "--1"};
    switch (pick(4)) {
      case 0:
        out += one_of(kEdges);
        return;
      case 1: {  // an integer of any length
        if (pick(2)) out += '-';
        size_t n = 1 + pick(22);
        out += static_cast<char>('1' + pick(9));
        for (size_t i = 1; i < n; ++i) out += static_cast<char>('0' + pick(10));
        return;
      }
      default: {  // a decimal, perhaps with an exponent
        if (pick(3) == 0) out += '-';
        out += std::to_string(pick(3) == 0 ? 0 : pick(100000));
        out += '.';
        size_t n = 1 + pick(20);
        for (size_t i = 0; i < n; ++i) out += static_cast<char>('0' + pick(10));
        if (pick(3) == 0) {
          out += pick(2) ? 'e' : 'E';
          static const char* const kSigns[] = {"", "+", "-"};
          out += one_of(kSigns);
          out += std::to_string(pick(330));
        }
      }
    }
  }

  void string(std::string& out) {
    static const char* const kPieces[] = {
        "a", "b", "z", "A", "_", " ", "0", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r",
        "\\t", "\\u0000", "\\u001f", "\\u001F", "\\u0020", "\\u0041", "\\u00e9", "\\u00E9",
        "\\u007f", "\\u2028", "\\ud83d\\ude00", "\\uD83D\\uDE00", "\xc3\xa9", "\xe2\x82\xac",
        "\xf0\x9f\x98\x80", "\x7f", "/", "'", "\\u0008", "\\u000b", "\\u000A", "\\u0010",
        "\\udc00", "\\ud800", "\\x", "\xff", "\xc3",
        "\xed\xa0\x80", "\x01"};
    // Damaging pieces (the last six) are rare: most strings are accepted.
    const size_t n = pick(6);
    out += '"';
    for (size_t i = 0; i < n; ++i) {
      size_t k = pick(sizeof kPieces / sizeof kPieces[0]);
      if (k >= sizeof kPieces / sizeof kPieces[0] - 6 && pick(8) != 0) k = pick(4);
      out += kPieces[k];
    }
    out += '"';
  }

  void key(std::string& out) {
    // Few keys, so that they repeat; some equal others only once decoded.
    static const char* const kKeys[] = {"\"a\"",  "\"b\"",      "\"ab\"",    "\"\"",
                                        "\"_id\"", "\"\\u0061\"", "\"B\"",     "\"\xc3\xa9\"",
                                        "\"\\u00e9\"", "\"a\\u0000\"", "\"a\\n\"", "\"zz\"",
                                        "\"\\\"\"", "\"aa\""};
    if (pick(4) == 0) {
      string(out);
    } else {
      out += one_of(kKeys);
    }
  }

  void value(std::string& out, int depth) {
    size_t kind = pick(depth > 5 ? 6 : 9);
    if (pick(200) == 0) {  // a chain near the nesting limit
      size_t n = 120 + pick(15);
      std::string opening;
      for (size_t i = 0; i < n; ++i) opening += pick(2) ? "[" : "{\"k\":";
      std::string close;
      for (auto c = opening.rbegin(); c != opening.rend(); ++c) {
        if (*c == '[') close += ']';
        if (*c == '{') close += '}';
      }
      out += opening;
      out += "1";
      out += close;
      return;
    }
    switch (kind) {
      case 0:
      case 1:
        number(out);
        return;
      case 2:
      case 3:
        string(out);
        return;
      case 4:
        out += one_of({"true", "false", "null"});
        return;
      case 5:
        out += pick(30) == 0 ? "nul" : "null";
        return;
      case 6:
      case 7:
        object(out, depth + 1);
        return;
      default:
        array(out, depth + 1);
    }
  }
  const char* one_of(std::initializer_list<const char*> items) {
    return items.begin()[pick(items.size())];
  }

  void array(std::string& out, int depth) {
    out += '[';
    size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      ws(out);
      value(out, depth);
      ws(out);
    }
    out += ']';
  }

  void object(std::string& out, int depth) {
    out += '{';
    // A document mostly lists the keys of the one before (a collection's documents do), now
    // and then with one more or one less: the writer keeps the last document's key order.
    const bool again = depth == 0 && !last_keys_.empty() && pick(3) != 0;
    std::vector<std::string> keys;
    if (again) {
      keys = last_keys_;
      if (pick(4) == 0) keys.pop_back();
      if (pick(4) == 0) key(keys.emplace_back());
    } else {
      keys.resize(pick(depth == 0 ? 12 : 5));
      for (std::string& k : keys) key(k);
    }
    if (depth == 0) last_keys_ = keys;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ',';
      ws(out);
      out += keys[i];
      ws(out);
      out += ':';
      ws(out);
      value(out, depth);
      ws(out);
    }
    out += '}';
  }

  std::mt19937_64 rng_;
  bool compact_ = false;
  std::vector<std::string> last_keys_;
};

TEST(JsonCanonical, AgreesWithParseThenWriteOnTheJsonTestSuite) {
  const auto files = qv::testing::json_test_suite_files();
  for (const auto& [name, text] : files) {
    std::optional<std::string> d = disagreement(text);
    EXPECT_FALSE(d) << name << ": " << *d;
  }
  EXPECT_GT(files.size(), 300u);
}

TEST(JsonCanonical, OrdersMembersAndRespellsWhatTheReaderReadsDifferently) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {R"( { "b" : 1 , "a" : [ 1 , 2 ] } )", R"({"a":[1,2],"b":1})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},          // the last of a key wins
      {R"({"\u0061":1,"a":2,"b":{"d":0,"c":0}})", R"({"a":2,"b":{"c":0,"d":0}})"},
      {R"({"x":-0,"y":1E2,"z":1.50,"w":18446744073709551616})",
       R"({"w":1.8446744073709552e+19,"x":-0.0,"y":100.0,"z":1.5})"},
      {R"({"s":"\u00e9\/\ud83d\ude00\u001F\t"})", "{\"s\":\"\xc3\xa9/\xf0\x9f\x98\x80\\u001f\\t\"}"},
      {R"({"\u00e9":1,"z":2,"é":3})", "{\"z\":2,\"\xc3\xa9\":3}"},  // keys in byte order
      {R"([])", "[]"},
      {R"({})", "{}"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(write_canonical_json(c.text, out)) << c.text;
    EXPECT_EQ(out, c.written) << c.text;
    EXPECT_FALSE(disagreement(c.text)) << c.text;
  }
  for (const char* refused : {"", " ", "{", R"({"a":1,})", "[1,]", R"({"a" 1})", "01", "1e400",
                              "\"\\ud800\"", "\"\xff\"", "{} {}", "[1]x", "tru", "nul"}) {
    std::string out;
    EXPECT_FALSE(write_canonical_json(refused, out)) << refused;
  }
}

// A bare integer, as a projected member's value is written, around the lengths where it stops
// being its own spelling: -0 reads as a float, and past 18 digits the reader may round.
TEST(JsonCanonical, BareIntegersAgreeWithParseThenWrite) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"0", "0"},
      {"7", "7"},
      {"-7", "-7"},
      {"842", "842"},
      {"-0", "-0.0"},
      {"123456789012345678", "123456789012345678"},
      {"-12345678901234567", "-12345678901234567"},
      {"-123456789012345678", "-123456789012345678"},
      {"1234567890123456789", nullptr},
      {"99999999999999999999", nullptr},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    ASSERT_TRUE(write_canonical_json(c.text, out)) << c.text;
    if (c.written != nullptr) {
      EXPECT_EQ(out, std::string("x") + c.written) << c.text;
    }
    EXPECT_FALSE(disagreement(c.text)) << c.text;
  }
  for (const char* refused : {"-", "00", "-01", "05", "1-", "--1"}) {
    std::string out;
    EXPECT_FALSE(write_canonical_json(refused, out)) << refused;
  }
}

TEST(JsonCanonical, RandomTextsAgreeWithParseThenWrite) {
  // A fixed count of documents; QV_CANONICAL_SECONDS=<n> soaks n seconds instead. The seed is
  // printed with any failure.
  const uint64_t seed = 0x0c0ffee49;
  NastyJson gen(seed);
  testing::CaseRounds rounds(120'000, testing::soak_seconds("QV_CANONICAL_SECONDS"));
  size_t n = 0, accepted = 0;
  std::string before;
  for (; rounds.next(); ++n) {
    std::string text = gen.document();
    if (std::optional<std::string> d = disagreement(text, before)) {
      std::string small = shrink(text, before);
      FAIL() << "seed " << seed << ", document " << n << "\nshrunk case: " << small
             << "\nwritten after: " << before << "\n"
             << *disagreement(small, before);
    }
    accepted += parsed_then_written(text).has_value();
    before = std::move(text);
  }
  EXPECT_GT(n, 1000u);
  // Both verdicts are exercised.
  EXPECT_GT(accepted, n / 4);
  EXPECT_LT(accepted, n);
}

}  // namespace
}  // namespace qv
