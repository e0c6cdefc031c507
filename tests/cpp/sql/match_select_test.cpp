/*
 * Parses SELECT ... FROM MATCH texts with parse_match_select and compares the resulting MatchQuery
 * with expected values, partly through its fields and partly through its JSON form. Texts that
 * must parse whole go through parse_select_ok, which also fails the test when a token is left
 * over. Texts that must fail go through select_error, which turns the thrown error into "Kind:
 * message", or "ok" when nothing is thrown. Most tests are tables of rows, and failures print the
 * row's SQL. The tests share no state, so they can run in any order.
 */
#include "sql/match_select.h"

#include <gtest/gtest.h>

#include "query/match_query_json.h"
#include "sql/match_order.h"
#include "match_test_util.h"

namespace qv {
namespace {

using test::parse_select_ok;
using test::parser_for;
using test::select_error;
using test::with_names;

// Joins the conditions in the order the query holds them, so a row in a table checks their order
// as well as their content. A query without conditions gives "[]", which is what rows with a fully
// absorbed key expect.
std::string conditions_json(const MatchQuery& q) {
  std::string out = "[";
  for (size_t i = 0; i < q.conditions.size(); ++i) {
    if (i) out += ",";
    write_match_condition_json(q.conditions[i], out);
  }
  return out + "]";
}

// Builds the JSON one condition is expected to have. The literal is pasted in as raw JSON, so the
// caller brings the quotes of a string: "\"ali\"" is the string ali, while "7" is a number. For
// example cond("a", "age", "3", "Gt") gives
// {"var":"a","field":"age","value":{"Literal":3},"op":"Gt"}. The member order has to match
// write_match_condition_json, because the comparison is on text.
std::string cond(std::string_view var, std::string_view field, std::string_view literal,
                 std::string_view op = "Eq") {
  return test::cat({R"({"var":")", var, R"(","field":")", field, R"(","value":{"Literal":)", literal,
                    R"(},"op":")", op, "\"}"});
}

// An equality between the start variable's _key and a string moves into the start selector and
// leaves the condition list. With (a:people) and 'ali' the start becomes the single node hashed
// from "people/ali", kept to the collection people. With another operator, another variable or a
// value that is not a string, the test stays a condition and the start remains the collection.
TEST(MatchSelectTest, StartSelectorAndKeyRule) {
  // One text with the three parts of the query the key rule can touch; they are checked together
  // because a key must not show up in both start and conditions, nor vanish from both.
  struct Case {
    const char* sql;
    StartSpec start;
    const char* start_var;  // nullptr: none
    // Owns its text, unlike the pointer members: rows build it from cond() results, and a pointer
    // into such a temporary would dangle once the table is initialised.
    std::string conditions;
  };
  // An unnamed start has no start_var, as in (:people), unless its map yields a condition; then it
  // is called __anon_start so that the condition has a variable to refer to. A start given by
  // slug, as in (ali), takes the key as the whole new slug, so 'people/bob' is hashed as it stands
  // with no label in front. BETWEEN 18 AND 30 becomes two conditions, Gte 18 and then Lte 30.
  const Case cases[] = {
      {"SELECT a.name FROM MATCH (a:people)", test::collection("people"), "a", "[]"},
      {"SELECT a.name FROM MATCH (ali)", test::single("ali"), "ali", "[]"},
      {"SELECT x FROM MATCH ()", StartSpec{}, nullptr, "[]"},
      {"SELECT a.name FROM MATCH (:people)", test::collection("people"), nullptr, "[]"},
      {"SELECT a.name FROM MATCH (a:people) WHERE a._key = 'ali'", test::keyed("people", "ali"), "a",
       "[]"},
      {"SELECT a.name FROM MATCH (a:people) WHERE a._key != 'ali'", test::collection("people"),
       "a", test::cat({"[", cond("a", "_key", "\"ali\"", "Neq"), "]"})},
      {"SELECT a.name FROM MATCH (a:people)-->(b) WHERE b._key = 'ali'",
       test::collection("people"), "a", test::cat({"[", cond("b", "_key", "\"ali\""), "]"})},
      {"SELECT a FROM MATCH (ali) WHERE ali._key = 'people/bob'", test::single("people/bob"), "ali",
       "[]"},
      // Every key condition holds, so two keys start nowhere; names compare byte for byte.
      {"SELECT a FROM MATCH (a:people) WHERE a._key = 'x' AND a._key = 'y'",
       test::no_key("people"), "a", "[]"},
      {"SELECT a FROM MATCH (a:people) WHERE a._key = 'y' AND a._key = 'y'",
       test::keyed("people", "y"), "a", "[]"},
      {"SELECT a FROM MATCH (a:people) WHERE A._key = 'x'", test::collection("people"), "a",
       test::cat({"[", cond("A", "_key", "\"x\""), "]"})},
      // A key that is not a string stays a condition: it matches nothing, never everything.
      {"SELECT a FROM MATCH (a:people) WHERE a._key = 7", test::collection("people"), "a",
       test::cat({"[", cond("a", "_key", "7"), "]"})},
      // The first node's map filters the start nodes, ahead of the hop maps and WHERE.
      {"SELECT b FROM MATCH (a:people {name: 'Ali'})-[:knows]->(b {x: 1}) WHERE a.age > 3",
       test::collection("people"), "a",
       test::cat({"[", cond("a", "name", "\"Ali\""), ",", cond("b", "x", "1"), ",",
                  cond("a", "age", "3", "Gt"), "]"})},
      {"SELECT b FROM MATCH ({name: 'Ali'})-->(b)", StartSpec{}, "__anon_start",
       test::cat({"[", cond("__anon_start", "name", "\"Ali\""), "]"})},
      {"SELECT b FROM MATCH (a:people {_key: 'ali'})-->(b)", test::keyed("people", "ali"), "a",
       "[]"},
      {"SELECT a FROM MATCH (a:people {_key: 'x'}) WHERE a._key = 'y'", test::no_key("people"),
       "a", "[]"},
      {"SELECT a FROM MATCH (a:people) WHERE a.age BETWEEN 18 AND 30", test::collection("people"),
       "a",
       test::cat({"[", cond("a", "age", "18", "Gte"), ",", cond("a", "age", "30", "Lte"), "]"})},
  };
  for (const Case& c : cases) {
    // The checks below are EXPECTs, so one wrong row does not hide the results of the rows after
    // it.
    MatchQuery q = parse_select_ok(c.sql);
    EXPECT_EQ(q.start, c.start) << c.sql;
    // A null pointer is turned into nullopt first, since building a std::string from null is
    // undefined; "no variable" also stays distinct from an empty name.
    EXPECT_EQ(q.start_var, c.start_var ? std::optional<std::string>(c.start_var) : std::nullopt)
        << c.sql;
    EXPECT_EQ(conditions_json(q), c.conditions) << c.sql;
  }
}

// Checks one query with nearly every clause, so that a member written in the wrong place or under
// the wrong name shows up. Comparisons on plain fields land in conditions, while the bm25 and
// ST_DWITHIN tests land in filters. POINT takes longitude first, so POINT(2.35 48.85) must give
// lat 48.85 and lon 2.35. The range *1..2 becomes min_hops 1 and max_hops 2.
TEST(MatchSelectTest, WholeRecordAsJson) {
  MatchQuery q = parse_select_ok(
      "SELECT DISTINCT a.city, COUNT(*) AS n FROM MATCH (a:people)-[e:KNOWS*1..2]->(b:people) "
      "WHERE b.age >= 18 AND bm25(b.bio, 'chess') > 0.5 AND ST_DWITHIN(b.loc, POINT(2.35 48.85), "
      "500) GROUP BY a.city ORDER BY n DESC LIMIT 10");
  // with_names swaps the decimal hashes for #people and #KNOWS, which stand unquoted because the
  // JSON holds numbers there. A name left out of its list would stay a bare number and fail the
  // comparison.
  EXPECT_EQ(
      with_names(match_query_json(q), {"people", "KNOWS"}),
      R"({"distinct":true,"graph":false,"outputs":[)"
      R"({"expr":{"Field":{"var":"a","field":"city"}},"alias":"a.city"},{"expr":"CountAll","alias":"n"}],)"
      R"("path_var":null,"start_var":"a","start":{"CollectionNodes":#people},)"
      R"("hops":[{"target":"b","edge_var":"e","target_label":"people","edge_type":#KNOWS,)"
      R"("min_hops":1,"max_hops":2,"backward":false,"undirected":false}],)"
      R"("conditions":[{"var":"b","field":"age","value":{"Literal":18},"op":"Gte"}],)"
      R"("filters":[{"Bm25":{"field":"bio","query":"chess","op":"Gt","threshold":0.5}},)"
      R"({"DWithin":{"lat":48.85,"lon":2.35,"metres":500.0}}],)"
      R"("with_stages":null,"group_by":[["a","city"]],"order_by":{"Key":{"key":"n","ascending":false}},)"
      R"("limit":10})");
}

// The word graph, in any case, sets the graph flag only when it is the whole select list, with or
// without DISTINCT. The flag then replaces the outputs, which must be empty.
TEST(MatchSelectTest, GraphWordAndPathVariable) {
  for (const char* sql : {"SELECT graph FROM MATCH (a:people)", "SELECT GRAPH FROM MATCH (a)",
                          "SELECT DISTINCT Graph FROM MATCH (a)"}) {
    MatchQuery q = parse_select_ok(sql);
    EXPECT_TRUE(q.graph) << sql;
    EXPECT_TRUE(q.outputs.empty()) << sql;
  }
  // With a second item the same word is an ordinary name and becomes an output with the alias
  // "graph".
  MatchQuery items = parse_select_ok("SELECT graph, a FROM MATCH (a)");
  EXPECT_FALSE(items.graph);
  // An ASSERT, because the next check reads outputs[0] and must not run on an empty list.
  ASSERT_EQ(items.outputs.size(), 2u);
  EXPECT_EQ(items.outputs[0].alias, "graph");

  // The path variable and the start variable are separate: p names the path, and a still names the
  // node the path starts on.
  MatchQuery path = parse_select_ok(
      "SELECT length(p), nodes(p) AS ns FROM MATCH p = (a:people)-[:KNOWS]->(b) WHERE a.x = 1");
  EXPECT_EQ(path.path_var, "p");
  EXPECT_EQ(path.start_var, "a");
}

// Clauses are taken in a fixed order, WHERE, GROUP BY, ORDER BY, LIMIT. One that comes too late is
// left unread and raises no error here: after LIMIT 3 the parser stands on Where. In a.age-1 the
// text -1 is a single number token, so the key ends after a.age and Num(-1.0) is left.
TEST(MatchSelectTest, ClausesStopAtTheFirstTokenNoClauseTakes) {
  // The caller applies the end-of-query rule to what is left.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT a FROM MATCH (a) ORDER BY a.x, a.y", "Comma"},
      {"SELECT a FROM MATCH (a) LIMIT 3 WHERE a.x = 1", "Kw(Where)"},
      {"SELECT a FROM MATCH (a) ORDER BY a.x GROUP BY a.x", "Kw(Group)"},
      {"SELECT a FROM MATCH (a) WHER a.x = 1", "Ident(\"WHER\")"},
      {"SELECT a FROM MATCH (a) UNION SELECT b FROM MATCH (b)", "Kw(Union)"},
      {"SELECT a FROM MATCH (a) ORDER BY a.age-1", "Num(-1.0)"},
  };
  for (const auto& [sql, left] : cases) {
    // Uses the parser directly, since parse_select_ok would report the leftover token as a
    // failure.
    Parser p = parser_for(sql);
    parse_match_select(p);
    EXPECT_EQ(token_debug_text(p.peek()), left) << sql;
  }
}

