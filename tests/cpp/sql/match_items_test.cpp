/*
 * Checks how the select list and the filter functions of a graph select are read, by writing the
 * parsed records as JSON and comparing the text. Valid lists go to the output reader alone, while
 * faulty ones are placed in a whole select and compared by error kind and message. A filter
 * function is first recognized by a peek and then read from the same parser, which must end up
 * with no tokens left. The last test holds expression trees to their depth bound.
 */
#include "sql/match_items.h"

#include <gtest/gtest.h>

#include "query/match_query_json.h"
#include "match_test_util.h"

namespace qv {
namespace {

using test::error_of;
using test::parser_for;

// The select list's outputs as JSON, read up to the FROM that ends them. The list alone:
// a whole select would refuse the lists below that repeat a default name.
std::string outputs_json(std::string_view items, std::string_view params = "[]") {
  // The list has no end mark of its own, so a FROM is added for the reader to stop at.
  const std::string sql = test::cat({items, " FROM MATCH (a)"});
  Parser p = parser_for(sql, test::params_of(params));
  std::vector<MatchOutput> outputs = parse_match_outputs(p);
  // This check does not end the test, so a list that stops early shows both the token it stopped
  // at and the JSON of the outputs read so far.
  EXPECT_TRUE(p.peek().is_keyword(Keyword::From)) << "left " << token_debug_text(p.peek());
  std::string out = "[";
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i) out += ",";
    // The writer appends to out, which is why the brackets and commas are added around it here.
    write_match_output_json(outputs[i], out);
  }
  return out + "]";
}

