// The collection SELECT: select items, clause order, ORDER BY, LIMIT/OFFSET, grouping, the
// form choice and the end-of-query rule, as SQL text to the pipeline's JSON form.
#include <gtest/gtest.h>

#include <string>

#include "query/column_spec.h"
#include "select_test_util.h"
#include "sql/parser.h"
#include "sql/query_error.h"
#include "sql/table_names.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::parser_for;
using test::pipeline_of;
using test::query_error_of;
using test::with_hashes;
using K = QueryError::Kind;

struct Row {
  const char* sql;
  const char* params;
  const char* want;  // H(x) for SeaHash(x)
};

void expect_rows(const Row* begin, const Row* end) {
  for (const Row* r = begin; r != end; ++r) {
    std::string got;
    auto e = query_error_of([&] { got = pipeline_of(r->sql, r->params); });
    EXPECT_FALSE(e) << r->sql << ": " << e->message;
    EXPECT_EQ(got, with_hashes(r->want)) << r->sql;
  }
}

TEST(SelectParser, Pipelines) {
  const Row rows[] = {
      {"SELECT * FROM users", "[]", R"([{"Collection":H(users)}])"},
      {"select * from public.users", "[]", R"([{"Collection":H(users)}])"},
      {"SELECT t.* FROM PUBLIC.users;", "[]", R"([{"Collection":H(users)}])"},
      {"SELECT * FROM ALL", "[]", R"(["All"])"},
      {"SELECT * FROM all LIMIT 1", "[]", R"(["All",{"Take":1}])"},
      {"SELECT DISTINCT name FROM users WHERE age > 30 ORDER BY name DESC LIMIT 10 OFFSET 5", "[]",
       R"([{"Collection":H(users)},{"WhereGt":["age",30.0]},"Distinct",{"Sort":[["name",false]]},{"Skip":5},{"Take":10},{"Select":["name"]}])"},
      // LIMIT and OFFSET in either order, repeated: the last one holds.
      {"SELECT * FROM t OFFSET 5 LIMIT 10", "[]",
       R"([{"Collection":H(t)},{"Skip":5},{"Take":10}])"},
      {"SELECT * FROM t LIMIT 10 OFFSET 5", "[]",
       R"([{"Collection":H(t)},{"Skip":5},{"Take":10}])"},
      {"SELECT * FROM t LIMIT 3 LIMIT 4 OFFSET 0", "[]",
       R"([{"Collection":H(t)},{"Skip":0},{"Take":4}])"},
      {"SELECT * FROM t OFFSET 5", "[]", R"([{"Collection":H(t)},{"Skip":5}])"},
      {"SELECT * FROM t LIMIT 2.9", "[]", R"([{"Collection":H(t)},{"Take":2}])"},
      {"SELECT * FROM t LIMIT 99999999999999999999999", "[]",
       R"([{"Collection":H(t)},{"Take":18446744073709551615}])"},
      {"SELECT * FROM t LIMIT $1", "[7]", R"([{"Collection":H(t)},{"Take":7}])"},
      // ORDER BY: fields ascending by default, scores best first, aliases of scores.
      {"SELECT * FROM t ORDER BY score", "[]", R"([{"Collection":H(t)},{"Sort":[["score",true]]}])"},
      {"SELECT * FROM t ORDER BY a, b DESC, doc->'x' ASC", "[]",
       R"([{"Collection":H(t)},{"Sort":[["a",true],["b",false],["__JP_OBJ__doc__x",true]]}])"},
      {"SELECT * FROM t ORDER BY BM25(body, 'q')", "[]",
       R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"q"}},"ascending":false}}])"},
      {"SELECT * FROM t ORDER BY BM25(body, 'q') ASC", "[]",
       R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"q"}},"ascending":true}}])"},
      {"SELECT BM25(body, 'q') AS s FROM t ORDER BY s", "[]",
       R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"q"}},"ascending":true}},{"ScoreProject":[[{"Bm25":{"field":"body","query":"q"}},"s"]]},{"Select":[]}])"},
      // Several keys sort from the last to the first, each sort stable; a score alias among
      // them sorts by its score.
      {"SELECT BM25(body, 'q') AS s FROM t ORDER BY s DESC, t", "[]",
       R"([{"Collection":H(t)},{"Sort":[["t",true]]},{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"q"}},"ascending":false}},{"ScoreProject":[[{"Bm25":{"field":"body","query":"q"}},"s"]]},{"Select":[]}])"},
      {"SELECT * FROM t ORDER BY a, b DESC, BM25(body, 'q'), c", "[]",
       R"([{"Collection":H(t)},{"Sort":[["c",true]]},{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"q"}},"ascending":false}},{"Sort":[["a",true],["b",false]]}])"},
      {"SELECT * FROM t ORDER BY emb <-> [0.1, 0.2]", "[]",
       R"([{"Collection":H(t)},{"SortByVector":{"field":"emb","query":[0.1,0.2],"metric":"L2"}}])"},
      {"SELECT * FROM t ORDER BY e <=> $1 LIMIT 3", "[[1]]",
       R"([{"Collection":H(t)},{"SortByVector":{"field":"e","query":[1.0],"metric":"Cosine"}},{"Take":3}])"},
      {"SELECT * FROM t ORDER BY e <#> [1]", "[]",
       R"([{"Collection":H(t)},{"SortByVector":{"field":"e","query":[1.0],"metric":"Dot"}}])"},
      {"SELECT * FROM t ORDER BY e <+> [1]", "[]",
       R"([{"Collection":H(t)},{"SortByVector":{"field":"e","query":[1.0],"metric":"L1"}}])"},
      // Score items after *: projections and no Select step.
      {"SELECT *, BM25(body, 'q') FROM t", "[]",
       R"([{"Collection":H(t)},{"ScoreProject":[[{"Bm25":{"field":"body","query":"q"}},"_bm25_body_score"]]}])"},
      {"SELECT name, VECTOR_COSINE(e, [1]) * 2 AS v FROM t", "[]",
       R"([{"Collection":H(t)},{"ScoreProject":[[{"Mul":[{"VectorCosine":{"field":"e","query":[1.0]}},{"Lit":2.0}]},"v"]]},{"Select":["name"]}])"},
      // Grouping: GroupBy, Having, Distinct in this order; HAVING without GROUP BY.
      {"SELECT DISTINCT city, COUNT(*) AS n FROM t GROUP BY city HAVING COUNT(*) > 1", "[]",
       R"([{"Collection":H(t)},{"GroupBy":["city"]},{"Having":[{"WhereGt":["__AGG__COUNT__*",1.0]}]},"Distinct",{"Select":["city","__AS__n\u0001__AGG__COUNT__*"]}])"},
      {"SELECT COUNT(*) AS n FROM t HAVING COUNT(*) > 1", "[]",
       R"([{"Collection":H(t)},{"Having":[{"WhereGt":["__AGG__COUNT__*",1.0]}]},{"Select":["__AS__n\u0001__AGG__COUNT__*"]}])"},
      // ORDER BY an alias sorts documents by the aliased member; group rows by a GROUP BY
      // field they do not show through a hidden column.
      {"SELECT name AS n FROM t ORDER BY n DESC", "[]",
       R"([{"Collection":H(t)},{"Sort":[["name",false]]},{"Select":["__AS__n\u0001name"]}])"},
      {"SELECT COUNT(*) AS c FROM t GROUP BY name ORDER BY name", "[]",
       R"([{"Collection":H(t)},{"GroupBy":["name"]},{"Sort":[["\u0002hidden\u00021",true]]},{"Select":["__AS__c\u0001__AGG__COUNT__*","__AS__\u0002hidden\u00021\u0001name"]}])"},
      {"SELECT name AS n, upper(x), doc->'a' FROM t GROUP BY name", "[]",
       R"([{"Collection":H(t)},{"GroupBy":["name"]},{"Select":["__AS__n\u0001name","__FUNC__UPPER__x","__JP_OBJ__doc__a"]}])"},
  };
  expect_rows(std::begin(rows), std::end(rows));
}

