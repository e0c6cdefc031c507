/*
 * Checks JSON parsing by exact outcome: the error text with its line and column, the kind a number
 * gets, the bytes a string decodes to, and how deep containers may nest. Most tests run a table of
 * texts through parse_json and compare either the error or the value written back by
 * write_json_value. The cursor tests drive a JsonReader by hand: enter counts a level, advance
 * steps over the opening bracket, expect takes each separator, and leave follows the closing
 * bracket. Levels opened by hand and levels opened by read_value draw on one depth count in the
 * reader. The list tests compare readers that work on text with converters that work on an already
 * parsed value.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_writer.h"

namespace qv {
namespace {

// Gives the what() text of the JsonError, or a marker no row expects, so a bad text that parses
// shows up as a mismatch. Another exception type is not caught and fails the calling test.
std::string error_of(std::string_view text) {
  try {
    parse_json(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(JsonReader, ErrorMessagesAndPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"\"\xff\\q\"", "invalid escape at line 1 column 4"},                   // syntax error wins
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999]", "number out of range at line 1 column 9"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const Case& c : cases) {
    // The input is printed on failure because the table rows carry no name, and many of them share
    // an error text.
    EXPECT_EQ(error_of(c.text), c.error) << "text: " << c.text;
  }
}

// The parts of the error are checked one by one here: message() holds the text without the
// position that what() appends.
TEST(JsonReader, ErrorCarriesLineAndColumn) {
  try {
    parse_json("{\n  \"a\": tru }");
    FAIL() << "expected an error";
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "expected ident");
    EXPECT_EQ(e.line(), 2u);
    // On the second line the letters of "tru" take columns 8 to 10, so column 11 is the space
    // found where the "e" was due.
    EXPECT_EQ(e.column(), 11u);
  }
}

// A whole number without fraction or exponent stays an integer while it fits: UInt up to 2^64-1,
// Int for negatives down to -2^63. One step beyond either end it becomes a Float. "-0" is a Float
// too, since an integer zero could not keep the sign.
TEST(JsonReader, NumbersKeepTheirKind) {
  using K = JsonValue::NumKind;
  struct Case {
    std::string text;
    K kind;
    std::string written;  // the value's text when written back
  };
  // Underflow and overflow differ: 1e-400 is accepted as zero, while 1e400 is an error. A zero
  // mantissa stays zero whatever the exponent. 9007199254740993 is 2^53+1, exact as a UInt; with
  // ".0" it lies halfway between two doubles and goes to the even one, ending in 992.
  const std::vector<Case> cases = {
      {"0", K::UInt, "0"},
      {"42", K::UInt, "42"},
      {"18446744073709551615", K::UInt, "18446744073709551615"},
      {"18446744073709551616", K::Float, "1.8446744073709552e+19"},
      {"-1", K::Int, "-1"},
      {"-9223372036854775808", K::Int, "-9223372036854775808"},
      {"-9223372036854775809", K::Float, "-9.223372036854776e+18"},
      {"-0", K::Float, "-0.0"},
      {"1.0", K::Float, "1.0"},
      {"1e2", K::Float, "100.0"},
      {"1E+2", K::Float, "100.0"},
      {"0.1", K::Float, "0.1"},
      {"-2.5e-3", K::Float, "-0.0025"},
      {"1e-400", K::Float, "0.0"},
      {"-1e-400", K::Float, "-0.0"},
      {"0e99999999999", K::Float, "0.0"},
      {"1e-99999999999", K::Float, "0.0"},
      {"5e-324", K::Float, "5e-324"},
      {"1.7976931348623157e308", K::Float, "1.7976931348623157e+308"},
      // correctly rounded: halfway cases and long mantissas
      {"9007199254740993", K::UInt, "9007199254740993"},
      {"9007199254740993.0", K::Float, "9007199254740992.0"},
      {"2.2250738585072011e-308", K::Float, "2.225073858507201e-308"},
      {"123456789012345678901234567890", K::Float, "1.2345678901234568e+29"},
  };
  for (const Case& c : cases) {
    JsonValue v = parse_json(c.text);
    // Stops the test at once, because the checks below make sense only for a number.
    ASSERT_TRUE(v.is_number()) << c.text;
    EXPECT_EQ(v.num_kind(), c.kind) << c.text;
    EXPECT_EQ(write_json_value(v), c.written) << c.text;
  }
  EXPECT_EQ(parse_json("-5").as_i64(), -5);
  EXPECT_EQ(parse_json("7").as_u64(), 7u);
  // The sign bit is read directly because -0.0 == 0.0 holds, so an ordinary comparison would miss
  // a lost sign.
  EXPECT_TRUE(std::signbit(parse_json("-0").as_f64()));
}

TEST(JsonReader, StringsDecodeEscapesAndUtf8) {
  struct Case {
    std::string text;
    std::string value;
  };
  // The raw literals hand backslash escapes to the parser untouched, while the ordinary ones put
  // real UTF-8 bytes in the text. The surrogate pair d83d, de00 joins as 0x10000 + (0x3d << 10) +
  // 0x200 = 0x1f600, which is the four bytes f0 9f 98 80.
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("plain ascii text that is longer than sixteen bytes")",
       "plain ascii text that is longer than sixteen bytes"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 and more text after it\"",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 and more text after it"},
      {"\"before escape \xc3\xa9 \\n after escape \xe2\x82\xac long tail text\"",
       "before escape \xc3\xa9 \n after escape \xe2\x82\xac long tail text"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    JsonValue v = parse_json(c.text);
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_EQ(v.as_string(), c.value) << c.text;
  }
}

TEST(JsonReader, ObjectsSortKeysAndKeepTheLastRepeat) {
  JsonValue v = parse_json(R"({"b":1,"a":2,"\u00e9":3,"B":4,"a":5})");
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  // Keys are ordered by byte value after decoding: "B" is 0x42, "a" 0x61, "b" 0x62, and the
  // escaped é begins with 0xc3. The key "a" occurs twice but is listed once.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(v.get("a")->as_u64(), 5u);
  EXPECT_EQ(write_json_value(v), "{\"B\":4,\"a\":5,\"b\":1,\"\xc3\xa9\":3}");
  // Already-sorted input with a repeat at the end still keeps the last value.
  EXPECT_EQ(write_json_value(parse_json(R"({"a":1,"b":2,"b":3})")), R"({"a":1,"b":3})");
  // A run of repeats collapses to its last value, not just a single pair.
  EXPECT_EQ(write_json_value(parse_json(R"({"a":1,"a":2,"a":3})")), R"({"a":3})");
}

TEST(JsonReader, WhitespaceAroundValues) {
  JsonValue v = parse_json(" \t\r\n[ 1 , { \"a\" : null } ,\n\"x\" ] \n");
  // The writer puts no spacing of its own in, so what is left shows that the blanks between tokens
  // were dropped.
  EXPECT_EQ(write_json_value(v), R"([1,{"a":null},"x"])");
  EXPECT_EQ(error_of("\f1"), "expected value at line 1 column 1");  // form feed is not whitespace
}

// Builds depth openers followed by as many closers: nested(2, '[', ']') is "[[]]". The depth must
// not be negative, since it becomes an unsigned length.
std::string nested(int depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonReader, NestingLimitIs127Levels) {
  EXPECT_NO_THROW(parse_json(nested(127, '[', ']')));
  // Column 128 is the opening bracket that goes one level too far, so the refusal comes before
  // anything inside it is read.
  EXPECT_EQ(error_of(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_NO_THROW(parse_json(objects));
  // Each level is the five bytes {"a": and one more wrapper makes 128 of them. The 128th brace
  // therefore sits at 5 * 127 + 1 = 636. The innermost 1 is a scalar and takes no level.
  EXPECT_EQ(error_of("{\"a\":" + objects + "}"), "recursion limit exceeded at line 1 column 636");
  // Levels are given back when a container closes: many siblings at depth 127 are fine.
  std::string siblings = std::string(126, '[') + "[],[],[]" + std::string(126, ']');
  EXPECT_NO_THROW(parse_json(siblings));
  // Deep input far past the limit fails cleanly instead of exhausting the stack.
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, AnEmbeddedValueHasABudgetOfItsOwn) {
  // Inside three open containers a value still gets its 127 levels, and the levels around
  // it are what they were once it is read.
  const std::string text = "[[[" + nested(127, '[', ']') + "," + nested(125, '[', ']') + "]]]";
  JsonReader r(text);
  for (int i = 0; i < 3; ++i) {
    // Counting the level and stepping over the bracket are separate calls, and a hand-written
    // decoder has to make both for each container it opens.
    r.enter();
    r.advance();
  }
  EXPECT_EQ(write_json_value(r.read_embedded_value()), nested(127, '[', ']'));
  r.expect(',', "expected ,", "EOF");
  // The throw also shows that the count went back to three: had the embedded read left it at zero,
  // these 125 levels would have fitted.
  EXPECT_THROW(r.read_value(), JsonError);  // 125 more levels on the outer three: 128
  const std::string too_deep = nested(128, '[', ']');
  JsonReader past(too_deep);
  try {
    past.read_embedded_value();
    ADD_FAILURE() << "128 levels read";
  } catch (const JsonError& e) {
    EXPECT_EQ(std::string(e.what()), "recursion limit exceeded at line 1 column 128");
  }
}

// Every y_ case parses, every n_ case is refused with a JsonError, nothing crashes.
TEST(JsonReader, JsonTestSuite) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(QV_TESTDATA_DIR) / "jsontestsuite";
  // Has to stop the test, because the directory iterator below throws on a path that is not a
  // directory.
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int y = 0, n = 0, i = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    // Binary mode keeps the bytes as they are on disk; some cases hinge on exact control
    // characters or broken UTF-8.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    // For an empty file this inserts nothing and sets the stream's fail bit, yet str() still gives
    // the empty text that the case needs.
    ss << in.rdbuf();
    std::string text = ss.str();
    bool accepted = true;
    try {
      // Only JsonError counts as a refusal. Any other exception leaves the loop and fails the
      // test.
      parse_json(text);
    } catch (const JsonError&) {
      accepted = false;
    }
    if (name.starts_with("y_")) {
      EXPECT_TRUE(accepted) << name;
      ++y;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted) << name;
      ++n;
    } else {
      // The remaining files may be accepted or refused; it is enough that parsing them ends in a
      // value or a JsonError.
      ++i;
    }
  }
  // Guard against a silently empty or misplaced data directory.
  EXPECT_GT(y, 0);
  EXPECT_GT(n, 0);
  EXPECT_GT(i, 0);
}

TEST(JsonReader, ParsedValuesRoundTripThroughTheWriter) {
  // These texts are already in the writer's form, with sorted keys, no spacing and the shortest
  // escapes, since the first check below compares them byte for byte.
  const std::vector<std::string> texts = {
      R"({"a":[1,-2,3.5,"x\n",true,false,null],"b":{"c":{}},"d":[]})",
      R"([0.1,1e+21,1e-7,100.0,-0.0,18446744073709551615,-9223372036854775808])",
      "\"\\u0001\\\"\\\\/\xc3\xa9\"",
  };
  for (const std::string& t : texts) {
    JsonValue v = parse_json(t);
    EXPECT_EQ(write_json_value(v), t);
    // Compares values as well as text, so the written form must also read back as an equal value.
    EXPECT_EQ(parse_json(write_json_value(v)), v);
  }
}

// ---- the cursor, as record decoders use it ----

TEST(JsonReaderCursor, DecodesARecordShape) {
  // A two-member object read by hand: {"k": <string>, "v": <value>}.
  JsonReader r(R"( {"k" : "name", "v" : [1, {"x": 2}]}  )");
  // Skips the leading blank but leaves the brace unread, which is why advance is still needed
  // after enter.
  ASSERT_EQ(r.peek_nonws(), '{');
  r.enter();
  r.advance();
  EXPECT_EQ(r.read_string(), "k");
  // Takes the separator along with any blanks before it. The caller supplies both messages, one
  // for a wrong byte and one for input that ends, because only the caller knows which container it
  // is in.
  r.expect(':', "expected `:`", "EOF while parsing an object");
  EXPECT_EQ(r.read_string(), "name");
  r.expect(',', "expected `,` or `}`", "EOF while parsing an object");
  EXPECT_EQ(r.read_string(), "v");
  r.expect(':', "expected `:`", "EOF while parsing an object");
  // Reads the whole nested array and stops right after its bracket, so the next expect meets the
  // object's closing brace.
  EXPECT_EQ(write_json_value(r.read_value()), R"([1,{"x":2}])");
  r.expect('}', "expected `,` or `}`", "EOF while parsing an object");
  r.leave();
  // The two trailing blanks are allowed here; other bytes after the value would be an error.
  EXPECT_NO_THROW(r.finish());
  EXPECT_TRUE(r.at_end());
}

TEST(JsonReaderCursor, InvalidTypeDescribesTheToken) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A scalar of the wrong type is read first, so the column is that of its last byte. A container
  // is refused unopened, so the column counts only the bytes before its bracket: 0 for "[1]" and 2
  // for "  {}". A malformed token keeps its syntax error and is not reported as a wrong type.
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {" true", "invalid type: boolean `true`, expected a string at line 1 column 5"},
      {"12", "invalid type: integer `12`, expected a string at line 1 column 2"},
      {"-3", "invalid type: integer `-3`, expected a string at line 1 column 2"},
      {"1.5e20", "invalid type: floating point `1.5e20`, expected a string at line 1 column 6"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 0"},
      {"  {}", "invalid type: map, expected a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"?", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.text);
    try {
      r.read_string();
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
}

TEST(JsonReaderCursor, SharedNestingBudget) {
  // A decoder that opens 100 levels itself leaves 27 for a value read inside them.
  std::string text = std::string(100, '[') + nested(28, '[', ']');
  JsonReader r(text);
  for (int i = 0; i < 100; ++i) {
    r.enter();
    r.advance();
  }
  // 100 levels opened by hand and 28 in the value make 128, one too many.
  EXPECT_THROW(r.read_value(), JsonError);
  std::string ok_text = std::string(100, '[') + nested(27, '[', ']');
  // A fresh reader is used because the first one stopped partway through its text.
  JsonReader ok(ok_text);
  for (int i = 0; i < 100; ++i) {
    ok.enter();
    ok.advance();
  }
  // 100 + 27 = 127, exactly the limit.
  EXPECT_NO_THROW(ok.read_value());
}

TEST(JsonReaderCursor, ReadersOnOneThreadDoNotDisturbEachOther) {
  // A decoder that parses an embedded text between its own reads, and a failed parse
  // that leaves containers open: neither affects what the other readers build.
  JsonReader outer(R"([{"b":1,"a":"[3,{\"y\":2,\"x\":1}]"}, [4, 5]])");
  ASSERT_EQ(outer.peek_nonws(), '[');
  outer.enter();
  outer.advance();
  // Leaves the outer reader in the middle of its list, with one container open, while other texts
  // are parsed on the same thread.
  JsonValue first = outer.read_value();
  // Ends with four containers open, so whatever was collected for them has to be discarded without
  // reaching later results.
  EXPECT_THROW(parse_json(R"([1,[2,{"k":[3,)"), JsonError);
  JsonValue embedded = parse_json(first.get("a")->as_string());
  EXPECT_EQ(write_json_value(embedded), R"([3,{"x":1,"y":2}])");
  outer.expect(',', "expected `,` or `]`", "EOF while parsing a list");
  EXPECT_EQ(write_json_value(outer.read_value()), "[4,5]");
  outer.expect(']', "expected `,` or `]`", "EOF while parsing a list");
  outer.leave();
  outer.finish();
  // Checked last on purpose: by now three more parses have run, and any storage shared with them
  // would show up as a changed value.
  EXPECT_EQ(write_json_value(first), R"({"a":"[3,{\"y\":2,\"x\":1}]","b":1})");
}

// ---- list readers ----

template <typename F>
std::string list_error(std::string_view text, F read) {
  JsonReader r(text);
  try {
    read(r);
    // Part of the check: a list reader stops after its closing bracket, so for "[1] x" the error
    // about trailing characters comes from here.
    r.finish();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(JsonListReaders, F32List) {
  JsonReader r(" [1, 2.5 ,-3, 0.1, 1e39]");
  std::vector<float> got = read_f32_list(r);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_EQ(got[1], 2.5f);
  EXPECT_EQ(got[2], -3.0f);
  // Exact equality is intended: the result must be the float nearest to 0.1, the same one the
  // compiler picks for 0.1f.
  EXPECT_EQ(got[3], 0.1f);
  EXPECT_TRUE(std::isinf(got[4]));  // beyond f32: the nearest is infinity
  JsonReader empty("[]");
  EXPECT_TRUE(read_f32_list(empty).empty());

  struct Case {
    std::string text;
    std::string error;
  };
  // An element of the wrong type says "expected f32", while a wrong outer value says "expected a
  // sequence". As with read_string, a refused container is reported before its bracket, at column
  // 1 for "[[1]]".
  const std::vector<Case> cases = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\"1\"]", "invalid type: string \"1\", expected f32 at line 1 column 4"},
      {"[null]", "invalid type: null, expected f32 at line 1 column 5"},
      {"[[1]]", "invalid type: sequence, expected f32 at line 1 column 1"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1] x", "trailing characters at line 1 column 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_error(c.text, read_f32_list), c.error) << c.text;
  }
}

TEST(JsonListReaders, StringAndValueLists) {
  JsonReader r(R"(["a","b\n",""])");
  EXPECT_EQ(read_string_list(r), (std::vector<std::string>{"a", "b\n", ""}));
  EXPECT_EQ(list_error(R"(["a",1])", read_string_list),
            "invalid type: integer `1`, expected a string at line 1 column 6");

  JsonReader v(R"([1,"x",{"b":2,"a":1},null])");
  std::vector<JsonValue> values = read_json_value_list(v);
  // Guards the indexing below, which would read past the end of a shorter list.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(write_json_value(values[2]), R"({"a":1,"b":2})");
  EXPECT_TRUE(values[3].is_null());

  // The list itself takes a level: 127 nested lists read, 128 do not.
  std::string deep_text = nested(127, '[', ']');
  JsonReader deep(deep_text);
  EXPECT_NO_THROW(read_json_value_list(deep));
  EXPECT_EQ(list_error(nested(128, '[', ']'), read_json_value_list),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonListReaders, InMemoryFormsAcceptAndRefuseTheSame) {
  EXPECT_EQ(f32_list_from_value(parse_json("[1,2.5,-3]")), (std::vector<float>{1.0f, 2.5f, -3.0f}));
  EXPECT_EQ(string_list_from_value(parse_json(R"(["a","b"])")),
            (std::vector<std::string>{"a", "b"}));
  struct Case {
    std::string text;
    // Picks the converter under test: f32_list_from_value when true, string_list_from_value
    // otherwise.
    bool f32;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"null", true, "invalid type: null, expected a sequence"},
      {"[\"1\"]", true, "invalid type: string \"1\", expected f32"},
      {"[true]", true, "invalid type: boolean `true`, expected f32"},
      {"{\"a\":1}", false, "invalid type: map, expected a sequence"},
      {"[1.5]", false, "invalid type: floating point `1.5`, expected a string"},
  };
  for (const Case& c : cases) {
    // Parsed outside the try, so a syntax error in a row's text cannot be taken for a refusal by
    // the converter.
    JsonValue v = parse_json(c.text);
    try {
      if (c.f32) {
        f32_list_from_value(v);
      } else {
        string_list_from_value(v);
      }
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
      EXPECT_EQ(e.line(), 0u);
    }
  }
}

}  // namespace
}  // namespace qv
