// Random and mutated SQL texts through the tokenizer, the nesting check and the literal
// readers: whatever the text, the only failure is a QueryError, the token list keeps its
// shape, and every reader leaves the parser on a token of the list.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "sql/fuzz_shapes.h"
#include "sql/fuzz_text.h"
#include "sql/literals.h"
#include "sql/nesting.h"
#include "sql/parser.h"
#include "sql/query_error.h"
#include "sql/tokenizer.h"
#include "storage/utf8.h"

namespace qv {
namespace {

constexpr int kRandomTexts = 20000;
constexpr int kFragmentTexts = 20000;
constexpr int kMutatedTexts = 20000;

const std::vector<std::string>& kFragments = test::token_fragments();

// Parameters of every JSON kind, so that $n meets right and wrong types.
std::vector<JsonValue> fuzz_params() {
  return parse_json(
             R"(["{\"type\":\"Point\",\"coordinates\":[0,0]}", 3, [1, 2.5, -3], "text", null,
                 {"k": [1]}, [1, "x"], -1e300, true])")
      .as_array();
}

std::string random_text(std::mt19937_64& rng) {
  static const std::string kAlphabet = "abcXYZ_019 .,;:()[]{}<>=!@#$%^&*-+/|\\'\"`~?\n\t\r\f\v";
  std::uniform_int_distribution<int> len(0, 40);
  std::uniform_int_distribution<int> pick(0, 99);
  std::string s;
  for (int n = len(rng); n > 0; --n) {
    const int r = pick(rng);
    if (r < 85) {
      s.push_back(kAlphabet[rng() % kAlphabet.size()]);
    } else if (r < 95) {
      s.push_back(static_cast<char>(rng() & 0xFF));  // any byte, UTF-8 or not
    } else {
      s += "é";
    }
  }
  return s;
}

std::string fragment_text(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> len(1, 12);
  std::string s;
  for (int n = len(rng); n > 0; --n) {
    s += kFragments[rng() % kFragments.size()];
    if (rng() % 3 != 0) s.push_back(' ');
  }
  return s;
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  return test::mutate_text(std::move(s), rng, kFragments, {4, 8, "", ""});
}

// How often the generators reach the success paths, so that a generator that only ever
// produces refusals is noticed.
struct Reach {
  int tokenized = 0;
  int values = 0;
};

// Runs one reader repeatedly over the whole token list until it fails or stops making
// progress; a reader may only throw QueryError and must keep the position on the list.
template <typename Reader>
int drain(std::span<const Token> tokens, const std::vector<JsonValue>& params, Reader read,
          const std::string& text) {
  int successes = 0;
  Parser p(std::vector<Token>(tokens.begin(), tokens.end()), params);
  while (!p.at_end()) {
    const size_t before = p.pos();
    try {
      read(p);
    } catch (const QueryError&) {
      EXPECT_LT(p.pos(), p.tokens().size()) << text;
      return successes;
    }
    ++successes;
    EXPECT_LT(p.pos(), p.tokens().size()) << text;
    if (p.pos() == before) p.advance();  // parse_json_path may consume nothing
  }
  return successes;
}

void check_text(const std::string& text, const std::vector<JsonValue>& params, Reach& reach) {
  std::vector<Token> tokens;
  try {
    tokens = tokenize(text);
  } catch (const QueryError&) {
    return;
  }
  ++reach.tokenized;
  ASSERT_FALSE(tokens.empty());
  for (size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_EQ(tokens[i].is(TokenKind::Eof), i + 1 == tokens.size()) << text;
    const Token& t = tokens[i];
    if (t.is(TokenKind::Ident) || t.is(TokenKind::Str)) {
      ASSERT_TRUE(is_valid_utf8({reinterpret_cast<const uint8_t*>(t.text.data()), t.text.size()}))
          << text;
    }
    if (t.is(TokenKind::Ident)) {
      ASSERT_FALSE(t.text.empty()) << text;
    }
    if (t.is(TokenKind::Param)) {
      ASSERT_GE(t.param, 1u) << text;
    }
    ASSERT_FALSE(token_debug_text(t).empty());
  }
  try {
    check_nesting_depth(tokens);
  } catch (const QueryError& e) {
    ASSERT_EQ(e.kind(), QueryError::Kind::InvalidValue);
  }
  reach.values += drain(
      tokens, params, [](Parser& p) { (void)write_json_value(parse_value_literal(p)); }, text);
  drain(
      tokens, params, [](Parser& p) { parse_match_cmp_op(p); }, text);
  drain(
      tokens, params, [](Parser& p) { parse_string_or_param(p); }, text);
  drain(
      tokens, params, [](Parser& p) { parse_limit_count(p); }, text);
  drain(
      tokens, params, [](Parser& p) { parse_vector_literal(p); }, text);
  drain(
      tokens, params, [](Parser& p) { parse_point_literal(p); }, text);
  drain(
      tokens, params, [](Parser& p) { parse_json_path(p, take_name_token(p)); }, text);
  drain(
      tokens, params, [](Parser& p) { parse_field_name_arg(p); }, text);
}

TEST(SqlFuzzTest, RandomAndMutatedTextsOnlyEverFailWithQueryError) {
  std::mt19937_64 rng(0x5eed5eedULL);
  const std::vector<JsonValue> params = fuzz_params();
  const std::vector<JsonValue> no_params;
  Reach reach;
  for (int i = 0; i < kRandomTexts; ++i) {
    check_text(random_text(rng), i % 2 ? params : no_params, reach);
    if (HasFatalFailure()) return;
  }
  for (int i = 0; i < kFragmentTexts; ++i) {
    check_text(fragment_text(rng), i % 2 ? params : no_params, reach);
    if (HasFatalFailure()) return;
  }
  std::string seed = fragment_text(rng);
  for (int i = 0; i < kMutatedTexts; ++i) {
    if (i % 50 == 0) seed = fragment_text(rng);
    seed = mutate(std::move(seed), rng);
    if (seed.size() > 400) seed.resize(400);
    check_text(seed, params, reach);
    if (HasFatalFailure()) return;
  }
  constexpr int kTotal = kRandomTexts + kFragmentTexts + kMutatedTexts;
  EXPECT_GT(reach.tokenized, kTotal / 10);
  EXPECT_LT(reach.tokenized, kTotal);
  EXPECT_GT(reach.values, kTotal / 20);
}

TEST(SqlFuzzTest, GeoJsonTextsInsideStringsAreBounded) {
  // Random JSON-ish texts, deep ones included, through ST_GeomFromGeoJSON: either a value
  // or an InvalidValue, never a crash.
  std::mt19937_64 rng(0x6e0150aULL);
  static const std::string kJsonAlphabet = "[]{}\"\":,0123456789.-eEtruefalsnl \\u";
  for (int i = 0; i < 5000; ++i) {
    std::string body;
    if (i % 10 == 0) {
      const size_t depth = 100 + rng() % 200000;
      body.append(depth, rng() % 2 ? '[' : '{');
    }
    for (int n = static_cast<int>(rng() % 30); n > 0; --n) {
      body.push_back(kJsonAlphabet[rng() % kJsonAlphabet.size()]);
    }
    // Doubled single quotes keep the whole body inside the literal.
    std::string quoted;
    for (char c : body) {
      quoted.push_back(c);
      if (c == '\'') quoted.push_back('\'');
    }
    Parser p(tokenize("ST_GeomFromGeoJSON('" + quoted + "')"), {});
    try {
      JsonValue v = parse_value_literal(p);
      EXPECT_TRUE(v.is_object());
    } catch (const QueryError& e) {
      EXPECT_EQ(e.kind(), QueryError::Kind::InvalidValue);
    }
  }
}

}  // namespace
}  // namespace qv