// Select items, read back as the columns of the Select step.
TEST(SelectParser, SelectItems) {
  const Row rows[] = {
      {"SELECT name, name AS n, \"count\" FROM t", "[]",
       R"(["name","__AS__n\u0001name","count"])"},
      {"SELECT u.name, count FROM t", "[]", R"(["name","count"])"},
      {"SELECT COUNT(*), count(distinct city) AS c, SUM(x), avg(x) AS a, MIN(x), MAX(x) FROM t",
       "[]",
       R"(["__AGG__COUNT__*","__AS__c\u0001__AGG__COUNTD__city","__AGG__SUM__x","__AS__a\u0001__AGG__AVG__x","__AGG__MIN__x","__AGG__MAX__x"])"},
      {"SELECT upper(name), LEN(a), trim(a), year(created) AS y, age_days(c), "
       "JSON_ARRAY_LENGTH(tags) FROM t",
       "[]",
       R"(["__FUNC__UPPER__name","__FUNC__LEN__a","__FUNC__TRIM__a","__AS__y\u0001__FUNC__YEAR__created","__FUNC__AGE_DAYS__c","__FUNC__JSON_ARRAY_LENGTH__tags"])"},
      {"SELECT now(), NOW() AS n, UUIDV4(), UUIDV5('ns', $1) FROM t", R"(["nm"])",
       R"(["__FUNC__NOW__","__AS__n\u0001__FUNC__NOW__","__FUNC__UUIDV4__","__FUNC__UUIDV5__'ns__'nm"])"},
      {"SELECT CONCAT(a, '-'), REPLACE(a, 'x', $1), DATE_TRUNC('day', ts) AS d FROM t", R"(["y"])",
       R"(["__FUNC__CONCAT__a__'-","__FUNC__REPLACE__a__'x__'y","__AS__d\u0001__FUNC__DATE_TRUNC__'day__ts"])"},
      {"SELECT SUBSTRING(name, 1.9, 3), SUBSTRING(name, 0, 100000000), SUBSTRING(n, -0, 1) "
       "FROM t",
       "[]",
       R"(["__FUNC__SUBSTRING__name__1_3","__FUNC__SUBSTRING__name__0_100000000","__FUNC__SUBSTRING__n__0_1"])"},
      {"SELECT ST_CENTROID(g), ST_ASGEOJSON(g) AS j, doc->'a'->>'b' AS p FROM t", "[]",
       R"(["__ST_Centroid__g","__AS__j\u0001__ST_AsGeoJSON__g","__AS__p\u0001__JP_TEXT__doc__a__b"])"},
      {"SELECT CASE WHEN age >= 18 THEN 'adult' ELSE 'minor' END AS grp FROM t", "[]",
       R"(["__AS__grp\u0001__CASE__{\"branches\":[[{\"var\":\"\",\"field\":\"age\",\"op\":\"Gte\",\"val\":18},\"adult\"]],\"else_val\":\"minor\"}"])"},
      {"SELECT CASE WHEN a = $1 THEN 1 WHEN b ILIKE 'x%' THEN 2 END FROM t", "[true]",
       R"(["__CASE__{\"branches\":[[{\"var\":\"\",\"field\":\"a\",\"op\":\"Eq\",\"val\":true},1],[{\"var\":\"\",\"field\":\"b\",\"op\":\"ILike\",\"val\":\"x%\"},2]],\"else_val\":null}"])"},
      // bm25 without a call is a field.
      {"SELECT bm25 FROM t", "[]", R"(["bm25"])"},
  };
  for (const Row& r : rows) {
    std::string got;
    auto e = query_error_of([&] { got = pipeline_of(r.sql, r.params); });
    EXPECT_FALSE(e) << r.sql << ": " << e->message;
    EXPECT_EQ(got, with_hashes(std::string(R"([{"Collection":H(t)},{"Select":)") + r.want + "}]"))
        << r.sql;
  }
}

