/*
 * Checks how WITH ... MATCH stages after the first MATCH are parsed: their items, start selector,
 * hops and conditions. The helpers put a fixed first MATCH in front of the stage text, parse the
 * whole select and look at with_stages. Stage and item shapes are compared as JSON, while the key
 * rule is checked on the StartSpec itself. Failing texts go through select_error and are compared
 * by their full message.
 */
#include "sql/match_with.h"

#include <gtest/gtest.h>

#include "query/match_query_json.h"
#include "match_test_util.h"

namespace qv {
namespace {

using test::parse_select_ok;
using test::select_error;
using test::with_names;

// Returns the stages as a JSON list with known hashes shown by name. A query without WITH gives
// "none", so an absent list cannot be mistaken for an empty one, which would print as "[]".
std::string stages_json(std::string_view with, std::string_view params = "[]") {
  const std::string sql = test::cat({"SELECT a FROM MATCH (a:people) ", with});
  MatchQuery q = parse_select_ok(sql, params);
  if (!q.with_stages) return "none";
  std::string out = "[";
  for (size_t i = 0; i < q.with_stages->size(); ++i) {
    if (i) out += ",";
    write_with_stage_json((*q.with_stages)[i], out);
  }
  // The names are those the expected texts may show. A keyed node has a hash of its own, made from
  // the whole slug, which is why people/ann is listed beside people and ann.
  return with_names(out + "]", {"cities", "people", "people/ann", "ann", "in", "KNOWS"});
}

// The items of a single stage, as JSON.
std::string items_json(std::string_view items) {
  // The trailing MATCH (x) completes the stage, so a caller passes just the item list. Items must
  // parse without error, since the lines below read the first stage without checking that there is
  // one.
  const std::string sql = test::cat({"SELECT a FROM MATCH (a) WITH ", items, " MATCH (x)"});
  MatchQuery q = parse_select_ok(sql);
  std::string json;
  write_with_stage_json(q.with_stages->at(0), json);
  // The 8 is the length of "items": with its quotes and colon, so the cut starts at the opening
  // bracket of the list.
  const size_t from = json.find("\"items\":") + 8;
  // Ends just before the hops member, which relies on the writer putting hops directly after
  // items.
  return json.substr(from, json.find(",\"hops\":") - from);
}

// Two stages in one text. In a comparison the left side names a field of a node, while a bare name
// on the right is a column of the incoming row: name = city gives field name of c and RowRef city.
// The pattern's own WHERE comes after the outer one in the conditions. A plain field takes its
// last part as alias, so a.city becomes city. The keyword IN used as an edge type is hashed in
// lower case.
TEST(WithStageTest, Stages) {
  EXPECT_EQ(
      stages_json("WITH a.city, COUNT(*) AS n MATCH (c:cities WHERE name = city)-[:IN]->(r) "
                  "WHERE r.size > n AND r.kind = 'big' WITH r MATCH (ann)"),
      R"([{"start":{"CollectionNodes":#cities},"items":[)"
      R"({"agg":"Plain","expr":{"Field":{"var":"a","field":"city"}},"alias":"city"},)"
      R"({"agg":"Count","expr":null,"alias":"n"}],)"
      R"("hops":[{"target":"r","edge_var":null,"target_label":null,"edge_type":#in,"min_hops":1,)"
      R"("max_hops":1,"backward":false,"undirected":false}],)"
      R"("conditions":[{"var":"r","field":"size","value":{"RowRef":"n"},"op":"Gt"},)"
      R"({"var":"r","field":"kind","value":{"Literal":"big"},"op":"Eq"},)"
      R"({"var":"c","field":"name","value":{"RowRef":"city"},"op":"Eq"}],"start_var":"c"},)"
      R"({"start":{"SingleNode":#ann},"items":[{"agg":"Plain","expr":{"Name":"r"},"alias":"r"}],)"
      R"("hops":[],"conditions":[],"start_var":"ann"}])");
  EXPECT_EQ(stages_json(""), "none");
}

// Checks the trees built for items. Multiplication binds tighter, so 2 + 3 * 4 is Add(2, Mul(3,
// 4)). Operators of equal rank group to the left, so a.x - a.y - 1 is Sub(Sub(a.x, a.y), 1);
// grouping to the right would change the result. COUNT takes no argument and has a null expr, and
// a keyword such as order can still name a variable.
TEST(WithStageTest, Items) {
  const std::pair<const char*, const char*> cases[] = {
      {"2 + 3 * 4 AS x",
       R"([{"agg":"Plain","expr":{"Add":[{"Number":2.0},{"Mul":[{"Number":3.0},{"Number":4.0}]}]},"alias":"x"}])"},
      {"a.x - a.y - 1 AS d",
       R"([{"agg":"Plain","expr":{"Sub":[{"Sub":[{"Field":{"var":"a","field":"x"}},)"
       R"({"Field":{"var":"a","field":"y"}}]},{"Number":1.0}]},"alias":"d"}])"},
      {"(a.x + 1) / 2 AS h",
       R"([{"agg":"Plain","expr":{"Div":[{"Add":[{"Field":{"var":"a","field":"x"}},{"Number":1.0}]},)"
       R"({"Number":2.0}]},"alias":"h"}])"},
      {"n, COUNT() AS c, SUM(a.v) AS s, AVG(a.v) AS m, MIN(1) AS lo, MAX(a.v * 2) AS hi",
       R"([{"agg":"Plain","expr":{"Name":"n"},"alias":"n"},{"agg":"Count","expr":null,"alias":"c"},)"
       R"({"agg":"Sum","expr":{"Field":{"var":"a","field":"v"}},"alias":"s"},)"
       R"({"agg":"Avg","expr":{"Field":{"var":"a","field":"v"}},"alias":"m"},)"
       R"({"agg":"Min","expr":{"Number":1.0},"alias":"lo"},)"
       R"({"agg":"Max","expr":{"Mul":[{"Field":{"var":"a","field":"v"}},{"Number":2.0}]},"alias":"hi"}])"},
      {"order.total", R"([{"agg":"Plain","expr":{"Field":{"var":"order","field":"total"}},"alias":"total"}])"},
  };
  for (const auto& [items, want] : cases) EXPECT_EQ(items_json(items), want) << items;
}

// Applies the key rule of the first MATCH to a stage, where the key may also stand inside the
// pattern, as in (p:people WHERE _key = 'ann'). Two different keys leave a start with no nodes,
// not the whole collection.
TEST(WithStageTest, StartsAndKeyRule) {
  struct Case {
    // A std::string because one row is put together at run time.
    std::string with;
    // The parameters as a JSON list, with $1 as its first element.
    const char* params;
    StartSpec start;
    // Null stands for no variable, as when the start is a quoted slug or a parameter.
    const char* start_var;
    const char* conditions;
  };
  // The number made of a 1 and 400 zeros is beyond the range of a double, which ends near 1.8e308,
  // and is expected as a null literal. A key compared with a row column, as in p._key = other,
  // stays a condition because its value is known only once a row arrives.
  const Case cases[] = {
      {"WITH a MATCH ('people/ann')", "[]", test::single("people/ann"), nullptr, "[]"},
      {"WITH a MATCH ($1)", R"(["people/ann"])", test::single("people/ann"), nullptr, "[]"},
      {"WITH a MATCH (p:people WHERE _key = 'ann' AND age > 30)", "[]",
       test::keyed("people", "ann"),
       "p", R"([{"var":"p","field":"age","value":{"Literal":30},"op":"Gt"}])"},
      {"WITH a MATCH (p:people WHERE _key = 'x' AND _key = 'ann')", "[]",
       test::no_key("people"), "p", "[]"},
      {"WITH a MATCH (p:people WHERE k = NULL AND t = TRUE AND f != FALSE AND v = $1)",
       R"([{"z":[1]}])", test::collection("people"), "p",
       R"([{"var":"p","field":"k","value":{"Literal":null},"op":"Eq"},)"
       R"({"var":"p","field":"t","value":{"Literal":true},"op":"Eq"},)"
       R"({"var":"p","field":"f","value":{"Literal":false},"op":"Neq"},)"
       R"({"var":"p","field":"v","value":{"Literal":{"z":[1]}},"op":"Eq"}])"},
      {test::cat({"WITH a MATCH (p:people WHERE n = 1", std::string(400, '0'), ")"}), "[]",
       test::collection("people"), "p",
       R"([{"var":"p","field":"n","value":{"Literal":null},"op":"Eq"}])"},
      {"WITH a MATCH (p:people)-[:KNOWS]->(q) WHERE p._key = 'ann'", "[]",
       test::keyed("people", "ann"), "p", "[]"},
      {"WITH a MATCH (p:people)-[:KNOWS]->(q) WHERE p._key = other", "[]",
       test::collection("people"), "p",
       R"([{"var":"p","field":"_key","value":{"RowRef":"other"},"op":"Eq"}])"},
      {"WITH a MATCH (p:people)-[:KNOWS]->(q) WHERE q._key = 'ann'", "[]",
       test::collection("people"), "p",
       R"([{"var":"q","field":"_key","value":{"Literal":"ann"},"op":"Eq"}])"},
      // A non-string key stays a condition instead of widening the stage.
      {"WITH a MATCH (p:people) WHERE p._key = 3", "[]", test::collection("people"), "p",
       R"([{"var":"p","field":"_key","value":{"Literal":3},"op":"Eq"}])"},
      {"WITH a MATCH (ann) WHERE ann._key = 'people/bob'", "[]", test::single("people/bob"), "ann",
       "[]"},
      {"WITH a MATCH (p:people) WHERE p.age BETWEEN 18 AND 30", "[]", test::collection("people"),
       "p",
       R"([{"var":"p","field":"age","value":{"Literal":18},"op":"Gte"},)"
       R"({"var":"p","field":"age","value":{"Literal":30},"op":"Lte"}])"},
      // WHERE conditions, then the start pattern's, then the hop maps'.
      {"WITH a MATCH (p:people WHERE x = 1)-->(q {y: 2}) WHERE q.z = 3", "[]",
       test::collection("people"), "p",
       R"([{"var":"q","field":"z","value":{"Literal":3},"op":"Eq"},)"
       R"({"var":"p","field":"x","value":{"Literal":1},"op":"Eq"},)"
       R"({"var":"q","field":"y","value":{"Literal":2},"op":"Eq"}])"},
  };
  for (const Case& c : cases) {
    const std::string sql = test::cat({"SELECT a FROM MATCH (a) ", c.with});
    MatchQuery q = parse_select_ok(sql, c.params);
    // Stops the test before at(0) is called on an absent list.
    ASSERT_TRUE(q.with_stages) << sql;
    // Refers into q, so it is valid only within this round of the loop.
    const WithStage& s = q.with_stages->at(0);
    EXPECT_EQ(s.start, c.start) << sql;
    // The null pointer is mapped to nullopt before the comparison, because a std::string cannot be
    // built from it.
    EXPECT_EQ(s.start_var, c.start_var ? std::optional<std::string>(c.start_var) : std::nullopt)
        << sql;
    std::string conds = "[";
    // Keeps the order of the stage's conditions, which the last row depends on: the outer WHERE,
    // the start pattern, then the hop map.
    for (size_t i = 0; i < s.conditions.size(); ++i) {
      if (i) conds += ",";
      write_match_condition_json(s.conditions[i], conds);
    }
    EXPECT_EQ(conds + "]", c.conditions) << sql;
  }
}

// The first start pattern of a stage takes a WHERE but no map, so {x: 1} is refused there,
// although a hop's node accepts one.
TEST(WithStageTest, Errors) {
  // Aggregates, arithmetic and bare numbers have no name to fall back on, so AS is required. The
  // token reported is the MATCH found in its place.
  const std::string alias =
      "Expected: expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`";
  const std::pair<const char*, std::string> cases[] = {
      {"WITH COUNT(*) MATCH (x)", alias},
      {"WITH SUM(a.v) MATCH (x)", alias},
      {"WITH a.x + 1 MATCH (x)", alias},
      {"WITH 2 MATCH (x)", alias},
      {"WITH COUNT(x) AS n MATCH (x)", "Expected: expected ), got `Ident(\"x\")`"},
      // -1 is one number token: the item ends after a.v.
      {"WITH a.v -1 AS d MATCH (x)", "Expected: expected MATCH, got `Num(-1.0)`"},
      {"WITH 'x' AS s MATCH (x)",
       "Expected: expected number, identifier, or ( in WITH expression, got `Str(\"x\")`"},
      {"WITH $1 AS s MATCH (x)", "ParamType: parameter $1: expected number"},
      {"WITH $3 AS s MATCH (x)", "ParamOutOfRange: parameter $3 out of range (only 2 parameter(s) provided)"},
      {"WITH a MATCH ($2)", "ParamType: parameter $2: expected string"},
      {"WITH a MATCH ($3)", "ParamOutOfRange: parameter $3 out of range (only 2 parameter(s) provided)"},
      {"WITH a MATCH (p:people WHERE name = [1])",
       "Expected: expected literal or row reference in WHERE, got `LBracket`"},
      {"WITH a MATCH (p:people WHERE name = 'x' OR age = 1)",
       "InvalidValue: invalid value: OR is not supported in a MATCH WHERE; write the alternatives "
       "as UNION arms"},
      {"WITH a MATCH (p) WHERE p.x = 1 OR p.y = 2",
       "InvalidValue: invalid value: OR is not supported in a MATCH WHERE; write the alternatives "
       "as UNION arms"},
      {"WITH a MATCH (p:people {x: 1})", "Expected: expected ), got `LBrace`"},
      {"WITH a MATCH (p) WHERE p.x BETWEEN 1 2", "Expected: expected AND, got `Num(2.0)`"},
      {"WITH a MATCH (p) WHERE p x", "Expected: expected ., got `Ident(\"x\")`"},
      {"WITH a (p)", "Expected: expected MATCH, got `LParen`"},
      {"WITH a MATCH p", "Expected: expected (, got `Ident(\"p\")`"},
  };
  for (const auto& [with, want] : cases) {
    const std::string sql = test::cat({"SELECT a FROM MATCH (a) ", with});
    // Both parameters are chosen to have the wrong type for their rows: $1 is a string where a
    // number is needed, and $2 is a number where a slug is needed. $3 lies past the end of the
    // list.
    EXPECT_EQ(select_error(sql, R"(["s", 2])"), want) << sql;
  }
}

// A chain of operators nests one level deeper with each term, even without parentheses, so its
// length has to be limited as well.
TEST(WithStageTest, ExpressionTreesAreBounded) {
  const std::string too_deep = "InvalidValue: invalid value: expression nesting too deep (> 128 levels)";
  // Sums and products are tried separately, since they sit at different precedence levels.
  for (const char* op : {" + ", " * "}) {
    std::string sql = "SELECT a FROM MATCH (a) WITH a.x";
    // Together with the first operand this makes 100001 terms, far past the limit of 128 levels.
    for (int i = 0; i < 100000; ++i) sql += std::string(op) + "a.x";
    EXPECT_EQ(select_error(sql + " AS s MATCH (x)"), too_deep) << op;
  }
  std::string ok = "SELECT a FROM MATCH (a) WITH SUM(a.x";
  // Adds 127 subtractions to the first operand. Counting a.x as one level, the tree is exactly 128
  // levels deep, which is still allowed, also as the argument of SUM.
  for (int i = 1; i < 128; ++i) ok += " - 1";
  EXPECT_EQ(select_error(ok + ") AS s MATCH (x)"), "ok");
}

}  // namespace
}  // namespace qv
