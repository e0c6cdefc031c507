#include "sql/nesting.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parser.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::query_error_of;

const char* const kTooDeep =
    "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";

std::string nested(size_t depth, const char* open, const char* close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(NestingTest, LimitIs256Levels) {
  EXPECT_FALSE(query_error_of([] { check_nesting_depth(tokenize(nested(256, "(", ")"))); }));
  EXPECT_FALSE(query_error_of([] { check_nesting_depth(tokenize(nested(256, "[", "]"))); }));
  for (auto [open, close] : {std::pair{"(", ")"}, std::pair{"[", "]"}, std::pair{"([", "])"}}) {
    const size_t depth = std::string(open).size() == 2 ? 129 : 257;
    auto err = query_error_of([&] { check_nesting_depth(tokenize(nested(depth, open, close))); });
    ASSERT_TRUE(err) << open;
    EXPECT_EQ(err->kind, QueryError::Kind::InvalidValue);
    EXPECT_EQ(err->message, kTooDeep);
  }
}

TEST(NestingTest, MalformedTextStillFailsOnDepth) {
  // 257 levels and no closers at all: the nesting failure comes before any parse error.
  auto err =
      query_error_of([] { check_nesting_depth(tokenize("SELECT " + std::string(257, '('))); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, kTooDeep);
}

TEST(NestingTest, CountingRules) {
  // Closers at depth 0 do not push the counter below zero.
  std::string s = ")))" + std::string(256, '(');
  EXPECT_FALSE(query_error_of([&] { check_nesting_depth(tokenize(s)); }));
  s += "(";
  EXPECT_TRUE(query_error_of([&] { check_nesting_depth(tokenize(s)); }));
  // Braces count nothing; siblings do not add up.
  EXPECT_FALSE(query_error_of(
      [] { check_nesting_depth(tokenize(std::string(300, '{') + nested(256, "(", ")"))); }));
  std::string siblings;
  for (int i = 0; i < 300; ++i) siblings += "(1)";
  EXPECT_FALSE(query_error_of([&] { check_nesting_depth(tokenize(siblings)); }));
  // Brackets inside strings are text, not nesting.
  EXPECT_FALSE(
      query_error_of([] { check_nesting_depth(tokenize("'" + std::string(1000, '(') + "'")); }));
}

// A prefix chain parsed recursively, as the condition and expression parsers do for NOT and
// unary minus: each level holds a guard.
size_t parse_not_chain(Parser& p) {
  if (!p.peek().is_keyword(Keyword::Not)) {
    p.advance();
    return 0;
  }
  Parser::NestingGuard guard(p);
  p.advance();
  return 1 + parse_not_chain(p);
}

std::string not_chain(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "NOT ";
  return s + "x";
}

TEST(NestingTest, PrefixChainsAreBoundedByTheGuard) {
  Parser ok = test::parser_for(not_chain(256));
  EXPECT_EQ(parse_not_chain(ok), 256u);
  EXPECT_EQ(ok.prefix_depth(), 0u);

  // Deep enough to overflow the stack if nothing bounded it.
  Parser deep = test::parser_for(not_chain(200000));
  auto err = query_error_of([&] { parse_not_chain(deep); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, QueryError::Kind::InvalidValue);
  EXPECT_EQ(err->message, kTooDeep);
  EXPECT_EQ(deep.prefix_depth(), 0u);  // every guard released on the way out

  Parser just_over = test::parser_for(not_chain(257));
  EXPECT_TRUE(query_error_of([&] { parse_not_chain(just_over); }));
}

}  // namespace
}  // namespace qv