TEST(MatchItemsTest, KindsAndDefaultAliases) {
  // A bare variable is read as field "*", while c.* has a form of its own, NodeAll. COUNT(a)
  // counts rows just as COUNT(*) does, but COUNT(DISTINCT a) keeps its variable. Without AS, a
  // field is named var.field, an aggregate or path function by its name in small letters, and any
  // string expression "text". With a.x = 5 and a.y = 2, SUM(a.x - 1 / a.y) adds up (5 - 1) / 2 =
  // 2, not 4.5.
  const std::pair<const char*, const char*> cases[] = {
      {"a, b.name, c.*",
       R"([{"expr":{"Field":{"var":"a","field":"*"}},"alias":"a"},)"
       R"({"expr":{"Field":{"var":"b","field":"name"}},"alias":"b.name"},)"
       R"({"expr":{"NodeAll":"c"},"alias":"c"}])"},
      {"COUNT(*), COUNT(a), COUNT(a.x), COUNT(DISTINCT *)",
       R"([{"expr":"CountAll","alias":"count"},{"expr":"CountAll","alias":"count"},)"
       R"({"expr":{"Count":{"Field":{"var":"a","field":"x"}}},"alias":"count"},)"
       R"({"expr":"CountAll","alias":"count"}])"},
      {"COUNT(DISTINCT a.x), COUNT(DISTINCT a) AS n",
       R"([{"expr":{"CountDistinct":{"var":"a","field":"x"}},"alias":"count"},)"
       R"({"expr":{"CountDistinct":{"var":"a","field":"*"}},"alias":"n"}])"},
      {"SUM(a.price * a.qty) AS total, AVG(n), MIN(2), MAX($1)",
       R"([{"expr":{"Sum":{"Mul":[{"Field":{"var":"a","field":"price"}},)"
       R"({"Field":{"var":"a","field":"qty"}}]}},"alias":"total"},)"
       R"({"expr":{"Avg":{"Field":{"var":"n","field":"*"}}},"alias":"avg"},)"
       R"({"expr":{"Min":{"Number":2.0}},"alias":"min"},)"
       R"({"expr":{"Max":{"Number":4.5}},"alias":"max"}])"},
      // One precedence, left to right: the sum is multiplied; parentheses group.
      {"SUM(a.x + a.y * 2), SUM(a.x + (a.y * 2)), SUM((a.x))",
       R"([{"expr":{"Sum":{"Mul":[{"Add":[{"Field":{"var":"a","field":"x"}},)"
       R"({"Field":{"var":"a","field":"y"}}]},{"Number":2.0}]}},"alias":"sum"},)"
       R"({"expr":{"Sum":{"Add":[{"Field":{"var":"a","field":"x"}},{"Mul":[)"
       R"({"Field":{"var":"a","field":"y"}},{"Number":2.0}]}]}},"alias":"sum"},)"
       R"({"expr":{"Sum":{"Field":{"var":"a","field":"x"}}},"alias":"sum"}])"},
      {"SUM(a.x - 1 / a.y)",
       R"([{"expr":{"Sum":{"Div":[{"Sub":[{"Field":{"var":"a","field":"x"}},{"Number":1.0}]},)"
       R"({"Field":{"var":"a","field":"y"}}]}},"alias":"sum"}])"},
      {"PATH_SUM(r.weight), path_sum(r.weight) AS w, PATH_sum(r.w), AGE_DAYS(a.t), "
       "age_hours(a.t), JSON_ARRAY_LENGTH(a.tags)",
       R"([{"expr":{"PathSum":{"var":"r","field":"weight"}},"alias":"path_sum"},)"
       R"({"expr":{"PathSum":{"var":"r","field":"weight"}},"alias":"w"},)"
       R"({"expr":{"PathSum":{"var":"r","field":"w"}},"alias":"path_sum"},)"
       R"({"expr":{"AgeDays":{"var":"a","field":"t"}},"alias":"age_days"},)"
       R"({"expr":{"AgeHours":{"var":"a","field":"t"}},"alias":"age_hours"},)"
       R"({"expr":{"JsonArrayLength":{"var":"a","field":"tags"}},"alias":"json_array_length"}])"},
      {"PATH_AVG(r.w), PATH_MIN(r.w), PATH_MAX(r.w), PATH_PRODUCT(r.w), PATH_FIRST(r.w), "
       "PATH_LAST(r.w)",
       R"([{"expr":{"PathAvg":{"var":"r","field":"w"}},"alias":"path_avg"},)"
       R"({"expr":{"PathMin":{"var":"r","field":"w"}},"alias":"path_min"},)"
       R"({"expr":{"PathMax":{"var":"r","field":"w"}},"alias":"path_max"},)"
       R"({"expr":{"PathProduct":{"var":"r","field":"w"}},"alias":"path_product"},)"
       R"({"expr":{"PathFirst":{"var":"r","field":"w"}},"alias":"path_first"},)"
       R"({"expr":{"PathLast":{"var":"r","field":"w"}},"alias":"path_last"}])"},
      {"length(p), NODES(p), relationships(p) AS rs, NOW(), now() AS t",
       R"([{"expr":{"PathFunction":{"function":"length","path":"p"}},"alias":"length"},)"
       R"({"expr":{"PathFunction":{"function":"nodes","path":"p"}},"alias":"nodes"},)"
       R"({"expr":{"PathFunction":{"function":"relationships","path":"p"}},"alias":"rs"},)"
       R"({"expr":"Now","alias":"now"},{"expr":"Now","alias":"t"}])"},
      {"CASE WHEN a.age >= 18 THEN 'adult' ELSE 'minor' END, CASE END AS c",
       R"([{"expr":{"Case":{"branches":[[{"var":"a","field":"age","op":"Gte","val":18},)"
       R"("adult"]],"else_val":"minor"}},"alias":"case"},)"
       R"({"expr":{"Case":{"branches":[],"else_val":null}},"alias":"c"}])"},
      // A later ELSE wins and WHEN may follow it.
      {"CASE ELSE 1 WHEN a.x = 'y' THEN 2 ELSE 3 END",
       R"([{"expr":{"Case":{"branches":[[{"var":"a","field":"x","op":"Eq","val":"y"},2]],)"
       R"("else_val":3}},"alias":"case"}])"},
      {"a.first || ' ' || a.last AS full",
       R"([{"expr":{"Text":{"Concat":[{"Field":{"var":"a","field":"first"}},{"Literal":" "},)"
       R"({"Field":{"var":"a","field":"last"}}]}},"alias":"full"}])"},
      {"LOWER(a.name), lower(a.x || 'z')",
       R"([{"expr":{"Text":{"Lower":{"Field":{"var":"a","field":"name"}}}},"alias":"text"},)"
       R"({"expr":{"Text":{"Lower":{"Concat":[{"Field":{"var":"a","field":"x"}},)"
       R"({"Literal":"z"}]}}},"alias":"text"}])"},
      {"CONCAT_WS('-', a.x, a.y), CONCAT_WS($2), COALESCE(a.x, 'n/a'), CONCAT(LOWER(a.x))",
       R"([{"expr":{"Text":{"ConcatWs":{"separator":"-","parts":[{"Field":{"var":"a","field":"x"}},)"
       R"({"Field":{"var":"a","field":"y"}}]}}},"alias":"text"},)"
       R"({"expr":{"Text":{"ConcatWs":{"separator":"/","parts":[]}}},"alias":"text"},)"
       R"({"expr":{"Text":{"Coalesce":[{"Field":{"var":"a","field":"x"}},{"Literal":"n/a"}]}},)"
       R"("alias":"text"},)"
       R"({"expr":{"Text":{"Concat":[{"Lower":{"Field":{"var":"a","field":"x"}}}]}},"alias":"text"}])"},
      // Two items may share a name; nothing checks.
      {"COUNT(*), COUNT(DISTINCT a)",
       R"([{"expr":"CountAll","alias":"count"},)"
       R"({"expr":{"CountDistinct":{"var":"a","field":"*"}},"alias":"count"}])"},
  };
  for (const auto& [items, want] : cases) {
    // All rows share these parameters: $1 is the number given to MAX and $2 the separator given to
    // CONCAT_WS.
    EXPECT_EQ(outputs_json(items, "[4.5, \"/\"]"), want) << items;
  }
}

