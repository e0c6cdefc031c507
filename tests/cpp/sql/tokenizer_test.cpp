#include "sql/tokenizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "sql/literals.h"
#include "sql/parser.h"
#include "sql/query_error.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::query_error_of;
using test::token_texts;

struct StreamCase {
  std::string sql;
  std::string tokens;
};

TEST(TokenizerTest, TokenStreams) {
  const StreamCase cases[] = {
      // Only Eof: nothing, whitespace, semicolons, comments.
      {"", "Eof"},
      {" \t\r\n\f;;", "Eof"},
      {"-- just a note", "Eof"},
      {"/* a */ ; -- b", "Eof"},
      {"/* open", "Eof"},
      {"--", "Eof"},
      {"x--", "Ident(\"x\") Eof"},
      // Keywords, identifiers.
      {"SeLeCt", "Kw(Select) Eof"},
      {"select_x selects", "Ident(\"select_x\") Ident(\"selects\") Eof"},
      {"sélect", "Ident(\"sélect\") Eof"},
      {"VECTOR_NEAR vector_near none NONE",
       "Kw(VectorNear) Kw(VectorNear) Kw(None_) Kw(None_) Eof"},
      {"ilike Rollback", "Kw(ILike) Kw(Rollback) Eof"},
      {"_x Ünïcode 東京 x2", "Ident(\"_x\") Ident(\"Ünïcode\") Ident(\"東京\") Ident(\"x2\") Eof"},
      {"BM25 ST_DWITHIN upper", "Ident(\"BM25\") Ident(\"ST_DWITHIN\") Ident(\"upper\") Eof"},
      {"students/ali a/b", "Ident(\"students/ali\") Ident(\"a/b\") Eof"},
      {"a / b", "Ident(\"a\") Slash Ident(\"b\") Eof"},
      {"1/2", "Num(1.0) Slash Num(2.0) Eof"},
      // Strings.
      {"'a''b'", "Str(\"a'b\") Eof"},
      {"\"a\"\"b\"", "Str(\"a\\\"b\") Eof"},
      {"'say \"hi\"\\'", "Str(\"say \\\"hi\\\"\\\\\") Eof"},
      {"''''", "Str(\"'\") Eof"},
      {"'a;--b/*'", "Str(\"a;--b/*\") Eof"},
      {"'line\nbreak\ttab'", "Str(\"line\\nbreak\\ttab\") Eof"},
      // Text past ASCII keeps its characters; a byte that is not UTF-8 reads as U+FFFD.
      {"'\xC3\xA9t\xE6\x9D\xB1''\xFFz'", "Str(\"\xC3\xA9t\xE6\x9D\xB1'\xEF\xBF\xBDz\") Eof"},
      {"\xC3\xA9" "a b", "Ident(\"\xC3\xA9" "a\") Ident(\"b\") Eof"},
      // Numbers.
      {"1.5 3. 0.25", "Num(1.5) Num(3.0) Num(0.25) Eof"},
      {"1..5", "Num(1.0) DotDot Num(5.0) Eof"},
      {".5", "Dot Num(5.0) Eof"},
      {"1e5", "Num(1.0) Ident(\"e5\") Eof"},
      {"10000000000000000 12345678901234567890", "Num(1e16) Num(1.2345678901234567e19) Eof"},
      {"0.0001 0.00001 0.000015", "Num(0.0001) Num(1e-5) Num(1.5e-5) Eof"},
      {"007", "Num(7.0) Eof"},
      // Minus, arrows and comments.
      {"a-1", "Ident(\"a\") Num(-1.0) Eof"},
      {"a - 1", "Ident(\"a\") Dash Num(1.0) Eof"},
      {"- 1", "Dash Num(1.0) Eof"},
      {"-0.5 -0", "Num(-0.5) Num(-0.0) Eof"},
      {"-->", "Dash Arrow Eof"},
      {"--->", "Eof"},
      {"<--", "BackArrow Dash Eof"},
      {"->> -> <-", "LongArrow Arrow BackArrow Eof"},
      {"a<-1", "Ident(\"a\") BackArrow Num(1.0) Eof"},
      {"x -- note\ny", "Ident(\"x\") Ident(\"y\") Eof"},
      {"/* a */ x", "Ident(\"x\") Eof"},
      {"/**/x", "Ident(\"x\") Eof"},
      {"/*/ x */y", "Ident(\"y\") Eof"},
      // Operators.
      {"<> != = == < > <= >=", "Neq Neq Eq Eq Eq Lt Gt Lte Gte Eof"},
      {"<=> <-> <#> <+> @>", "VecCosineOp VecL2Op VecDotOp VecL1Op ArrayContains Eof"},
      {"<= <- <>1", "Lte BackArrow Neq Num(1.0) Eof"},
      {"<+1", "Lt Plus Num(1.0) Eof"},
      {">> ::", "Gt Gt Colon Colon Eof"},
      {"( ) { } [ ] * + , : . .. ||",
       "LParen RParen LBrace RBrace LBracket RBracket Star Plus Comma Colon Dot DotDot Concat Eof"},
      // Parameters.
      {"$1 $01 $18446744073709551615", "Param(1) Param(1) Param(18446744073709551615) Eof"},
      {"$12abc", "Param(12) Ident(\"abc\") Eof"},
      // Several statements: no separator token.
      {"SELECT 1; SELECT 2", "Kw(Select) Num(1.0) Kw(Select) Num(2.0) Eof"},
  };
  for (const StreamCase& c : cases) {
    EXPECT_EQ(token_texts(c.sql), c.tokens) << "input: " << c.sql;
  }
}

