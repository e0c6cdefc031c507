#include "sql/score_expr_parser.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "query/variant_support.h"
#include "sql/field_text.h"
#include "sql/literals.h"
#include "sql/query_error.h"

namespace qv {

namespace {

constexpr std::string_view kOperandText =
    "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, "
    "VECTOR_DOT, VECTOR_L1, ST_DISTANCE, or parentheses)";

ScoreExpr expression(Parser& p);

ScoreExpr function_call(Parser& p, const std::string& upper) {
  p.expect_token(TokenKind::LParen, "(");
  if (upper == "SEARCH_SCORE") {
    std::string query = parse_string_or_param(p);
    p.expect_token(TokenKind::RParen, ")");
    return ScoreExpr::SearchScore{std::move(query)};
  }
  std::string field = parse_field_name_arg(p);
  p.expect_comma();
  if (upper == "BM25" || upper == "BM25_NORM") {
    std::string query = parse_string_or_param(p);
    if (upper == "BM25") {
      p.expect_token(TokenKind::RParen, ")");
      return ScoreExpr::Bm25{std::move(field), std::move(query)};
    }
    double k = 1.0;
    if (p.peek().is(TokenKind::Comma)) {
      p.advance();
      k = parse_literal(p);
    }
    p.expect_token(TokenKind::RParen, ")");
    return ScoreExpr::Bm25Norm{std::move(field), std::move(query), k};
  }
  if (upper == "ST_DISTANCE") {
    const auto [lon, lat] = parse_point_literal(p);
    p.expect_token(TokenKind::RParen, ")");
    return ScoreExpr::StDistance{std::move(field), lat, lon};
  }
  std::vector<float> query = parse_vector_literal(p);
  p.expect_token(TokenKind::RParen, ")");
  if (upper == "VECTOR_COSINE") return ScoreExpr::VectorCosine{std::move(field), std::move(query)};
  if (upper == "VECTOR_L2") return ScoreExpr::VectorL2{std::move(field), std::move(query)};
  if (upper == "VECTOR_DOT") return ScoreExpr::VectorDot{std::move(field), std::move(query)};
  return ScoreExpr::VectorL1{std::move(field), std::move(query)};
}

ScoreExpr primary(Parser& p) {
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Num:
      return ScoreExpr::Lit{p.advance().num};
    case TokenKind::Param:
      return ScoreExpr::Lit{parse_literal(p)};
    case TokenKind::LParen: {
      p.advance();
      ScoreExpr inner = expression(p);
      p.expect_token(TokenKind::RParen, ")");
      return inner;
    }
    case TokenKind::Ident: {
      std::string name = p.advance().text;
      const std::string upper = ascii_upper_copy(name);
      if (is_score_function(upper)) return function_call(p, upper);
      return ScoreExpr::Field{parse_field_path(p, std::move(name))};
    }
    default:
      // The Eof too: an operand is due, so its debug text is the answer.
      throw QueryError::expected(kOperandText, token_debug_text(t));
  }
}

ScoreExpr unary(Parser& p) {
  if (!p.peek().is(TokenKind::Dash)) return primary(p);
  Parser::NestingGuard guard(p);
  p.advance();
  return ScoreExpr::Neg{unary(p)};
}

ScoreExpr term(Parser& p) {
  ScoreExpr left = unary(p);
  while (p.peek().is(TokenKind::Star) || p.peek().is(TokenKind::Slash)) {
    const bool mul = p.advance().is(TokenKind::Star);
    ScoreExpr right = unary(p);
    if (mul) {
      left = ScoreExpr::Mul{std::move(left), std::move(right)};
    } else {
      left = ScoreExpr::Div{std::move(left), std::move(right)};
    }
  }
  return left;
}

ScoreExpr expression(Parser& p) {
  ScoreExpr left = term(p);
  while (p.peek().is(TokenKind::Plus) || p.peek().is(TokenKind::Dash)) {
    const bool add = p.advance().is(TokenKind::Plus);
    ScoreExpr right = term(p);
    if (add) {
      left = ScoreExpr::Add{std::move(left), std::move(right)};
    } else {
      left = ScoreExpr::Sub{std::move(left), std::move(right)};
    }
  }
  return left;
}

}  // namespace

bool is_score_function(std::string_view u) {
  return u == "BM25" || u == "BM25_NORM" || u == "SEARCH_SCORE" || u == "VECTOR_COSINE" ||
         u == "VECTOR_L2" || u == "VECTOR_DOT" || u == "VECTOR_L1" || u == "ST_DISTANCE";
}

ScoreExpr parse_score_expr(Parser& p) {
  try {
    return expression(p);
  } catch (const NestingError&) {
    throw QueryError::invalid_value(
        fmt::format("expression nesting too deep (> {} levels)", kMaxQueryNesting));
  }
}

}  // namespace qv