TEST(MatchItemsTest, Errors) {
  // The order of the checks shows in the messages. PATH_MEDIAN(r) fails on the missing dot, so an
  // unknown PATH_ name is refused only once its argument has been read. The words now and nodes
  // are taken as functions even with no parenthesis after them, so neither can stand as a plain
  // variable in the list. An incomplete item runs into the FROM that follows, which is why several
  // messages name Kw(From).
  const std::pair<const char*, const char*> cases[] = {
      {"PATH_MEDIAN(r.w)", "Expected: expected known PATH_* or time function, got `PATH_MEDIAN`"},
      {"PATH_MEDIAN(r)", "Expected: expected ., got `RParen`"},
      {"now", "Expected: expected (, got `Kw(From)`"},
      {"nodes.x", "Expected: expected (, got `Dot`"},
      {"CONCAT_WS(a.x)", "Expected: expected string literal, got `Ident(\"a\")`"},
      {"LOWER(x)", "Expected: expected var.field or a string function, got `x`"},
      {"a.x || 3", "Expected: expected string expression (var.field, 'literal', concat_ws, lower, "
                   "coalesce), got `Num(3.0)`"},
      {"SUM(a.x +)", "Expected: expected number, var.field, or (expr), got `RParen`"},
      {"SUM($1)", "ParamType: parameter $1: expected number"},
      {"SUM($3)", "ParamOutOfRange: parameter $3 out of range (only 2 parameter(s) provided)"},
      {"CASE WHEN a.x = 1 'y' END", "Expected: expected THEN, got `Str(\"y\")`"},
      {"CASE WHEN a.x = 1 THEN 2", "Expected: expected END, got `Kw(From)`"},
      {"CASE WHEN a.x LIKE 1 THEN 2 END",
       "Expected: expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Kw(Like)`"},
      {"COUNT(DISTINCT a.x", "Expected: expected ), got `Kw(From)`"},
      {"a AS , b", "Expected: expected identifier, got `Comma`"},
  };
  for (const auto& [items, want] : cases) {
    const std::string sql = test::cat({"SELECT ", items, " FROM MATCH (a)"});
    // Here $1 is a string, so SUM($1) fails on its type, and with two parameters given $3 is out
    // of range.
    EXPECT_EQ(test::select_error(sql, R"(["x", 1])"), want) << sql;
  }
}

