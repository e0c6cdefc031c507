// WHERE and HAVING of collection SELECTs: each condition compiled to its filter step, the
// boolean structure, parameters, and the bounds that keep a pipeline readable by the log.
#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "select_test_util.h"
#include "sql/conditions.h"
#include "sql/query_error.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::pipeline_of;
using test::query_error_of;
using test::with_hashes;

struct Row {
  const char* where;
  const char* params;
  const char* want;  // the whole pipeline, H(x) for SeaHash(x)
};

TEST(SelectConditions, CompileToFilterSteps) {
  const Row rows[] = {
      {"a = 1 AND b > 2", "[]",
       R"([{"Collection":H(t)},{"WhereEq":["a",1]},{"WhereGt":["b",2.0]}])"},
      // AND binds tighter than OR; a parenthesised AND-list is a one-branch OR.
      {"a = 1 AND b = 2 OR c = 3", "[]",
       R"([{"Collection":H(t)},{"WhereOr":[[{"WhereEq":["a",1]},{"WhereEq":["b",2]}],[{"WhereEq":["c",3]}]]}])"},
      {"a = 1 AND (b = 2 OR c = 3)", "[]",
       R"([{"Collection":H(t)},{"WhereEq":["a",1]},{"WhereOr":[[{"WhereEq":["b",2]}],[{"WhereEq":["c",3]}]]}])"},
      {"(a = 1 AND b = 2)", "[]",
       R"([{"Collection":H(t)},{"WhereOr":[[{"WhereEq":["a",1]},{"WhereEq":["b",2]}]]}])"},
      {"((a = 1))", "[]", R"([{"Collection":H(t)},{"WhereEq":["a",1]}])"},
      {"NOT a = 1 AND b = 2", "[]",
       R"([{"Collection":H(t)},{"WhereNot":{"WhereEq":["a",1]}},{"WhereEq":["b",2]}])"},
      {"NOT (a = 1 OR b = 2)", "[]",
       R"([{"Collection":H(t)},{"WhereNot":{"WhereOr":[[{"WhereEq":["a",1]}],[{"WhereEq":["b",2]}]]}}])"},
      {"x NOT IN (1, 2)", "[]", R"([{"Collection":H(t)},{"WhereNot":{"WhereIn":["x",[1,2]]}}])"},
      {"x != 'a' AND y <> NULL AND z <= 3 AND w < -1", "[]",
       R"([{"Collection":H(t)},{"WhereNeq":["x","a"]},{"WhereNeq":["y",null]},{"WhereLte":["z",3.0]},{"WhereLt":["w",-1.0]}])"},
      {"n = '5' AND x BETWEEN 1 AND $1", "[2]",
       R"([{"Collection":H(t)},{"WhereEq":["n","5"]},{"WhereBetween":["x",1.0,2.0]}])"},
      {"x IS NOT NULL AND doc->'a' IS NULL", "[]",
       R"([{"Collection":H(t)},{"WhereIsNull":["x",true]},{"WhereIsNull":["__JP_OBJ__doc__a",false]}])"},
      {"name LIKE 'a%' AND name ILIKE $1", R"(["B%"])",
       R"([{"Collection":H(t)},{"Like":["name","a%",false]},{"Like":["name","B%",true]}])"},
      // Date parts and aggregates only when called; a field may be named year or count.
      {"year(created) = 2024 AND year = 2024 AND count = 1", "[]",
       R"([{"Collection":H(t)},{"WhereEq":["__FUNC__YEAR__created",2024]},{"WhereEq":["year",2024]},{"WhereEq":["count",1]}])"},
      {"DATE_TRUNC('day', ts) = '2024-01-01'", "[]",
       R"([{"Collection":H(t)},{"WhereEq":["__FUNC__DATE_TRUNC__'day__ts","2024-01-01"]}])"},
      {"COUNT(*) > 5 AND COUNT(DISTINCT c) >= 2 AND sum(x) != 1", "[]",
       R"([{"Collection":H(t)},{"WhereGt":["__AGG__COUNT__*",5.0]},{"WhereGte":["__AGG__COUNTD__c",2.0]},{"WhereNeq":["__AGG__SUM__x",1]}])"},
      // = ANY: one value is an equality, anything else a list.
      {"id = ANY($1)", "[[3]]", R"([{"Collection":H(t)},{"WhereEq":["id",3]}])"},
      {"id = ANY($1)", "[[3, 4]]", R"([{"Collection":H(t)},{"WhereIn":["id",[3,4]]}])"},
      {"id = ANY($1)", "[7]", R"([{"Collection":H(t)},{"WhereEq":["id",7]}])"},
      {"id = ANY([])", "[]", R"([{"Collection":H(t)},{"WhereIn":["id",[]]}])"},
      {"id = ANY(['a', 'b'])", "[]", R"([{"Collection":H(t)},{"WhereIn":["id",["a","b"]]}])"},
      {"tags @> 'a' AND tags @> ['a', 'b'] AND tags @> $1", R"([["x","y"]])",
       R"([{"Collection":H(t)},{"ArrayContains":["tags",["a"]]},{"ArrayContains":["tags",["a","b"]]},{"ArrayContains":["tags",["x","y"]]}])"},
      {"BM25(body, 'cat') >= 1.5 AND BM25(body, $1) > 1.5", R"(["cat"])",
       R"([{"Collection":H(t)},{"Bm25Filter":["body","cat",1.5]},{"Bm25Filter":["body","cat",1.5]}])"},
      {"SEARCH('helo') AND SEARCH('helo', TYPO => 1) AND search('helo', typo = 2.9)", "[]",
       R"([{"Collection":H(t)},{"SearchFilter":["helo",null]},{"SearchFilter":["helo",1]},{"SearchFilter":["helo",2]}])"},
      {"SEARCH('helo', typo => -3) AND SEARCH($1, typo => 5000000000)", R"(["q"])",
       R"([{"Collection":H(t)},{"SearchFilter":["helo",0]},{"SearchFilter":["q",4294967295]}])"},
      {"ST_CONTAINS(loc, POINT(1 2)) AND ST_WITHIN(loc, POLYGON((0 0, 0 1, 1 1, 0 0)))", "[]",
       R"([{"Collection":H(t)},{"StContainsPoint":[2.0,1.0]},{"StWithin":[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]}])"},
      {"ST_CONTAINS(loc, polygon((1 2))) AND ST_INTERSECTS(loc, POLYGON((3 4)))", "[]",
       R"([{"Collection":H(t)},{"StContains":[[2.0,1.0]]},{"StIntersects":[[4.0,3.0]]}])"},
      {"ST_AREA(g, 10) AND ST_LENGTH(g, 2) AND ST_PERIMETER(g, $1)", "[3]",
       R"([{"Collection":H(t)},{"StArea":["g",10.0]},{"StLength":["g",2.0]},{"StPerimeter":["g",3.0]}])"},
      // Radius and nearest-neighbour filters seed the working set, then the collection test.
      {"kind = 'cafe' AND ST_DWITHIN(loc, POINT(2.35 48.85), 500)", "[]",
       R"([{"StDWithin":[48.85,2.35,500.0]},{"WhereEq":["_collection","t"]},{"WhereEq":["kind","cafe"]}])"},
      {"a = 1 AND ST_DISTANCE(loc, POINT(1 2), 300) AND VECTOR_NEAR(e, [1], 3)", "[]",
       R"([{"StDistance":["loc",2.0,1.0,300.0]},{"WhereEq":["_collection","t"]},{"WhereEq":["a",1]},{"VectorNear":{"field":"e","query":[1.0],"k":3}}])"},
      {"kind = 'x' AND VECTOR_NEAR(emb, [0.5, -1], 2.9)", "[]",
       R"([{"VectorNear":{"field":"emb","query":[0.5,-1.0],"k":2}},{"WhereEq":["_collection","t"]},{"WhereEq":["kind","x"]}])"},
      {"VECTOR_NEAR(emb, $1, 1000000)", "[[1, 2]]",
       R"([{"VectorNear":{"field":"emb","query":[1.0,2.0],"k":1000000}},{"WhereEq":["_collection","t"]}])"},
      // Only a top-level condition seeds.
      {"a = 1 OR ST_DWITHIN(loc, POINT(1 2), 5)", "[]",
       R"([{"Collection":H(t)},{"WhereOr":[[{"WhereEq":["a",1]}],[{"StDWithin":[2.0,1.0,5.0]}]]}])"},
      // A string _key equality names one document (the first one wins), which must be a
      // member of the collection and hold the key.
      {"_key = 'ali' AND age > 3", "[]",
       R"([{"One":H(t/ali)},{"WhereEq":["_collection","t"]},{"WhereEq":["_key","ali"]},{"WhereGt":["age",3.0]}])"},
      {"x = 1 AND _key = 'ali' AND _key = 'bob'", "[]",
       R"([{"One":H(t/ali)},{"WhereEq":["_collection","t"]},{"WhereEq":["x",1]},{"WhereEq":["_key","ali"]},{"WhereEq":["_key","bob"]}])"},
      {"_key = 5", "[]", R"([{"Collection":H(t)},{"WhereEq":["_key",5]}])"},
      {"_key = $1", R"(["p"])",
       R"([{"One":H(t/p)},{"WhereEq":["_collection","t"]},{"WhereEq":["_key","p"]}])"},
      {"NOT _key = 'ali'", "[]", R"([{"Collection":H(t)},{"WhereNot":{"WhereEq":["_key","ali"]}}])"},
      // Parameters bind values, whatever they spell.
      {"a = $1 AND b IN ($2, 3)", R"(["x' OR 1 = 1", {"k": [1]}])",
       R"([{"Collection":H(t)},{"WhereEq":["a","x' OR 1 = 1"]},{"WhereIn":["b",[{"k":[1]},3]]}])"},
      // A quoted name that reads like a column marker stays a member name.
      {"\"__AGG__SUM__x\" = 1 AND \"\\x\" = 2", "[]",
       R"([{"Collection":H(t)},{"WhereEq":["\\__AGG__SUM__x",1]},{"WhereEq":["\\\\x",2]}])"},
  };
  for (const Row& r : rows) {
    std::string got;
    auto e = query_error_of(
        [&] { got = pipeline_of(std::string("SELECT * FROM t WHERE ") + r.where, r.params); });
    EXPECT_FALSE(e) << r.where << ": " << e->message;
    EXPECT_EQ(got, with_hashes(r.want)) << r.where;
  }
  EXPECT_EQ(pipeline_of("SELECT * FROM ALL WHERE _key = 'ali'"),
            R"(["All",{"WhereEq":["_key","ali"]}])");
}

struct ErrorRow {
  const char* where;
  const char* params;
  const char* message;
};

TEST(SelectConditions, Errors) {
  const ErrorRow rows[] = {
      {"SUM(x) BETWEEN 1 AND 2", "[]",
       "expected comparison operator after aggregate function, got `Kw(Between)`"},
      {"BM25(body, 'cat') < 1", "[]", "expected > or >= after BM25(...), got `Lt`"},
      {"SEARCH('helo', dist => 1)", "[]", "expected typo, got `dist`"},
      {"SEARCH('helo', typo 1)", "[]", "expected => or =, got `Num(1.0)`"},
      {"VECTOR_NEAR(emb, [0.1], 1000001)", "[]",
       "invalid value: VECTOR_NEAR k too large (> 1000000)"},
      {"VECTOR_NEAR(emb, [0.1], -1)", "[]", "invalid value: expected non-negative integer, got -1"},
      {"VECTOR_NEAR(emb, $1, 1)", R"([["a"]])", "parameter $1: expected array of numbers"},
      {"ST_CONTAINS(loc, CIRCLE(1 2))", "[]", "expected POINT or POLYGON, got `CIRCLE`"},
      {"ST_WITHIN(loc, BOX((1 2)))", "[]", "expected POLYGON, got `BOX`"},
      {"ST_DWITHIN(loc, POINT(1, 2), 5)", "[]", "expected number, got `Comma`"},
      {"search = 1", "[]", "expected (, got `Eq`"},
      {"x IN (1, 2, )", "[]", "expected value, got `RParen`"},
      {"x IN ()", "[]", "expected value, got `RParen`"},
      {"x", "[]", "unexpected end of input, expected comparison operator"},
      {"x + 1", "[]",
       "expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE), "
       "got `Plus`"},
      {"x NOT LIKE 'a'", "[]", "expected IN, got `Kw(Like)`"},
      {"x IS 1", "[]", "expected NULL, got `Num(1.0)`"},
      {"x LIKE $1", "[1]", "parameter $1: expected string"},
      {"x = $2", "[1]", "parameter $2 out of range (only 1 parameter(s) provided)"},
      {"(a = 1", "[]", "unexpected end of input, expected )"},
      // Range steps hold a float: anything but a number is refused, not compared as 0.
      {"name > 'M'", "[]", R"(invalid value: range comparison needs a number, got "M")"},
      {"n >= true", "[]", "invalid value: range comparison needs a number, got true"},
      {"n < [1, 2]", "[]", "invalid value: range comparison needs a number, got [1,2]"},
      {"n <= $1", R"(["5"])", "parameter $1: expected number"},
      {"COUNT(*) > 'a'", "[]", R"(invalid value: range comparison needs a number, got "a")"},
  };
  for (const ErrorRow& r : rows) {
    auto e = query_error_of(
        [&] { pipeline_of(std::string("SELECT * FROM t WHERE ") + r.where, r.params); });
    ASSERT_TRUE(e.has_value()) << r.where;
    EXPECT_EQ(e->message, r.message) << r.where;
  }
}

TEST(SelectConditions, InListBound) {
  std::string list = "1";
  for (uint64_t i = 1; i < kMaxInList; ++i) list += ",1";
  EXPECT_FALSE(query_error_of([&] { pipeline_of("SELECT * FROM t WHERE x IN (" + list + ")"); }));
  auto e = query_error_of([&] { pipeline_of("SELECT * FROM t WHERE x IN (" + list + ",1)"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "invalid value: IN list too large (> 1000000)");
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// n levels of nested ORs around `leaf`.
std::string nested_or(int n, const std::string& leaf) {
  return repeat("(a = 1 OR ", n) + leaf + repeat(")", n);
}

// A JSON array nested n levels deep around 1.
std::string nested_array(int n) { return repeat("[", n) + "1" + repeat("]", n); }

TEST(SelectConditions, NestingBounds) {
  const std::string too_deep = "invalid value: condition nesting too deep (> 32 levels)";
  const std::string value_too_deep = "invalid value: value nesting too deep (> 24 levels)";
  struct Case {
    std::string where;
    std::string params;
    std::string message;  // empty: accepted
  };
  // A parameter list [v] holding one value v of n levels is nested_array(n + 1).
  const Case cases[] = {
      {repeat("NOT ", 32) + "a = 1", "[]", ""},
      {repeat("NOT ", 33) + "a = 1", "[]", too_deep},
      // A NOT chain far past the bound fails as a condition, before it can run deep.
      {repeat("NOT ", 5000) + "a = 1", "[]", too_deep},
      {nested_or(32, "b = 2"), "[]", ""},
      {nested_or(33, "b = 2"), "[]", too_deep},
      {repeat("(a = 1 AND ", 33) + "b = 2" + repeat(")", 33), "[]", too_deep},
      {repeat("NOT (a = 1 OR ", 16) + "NOT b = 2" + repeat(")", 16), "[]", too_deep},
      // An OR at the top is one level over the deepest condition of any branch, the first
      // AND-list's too.
      {repeat("NOT ", 31) + "a = 1 AND c = 3 OR b = 2", "[]", ""},
      {"c = 3 AND " + repeat("NOT ", 32) + "a = 1 OR b = 2", "[]", too_deep},
      {"c = 3 OR b = 2 AND " + repeat("NOT ", 32) + "a = 1", "[]", too_deep},
      // Parentheses around one condition add no level.
      {repeat("(", 200) + "a = 1" + repeat(")", 200), "[]", ""},
      {"x IN ($1)", nested_array(25), ""},
      {"x = $1", nested_array(26), value_too_deep},
      {"x IN (1, $1)", nested_array(26), value_too_deep},
      {"x = ANY($1)", nested_array(27), value_too_deep},
      {"x @> $1", nested_array(27), value_too_deep},
      {"g = ST_GeomFromGeoJSON('{\"type\":\"X\",\"coordinates\":" + nested_array(24) + "}')",
       "[]", value_too_deep},
  };
  for (const Case& c : cases) {
    auto e = query_error_of([&] { pipeline_of("SELECT * FROM t WHERE " + c.where, c.params); });
    if (c.message.empty()) {
      EXPECT_FALSE(e) << c.where.substr(0, 80) << ": " << e->message;
    } else {
      ASSERT_TRUE(e) << c.where.substr(0, 80);
      EXPECT_EQ(e->message, c.message) << c.where.substr(0, 80);
    }
  }
}

// The deepest WHERE the parser accepts, holding the deepest value, reads back through the
// step-list reader (the one that replays logged UPDATEs).
TEST(SelectConditions, DeepestAcceptedPipelineReadsBack) {
  const std::string where =
      repeat("NOT (a = 1 OR ", 16) + "x IN ($1)" + repeat(")", 16);
  std::string params = nested_array(25);  // the parameter list holding one 24-level value
  const std::string json = pipeline_of("SELECT * FROM t WHERE " + where, params);
  ASSERT_NE(json, "not a pipeline");
  Pipeline back = parse_pipeline_json(json);
  std::string again;
  write_pipeline_json(back, again);
  EXPECT_EQ(again, json);
}

TEST(SelectConditions, Bm25FuncNeverCompiles) {
  auto e = query_error_of([] { compile_cond(Cond::Bm25Func{"body", "q"}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message,
            "invalid value: internal error: entered unreachable code: Bm25Func should not reach "
            "compile_cond");
}

}  // namespace
}  // namespace qv
