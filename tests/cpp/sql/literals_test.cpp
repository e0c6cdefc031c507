/*
 * Checks the readers of single SQL literals: values, comparison operators, strings, numbers, limit
 * counts, JSON paths, vectors and points. The readers take a Parser built over a text and its
 * parameters and advance it past what they read, which the tests confirm through peek, at_end or
 * pos. Accepted inputs are compared with expected results, often from small tables. Refused ones
 * go through expect_errors, which compares both the error kind and the exact message, so rewording
 * a message means changing it here too.
 */
#include "sql/literals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::parser_for;
using test::query_error_of;
using K = QueryError::Kind;

// Concatenation by appending: GCC 12 misreports `literal + std::string` (-Wrestrict).
std::string cat(std::initializer_list<std::string_view> parts) {
  // The views may point into temporaries such as std::string(200, '['), which live until the
  // calling expression ends. The result owns its own copy of the characters.
  std::string out;
  for (std::string_view s : parts) out.append(s);
  return out;
}

// The text must be a JSON array whose elements become $1, $2 and so on: ["a", 1] makes $1 a string
// and $2 a number.
std::vector<JsonValue> params_from(std::string_view json_list) {
  return parse_json(json_list).as_array();
}

// The value's compact JSON text, after checking the literal was consumed whole.
std::string literal_json(std::string_view sql, std::string_view params = "[]") {
  Parser p = parser_for(sql, params_from(params));
  JsonValue v = parse_value_literal(p);
  // A reader that stopped early would still return a plausible value, so "[1] x" would pass
  // without this check.
  EXPECT_TRUE(p.peek().is(TokenKind::Eof)) << "left over after: " << sql;
  return write_json_value(v);
}

// Holds strings rather than views because some cases are built on the spot, such as
// std::string(400, '9'), and must outlive the expression that made them.
struct ErrorCase {
  std::string sql;
  std::string params;
  K kind;
  std::string message;
};

void expect_errors(const std::function<void(Parser&)>& reader,
                   const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    Parser p = parser_for(c.sql, params_from(c.params));
    auto err = query_error_of([&] { reader(p); });
    // Fatal, because the lines below read through err. It leaves this helper at the first case
    // that raised no error, skipping the remaining cases, but the calling test goes on.
    ASSERT_TRUE(err.has_value()) << c.sql;
    EXPECT_EQ(err->kind, c.kind) << c.sql;
    EXPECT_EQ(err->message, c.message) << c.sql;
  }
}

TEST(ValueLiteralTest, Values) {
  // In a list a minus belongs to the number after it, so "[1 - 2 -3]" is three numbers and not a
  // subtraction, and commas may be missing or repeated. The element 1e+39 would be infinite as a
  // float, so list values are not narrowed here, unlike those of parse_vector_literal. Object keys
  // come out sorted, whatever their order in the text.
  const std::pair<const char*, const char*> cases[] = {
      {"TRUE", "true"},
      {"true", "true"},
      {"True", "true"},
      {"false", "false"},
      {"NULL", "null"},
      {"'true'", "\"true\""},
      {"\"dq\"", "\"dq\""},
      {"42", "42"},
      {"-3", "-3"},
      {"2.5", "2.5"},
      {"[1, 2.5]", "[1,2.5]"},
      {"[]", "[]"},
      {"[0.1]", "[0.1]"},
      {"[1 - 2 -3]", "[1,-2,-3]"},
      {"[1,,2,]", "[1,2]"},
      {"[1, 1000000000000000000000000000000000000000]", "[1,1e+39]"},
      {"ST_GeomFromGeoJSON('{\"type\":\"Point\",\"coordinates\":[1,2]}')",
       "{\"coordinates\":[1,2],\"type\":\"Point\"}"},
      {"st_geomfromgeojson('{\"type\":\"GeometryCollection\",\"geometries\":[]}')",
       "{\"geometries\":[],\"type\":\"GeometryCollection\"}"},
      // Whatever the values of the keys: only their presence is required.
      {"ST_GeomFromGeoJSON('{\"type\":1,\"coordinates\":null}')",
       "{\"coordinates\":null,\"type\":1}"},
  };
  for (auto [sql, json] : cases) EXPECT_EQ(literal_json(sql), json) << sql;
}