TEST(MatchItemsTest, FilterFunctions) {
  // BM25 keeps only the field name, so d.body and body give the same record. ST_DWITHIN keeps
  // nothing of its first argument: neither p.loc nor anything appears in the JSON. POINT takes the
  // longitude first, so POINT(2.35 48.85) gives lat 48.85 and lon 2.35.
  const std::pair<const char*, const char*> cases[] = {
      {"bm25(d.body, 'graph') >= 1.5",
       R"({"Bm25":{"field":"body","query":"graph","op":"Gte","threshold":1.5}})"},
      {"BM25(body, $1) > $2", R"({"Bm25":{"field":"body","query":"q","op":"Gt","threshold":2.0}})"},
      {"ST_DWITHIN(p.loc, POINT(2.35 48.85), 500)",
       R"({"DWithin":{"lat":48.85,"lon":2.35,"metres":500.0}})"},
      {"St_DWithin(anything, point(2.35 48.85), $2)",
       R"({"DWithin":{"lat":48.85,"lon":2.35,"metres":2.0}})"},
  };
  for (const auto& [sql, want] : cases) {
    Parser p = parser_for(sql, test::params_of(R"(["q", 2])"));
    // The peek must leave the parser where it is, because parse_match_filter_fn reads the function
    // name again from the same p.
    ASSERT_TRUE(peek_is_match_filter_fn(p)) << sql;
    std::string out;
    write_match_filter_json(parse_match_filter_fn(p), out);
    EXPECT_EQ(out, want) << sql;
    EXPECT_TRUE(p.at_end()) << sql;
  }
  // The whole identifier has to match, so a longer name that begins with bm25 is not a filter
  // function, and neither is a string literal with the same letters.
  EXPECT_FALSE(peek_is_match_filter_fn(parser_for("bm25x(a)")));
  EXPECT_FALSE(peek_is_match_filter_fn(parser_for("'bm25'")));

  // The two numbers of a POINT are parted by a space alone, so a comma between them is an error.
  // Text that ends before the operator gives an Expected error naming Eof, but text that ends
  // before the threshold gives UnexpectedEnd.
  const std::pair<const char*, const char*> errors[] = {
      {"ST_DWITHIN(p.loc, POINT(2.35, 48.85), 5)", "Expected: expected number, got `Comma`"},
      {"ST_DWITHIN(p.loc POINT(1 2), 5)", "Expected: expected ,, got `Ident(\"POINT\")`"},
      {"ST_DWITHIN(p.loc, PT(1 2), 5)", "Expected: expected POINT, got `PT`"},
      {"ST_DWITHIN(p.loc, POINT(1 2), $1)", "ParamType: parameter $1: expected number"},
      {"BM25(body, 'q')", "Expected: expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), "
                          "got `Eof`"},
      {"BM25(body, 'q') > ", "UnexpectedEnd: unexpected end of input, expected number"},
      {"BM25(body, $2) > 1", "ParamType: parameter $2: expected string"},
  };
  for (const auto& [sql, want] : errors) {
    // The parameters have the same order as above, so the rows with $1 as a distance and $2 as a
    // query text each meet the wrong type.
    EXPECT_EQ(error_of(sql, [](Parser& p) { parse_match_filter_fn(p); }, R"(["q", 2])"), want)
        << sql;
  }
}

// Long chains stop at the tree bound with a clean error instead of exhausting the stack when
// the tree is released.
TEST(MatchItemsTest, ExpressionTreesAreBounded) {
  // Writes the operator between terms only: three terms with " + " give a.x + a.x + a.x between
  // head and tail.
  const auto chain = [](const char* head, int terms, const char* op, const char* tail) {
    std::string s = head;
    for (int i = 0; i < terms; ++i) s += i ? std::string(op) + "a.x" : "a.x";
    return s + tail;
  };
  const std::string too_deep = "InvalidValue: invalid value: expression nesting too deep (> 128 levels)";
  // Operators group to the left, so each further term puts one more level on top of the tree. 128
  // terms make 127 additions over the first a.x, which is 128 levels and just fits; the 129th term
  // goes over.
  EXPECT_EQ(test::select_error(chain("SELECT SUM(", 128, " + ", ") FROM MATCH (a)")), "ok");
  EXPECT_EQ(test::select_error(chain("SELECT SUM(", 129, " + ", ") FROM MATCH (a)")), too_deep);
  // A chain far past the bound must give the same message as one that is a single term too long.
  EXPECT_EQ(test::select_error(chain("SELECT SUM(", 100000, " + ", ") FROM MATCH (a)")), too_deep);
  // A concatenation is one flat list, however long.
  EXPECT_EQ(test::select_error(chain("SELECT ", 100000, " || ", " FROM MATCH (a)")), "ok");
  std::string lower = "SELECT ";
  // Unlike a concatenation, each LOWER holds the next one, so 130 calls are more than 128 levels
  // deep even though they contain a single field.
  for (int i = 0; i < 130; ++i) lower += "LOWER(";
  lower += "a.x";
  for (int i = 0; i < 130; ++i) lower += ")";
  EXPECT_EQ(test::select_error(lower + " FROM MATCH (a)"), too_deep);
}

}  // namespace
}  // namespace qv
