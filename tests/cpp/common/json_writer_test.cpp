/*
 * Pins the exact text the JSON writer produces, from single floats and strings through whole
 * values and lists to records built field by field. Tables fix the format where it changes form,
 * and seeded random inputs are written and read back to show that nothing is lost. Several tests
 * write behind text already in the buffer, because the writers append to the caller's string and
 * must leave its start alone.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json_reader.h"

namespace qv {
namespace {

std::string f64_text(double d) {
  std::string s;
  write_f64(d, s);
  return s;
}

std::string f32_text(float f) {
  std::string s;
  write_f32(f, s);
  return s;
}

TEST(JsonWriter, F64Text) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string text;
  };
  // Whole numbers keep a ".0" so that they read back as floats. The table straddles both switches
  // to exponent form: 0.00001 and 1e15 are still written out, 0.000001 and 1e16 are not. JSON has
  // no NaN or infinity, so these become null.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {3.0, "3.0"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {0.00125, "0.00125"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {2.5e300, "2.5e+300"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1.5e-300, "-1.5e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, F32TextUsesTheFloatsOwnDigits) {
  struct Case {
    float value;
    std::string text;
  };
  // The switches to exponent form lie elsewhere than for doubles: 0.000001 is still written out
  // here, and 1e13 already takes an exponent.
  const std::vector<Case> cases = {
      {0.1f, "0.1"},  // not 0.10000000149011612
      {1.0f, "1.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {-0.0f, "-0.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, FloatTextReadsBackExactly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    // Random bits also form NaNs and infinities, which are written as null and cannot read back as
    // numbers.
    if (!std::isfinite(d)) continue;
    std::string text = f64_text(d);
    JsonValue back = parse_json(text);
    ASSERT_TRUE(back.is_f64()) << text;
    // Comparing bits also catches a lost sign on zero, which == would let through.
    EXPECT_EQ(std::bit_cast<uint64_t>(back.as_f64()), std::bit_cast<uint64_t>(d)) << text;
  }
  for (int i = 0; i < 20000; ++i) {
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    std::string text = f32_text(f);
    // The text is parsed as a double and then narrowed, so the float's own short digits must be
    // enough to land on the same float again.
    EXPECT_EQ(static_cast<float>(std::strtod(text.c_str(), nullptr)), f) << text;
  }
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"\t\"\x01", R"("\t\"\u0001")"},
      {"a/b", R"("a/b")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      // long runs exercise the block scan, with escapes at and across block edges
      {"0123456789abcde\"0123456789abcdef\n", R"("0123456789abcde\"0123456789abcdef\n")"},
      {std::string(40, 'x') + "\x1b", "\"" + std::string(40, 'x') + "\\u001b\""},
  };
  for (const Case& c : cases) {
    std::string out;
    write_json_string(c.value, out);
    EXPECT_EQ(out, c.text);
    // Appended behind text already there, into a buffer with and without room to spare.
    for (size_t room : {0, 64}) {
      // With 64 bytes reserved, the prefix of 5 and the longest text here, 48 bytes, fit without
      // growth; with 0, the longer texts force the string to reallocate while the prefix must
      // survive.
      std::string behind = "{\"k\":";
      behind.reserve(room);
      write_json_string(c.value, behind);
      EXPECT_EQ(behind, "{\"k\":" + c.text);
    }
  }
}

TEST(JsonWriter, StringsRoundTripThroughTheReader) {
  // Random texts of every length around the 16-byte blocks both sides scan by, mixing
  // plain bytes, every escaped byte and multi-byte characters.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "/",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x1f",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80"};
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    // About a quarter of the draws use the whole table and the rest its first three plain pieces,
    // which gives plain runs broken by escapes. A multi-byte last piece can carry the text up to
    // three bytes past len.
    std::string s;
    size_t len = rng() % 70;
    while (s.size() < len) s += pieces[rng() % (rng() % 4 == 0 ? pieces.size() : 3)];
    std::string text;
    write_json_string(s, text);
    JsonValue back = parse_json(text);
    ASSERT_TRUE(back.is_string()) << text;
    ASSERT_EQ(back.as_string(), s) << text;
  }
}

TEST(JsonWriter, ValueTable) {
  // Keys go in as z, a, m and must come out as a, m, z, since the object keeps them sorted.
  JsonValue::Object obj;
  obj.insert_or_assign("z", JsonValue::from_u64(1));
  obj.insert_or_assign(
      "a", JsonValue::array({JsonValue(), JsonValue::boolean(true), JsonValue::boolean(false)}));
  obj.insert_or_assign("m", JsonValue::object());
  struct Case {
    JsonValue value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {JsonValue(), "null"},
      {JsonValue::from_u64(3), "3"},
      {JsonValue::from_f64(3.0), "3.0"},
      {JsonValue::from_i64(-42), "-42"},
      {JsonValue::from_i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {JsonValue::from_u64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {JsonValue::from_f64(std::nan("")), "null"},
      {JsonValue::string("a\"b"), R"("a\"b")"},
      {JsonValue::array(), "[]"},
      {JsonValue::object(obj), R"({"a":[null,true,false],"m":{},"z":1})"},
  };
  for (const Case& c : cases) {
    // Both overloads must agree: one returns the text, the other appends it behind the "x".
    EXPECT_EQ(write_json_value(c.value), c.text);
    std::string appended = "x";
    write_json_value(c.value, appended);
    EXPECT_EQ(appended, "x" + c.text);
  }
}

TEST(JsonWriter, ListWriters) {
  std::string out;
  // Elements follow the single-float rules, so 0.1f stays short, and an infinity becomes null
  // instead of being dropped, which keeps later elements at their index.
  write_f32_list(std::vector<float>{1.0f, 0.1f, 1e13f, std::numeric_limits<float>::infinity()},
                 out);
  EXPECT_EQ(out, "[1.0,0.1,1e+13,null]");
  out.clear();
  write_string_list(std::vector<std::string>{"a", "b\tc"}, out);
  EXPECT_EQ(out, R"(["a","b\tc"])");
  out.clear();
  // An empty list still writes its brackets. The buffer is not cleared before the next call, so
  // the second list must land right behind the first.
  write_u64_list(std::vector<uint64_t>{}, out);
  write_u64_list(std::vector<uint64_t>{0, 18446744073709551615ull}, out);
  EXPECT_EQ(out, "[][0,18446744073709551615]");
  out.clear();
  write_coord_pairs(std::vector<std::pair<double, double>>{{1.5, -2.0}, {std::nan(""), 0.0}}, out);
  EXPECT_EQ(out, "[[1.5,-2.0],[null,0.0]]");
  out.clear();
  write_json_value_list(std::vector<JsonValue>{JsonValue::from_u64(1), JsonValue::string("s")},
                        out);
  EXPECT_EQ(out, R"([1,"s"])");
}

TEST(JsonRecordWriter, FieldsInCallOrderWithoutSpaces) {
  std::string out;
  JsonValue meta = parse_json(R"({"w":2,"k":"v"})");
  std::vector<std::string> fields = {"a", "b"};
  std::vector<float> data = {1.0f, std::nanf("")};
  // The writer fills out as fields are added, and the text is a complete object only after
  // finish() has closed it.
  JsonRecordWriter w(out);
  // Fields keep the order of the calls, while keys inside meta come out sorted: it is parsed with
  // w first and written with k first. A null pointer writes null under its key rather than leaving
  // the field out. The tag and column type take only a value, their keys "op" and "ty" being
  // fixed.
  w.tag_field("put")
      .string_field("slug", "x\"y")
      .bool_field("flag", false)
      .u32_field("n", 4294967295u)
      .u64_field("id", 7)
      .i64_field("now_ms", -5)
      .f64_field("score", std::numeric_limits<double>::infinity())
      .json_field("meta", meta)
      .optional_json_field("absent", nullptr)
      .optional_json_field("present", &meta)
      .string_list_field("fields", fields)
      .f32_list_field("data", data)
      .column_type_field("Text")
      .metric_field("metric", "Cosine");
  // field() writes the key and hands back the text to append to, so the caller must add exactly
  // one JSON value before the next field or finish().
  w.field("steps").append("[]");
  w.finish();
  EXPECT_EQ(out,
            R"({"op":"put","slug":"x\"y","flag":false,"n":4294967295,"id":7,"now_ms":-5,)"
            R"("score":null,"meta":{"k":"v","w":2},"absent":null,"present":{"k":"v","w":2},)"
            R"("fields":["a","b"],"data":[1.0,null],"ty":"Text","metric":"Cosine","steps":[]})");

  std::string lone;
  JsonRecordWriter only_tag(lone);
  only_tag.tag_field("txn_begin");
  only_tag.finish();
  EXPECT_EQ(lone, R"({"op":"txn_begin"})");
  std::string empty;
  // With no field written, finish() must still give both braces.
  JsonRecordWriter(empty).finish();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace qv