TEST(TokenizerTest, TokenPayloads) {
  auto toks = tokenize("Name 'it''s' 2.5 $3 FROM");
  ASSERT_EQ(toks.size(), 6u);
  EXPECT_EQ(toks[0].text, "Name");
  EXPECT_EQ(toks[1].text, "it's");
  EXPECT_EQ(toks[2].num, 2.5);
  EXPECT_EQ(toks[3].param, 3u);
  EXPECT_TRUE(toks[4].is_keyword(Keyword::From));
  EXPECT_TRUE(toks[5].is(TokenKind::Eof));
}

TEST(TokenizerTest, HugeDigitRunsReadAsInfinityOrZero) {
  const std::string big(400, '9');
  auto toks = tokenize(big + " -" + big + " 0." + std::string(400, '0') + "1");
  ASSERT_EQ(toks.size(), 4u);
  EXPECT_EQ(token_debug_text(toks[0]), "Num(inf)");
  EXPECT_EQ(token_debug_text(toks[1]), "Num(-inf)");
  EXPECT_EQ(token_debug_text(toks[2]), "Num(0.0)");
}

// Every number reads as the nearest double of its decimal, short or long (the short ones
// take a road of their own), in a token and in a vector literal alike; glibc's strtod, which
// rounds correctly, is the judge.
TEST(TokenizerTest, NumbersReadAsTheNearestDouble) {
  std::mt19937_64 rng(50);
  auto digits = [&](size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + rng() % 10));
    return d;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = rng() % 3 == 0 ? "-" : "";
    text += digits(1 + rng() % 12);
    if (rng() % 4 != 0) {
      text += '.';
      text += digits(1 + rng() % 12);
    }
    const double want = std::strtod(text.c_str(), nullptr);
    const std::vector<Token> toks = tokenize(text);
    ASSERT_EQ(toks.size(), 2u) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(toks[0].num), std::bit_cast<uint64_t>(want)) << text;
    std::string list = "[1, ";
    list += text;
    list += ']';
    size_t pos = 0;
    std::optional<std::vector<double>> numbers = read_number_list(list, pos);
    ASSERT_TRUE(numbers && numbers->size() == 2) << list;
    EXPECT_EQ(std::bit_cast<uint64_t>((*numbers)[1]), std::bit_cast<uint64_t>(want)) << list;
    // The 32-bit reader gives those numbers narrowed, and moves as far.
    std::vector<float> narrow = {7.0f};
    size_t end = 0;
    ASSERT_TRUE(read_number_list_f32(list, end, narrow)) << list;
    ASSERT_EQ(end, pos) << list;
    ASSERT_EQ(narrow.size(), 2u) << list;
    EXPECT_EQ(std::bit_cast<uint32_t>(narrow[1]), std::bit_cast<uint32_t>(to_f32_nearest(want)))
        << list;
  }
  // Where the list reader gives none, so does the 32-bit one, and the place stays.
  for (std::string_view list :
       {"[1, 2", "[1 /* c */]", "[1..2]", "[1.2.3]", "[x]", "(1)", "[- 1]"}) {
    std::vector<float> out;
    size_t a = 0, b = 0;
    EXPECT_FALSE(read_number_list(list, a)) << list;
    EXPECT_FALSE(read_number_list_f32(list, b, out)) << list;
    EXPECT_EQ(b, 0u) << list;
  }
  std::vector<float> big;
  size_t at = 0;
  ASSERT_TRUE(read_number_list_f32("[99999999999999999999999999999999999999999, 3.5]", at, big));
  EXPECT_TRUE(std::isinf(big[0]) && big[1] == 3.5f);
}

