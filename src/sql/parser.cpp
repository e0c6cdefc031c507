/*
 * The token cursor's checks and name readers, on which the SQL parsers are built. An expect call
 * either steps past the token it wants or throws a QueryError, which tells running out of text
 * apart from a wrong token.
 */
#include "sql/parser.h"

#include <fmt/format.h>

#include <utility>

#include "sql/query_error.h"

namespace qv {

Parser::Parser(std::vector<Token> tokens, std::vector<JsonValue> params)
    : tokens_(std::move(tokens)), params_(std::move(params)) {
  // Even an empty list gets an Eof, so the parsers have an end token to stop at.
  if (tokens_.empty() || tokens_.back().kind != TokenKind::Eof) {
    tokens_.push_back(Token::simple(TokenKind::Eof));
  }
}

void Parser::fail_expected(std::string_view expected) const {
  const Token& t = peek();
  if (t.kind == TokenKind::Eof) throw QueryError::unexpected_end(expected);
  throw QueryError::expected(expected, token_debug_text(t));
}

void Parser::expect_keyword(Keyword kw, std::string_view expected) {
  if (!peek().is_keyword(kw)) fail_expected(expected);
  advance();
}

void Parser::expect_token(TokenKind kind, std::string_view expected) {
  if (peek().kind != kind) fail_expected(expected);
  advance();
}

void Parser::expect_comma() { expect_token(TokenKind::Comma, ","); }

// Strings and keywords pass as names too; a keyword yields its lower-case text, so LIMIT reads as
// limit.
std::string Parser::expect_ident() {
  const Token& t = advance();
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Str:
      return t.text;
    case TokenKind::Kw:
      return std::string(keyword_lower_text(t.keyword));
    case TokenKind::Eof:
      throw QueryError::unexpected_end("identifier");
    default:
      throw QueryError::expected("identifier", token_debug_text(t));
  }
}

const JsonValue& Parser::param(uint64_t n) const {
  // Parameters count from 1: with two bound, $2 is params_[1], and $0 or $3 throws. Testing 0
  // keeps n - 1 from wrapping.
  if (n == 0 || n > params_.size()) throw QueryError::param_out_of_range(n, params_.size());
  return params_[n - 1];
}

Parser::NestingGuard::NestingGuard(Parser& p) : p_(p) {
  // Tested before the increment, so a refused level is not counted.
  if (p_.prefix_depth_ >= kMaxNestingDepth)
    throw QueryError::invalid_value(nesting_too_deep_text());
  ++p_.prefix_depth_;
}

// Unlike expect_ident this does not throw: a token that is no name gives an empty string and stays
// unread.
std::string take_name_token(Parser& p) {
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Kw: {
      std::string name(keyword_lower_text(t.keyword));
      p.advance();
      return name;
    }
    case TokenKind::Ident:
    case TokenKind::Str:
      return p.advance().text;
    default:
      return {};
  }
}

// A qualifier is read and dropped: a.price gives price.
std::string parse_field_name_arg(Parser& p) {
  std::string name = p.expect_ident();
  if (p.peek().is(TokenKind::Dot)) {
    p.advance();
    name = p.expect_ident();
  }
  return name;
}

std::string ascii_upper_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace qv