TEST(ValueLiteralTest, ParametersAreCopiedAsValues) {
  const char* params = R"(["a", {"k": [1, 2]}, 7, -1.5, null])";
  EXPECT_EQ(literal_json("$1", params), "\"a\"");
  EXPECT_EQ(literal_json("$2", params), "{\"k\":[1,2]}");
  EXPECT_EQ(literal_json("$3", params), "7");  // the parameter's own number kind
  EXPECT_EQ(literal_json("$5", params), "null");
  // A text that looks like SQL or like an encoded column stays exactly that text.
  const char* sneaky = R"(["1) OR (1 = 1", "__FUNC__UPPER__x", "'; DROP TABLE t; --"])";
  EXPECT_EQ(literal_json("$1", sneaky), "\"1) OR (1 = 1\"");
  EXPECT_EQ(literal_json("$2", sneaky), "\"__FUNC__UPPER__x\"");
  EXPECT_EQ(literal_json("$3", sneaky), "\"'; DROP TABLE t; --\"");
}

// Two decodings follow each other: reading the parameter list turns the escaped text into a plain
// string, then ST_GeomFromGeoJSON parses that string as JSON.
TEST(ValueLiteralTest, GeometryFromAStringParameter) {
  EXPECT_EQ(
      literal_json("ST_GeomFromGeoJSON($1)", R"(["{\"type\":\"Point\",\"coordinates\":[3,4]}"])"),
      "{\"coordinates\":[3,4],\"type\":\"Point\"}");
}

TEST(ValueLiteralTest, Now) {
  // The result is checked against a window of milliseconds since 1970. This lower bound is taken
  // once for all spellings and the upper one after each parse; both are inclusive, since a parse
  // can finish within the same millisecond.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const char* sql : {"NOW()", "now()", "Now ( )"}) {
    Parser p = parser_for(sql);
    JsonValue v = parse_value_literal(p);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_TRUE(v.is_u64()) << sql;
    EXPECT_GE(*v.as_u64(), static_cast<uint64_t>(before));
    EXPECT_LE(*v.as_u64(), static_cast<uint64_t>(after));
  }
}

TEST(ValueLiteralTest, Errors) {
  const char* geometry_message =
      "invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and "
      "\"coordinates\" or \"geometries\")";
  // Column 128 in the expected message is the 128th opening bracket, so the reader gives up on
  // depth long before the 200 brackets end.
  const std::string deep_json = cat({"'", std::string(200, '['), std::string(200, ']'), "'"});
  // Columns count from 1 inside the quoted JSON, not in the SQL: {"type":1} takes ten characters
  // and the space one, so the stray x is at 12. Running out of input is mostly UnexpectedEnd, but
  // inside a list it is Expected with `Eof` as the token found.
  expect_errors(
      [](Parser& p) { parse_value_literal(p); },
      {
          {"$3", R"(["a", 1])", K::ParamOutOfRange,
           "parameter $3 out of range (only 2 parameter(s) provided)"},
          {"$1", "[]", K::ParamOutOfRange,
           "parameter $1 out of range (only 0 parameter(s) provided)"},
          {"", "[]", K::UnexpectedEnd, "unexpected end of input, expected value"},
          {"x", "[]", K::Expected, "expected value, got `Ident(\"x\")`"},
          {"NOW", "[]", K::UnexpectedEnd, "unexpected end of input, expected ("},
          {"NOW x", "[]", K::Expected, "expected (, got `Ident(\"x\")`"},
          {"NOW(1)", "[]", K::Expected, "expected ), got `Num(1.0)`"},
          {"SELECT", "[]", K::Expected, "expected value, got `Kw(Select)`"},
          {"-", "[]", K::Expected, "expected value, got `Dash`"},
          {"(", "[]", K::Expected, "expected value, got `LParen`"},
          {std::string(400, '9'), "[]", K::InvalidNumber, "invalid number: `inf`"},
          {cat({"-", std::string(400, '9')}), "[]", K::InvalidNumber, "invalid number: `-inf`"},
          {"ST_GeomFromGeoJSON('{\"type\":\"Point\"}')", "[]", K::InvalidValue, geometry_message},
          {"ST_GeomFromGeoJSON('[1,2]')", "[]", K::InvalidValue, geometry_message},
          {"ST_GeomFromGeoJSON('{\"coordinates\":[]}')", "[]", K::InvalidValue, geometry_message},
          {"ST_GeomFromGeoJSON('nope')", "[]", K::InvalidValue,
           "invalid value: ST_GeomFromGeoJSON: invalid JSON: expected ident at line 1 column 2"},
          {"ST_GeomFromGeoJSON('{\"type\":1} x')", "[]", K::InvalidValue,
           "invalid value: ST_GeomFromGeoJSON: invalid JSON: trailing characters at line 1 "
           "column 12"},
          {cat({"ST_GeomFromGeoJSON(", deep_json, ")"}), "[]", K::InvalidValue,
           "invalid value: ST_GeomFromGeoJSON: invalid JSON: recursion limit exceeded at line 1 "
           "column 128"},
          {"ST_GeomFromGeoJSON($1)", "[1]", K::ParamType, "parameter $1: expected string"},
          {"ST_GeomFromGeoJSON(1)", "[]", K::Expected, "expected string literal, got `Num(1.0)`"},
          {"ST_GeomFromGeoJSON('{}'", "[]", K::UnexpectedEnd,
           "unexpected end of input, expected )"},
          {"[1, x]", "[]", K::Expected, "expected number or ], got `Ident(\"x\")`"},
          {"[1, 2", "[]", K::Expected, "expected number or ], got `Eof`"},
          {"[- x]", "[]", K::Expected, "expected number after -, got `Ident(\"x\")`"},
      });
}