// A vector literal read straight into 32-bit floats gives what the one-pass list reader gives,
// narrowed: the same numbers bit for bit, the same end, and none where it gives none. Lists
// are made of short and long numbers, signs, points and separators in the forms a client
// writes and in forms the plain lists do not take (a range, a second point, a lone sign, a
// minus inside a number, tabs, semicolons, stray bytes, no closing bracket), ending anywhere
// from the text's last byte to well before it.
TEST(TokenizerTest, VectorLiteralReadsAsTheListReaderNarrowed) {
  std::mt19937_64 rng(5050);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto digits = [&](size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + pick(10)));
    return d;
  };
  const char* const seps[] = {",", ",", ",", " ", ", ", ",,", "  ", "\t", ";", ",\n"};
  const char* const odd[] = {"1..2", "1.2.3", "--1", "-", "1-2", ".5", "5.", "/", "a",
                             "\"", "1e5", "+1", "0x1", "-.5", "1.-2", "\xC3\xA9"};
  // The first rounds take these lists instead: separators where no number stands between
  // them (at either end, doubled, alone), a lone sign, no closing bracket.
  const std::vector<std::string> fixed = {"[]", "[,]", "[ ]", "[,1]", "[1,]", "[ 1 ]", "[1,,2]",
                                    "[1 ,2]", "[, ,]", "[1,2", "[-]", "[-,1]", "[1]"};
  for (int i = 0; i < 40000; ++i) {
    std::string list = "[";
    const size_t count = pick(12);
    const bool plain = pick(3) != 0;  // short forms and commas only, mostly
    for (size_t j = 0; j < count; ++j) {
      if (j > 0) list += plain ? "," : seps[pick(std::size(seps))];
      if (!plain && pick(12) == 0) {
        list += odd[pick(std::size(odd))];
        continue;
      }
      if (pick(4) == 0) list += '-';
      const size_t whole = 1 + (plain ? pick(4) : pick(18));
      list += digits(whole);
      if (pick(5) != 0) {
        list += '.';
        list += digits(plain ? 1 + pick(11) : pick(20));
      }
    }
    if (pick(20) != 0) list += ']';
    if (pick(2) == 0) list += ", 10)";
    if (static_cast<size_t>(i) < fixed.size()) list = fixed[static_cast<size_t>(i)];
    size_t pos = 0;
    const std::optional<std::vector<double>> numbers = read_number_list(list, pos);
    std::vector<float> narrow = {7.0f};
    size_t end = 0;
    const bool read = read_number_list_f32(list, end, narrow);
    ASSERT_EQ(read, numbers.has_value()) << list;
    if (!read) {
      EXPECT_EQ(end, 0u) << list;
      continue;
    }
    ASSERT_EQ(end, pos) << list;
    ASSERT_EQ(narrow.size(), numbers->size()) << list;
    for (size_t j = 0; j < narrow.size(); ++j) {
      ASSERT_EQ(std::bit_cast<uint32_t>(narrow[j]),
                std::bit_cast<uint32_t>(to_f32_nearest((*numbers)[j])))
          << list << " at " << j;
    }
  }
}