// Names and parameters are values: a text that spells a marker stays a member name or a
// literal argument, whatever the executor's column reader would make of the raw text.
TEST(SelectParser, NamesAndParametersStayValues) {
  auto columns = [](std::string_view sql, std::string_view params) {
    SelectQuery q = test::select_of(sql, params);
    const auto& steps = std::get<SelectQuery::PipelineForm>(q.value).steps;
    return steps.back().get_if<Step::Select>()->columns;
  };
  auto cols = columns(
      "SELECT \"__AGG__SUM__x\", \"a__b\" AS \"__FUNC__NOW__\", CONCAT(c_, $1), "
      "REPLACE(x, $1, '__') FROM t",
      R"(["__FUNC__NOW__"])");
  ASSERT_EQ(cols.size(), 4u);
  ColumnSpec member = ColumnSpec::parse(cols[0]);
  EXPECT_EQ(member.body, ColumnSpec::Body(ColumnSpec::Member{"__AGG__SUM__x"}));
  ColumnSpec aliased = ColumnSpec::parse(cols[1]);
  EXPECT_EQ(aliased.aliases, std::vector<std::string>{"__FUNC__NOW__"});
  EXPECT_EQ(aliased.body, ColumnSpec::Body(ColumnSpec::Member{"a__b"}));
  EXPECT_EQ(ColumnSpec::parse(cols[2]).body,
            ColumnSpec::Body(ColumnSpec::Function{
                "CONCAT", {ColumnArg::field_ref("c_"),
                           ColumnArg::literal(JsonValue::string("__FUNC__NOW__"))}}));
  EXPECT_EQ(ColumnSpec::parse(cols[3]).body,
            ColumnSpec::Body(ColumnSpec::Function{
                "REPLACE", {ColumnArg::field_ref("x"),
                            ColumnArg::literal(JsonValue::string("__FUNC__NOW__")),
                            ColumnArg::literal(JsonValue::string("__"))}}));
}