// Covers the tail clauses and their defaults. LIMIT 2.9 is cut down to 2, not rounded to 3, and
// the GROUP BY pairs keep the order they are written in.
TEST(MatchSelectTest, GroupByOrderByAndLimit) {
  MatchQuery q = parse_select_ok(
      "SELECT a.city, b.x, COUNT(*), SUM(a.v), a FROM MATCH (a)-->(b) GROUP BY a.city, b.x "
      "ORDER BY a.city LIMIT 2.9");
  // Guards the dereference on the next line, which is undefined on an empty optional.
  ASSERT_TRUE(q.group_by);
  EXPECT_EQ(*q.group_by, (GroupByPairs{{"a", "city"}, {"b", "x"}}));
  EXPECT_EQ(q.limit, 2u);
  // Without a WITH clause the member is absent, not an empty list; the JSON form shows it as null.
  EXPECT_EQ(q.with_stages, std::nullopt);

  // A plain key is kept as text, with the dot when there is one, and sorts ascending unless DESC
  // follows. The word count is accepted as a name here because no parenthesis follows it.
  const std::pair<const char*, MatchOrder::Key> orders[] = {
      {"SELECT a FROM MATCH (a) ORDER BY a.age", {"a.age", true}},
      {"SELECT a FROM MATCH (a) ORDER BY a.age DESC", {"a.age", false}},
      {"SELECT a FROM MATCH (a) ORDER BY total ASC", {"total", true}},
      {"SELECT a FROM MATCH (a) ORDER BY count", {"count", true}},
  };
  for (const auto& [sql, key] : orders) {
    MatchQuery o = parse_select_ok(sql);
    ASSERT_TRUE(o.order_by) << sql;
    // std::get throws when the order holds another alternative, so a key parsed as a score fails
    // the test instead of passing unnoticed.
    EXPECT_EQ(std::get<MatchOrder::Key>(o.order_by->value), key) << sql;
  }
  // The limit may come from a parameter; $1 is the first element of the JSON list.
  EXPECT_EQ(parse_select_ok("SELECT a FROM MATCH (a) LIMIT $1", "[7]").limit, 7u);

  // Score keys: the whole expression, arithmetic included, then the direction.
  const std::pair<const char*, std::string> scores[] = {
      {"SELECT d FROM MATCH (d) ORDER BY bm25(d.body, 'graph') DESC LIMIT 3",
       R"({"Score":{"expr":{"Bm25":{"field":"body","query":"graph"}},"ascending":false,)"
       R"("var":"d","reads_end":false}})"},
      {"SELECT d FROM MATCH (d) ORDER BY vector_cosine(d.emb, [1, 0])",
       R"({"Score":{"expr":{"VectorCosine":{"field":"emb","query":[1.0,0.0]}},"ascending":true,)"
       R"("var":"d","reads_end":false}})"},
      {"SELECT d FROM MATCH (d) ORDER BY BM25(d.body, 'x') * 2 + 1 ASC",
       R"({"Score":{"expr":{"Add":[{"Mul":[{"Bm25":{"field":"body","query":"x"}},{"Lit":2.0}]},)"
       R"({"Lit":1.0}]},"ascending":true,"var":"d","reads_end":false}})"},
      // A bare field reads the node a row ends on.
      {"SELECT d FROM MATCH (d) ORDER BY VECTOR_L2(emb, [1]) + n",
       R"({"Score":{"expr":{"Add":[{"VectorL2":{"field":"emb","query":[1.0]}},{"Field":"n"}]},)"
       R"("ascending":true,"var":null,"reads_end":true}})"},
  };
  // Score keys are compared as JSON so that the shape of the tree is checked: BM25(d.body, 'x') *
  // 2 + 1 must be an Add over a Mul, which shows that multiplication binds tighter.
  for (const auto& [sql, want] : scores) {
    MatchQuery o = parse_select_ok(sql);
    ASSERT_TRUE(o.order_by) << sql;
    std::string out;
    write_match_order_json(*o.order_by, out);
    EXPECT_EQ(out, want) << sql;
  }

  // On a token that does not start the clause, parse_order_by returns nullopt and leaves the
  // position at 0, so the caller can offer the same token to the next clause.
  Parser none = parser_for("LIMIT 1");
  EXPECT_EQ(parse_order_by(none), std::nullopt);
  EXPECT_EQ(none.pos(), 0u);
}