TEST(TokenizerTest, ErrorRows) {
  struct Case {
    std::string sql;
    QueryError::Kind kind;
    std::string message;
  };
  using K = QueryError::Kind;
  const Case cases[] = {
      {"a ! b", K::Expected, "expected =, got ` `"},
      {"!x", K::Expected, "expected =, got `x`"},
      {"!", K::Expected, "expected =, got `end`"},
      {"@x", K::Expected, "expected > after @, got `x`"},
      {"a @", K::Expected, "expected > after @, got `end`"},
      {"a | b", K::Expected, "expected valid SQL token, got `|`"},
      {"$", K::Expected, "expected parameter index after $, got `$`"},
      {"$x", K::Expected, "expected parameter index after $, got `$`"},
      {"$0", K::InvalidValue, "invalid value: parameter index starts at $1, not $0"},
      {"$000", K::InvalidValue, "invalid value: parameter index starts at $1, not $0"},
      {"$18446744073709551616", K::InvalidNumber, "invalid number: `18446744073709551616`"},
      {"1.2.3", K::InvalidNumber, "invalid number: `1.2.3`"},
      {"x = -1.2.3", K::InvalidNumber, "invalid number: `-1.2.3`"},
      {"#", K::Expected, "expected valid SQL token, got `#`"},
      {"<#", K::Expected, "expected valid SQL token, got `#`"},
      {"a % b", K::Expected, "expected valid SQL token, got `%`"},
      {"&", K::Expected, "expected valid SQL token, got `&`"},
      {"?", K::Expected, "expected valid SQL token, got `?`"},
      {"^", K::Expected, "expected valid SQL token, got `^`"},
      {"~", K::Expected, "expected valid SQL token, got `~`"},
      {"`a`", K::Expected, "expected valid SQL token, got ```"},
      {"\\", K::Expected, "expected valid SQL token, got `\\`"},
      {"a\vb", K::Expected, "expected valid SQL token, got `\v`"},
      {"a\xC2\xA0"
       "b",
       K::Expected, "expected valid SQL token, got `\xC2\xA0`"},
      {"\xE2\x82\xAC", K::Expected, "expected valid SQL token, got `\xE2\x82\xAC`"},
      {"!\xE2\x82\xAC", K::Expected, "expected =, got `\xE2\x82\xAC`"},
      {"@\xC3", K::Expected, "expected > after @, got `\xEF\xBF\xBD`"},
      {std::string("a\0b", 3), K::Expected, std::string("expected valid SQL token, got `\0`", 33)},
      // A byte that is not UTF-8 reads as U+FFFD, which starts no token.
      {"\xFF", K::Expected, "expected valid SQL token, got `\xEF\xBF\xBD`"},
      // A string literal left open.
      {"'abc", K::UnexpectedEnd, "unexpected end of input, expected ' closing the string literal"},
      {"'", K::UnexpectedEnd, "unexpected end of input, expected ' closing the string literal"},
      {"x = 'a''", K::UnexpectedEnd,
       "unexpected end of input, expected ' closing the string literal"},
      {"\"a", K::UnexpectedEnd, "unexpected end of input, expected \" closing the string literal"},
      {"'\xC3\xA9", K::UnexpectedEnd,
       "unexpected end of input, expected ' closing the string literal"},
      // The first failure wins.
      {"# $0", K::Expected, "expected valid SQL token, got `#`"},
  };
  for (const Case& c : cases) {
    auto err = query_error_of([&] { tokenize(c.sql); });
    ASSERT_TRUE(err.has_value()) << "input: " << c.sql;
    EXPECT_EQ(err->kind, c.kind) << "input: " << c.sql;
    EXPECT_EQ(err->message, c.message) << "input: " << c.sql;
  }
}

