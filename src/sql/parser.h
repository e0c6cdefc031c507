// Parser: the state of one parse (tokens, bound parameters, position) and the token
// readers every SQL parser shares, so that all parse errors read alike. A Parser lives for
// one parse on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/nesting.h"
#include "sql/token.h"

namespace qv {

class Parser {
 public:
  // A list that does not end with Eof gets one, so the current token is always defined.
  Parser(std::vector<Token> tokens, std::vector<JsonValue> params);

  const std::vector<Token>& tokens() const { return tokens_; }
  // The tokens, taken from a parser that is done.
  std::vector<Token> take_tokens() && { return std::move(tokens_); }
  const std::vector<JsonValue>& params() const { return params_; }
  size_t pos() const { return pos_; }
  // Back to an earlier position (for parsers that try an alternative).
  void rewind(size_t pos) { pos_ = pos < tokens_.size() ? pos : tokens_.size() - 1; }

  // The current token, not consumed.
  const Token& peek() const { return tokens_[pos_]; }
  // The token after the current one (the Eof at the end).
  const Token& peek_next() const { return tokens_[pos_ + 1 < tokens_.size() ? pos_ + 1 : pos_]; }
  bool at_end() const { return tokens_[pos_].kind == TokenKind::Eof; }

  // The current token; moves on unless that token is the Eof. The reference stays valid for
  // the parser's life: the list never changes once parsing starts.
  const Token& advance() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }

  // The shared failure rule. On the wanted token: consume it. At the Eof: UnexpectedEnd
  // with `expected`. Otherwise: Expected with `expected` and the token's debug text. A
  // failure leaves the position unchanged.
  void expect_keyword(Keyword kw, std::string_view expected);
  // For a kind without payload: LParen "(", RParen ")", LBracket "[", Dot ".", ...
  void expect_token(TokenKind kind, std::string_view expected);
  void expect_comma();

  // A name: an identifier's or quoted text's text, or a keyword's lower-case spelling.
  // The token is consumed also when it is refused (the Eof excepted).
  std::string expect_ident();

  // The value bound to $n; ParamOutOfRange (n, count) when there is none.
  const JsonValue& param(uint64_t n) const;

  // Failures at the current token, by the shared rule (UnexpectedEnd at the Eof).
  [[noreturn]] void fail_expected(std::string_view expected) const;

  // One level of recursion that the bracket check does not see (a NOT of a NOT, a minus
  // of a minus): a recursive parser holds a guard while it descends, and the level past
  // kMaxNestingDepth fails with the nesting error instead of exhausting the stack.
  class NestingGuard {
   public:
    explicit NestingGuard(Parser& p);
    ~NestingGuard() { --p_.prefix_depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    Parser& p_;
  };
  size_t prefix_depth() const { return prefix_depth_; }

 private:
  std::vector<Token> tokens_;
  std::vector<JsonValue> params_;
  size_t pos_ = 0;
  size_t prefix_depth_ = 0;
};

// The key of a JSON path operator: a keyword's lower-case spelling or an identifier's or
// quoted text's text, consumed; any other token gives "" and stays in place. Never fails.
std::string take_name_token(Parser& p);

// A name, optionally qualified once: doc.body and body both give body.
std::string parse_field_name_arg(Parser& p);

// The text with a-z raised to A-Z, every other byte unchanged.
std::string ascii_upper_copy(std::string_view text);

}  // namespace qv