struct ErrorRow {
  const char* sql;
  const char* params;
  K kind;
  const char* message;
};

TEST(SelectParser, Errors) {
  const ErrorRow rows[] = {
      {"", "[]", K::UnexpectedEnd, "unexpected end of input, expected SELECT"},
      {"EXPLAIN SELECT * FROM t", "[]", K::Expected, "expected SELECT, got `Kw(Explain)`"},
      {"MATCH (a) RETURN a", "[]", K::Expected,
       "expected SELECT ... FROM MATCH (...), got `bare MATCH statement — write it as `SELECT "
       "... FROM MATCH (...)``"},
      {"SELECT a WHERE b = 1", "[]", K::Expected, "expected FROM, got `Kw(Where)`"},
      {"SELECT a", "[]", K::UnexpectedEnd, "unexpected end of input, expected FROM"},
      {"SELECT * FROM 'users'", "[]", K::Expected,
       "expected collection name or ALL, got `Str(\"users\")`"},
      {"SELECT * FROM where", "[]", K::Expected, "expected collection name or ALL, got `Kw(Where)`"},
      {"SELECT * FROM", "[]", K::UnexpectedEnd,
       "unexpected end of input, expected collection name or ALL"},
      {"SELECT * FROM sales.orders", "[]", K::SchemaNotFound, "schema \"sales\" does not exist"},
      {"SELECT *, x FROM t", "[]", K::InvalidValue,
       "invalid value: cannot mix * with plain fields; use score functions with AS alias after *"},
      {"SELECT name, COUNT(*) FROM t GROUP BY city", "[]", K::NotGrouped,
       "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT n AS x FROM t GROUP BY m", "[]", K::NotGrouped,
       "column \"n\" must appear in the GROUP BY clause or be used in an aggregate function"},
      // HAVING and a group's ORDER BY read only what a group knows.
      {"SELECT * FROM t HAVING COUNT(*) > 1", "[]", K::NotGrouped,
       "column \"*\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT city FROM t GROUP BY city HAVING age > 1", "[]", K::NotGrouped,
       "column \"age\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT city FROM t GROUP BY city ORDER BY age", "[]", K::NotGrouped,
       "column \"age\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT * FROM t GROUP city", "[]", K::Expected, "expected BY, got `Ident(\"city\")`"},
      {"SELECT * FROM t ORDER", "[]", K::UnexpectedEnd, "unexpected end of input, expected BY"},
      {"SELECT * FROM t LIMIT -1", "[]", K::InvalidValue,
       "invalid value: expected non-negative integer, got -1"},
      {"SELECT * FROM t OFFSET $1", R"(["3"])", K::ParamType, "parameter $1: expected number"},
      {"SELECT * FROM t LIMIT", "[]", K::UnexpectedEnd, "unexpected end of input, expected number"},
      {"SELECT * FROM t UNION SELECT * FROM u", "[]", K::Expected,
       "expected end of query, got `UNION — plain `SELECT … UNION SELECT …` is not supported; use "
       "`SELECT … FROM MATCH … UNION SELECT … FROM MATCH …`, or run the two SELECTs separately "
       "and merge`"},
      // Items.
      {"SELECT UPPER(name) AS u FROM t", "[]", K::Expected, "expected FROM, got `Kw(As)`"},
      {"SELECT SUM(DISTINCT x) FROM t", "[]", K::Expected, "expected ), got `Ident(\"x\")`"},
      {"SELECT foo(x) FROM t", "[]", K::Expected, "expected FROM, got `LParen`"},
      {"SELECT doc->'a'->>'b'->'c' FROM t", "[]", K::Expected, "expected FROM, got `Arrow`"},
      {"SELECT UUIDV5('ns', $1) FROM t", "[5]", K::ParamType, "parameter $1: expected string"},
      {"SELECT CONCAT(a, b) FROM t", "[]", K::Expected,
       "expected string literal, got `Ident(\"b\")`"},
      {"SELECT SUBSTRING(n, 1, $3) FROM t", "[1]", K::ParamOutOfRange,
       "parameter $3 out of range (only 1 parameter(s) provided)"},
      {"SELECT SUBSTRING(n, 0, 100000001) FROM t", "[]", K::InvalidValue,
       "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
      {"SELECT SUBSTRING(n, -1, 1) FROM t", "[]", K::InvalidValue,
       "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
      {"SELECT SUBSTRING(n, 1, -1) FROM t", "[]", K::InvalidValue,
       "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
      {"SELECT CASE END FROM t", "[]", K::InvalidValue,
       "invalid value: CASE requires at least one WHEN branch"},
      {"SELECT CASE WHEN a LIKE 1 THEN 2 END FROM t", "[]", K::Expected,
       "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Kw(Like)`"},
      {"SELECT CASE WHEN a = 1 2 END FROM t", "[]", K::Expected,
       "expected THEN, got `Num(2.0)`"},
      {"SELECT BM25(body, 'cat') * 2 FROM t", "[]", K::InvalidValue,
       "invalid value: score expression in SELECT requires AS alias"},
      {"SELECT name AS 5 FROM t", "[]", K::Expected, "expected identifier, got `Num(5.0)`"},
  };
  for (const ErrorRow& r : rows) {
    auto e = query_error_of([&] { pipeline_of(r.sql, r.params); });
    ASSERT_TRUE(e.has_value()) << r.sql;
    EXPECT_EQ(e->kind, r.kind) << r.sql;
    EXPECT_EQ(e->message, r.message) << r.sql;
  }
}

// Text after the last clause is refused, so that a misspelled, misplaced or unsupported
// clause cannot silently answer another question.
TEST(SelectParser, EndOfQuery) {
  const std::pair<const char*, const char*> rows[] = {
      {"SELECT * FROM t WHER b = 1", "Ident(\"WHER\")"},
      {"SELECT * FROM t ORDER BY a WHERE b = 1", "Kw(Where)"},
      {"SELECT * FROM t ORDER BY age-1", "Num(-1.0)"},
      {"SELECT * FROM t ORDER BY emb <-> [1] DESC", "Kw(Desc)"},
      {"SELECT * FROM t HAVING COUNT(*) > 1 GROUP BY a", "Kw(Group)"},
      {"SELECT * FROM t LIMIT 1 WHERE a = 1", "Kw(Where)"},
      {"SELECT * FROM t t2", "Ident(\"t2\")"},
      {"SELECT * FROM t WHERE a = 1 b = 2", "Ident(\"b\")"},
      {"SELECT * FROM t WHERE a = 1)", "RParen"},
  };
  for (const auto& [sql, got] : rows) {
    auto e = query_error_of([&] { pipeline_of(sql); });
    ASSERT_TRUE(e.has_value()) << sql;
    EXPECT_EQ(e->message, std::string("expected end of query, got `") + got + "`") << sql;
  }
  // Semicolons and comments are not tokens.
  EXPECT_EQ(pipeline_of("SELECT * FROM t; -- done"), with_hashes(R"([{"Collection":H(t)}])"));
}

TEST(SelectParser, ExpressionDepthIsAQueryError) {
  // A step holding an expression adds one level: 127 levels of expression fit in it.
  std::string sum = "BM25(b, 'q')";
  for (int i = 0; i < 126; ++i) sum += " + 1";
  EXPECT_FALSE(query_error_of([&] { pipeline_of("SELECT " + sum + " AS s FROM t"); }));
  EXPECT_FALSE(query_error_of([&] { pipeline_of("SELECT * FROM t ORDER BY " + sum); }));
  for (const std::string& sql :
       {"SELECT " + sum + " + 1 AS s FROM t", "SELECT * FROM t ORDER BY " + sum + " + 1",
        "SELECT * FROM t ORDER BY " + sum + " + 1 + 1"}) {
    auto e = query_error_of([&] { pipeline_of(sql); });
    ASSERT_TRUE(e) << sql.substr(0, 60);
    EXPECT_EQ(e->message, "invalid value: expression nesting too deep (> 128 levels)");
  }
}

TEST(SelectParser, FormChoice) {
  const std::pair<const char*, SelectForm> rows[] = {
      {"SELECT * FROM users", SelectForm::Collection},
      {"SELECT * FROM t WHERE x IN (1, 2) ORDER BY a, b", SelectForm::Collection},
      {"SELECT * FROM t GROUP BY a, b", SelectForm::Collection},
      {"INSERT INTO t", SelectForm::Collection},
      {"SELECT a FROM MATCH (a:users)", SelectForm::Match},
      {"SELECT a FROM MATCH (a)-[:T]->(b) UNION SELECT b FROM MATCH (b)", SelectForm::Match},
      // A comma after WITH or in a later UNION arm stays with the MATCH select.
      {"SELECT x FROM MATCH (a)-[:T]->(b) WITH a, b MATCH (b)-[:U]->(c)", SelectForm::Match},
      {"SELECT a FROM MATCH (a) UNION SELECT a, b FROM MATCH (a)-[]->(b)", SelectForm::Match},
      {"SELECT a FROM MATCH ({k: 1, j: 2})", SelectForm::Match},
      {"SELECT p FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x'", SelectForm::Shortest},
      {"select p from match shortest (a)-[p]->(b)", SelectForm::Shortest},
      {"SELECT * FROM users, teams", SelectForm::Join},
      // WHERE does not end the walk: a pattern item may carry its own WHERE.
      {"SELECT a FROM MATCH (a:u)-[:T]->(d) WHERE a._key = 'x', teams AS t", SelectForm::Join},
      {"SELECT p FROM MATCH SHORTEST (a)-[p]->(b) WHERE a._key = 'x', t", SelectForm::Join},
  };
  for (const auto& [sql, form] : rows) {
    EXPECT_EQ(choose_select_form(tokenize(sql)), form) << sql;
  }
}

TEST(TableNames, TableNameReader) {
  const std::pair<const char*, const char*> ok[] = {
      {"users", "users"},   {"public.users", "users"}, {"PUBLIC.users", "users"},
      {"'My T'", "My T"},   {"index", "index"},        {"public.\"x y\"", "x y"},
  };
  for (const auto& [sql, want] : ok) {
    Parser p = parser_for(sql);
    EXPECT_EQ(parse_table_name(p), want) << sql;
    EXPECT_TRUE(p.at_end()) << sql;
  }
  auto e = query_error_of([] {
    Parser p = parser_for("main.users");
    parse_table_name(p);
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "schema \"main\" does not exist");
}

}  // namespace
}  // namespace qv