// Names compare with case, so x and X differ. An absent GROUP BY and an empty condition list
// mention no variable, which lets callers ask without checking for presence first.
TEST(MatchSelectTest, NameTests) {
  const GroupByPairs pairs{{"a", "x"}};
  EXPECT_TRUE(group_by_mentions(pairs, "a", "x"));
  EXPECT_FALSE(group_by_mentions(pairs, "a", "X"));
  EXPECT_TRUE(group_by_mentions_var(pairs, "a"));
  EXPECT_FALSE(group_by_mentions_var(std::nullopt, "a"));
  EXPECT_FALSE(conditions_mention_var({}, "a"));
}

// Compares the full message, so a change of wording or of the token reported fails here. The token
// after "got" shows how far the parser came before it gave up.
TEST(MatchSelectTest, Errors) {
  // Shared by the rows that read a field of p in the select list, inside an aggregate, a
  // concatenation or a CASE, in WHERE and in GROUP BY.
  const std::string path_msg =
      "InvalidValue: invalid value: path variable 'p' is read only via length(p) / nodes(p) / "
      "relationships(p), not dotted field access";
  const std::string or_msg =
      "InvalidValue: invalid value: OR is not supported in a MATCH WHERE; write the alternatives "
      "as UNION arms";
  // Some rows show a rule beyond plain syntax. Beside COUNT(*), a.name is refused because only
  // a.city is grouped. The name bm25 in WHERE must be followed by a parenthesis, so bm25.score is
  // not read as a field of a variable.
  const std::pair<const char*, std::string> cases[] = {
      {"SELEC a FROM MATCH (a)", "Expected: expected SELECT, got `Ident(\"SELEC\")`"},
      {"", "UnexpectedEnd: unexpected end of input, expected SELECT"},
      {"SELECT a MATCH (a)", "Expected: expected FROM, got `Kw(Match)`"},
      {"SELECT a FROM (a)", "Expected: expected MATCH, got `LParen`"},
      {"SELECT a FROM MATCH", "UnexpectedEnd: unexpected end of input, expected ("},
      {"SELECT a FROM MATCH (a) WHERE a = 1", "Expected: expected ., got `Eq`"},
      {"SELECT a FROM MATCH (a) WHERE a.x BETWEEN 1 OR 2", "Expected: expected AND, got `Kw(Or)`"},
      {"SELECT a FROM MATCH (a) WHERE a.x", "Expected: expected comparison operator (=, !=, <>, "
                                            "<, >, <=, >=, ILIKE), got `Eof`"},
      {"SELECT a FROM MATCH (a) WHERE", "UnexpectedEnd: unexpected end of input, expected identifier"},
      {"SELECT a FROM MATCH (a) GROUP a.x", "Expected: expected BY, got `Ident(\"a\")`"},
      {"SELECT a FROM MATCH (a) ORDER a.x", "Expected: expected BY, got `Ident(\"a\")`"},
      {"SELECT a FROM MATCH (a) ORDER BY", "UnexpectedEnd: unexpected end of input, expected identifier"},
      {"SELECT a.name, COUNT(*) FROM MATCH (a:people) GROUP BY a.city",
       "NotGrouped: column \"a.name\" must appear in the GROUP BY clause or be used in an "
       "aggregate function"},
      {"SELECT a FROM MATCH (a) LIMIT -1", "InvalidValue: invalid value: expected non-negative "
                                           "integer, got -1"},
      {"SELECT UPPER(a.name) FROM MATCH (a)", "Expected: expected FROM, got `LParen`"},
      {"SELECT 42 FROM MATCH (a)",
       "Expected: expected field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, "
       "PATH_*, CASE, NOW, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH), got `Num(42.0)`"},
      {"SELECT a FROM MATCH (a) WHERE bm25.score > 1", "Expected: expected (, got `Dot`"},
      // The path variable is read through its functions only.
      {"SELECT p FROM MATCH p = (a:people)-[:KNOWS]->(b)", path_msg},
      {"SELECT SUM(a.x * p.w) FROM MATCH p = (a)-->(b)", path_msg},
      {"SELECT a.x || p.name FROM MATCH p = (a)-->(b)", path_msg},
      {"SELECT CASE WHEN p.x = 1 THEN 1 END FROM MATCH p = (a)-->(b)", path_msg},
      {"SELECT length(p) FROM MATCH p = (a)-->(b) WHERE p.x = 1", path_msg},
      {"SELECT length(p) FROM MATCH p = (a)-->(b) GROUP BY p.x", path_msg},
      // Alternatives are refused rather than dropped.
      {"SELECT a FROM MATCH (a) WHERE a.x = 1 OR a.y = 2", or_msg},
      {"SELECT a FROM MATCH (a) WHERE bm25(a.b, 'q') > 1 OR a.y = 2", or_msg},
      // A score function's name always starts a score key.
      {"SELECT a FROM MATCH (a) ORDER BY search_score",
       "UnexpectedEnd: unexpected end of input, expected ("},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(select_error(sql), want) << sql;

  // Neither of these mentions the path variable as a node.
  EXPECT_EQ(select_error("SELECT length(p), relationships(p) FROM MATCH p = (a)-->(b) ORDER BY "
                         "p.x"),
            "ok");
  // The bare variable a is accepted although GROUP BY lists only a.city.
  EXPECT_EQ(select_error("SELECT a FROM MATCH (a:people) GROUP BY a.city"), "ok");
}

}  // namespace
}  // namespace qv
