/*
 * Drives a Parser by hand over short texts and checks its token-level calls: moving and rewinding,
 * the expect calls, the readers of names, parameter lookup and an ASCII upper-casing helper. A
 * test reads the result back through pos() and peek(), or through the error that query_error_of
 * catches. Where a failure leaves the position matters as much as its message: expect_token,
 * expect_keyword and expect_comma stay on the token they refuse, while expect_ident has already
 * gone past it.
 */
#include "sql/parser.h"

#include <gtest/gtest.h>

#include "sql_test_util.h"

namespace qv {
namespace {

using test::parser_for;
using test::query_error_of;
using K = QueryError::Kind;

TEST(ParserTest, AdvanceStopsAtEof) {
  Parser p = parser_for("a");
  EXPECT_EQ(token_debug_text(p.advance()), "Ident(\"a\")");
  // The Eof of this one-token text sits at index 1, so further advances return it again and pos()
  // stays at 1 instead of running off the list.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(p.advance().is(TokenKind::Eof));
    EXPECT_EQ(p.pos(), 1u);
  }
  EXPECT_TRUE(p.peek().is(TokenKind::Eof));
}

TEST(ParserTest, PeekNextAndRewind) {
  Parser p = parser_for("a b");
  EXPECT_EQ(p.peek_next().text, "b");
  p.advance();
  EXPECT_TRUE(p.peek_next().is(TokenKind::Eof));
  p.advance();
  // The position is now on the Eof itself, and looking one token further is held there too.
  EXPECT_TRUE(p.peek_next().is(TokenKind::Eof));
  p.rewind(0);
  EXPECT_EQ(p.peek().text, "a");
  p.rewind(99);  // held on the Eof
  EXPECT_TRUE(p.peek().is(TokenKind::Eof));
}

TEST(ParserTest, ListWithoutEofGetsOne) {
  // Built from a bare token list, so no tokenizer has put an Eof at the end; the parser has to
  // supply one, even for an empty list.
  Parser empty({}, {});
  EXPECT_TRUE(empty.peek().is(TokenKind::Eof));
  Parser p({Token::ident("x")}, {});
  p.advance();
  EXPECT_TRUE(p.peek().is(TokenKind::Eof));
}

TEST(ParserTest, ExpectConsumesTheWantedToken) {
  Parser p = parser_for("SELECT ( , x");
  p.expect_keyword(Keyword::Select, "SELECT");
  p.expect_token(TokenKind::LParen, "(");
  p.expect_comma();
  EXPECT_EQ(p.pos(), 3u);
  EXPECT_EQ(p.peek().text, "x");
}

TEST(ParserTest, FailureRuleLeavesPositionUnchanged) {
  struct Case {
    const char* sql;
    std::function<void(Parser&)> action;
    K kind;
    const char* message;
  };
  // Empty texts stand on Eof and give UnexpectedEnd, with no "got" part; a wrong token gives
  // Expected with its debug text, where the number 1 shows as Num(1.0).
  const Case cases[] = {
      {"WHERE", [](Parser& p) { p.expect_token(TokenKind::LParen, "("); }, K::Expected,
       "expected (, got `Kw(Where)`"},
      {"1", [](Parser& p) { p.expect_keyword(Keyword::From, "FROM"); }, K::Expected,
       "expected FROM, got `Num(1.0)`"},
      {"", [](Parser& p) { p.expect_keyword(Keyword::From, "FROM"); }, K::UnexpectedEnd,
       "unexpected end of input, expected FROM"},
      {"SELECT", [](Parser& p) { p.expect_keyword(Keyword::From, "FROM"); }, K::Expected,
       "expected FROM, got `Kw(Select)`"},
      {"x", [](Parser& p) { p.expect_comma(); }, K::Expected, "expected ,, got `Ident(\"x\")`"},
      {"", [](Parser& p) { p.expect_comma(); }, K::UnexpectedEnd,
       "unexpected end of input, expected ,"},
      {"'s'", [](Parser& p) { p.expect_token(TokenKind::Dot, "."); }, K::Expected,
       "expected ., got `Str(\"s\")`"},
  };
  for (const Case& c : cases) {
    Parser p = parser_for(c.sql);
    auto err = query_error_of([&] { c.action(p); });
    ASSERT_TRUE(err.has_value()) << c.sql;
    EXPECT_EQ(err->kind, c.kind) << c.sql;
    EXPECT_EQ(err->message, c.message) << c.sql;
    EXPECT_EQ(p.pos(), 0u) << c.sql;
  }
}

TEST(ParserTest, ExpectIdentReadsNames) {
  // KEY comes back in lower case, while the quoted "My Field" keeps its case and its space.
  Parser p = parser_for("count \"My Field\" 'single' plain KEY vector_near none");
  EXPECT_EQ(p.expect_ident(), "count");
  EXPECT_EQ(p.expect_ident(), "My Field");
  EXPECT_EQ(p.expect_ident(), "single");
  EXPECT_EQ(p.expect_ident(), "plain");
  EXPECT_EQ(p.expect_ident(), "key");
  EXPECT_EQ(p.expect_ident(), "vector_near");
  EXPECT_EQ(p.expect_ident(), "none");
  auto end = query_error_of([&] { p.expect_ident(); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message, "unexpected end of input, expected identifier");
}

TEST(ParserTest, ExpectIdentConsumesARefusedToken) {
  Parser p = parser_for("1 x");
  auto err = query_error_of([&] { p.expect_ident(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, K::Expected);
  EXPECT_EQ(err->message, "expected identifier, got `Num(1.0)`");
  // The refused number is consumed here, so a caller that wants to try another reading must rewind
  // first.
  EXPECT_EQ(p.pos(), 1u);
}

TEST(ParserTest, TakeNameToken) {
  Parser p = parser_for("SELECT Name 'q k' 1");
  EXPECT_EQ(take_name_token(p), "select");
  EXPECT_EQ(take_name_token(p), "Name");
  EXPECT_EQ(take_name_token(p), "q k");
  // An empty result means the current token is no name; it is left in place, so the caller must
  // advance past it.
  EXPECT_EQ(take_name_token(p), "");
  EXPECT_TRUE(p.peek().is(TokenKind::Num));
  p.advance();
  EXPECT_EQ(take_name_token(p), "");
  EXPECT_TRUE(p.peek().is(TokenKind::Eof));
}

TEST(ParserTest, ParseFieldNameArg) {
  // The qualifier before the dot is dropped, so d.body and body give the same name, and the comma
  // is left for the caller.
  Parser p = parser_for("d.body body d.\"Key\" , ");
  EXPECT_EQ(parse_field_name_arg(p), "body");
  EXPECT_EQ(parse_field_name_arg(p), "body");
  EXPECT_EQ(parse_field_name_arg(p), "Key");
  EXPECT_TRUE(p.peek().is(TokenKind::Comma));
  Parser dangling = parser_for("d.");
  auto err = query_error_of([&] { parse_field_name_arg(dangling); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "unexpected end of input, expected identifier");
}

TEST(ParserTest, ParamLookup) {
  Parser p = parser_for("", {JsonValue::string("a")});
  // Parameter numbers start at 1, so $1 is the first element of the list and $2 is already past
  // its end.
  EXPECT_EQ(p.param(1).as_string(), "a");
  auto err = query_error_of([&] { p.param(2); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, K::ParamOutOfRange);
  EXPECT_EQ(err->message, "parameter $2 out of range (only 1 parameter(s) provided)");
}

TEST(ParserTest, AsciiUpperCopy) {
  // Only a to z change; é and ß pass through byte for byte, so the length stays the same.
  EXPECT_EQ(ascii_upper_copy("st_GeomFromGeoJSON é ß 1_z"), "ST_GEOMFROMGEOJSON é ß 1_Z");
}

}  // namespace
}  // namespace qv
