// Score expressions: precedence and associativity, the score functions, parameters, where
// an expression stops, and its errors.
#include "sql/score_expr_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "select_test_util.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::json_params;
using test::parser_for;
using test::query_error_of;

// Runs score expression texts through parse_score_expr and checks the JSON written from the
// result, the token the parser stops at and the exact error message. Each row gets its own Parser,
// built by parser_for from the text and a JSON parameter list, so no state passes between rows.
// query_error_of hands back the error a call raised, or nothing, which lets accepted and refused
// texts be tested in the same way. The last test pins two separate limits: how deep the expression
// may be and how far the parser may recurse.
struct Row {
  const char* sql;
  const char* params;
  const char* want;  // the expression's JSON form
  const char* rest;  // the debug text of the token left over
};

TEST(ScoreExprParser, Expressions) {
  const Row rows[] = {
      {"1 + 2 * 3", "[]", R"({"Add":[{"Lit":1.0},{"Mul":[{"Lit":2.0},{"Lit":3.0}]}]})", "Eof"},
      {"(1 + 2) * 3", "[]", R"({"Mul":[{"Add":[{"Lit":1.0},{"Lit":2.0}]},{"Lit":3.0}]})", "Eof"},
      {"8 / 4 / 2", "[]", R"({"Div":[{"Div":[{"Lit":8.0},{"Lit":4.0}]},{"Lit":2.0}]})", "Eof"},
      {"a - b - c", "[]",
       R"({"Sub":[{"Sub":[{"Field":"a"},{"Field":"b"}]},{"Field":"c"}]})", "Eof"},
      {"-x", "[]", R"({"Neg":{"Field":"x"}})", "Eof"},
      {"- -x", "[]", R"({"Neg":{"Neg":{"Field":"x"}}})", "Eof"},
      {"-2", "[]", R"({"Lit":-2.0})", "Eof"},
      // The tokenizer reads -1 as one number: the expression ends before it.
      {"s -1", "[]", R"({"Field":"s"})", "Num(-1.0)"},
      {"s - 1", "[]", R"({"Sub":[{"Field":"s"},{"Lit":1.0}]})", "Eof"},
      {"Doc->'a'->>'b' DESC", "[]", R"({"Field":"__JP_TEXT__Doc__a__b"})", "Kw(Desc)"},
      {"$1 * w, x", "[2.5]", R"({"Mul":[{"Lit":2.5},{"Field":"w"}]})", "Comma"},
      {"BM25(d.body, 'cat') AS s", "[]", R"({"Bm25":{"field":"body","query":"cat"}})", "Kw(As)"},
      {"bm25_norm(body, 'cat')", "[]", R"({"Bm25Norm":{"field":"body","query":"cat","k":1.0}})",
       "Eof"},
      {"BM25_NORM(body, $1, 0.5)", R"(["cat"])",
       R"({"Bm25Norm":{"field":"body","query":"cat","k":0.5}})", "Eof"},
      {"SEARCH_SCORE('helo')", "[]", R"({"SearchScore":{"query":"helo"}})", "Eof"},
      {"VECTOR_COSINE(emb, $1)", "[[0.5, 0.25]]",
       R"({"VectorCosine":{"field":"emb","query":[0.5,0.25]}})", "Eof"},
      {"VECTOR_L2(e, [1]) + VECTOR_DOT(e, [2]) - VECTOR_L1(e, [3])", "[]",
       R"({"Sub":[{"Add":[{"VectorL2":{"field":"e","query":[1.0]}},{"VectorDot":{"field":"e","query":[2.0]}}]},{"VectorL1":{"field":"e","query":[3.0]}}]})",
       "Eof"},
      {"ST_DISTANCE(loc, POINT(2.5 48.5))", "[]",
       R"({"StDistance":{"field":"loc","lat":48.5,"lon":2.5}})", "Eof"},
  };
  for (const Row& r : rows) {
    // The parser takes one expression and leaves the rest to its caller. From "$1 * w, x" it reads
    // the product and stops at the comma, so what peek returns afterwards is part of the contract.
    Parser p = parser_for(r.sql, json_params(r.params));
    std::string got;
    auto e = query_error_of([&] { parse_score_expr(p).write_json(got); });
    // The message is streamed only when the check fails, which is when e holds an error, so e is
    // not dereferenced while empty.
    EXPECT_FALSE(e) << r.sql << ": " << e->message;
    EXPECT_EQ(got, r.want) << r.sql;
    EXPECT_EQ(token_debug_text(p.peek()), r.rest) << r.sql;
  }
}