TEST(MatchCmpOpTest, Operators) {
  Parser p = parser_for("= != <> < > <= >= ilike ILIKE");
  // One entry per operator in the text, in the same order. Both != and <> mean Neq, and ILIKE is
  // accepted in either case. All nine are read from one parser, so a call that consumed too much
  // or too little would upset the ones after it.
  const CmpOp want[] = {CmpOp::Eq,  CmpOp::Neq, CmpOp::Neq,   CmpOp::Lt,   CmpOp::Gt,
                        CmpOp::Lte, CmpOp::Gte, CmpOp::ILike, CmpOp::ILike};
  for (CmpOp op : want) EXPECT_EQ(parse_match_cmp_op(p), op);
  EXPECT_TRUE(p.at_end());
  // Empty input is Expected with `Eof` here, unlike in the string and number readers. "<=>"
  // arrives as one token, so its first two characters are not taken for <=.
  const char* message = "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got ";
  expect_errors([](Parser& q) { parse_match_cmp_op(q); },
                {{"", "[]", K::Expected, std::string(message) + "`Eof`"},
                 {"LIKE", "[]", K::Expected, std::string(message) + "`Kw(Like)`"},
                 {"<=>", "[]", K::Expected, std::string(message) + "`VecCosineOp`"}});
}

TEST(StringOrParamTest, ReadsTextsAndStringParameters) {
  // Single and double quotes both make strings here.
  Parser p = parser_for("'a' \"b\" $1", params_from(R"(["c"])"));
  EXPECT_EQ(parse_string_or_param(p), "a");
  EXPECT_EQ(parse_string_or_param(p), "b");
  EXPECT_EQ(parse_string_or_param(p), "c");
  expect_errors([](Parser& q) { parse_string_or_param(q); },
                {{"$1", "[2]", K::ParamType, "parameter $1: expected string"},
                 {"$2", "[\"x\"]", K::ParamOutOfRange,
                  "parameter $2 out of range (only 1 parameter(s) provided)"},
                 {"", "[]", K::UnexpectedEnd, "unexpected end of input, expected string literal"},
                 {"x", "[]", K::Expected, "expected string literal, got `Ident(\"x\")`"}});
  // Consumed also when refused.
  Parser q = parser_for("x y");
  EXPECT_TRUE(query_error_of([&] { parse_string_or_param(q); }));
  // A caller that wants to try another reading after a refusal has to note the position
  // beforehand.
  EXPECT_EQ(q.pos(), 1u);
}