// What reading a vector literal gives: its numbers, or the error's text.
using LiteralOutcome = std::variant<std::vector<float>, std::string>;

LiteralOutcome read_literal(const std::string& sql, size_t at) {
  try {
    Parser p(tokenize(sql), {});
    p.rewind(at);
    return parse_vector_literal(p);
  } catch (const QueryError& e) {
    return e.render();
  }
}

// Where a vector literal stands, a bracketed number list is one NumList token; it must read
// exactly as the same list read token by token (no vector context before it) reads, errors
// included.
// `head`, `n` copies of `c`, `tail` (appended in place: GCC 12 warns falsely on the same
// text built with operator+ here).
std::string repeated_between(std::string_view head, char c, size_t n, std::string_view tail) {
  std::string s(head);
  s.append(n, c);
  s.append(tail);
  return s;
}

TEST(TokenizerTest, VectorLiteralsReadAsTheirTokensWould) {
  const std::string lists[] = {
      "[]", "[1]", "[1, 2.5, -3]", "[ 0.125 ,-0.5,7 ]", "[,1,,2,]", "[1-2]", "[1 2]",
      "[\n1;\t2\r\f]", "[00012.50, -0]", "[99999999999999999999999999999999999999999]",
      "[0.0000000000000000000000000000000000000000000000001]",
      repeated_between("[", '9', 400, "]"), repeated_between("[0.", '0', 400, "1]"),
      // Not plain lists: the token road and its errors.
      "[1..2]", "[1.2.3]", "[1.]", "[.5]", "[- 1]", "[--1\n]", "[1 --c\n, 2]", "[/*c*/1]",
      "[1e5]", "[x]", "[1, 'a']", "[[1]]", "[1, 2", "[", "[-]", "[1, $1]", "[１]"};
  for (const std::string& list : lists) {
    // Token by token: no vector context before the bracket.
    const LiteralOutcome want = read_literal("x " + list, 1);
    const std::string contexts[] = {"VECTOR_NEAR(emb, ", "vector_near ( \"emb\" , ",
                                    "VECTOR_COSINE(doc.emb, ", "ORDER BY emb <-> ",
                                    "ORDER BY emb <#>"};
    for (const std::string& before : contexts) {
      const std::string sql = before + list;
      const std::vector<Token> toks = [&] {
        try {
          return tokenize(sql);
        } catch (const QueryError&) {
          return std::vector<Token>{};
        }
      }();
      size_t at = 0;
      while (at < toks.size() && !toks[at].is(TokenKind::NumList) &&
             !toks[at].is(TokenKind::LBracket)) {
        ++at;
      }
      EXPECT_EQ(read_literal(sql, at), want) << sql;
    }
  }
  // The plain lists do become one token there, and only there.
  EXPECT_EQ(test::token_texts("VECTOR_NEAR(emb, [1, -2.5])"),
            "Kw(VectorNear) LParen Ident(\"emb\") Comma NumList(2) RParen Eof");
  EXPECT_EQ(test::token_texts("emb <=> [1]"), "Ident(\"emb\") VecCosineOp NumList(1) Eof");
  EXPECT_EQ(test::token_texts("SELECT [1, 2]"),
            "Kw(Select) LBracket Num(1.0) Comma Num(2.0) RBracket Eof");
  EXPECT_EQ(test::token_texts("f(emb, [1])"),
            "Ident(\"f\") LParen Ident(\"emb\") Comma LBracket Num(1.0) RBracket RParen Eof");
}