TEST(ScoreExprParser, Errors) {
  // Ends in "got " so that a row only has to append the debug text of the token found where an
  // operand should start.
  const std::string operand =
      "expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, "
      "VECTOR_DOT, VECTOR_L1, ST_DISTANCE, or parentheses), got ";
  const std::pair<const char*, std::string> rows[] = {
      {"bm25 + 1", "expected (, got `Plus`"},
      {"'x' + 1", operand + "`Str(\"x\")`"},
      {"1 +", operand + "`Eof`"},
      {"", operand + "`Eof`"},
      {"(1 + 2", "unexpected end of input, expected )"},
      {"ST_DISTANCE(loc, POINT(2.35, 48.85))", "expected number, got `Comma`"},
      {"VECTOR_COSINE(emb, [1, 2, x])", "expected number or ], got `Ident(\"x\")`"},
      {"VECTOR_COSINE(emb, [1, -x])", "expected number after -, got `Ident(\"x\")`"},
      {"BM25(body, cat)", "expected string literal, got `Ident(\"cat\")`"},
      {"BM25(body 'cat')", "expected ,, got `Str(\"cat\")`"},
      {"$2", "parameter $2 out of range (only 1 parameter(s) provided)"},
      {"$1 + 1", "parameter $1: expected number"},
  };
  for (const auto& [sql, message] : rows) {
    // One string parameter serves the whole table: $2 is then out of range, and $1 exists but is
    // not a number.
    Parser p = parser_for(sql, json_params(R"(["s"])"));
    auto e = query_error_of([&] { parse_score_expr(p); });
    // Must be an ASSERT, because the next line dereferences e.
    ASSERT_TRUE(e.has_value()) << sql;
    EXPECT_EQ(e->message, message) << sql;
  }
  // The first list holds an array with a string in it, the second a bare string. Both must give
  // the same message.
  for (const char* param : {R"([["a"]])", R"(["a"])"}) {
    Parser p = parser_for("VECTOR_COSINE(emb, $1)", json_params(param));
    auto e = query_error_of([&] { parse_score_expr(p); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "parameter $1: expected array of numbers");
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ScoreExprParser, DepthBound) {
  const std::string expr_deep = "invalid value: expression nesting too deep (> 128 levels)";
  // A minus chain recurses; past the recursion budget it stops before building anything.
  const std::string recursion_deep =
      "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  // An empty message means the text is accepted. Operators and operand both count as levels: "1"
  // followed by 127 times " * 1" is 127 nested products over a literal, 128 levels, and one more
  // factor makes 129. In the same way 127 minus signs over x just fit.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("1").append(repeat(" * 1", 127)), ""},
      {std::string("1").append(repeat(" * 1", 128)), expr_deep},
      {std::string("1").append(repeat(" + 1", 128)), expr_deep},
      {repeat("- ", 127) + "x", ""},
      {repeat("- ", 128) + "x", expr_deep},
      {repeat("- ", 300) + "x", recursion_deep},
  };
  for (const auto& [sql, message] : cases) {
    Parser p = parser_for(sql);
    auto e = query_error_of([&] { parse_score_expr(p); });
    if (message.empty()) {
      // These texts run to hundreds of characters, so a failure prints only the first 40.
      EXPECT_FALSE(e) << sql.substr(0, 40);
    } else {
      ASSERT_TRUE(e) << sql.substr(0, 40);
      EXPECT_EQ(e->message, message) << sql.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace qv