TEST(LiteralTest, NumbersAndNumericParameters) {
  // These five values are exact in binary, so plain equality is enough.
  Parser p = parser_for("1.5 -2 $1 $2 $3", params_from("[7, -8, 0.25]"));
  for (double want : {1.5, -2.0, 7.0, -8.0, 0.25}) EXPECT_EQ(parse_literal(p), want);
  expect_errors([](Parser& q) { parse_literal(q); },
                {{"$1", "[\"7\"]", K::ParamType, "parameter $1: expected number"},
                 {"$1", "[[1]]", K::ParamType, "parameter $1: expected number"},
                 {"$4", "[1]", K::ParamOutOfRange,
                  "parameter $4 out of range (only 1 parameter(s) provided)"},
                 {"", "[]", K::UnexpectedEnd, "unexpected end of input, expected number"},
                 {",", "[]", K::Expected, "expected number, got `Comma`"}});
  Parser q = parser_for("'x'");
  EXPECT_TRUE(query_error_of([&] { parse_literal(q); }));
  // The text is three characters long and the position is 1, so positions count tokens, not bytes.
  EXPECT_EQ(q.pos(), 1u);
}

TEST(LimitCountTest, TruncatesAndSaturates) {
  // Fractions are cut, not rounded: 2.9 gives 2. Negative zero is not below zero, so it passes as
  // 0. Read as a double, 18446744073709551615 rounds up to 2^64, which no uint64_t holds, so the
  // result must be clamped; casting such a value would be undefined.
  const std::pair<std::string, uint64_t> cases[] = {
      {"2.9", 2},
      {"0", 0},
      {"-0", 0},
      {"-0.0", 0},
      {"0.99", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& [sql, count] : cases) {
    Parser p = parser_for(sql);
    EXPECT_EQ(parse_limit_count(p), count) << sql;
  }
  Parser from_param = parser_for("$1", params_from("[12]"));
  EXPECT_EQ(parse_limit_count(from_param), 12u);
  // Saturation covers finite numbers only: 400 nines overflow a double to infinity and are
  // refused. The message writes numbers without an exponent, so -1e300 appears as -1 followed by
  // 300 zeros.
  expect_errors(
      [](Parser& q) { parse_limit_count(q); },
      {{"-1", "[]", K::InvalidValue, "invalid value: expected non-negative integer, got -1"},
       {"-2.5", "[]", K::InvalidValue, "invalid value: expected non-negative integer, got -2.5"},
       {std::string(400, '9'), "[]", K::InvalidValue,
        "invalid value: expected non-negative integer, got inf"},
       {"$1", "[-3]", K::InvalidValue, "invalid value: expected non-negative integer, got -3"},
       {"$1", "[-1e300]", K::InvalidValue,
        cat({"invalid value: expected non-negative integer, got -1", std::string(300, '0')})},
       {"x", "[]", K::Expected, "expected number, got `Ident(\"x\")`"}});
}

TEST(JsonPathTest, EncodesPathOperators) {
  struct Case {
    const char* sql;
    const char* path;
    // Kind of the first token left unread, which shows where the path ended.
    TokenKind next;
  };
  // Steps are joined with double underscores behind a prefix that tells whether the path ended in
  // ->> (text) or had just -> (object). ->> closes the path, so an arrow after it is left for the
  // caller. In "payload -> 1" the arrow is consumed though no key follows, which leaves an empty
  // last step and the number unread.
  const Case cases[] = {
      {"payload", "payload", TokenKind::Eof},
      {"payload , x", "payload", TokenKind::Comma},
      {"payload -> 'a' -> 'b'", "__JP_OBJ__payload__a__b", TokenKind::Eof},
      {"payload -> 'a' ->> 'b'", "__JP_TEXT__payload__a__b", TokenKind::Eof},
      {"payload ->> 'a'", "__JP_TEXT__payload__a", TokenKind::Eof},
      {"payload ->> 'a' -> 'b'", "__JP_TEXT__payload__a", TokenKind::Arrow},
      {"payload -> key -> Name", "__JP_OBJ__payload__key__Name", TokenKind::Eof},
      {"payload -> 1", "__JP_OBJ__payload__", TokenKind::Num},
      {"payload -> 'a' = 1", "__JP_OBJ__payload__a", TokenKind::Eq},
  };
  for (const Case& c : cases) {
    Parser p = parser_for(c.sql);
    // The leading name is read here, not by parse_json_path, which starts at the operator and
    // gives the name back unchanged when there is none.
    std::string name = p.expect_ident();
    EXPECT_EQ(parse_json_path(p, name), c.path) << c.sql;
    EXPECT_EQ(p.peek().kind, c.next) << c.sql;
  }
}

TEST(VectorLiteralTest, ListsAndParameters) {
  // Elements become floats: 0.1 is compared with 0.1f, and 1e39, above the largest float of about
  // 3.4028235e38, turns into infinity instead of an error.
  Parser p = parser_for("[1 2 3] [-1.5, - 2] $1",
                        params_from("[[0.1, 2, -3, 1e39, 3.40282356e38, 3.4028235677973366e38]]"));
  EXPECT_EQ(parse_vector_literal(p), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(parse_vector_literal(p), (std::vector<float>{-1.5f, -2}));
  std::vector<float> v = parse_vector_literal(p);
  // Fatal, because the checks below index up to v[5].
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 0.1f);
  EXPECT_EQ(v[2], -3.0f);
  EXPECT_TRUE(std::isinf(v[3]));
  // Just below the rounding boundary above the largest float: rounds down to it.
  EXPECT_EQ(v[4], std::numeric_limits<float>::max());
  // Exactly halfway: ties go to the even neighbour, which is the infinity.
  EXPECT_TRUE(std::isinf(v[5]));
  // One element of the wrong type refuses the whole array. The second column is the list of
  // parameters, so [[]] is a single parameter, an empty array, and $2 is out of range.
  expect_errors([](Parser& q) { parse_vector_literal(q); },
                {{"$1", "[[1, \"2\"]]", K::ParamType, "parameter $1: expected array of numbers"},
                 {"$1", "[{\"a\": 1}]", K::ParamType, "parameter $1: expected array of numbers"},
                 {"$2", "[[]]", K::ParamOutOfRange,
                  "parameter $2 out of range (only 1 parameter(s) provided)"},
                 {"1", "[]", K::Expected, "expected [, got `Num(1.0)`"},
                 {"", "[]", K::UnexpectedEnd, "unexpected end of input, expected ["},
                 {"[1 (", "[]", K::Expected, "expected number or ], got `LParen`"},
                 {"[-", "[]", K::Expected, "expected number after -, got `Eof`"}});
}

TEST(PointLiteralTest, ReadsPoints) {
  for (const char* sql : {"POINT(2.35 48.85)", "point(2.35 48.85)", "Point ( 2.35 48.85 )"}) {
    Parser p = parser_for(sql);
    auto [x, y] = parse_point_literal(p);
    EXPECT_EQ(x, 2.35) << sql;
    EXPECT_EQ(y, 48.85) << sql;
    EXPECT_TRUE(p.at_end());
  }
  // A coordinate may be a parameter, and a negative one works in either form.
  Parser neg = parser_for("POINT(-1 $1)", params_from("[-2]"));
  EXPECT_EQ(parse_point_literal(neg), (std::pair<double, double>{-1, -2}));
  // The word is compared whole: 'poInt x' starts with the right letters and is still refused, and
  // the message quotes it as written. Coordinates are separated by a space alone, so a comma is an
  // error here although lists accept it.
  expect_errors([](Parser& q) { parse_point_literal(q); },
                {{"POINT(2.35, 48.85)", "[]", K::Expected, "expected number, got `Comma`"},
                 {"PT(1 2)", "[]", K::Expected, "expected POINT, got `PT`"},
                 {"'poInt x'(1 2)", "[]", K::Expected, "expected POINT, got `poInt x`"},
                 {"POINT(1 2", "[]", K::UnexpectedEnd, "unexpected end of input, expected )"},
                 {"POINT 1 2", "[]", K::Expected, "expected (, got `Num(1.0)`"},
                 {"", "[]", K::UnexpectedEnd, "unexpected end of input, expected identifier"}});
}

}  // namespace
}  // namespace qv
