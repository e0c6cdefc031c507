/*
 * Parses score expressions by recursive descent: expression reads sums, term products, unary signs
 * and primary operands, each level calling the next tighter one. Primary goes back to expression
 * for parentheses and hands score function names to function_call. All levels advance one shared
 * Parser and leave a token they cannot use to their caller. The qualifier list is passed down
 * unchanged, and its being null or not decides how a dotted name is read.
 */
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

// The variables a MATCH score names, one entry per field it reads ("" where the field has
// no variable); null where names are not variables (a collection select), whose qualifier
// is dropped as before.
using Qualifiers = std::vector<std::string>;

ScoreExpr expression(Parser& p, Qualifiers* q);

// A field argument, `field` or `var.field`.
std::string field_argument(Parser& p, Qualifiers* q) {
  // With a list, each field read adds one entry in reading order, which keeps entries and fields
  // in step: `BM25(d.body, 'x') + rank` gives "d", then "".
  if (q == nullptr) return parse_field_name_arg(p);
  std::string name = p.expect_ident();
  if (!p.peek().is(TokenKind::Dot)) {
    q->emplace_back();
    return name;
  }
  p.advance();
  q->push_back(std::move(name));
  return p.expect_ident();
}

// Expects the name already consumed and `upper` accepted by is_score_function. The last return
// takes whatever no branch matched as VECTOR_L1, so a function added to that list needs its own
// branch here.
ScoreExpr function_call(Parser& p, const std::string& upper, Qualifiers* q) {
  p.expect_token(TokenKind::LParen, "(");
  if (upper == "SEARCH_SCORE") {
    // It scores the node a row is scored on, so it reads that node as an unnamed field does.
    if (q != nullptr) q->emplace_back();
    std::string query = parse_string_or_param(p);
    p.expect_token(TokenKind::RParen, ")");
    return ScoreExpr::SearchScore{std::move(query)};
  }
  std::string field = field_argument(p, q);
  p.expect_comma();
  if (upper == "BM25" || upper == "BM25_NORM") {
    std::string query = parse_string_or_param(p);
    if (upper == "BM25") {
      p.expect_token(TokenKind::RParen, ")");
      return ScoreExpr::Bm25{std::move(field), std::move(query)};
    }
    // The third argument is optional; without it k is 1.0.
    double k = 1.0;
    if (p.peek().is(TokenKind::Comma)) {
      p.advance();
      k = parse_literal(p);
    }
    p.expect_token(TokenKind::RParen, ")");
    return ScoreExpr::Bm25Norm{std::move(field), std::move(query), k};
  }
  if (upper == "ST_DISTANCE") {
    // The literal yields longitude first, while StDistance takes latitude first, hence the swapped
    // order below.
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

ScoreExpr primary(Parser& p, Qualifiers* q) {
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Num:
      return ScoreExpr::Lit{p.advance().num};
    case TokenKind::Param:
      return ScoreExpr::Lit{parse_literal(p)};
    case TokenKind::LParen: {
      p.advance();
      ScoreExpr inner = expression(p, q);
      p.expect_token(TokenKind::RParen, ")");
      return inner;
    }
    case TokenKind::Ident: {
      std::string name = p.advance().text;
      const std::string upper = ascii_upper_copy(name);
      // A score function name is never read as a field here: without a "(" after it, function_call
      // fails. The capitals are just for this test; a field keeps its own spelling.
      if (is_score_function(upper)) return function_call(p, upper, q);
      if (q != nullptr) {
        if (p.peek().is(TokenKind::Dot)) {
          p.advance();
          // expect_ident runs before the exchange, so for `d.rank` the list gets "d" and `name`
          // becomes "rank".
          q->push_back(std::exchange(name, p.expect_ident()));
        } else {
          q->emplace_back();
        }
      }
      return ScoreExpr::Field{parse_field_path(p, std::move(name))};
    }
    default:
      // The Eof too: an operand is due, so its debug text is the answer.
      throw QueryError::expected(kOperandText, token_debug_text(t));
  }
}

ScoreExpr unary(Parser& p, Qualifiers* q) {
  if (!p.peek().is(TokenKind::Dash)) return primary(p, q);
  // A run of minus signs recurses without any bracket, so the bracket count cannot bound it; the
  // guard does.
  Parser::NestingGuard guard(p);
  p.advance();
  return ScoreExpr::Neg{unary(p, q)};
}

// Builds to the left, so `8 / 4 * 2` is (8 / 4) * 2 = 4, not 1. The sign belongs to the operand:
// `-a * b` is (-a) * b.
ScoreExpr term(Parser& p, Qualifiers* q) {
  ScoreExpr left = unary(p, q);
  while (p.peek().is(TokenKind::Star) || p.peek().is(TokenKind::Slash)) {
    const bool mul = p.advance().is(TokenKind::Star);
    ScoreExpr right = unary(p, q);
    if (mul) {
      left = ScoreExpr::Mul{std::move(left), std::move(right)};
    } else {
      left = ScoreExpr::Div{std::move(left), std::move(right)};
    }
  }
  return left;
}

// Also builds to the left: `10 - 4 - 3` is 3, not 9. Since term takes whole products first, `1 + 2
// * 3` becomes Add of 1 and Mul of 2 and 3.
ScoreExpr expression(Parser& p, Qualifiers* q) {
  ScoreExpr left = term(p, q);
  while (p.peek().is(TokenKind::Plus) || p.peek().is(TokenKind::Dash)) {
    const bool add = p.advance().is(TokenKind::Plus);
    ScoreExpr right = term(p, q);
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

ScoreExpr parse_score_expr(Parser& p) { return parse_score_expr(p, nullptr); }

ScoreExpr parse_score_expr(Parser& p, std::vector<std::string>* variables) {
  try {
    // NestingError may rise from any depth of the descent, so it is turned into a QueryError once,
    // at the outermost call. After a failure `variables` may still hold the entries pushed before
    // it.
    return expression(p, variables);
  } catch (const NestingError&) {
    throw QueryError::invalid_value(
        fmt::format("expression nesting too deep (> {} levels)", kMaxQueryNesting));
  }
}

}  // namespace qv