TEST(TokenizerTest, StringsMayHoldAnything) {
  // Inside quotes no character fails, and bytes pass through.
  auto toks = tokenize("'#%&?\v\xC2\xA0|@$0'");
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0].text, "#%&?\v\xC2\xA0|@$0");
}

TEST(TrimStatementEndTest, RemovesOnlyTrailingSemicolons) {
  EXPECT_EQ(trim_statement_end("v;;"), "v");
  EXPECT_EQ(trim_statement_end("v; "), "v; ");
  EXPECT_EQ(trim_statement_end(";"), "");
  EXPECT_EQ(trim_statement_end("a;b;"), "a;b");
  EXPECT_EQ(trim_statement_end(""), "");
}

TEST(TokenTest, DebugTextsOfPayloads) {
  EXPECT_EQ(token_debug_text(Token::str("a\"b\\c")), "Str(\"a\\\"b\\\\c\")");
  EXPECT_EQ(token_debug_text(Token::str(std::string("\r\0\x01\x1b\x7f", 5))),
            "Str(\"\\r\\0\\u{1}\\u{1b}\\u{7f}\")");
  EXPECT_EQ(token_debug_text(Token::str("\xC2\x85\xC3\xA9")), "Str(\"\\u{85}\xC3\xA9\")");
  EXPECT_EQ(token_debug_text(Token::ident("It's")), "Ident(\"It's\")");
  EXPECT_EQ(token_debug_text(Token::number(-0.5)), "Num(-0.5)");
  EXPECT_EQ(token_debug_text(Token::number(123456789.125)), "Num(123456789.125)");
  EXPECT_EQ(token_debug_text(Token::number(9999999999999998.0)), "Num(9999999999999998.0)");
  EXPECT_EQ(token_debug_text(Token::number(-1e300)), "Num(-1e300)");
  EXPECT_EQ(token_debug_text(Token::number(0.1)), "Num(0.1)");
  EXPECT_EQ(token_debug_text(Token::number(5e-324)), "Num(5e-324)");
  EXPECT_EQ(token_debug_text(Token::parameter(42)), "Param(42)");
  EXPECT_EQ(token_debug_text(Token::kw(Keyword::None_)), "Kw(None_)");
  EXPECT_EQ(token_debug_text(Token::simple(TokenKind::ArrayContains)), "ArrayContains");
}

// Texts are kept in place up to 15 bytes and on the heap beyond: each side of the edge, a
// NUL inside, copies and moves between the two kinds, and a parameter beside an integer.
TEST(TokenTest, TextsAndPayloadsSurviveCopiesAndMoves) {
  const std::string texts[] = {"",
                               "a",
                               std::string(14, 'b'),
                               std::string(15, 'c'),
                               std::string(16, 'd'),
                               std::string("n\0l", 3),
                               std::string(300, 'e') + "\xC3\xA9"};
  std::vector<Token> held;
  for (const std::string& t : texts) {
    Token a = Token::str(t);
    EXPECT_EQ(a.text.size(), t.size());
    EXPECT_EQ(std::string(a.text), t);
    Token copy = a;
    Token moved = std::move(a);
    EXPECT_EQ(std::string_view(copy.text), t);
    EXPECT_EQ(std::string_view(moved.text), t);
    EXPECT_TRUE(a.text.empty());  // NOLINT: a moved-from text is empty
    // Assignment over a text of the other kind, and onto itself.
    Token other = Token::ident(t.size() < 15 ? std::string(40, 'z') : "z");
    other = copy;
    other = *&other;
    EXPECT_EQ(other, copy);
    held.push_back(std::move(moved));
  }
  std::vector<Token> copies = held;
  held.clear();
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(std::string(copies[i].text), texts[i]);

  EXPECT_EQ(tokenize("$7")[0].param, 7u);
  const Token big = tokenize("18446744073709551615")[0];
  EXPECT_TRUE(big.integral);
  EXPECT_EQ(big.magnitude, UINT64_MAX);
  EXPECT_NE(Token::parameter(3), Token::integer(3, 3));
}

