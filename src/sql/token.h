// Tokens and keywords of the SQL dialect: what the tokenizer produces and every parser reads.
// A token's debug text (Kw(From), Ident("x"), Num(1.0), Comma) is what parse errors show.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// In this order; the position is the kind's number.
enum class TokenKind : uint8_t {
  Kw,
  Ident,
  Str,
  Num,
  Star,
  Comma,
  Eq,
  Neq,
  Gt,
  Lt,
  Gte,
  Lte,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Arrow,
  LongArrow,
  BackArrow,
  Colon,
  LBracket,
  RBracket,
  Dot,
  DotDot,
  Dash,
  Plus,
  Slash,
  Concat,
  VecCosineOp,
  VecL2Op,
  VecDotOp,
  VecL1Op,
  ArrayContains,
  Param,
  Eof,
  // A bracketed list of plain numbers where a vector literal stands, read in one pass.
  NumList,
};
inline constexpr size_t kTokenKindCount = 36;

// In this order; the member names are the keywords' debug texts.
// clang-format off
enum class Keyword : uint8_t {
  Select, From, Where, And, Order, By, Asc, Desc, Limit, Offset,
  All, Between, In, Like, ILike, Null, True, False, Insert, Into,
  Values, Delete, Update, Set, Match, Return, Union, Create, Table, Index,
  On, Using, Primary, Key, With, VectorNear, Not, Or, Is, As,
  Count, Sum, Avg, Min, Max, Distinct, Group, Having, Show, Drop,
  If, Exists, Alter, Column, Rename, To, Add, Default, Reindex, Case,
  When, Then, Else, End, Explain, Analyze, Any, None_, Single, Begin,
  Commit, Rollback, Compact,
};
// clang-format on
inline constexpr size_t kKeywordCount = 73;

// "Select", "VectorNear", "None_".
std::string_view keyword_name(Keyword k);
// The SQL spelling: "SELECT", "VECTOR_NEAR", "NONE".
std::string_view keyword_sql_text(Keyword k);
// The spelling in small letters ("select", "vector_near", "none"), used where a keyword
// stands in place of a name.
std::string_view keyword_lower_text(Keyword k);
// The keyword spelled by a word already raised to capitals, if any.
std::optional<Keyword> keyword_from_upper(std::string_view upper_word);

// "Comma", "LParen", "Eof", ...: the kind's name.
std::string_view token_kind_name(TokenKind kind);

// A plain value; only Kw, Ident, Str, Num, Param and NumList use their payload fields. A
// long text holds a token for every few bytes, so the fields are packed: a Param's number and
// a Num's magnitude never live in one token and share their word.
struct Token {
  TokenKind kind = TokenKind::Eof;
  Keyword keyword = Keyword::Select;  // Kw
  // Num written without a point whose value fits in 64 bits: the exact integer, as its
  // magnitude with num's sign. Such a literal is an integer value, not a float.
  bool integral = false;
  std::string text;  // Ident (the word as written), Str (the content)
  double num = 0;    // Num
  union {
    uint64_t param = 0;  // Param: 1 or more
    uint64_t magnitude;  // Num, when integral
  };
  // NumList: the numbers in order, each the value a Num token of its text holds (shared, so
  // that copying the token stays cheap).
  std::shared_ptr<const std::vector<double>> numbers{};

  static Token simple(TokenKind kind) {
    Token t;
    t.kind = kind;
    return t;
  }
  static Token kw(Keyword k) {
    Token t = simple(TokenKind::Kw);
    t.keyword = k;
    return t;
  }
  static Token ident(std::string s) {
    Token t = simple(TokenKind::Ident);
    t.text = std::move(s);
    return t;
  }
  static Token str(std::string s) {
    Token t = simple(TokenKind::Str);
    t.text = std::move(s);
    return t;
  }
  static Token number(double v) {
    Token t = simple(TokenKind::Num);
    t.num = v;
    return t;
  }
  static Token integer(double v, uint64_t magnitude) {
    Token t = number(v);
    t.integral = true;
    t.magnitude = magnitude;
    return t;
  }
  static Token parameter(uint64_t n) {
    Token t = simple(TokenKind::Param);
    t.param = n;
    return t;
  }

  bool is(TokenKind k) const { return kind == k; }
  bool is_keyword(Keyword k) const { return kind == TokenKind::Kw && keyword == k; }

  // Kinds without payload compare by kind alone.
  bool operator==(const Token& o) const;
};

// Kw(From), Ident("a\"b"), Str("x\n"), Num(3.0), Num(1e16), Param(1), Comma, Eof, NumList(128).
std::string token_debug_text(const Token& t);

}  // namespace qv