// The payloads share their bytes: a token assigned, copied or moved over one of any other
// kind holds exactly the new payload, and what it held before (a text on the heap, shared
// numbers) is released once.
TEST(TokenTest, PayloadsOfEveryKindReplaceEachOther) {
  const std::vector<Token> kinds = {
      Token::kw(Keyword::Where),         Token::ident("x"),
      Token::ident(std::string(40, 'y')), Token::str(std::string(20, 's')),
      Token::integer(-3, 3),              Token::number(2.5),
      Token::parameter(9),                Token::number_list({1.0, -2.0, 3.5}),
      Token::simple(TokenKind::Comma),
  };
  for (const Token& a : kinds) {
    for (const Token& b : kinds) {
      Token x = a;
      x = b;
      EXPECT_EQ(x, b) << token_debug_text(a) << " then " << token_debug_text(b);
      Token y = a;
      Token z = b;
      y = std::move(z);
      EXPECT_EQ(y, b) << token_debug_text(a) << " then " << token_debug_text(b);
      EXPECT_EQ(Token(std::move(y)), b);
    }
  }
  // A list that grows moves its tokens; the copies still read as the originals.
  std::vector<Token> grown;
  for (int round = 0; round < 40; ++round) grown.insert(grown.end(), kinds.begin(), kinds.end());
  for (size_t i = 0; i < grown.size(); ++i) EXPECT_EQ(grown[i], kinds[i % kinds.size()]);
  EXPECT_EQ(tokenize("VECTOR_NEAR(e, [1, -2, 3.5], 1)")[4], kinds[7]);
}

// A list handed back is written over by the next text: only that text's tokens are in it.
TEST(TokenizerTest, RecycledListsHoldOnlyTheNextTextsTokens) {
  const std::string long_text = "SELECT * FROM t WHERE " + std::string(50, 'w') + " = 'a " +
                                std::string(30, 'q') + "' AND x IN (1, 2, 3) AND y > 4.5";
  const std::vector<Token> want = tokenize("SELECT a FROM b");
  std::vector<Token> first = tokenize(long_text);
  const size_t room = first.capacity();
  recycle_tokens(std::move(first));
  const std::vector<Token> again = tokenize("SELECT a FROM b");
  EXPECT_EQ(again, want);
  EXPECT_GE(again.capacity(), room);  // written into the list handed back
  recycle_tokens(std::vector<Token>(again));
  EXPECT_EQ(tokenize(long_text), tokenize(std::string(long_text)));
}

TEST(TokenTest, KeywordTableIsCompleteAndConsistent) {
  // Every keyword's SQL spelling tokenizes to that keyword, in both letter cases, and its
  // lower-case text is its spelling in small letters.
  for (size_t i = 0; i < kKeywordCount; ++i) {
    const auto k = static_cast<Keyword>(i);
    const std::string sql(keyword_sql_text(k));
    auto upper = tokenize(sql);
    ASSERT_EQ(upper.size(), 2u) << sql;
    EXPECT_TRUE(upper[0].is_keyword(k)) << sql;
    std::string lower = sql;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(keyword_lower_text(k), lower);
    EXPECT_TRUE(tokenize(lower)[0].is_keyword(k)) << lower;
  }
  EXPECT_EQ(keyword_name(Keyword::Select), "Select");
  EXPECT_EQ(keyword_name(Keyword::Compact), "Compact");
  EXPECT_EQ(keyword_name(Keyword::VectorNear), "VectorNear");
  EXPECT_EQ(static_cast<int>(Keyword::Compact), 72);
  EXPECT_EQ(static_cast<int>(TokenKind::Eof), 34);
  EXPECT_EQ(token_kind_name(TokenKind::VecCosineOp), "VecCosineOp");
}

}  // namespace
}  // namespace qv
