// The byte road against the full parse (tokens, then the parser): random texts around the
// two shapes. Where the road gives a statement, or throws, the full parse must give the same
// statement or the same error.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/plain_statements.h"
#include "sql/statement_parser.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::Caught;
using test::query_error_of;

// Whether the road read the text (and agreed with the full parse, else a failure is added).
bool same_as_full_parse(const std::string& text,
                        const std::function<std::optional<Statement>(std::string_view)>& road) {
  std::optional<Statement> fast;
  std::optional<Caught> fast_error = query_error_of([&] { fast = road(text); });
  if (!fast && !fast_error) return false;
  std::optional<Statement> full;
  std::optional<Caught> full_error =
      query_error_of([&] { full = parse_statement_tokens(statement_tokens(text), {}); });
  if (fast_error) {
    EXPECT_TRUE(full_error) << text << ": the road refuses what the parser reads";
    if (full_error) {
      EXPECT_EQ(full_error->message, fast_error->message) << text;
    }
    return true;
  }
  EXPECT_FALSE(full_error) << text << ": the parser refuses it: " << full_error.value_or(Caught{}).message;
  if (full) {
    EXPECT_EQ(*full, *fast) << text;
  }
  return true;
}

// The byte road of the plain edge INSERT against the full parse: random texts around its
// shape (spacing, semicolons, comments, both quotes and doubled quotes, keywords, bytes past
// ASCII, maps, parameters, pieces missing or repeated). Where the byte road gives a
// statement, the full parse must give the same one.
TEST(PlainStatements, EdgeInsertReadAsTheParserReads) {
  const std::vector<std::string> pieces[] = {
      {"INSERT", "insert", "InSeRt", "INSERTS", "DELETE", ""},
      {"(", " ( ", ";(", "", "(("},
      {"'a/1'", "\"a/1\"", "'it''s'", "'\xC3\xA9'", "$1", "a/1", "''", "'a/1"},
      {")", " ) ", ""},
      {"-", " - ", "--x\n-", "->", "-/*c*/", ""},
      {"[", "[ ", ""},
      {":", " : ", ""},
      {"knows", "KNOWS", "a/b", "_t2", "select", "'T'", "t\xC3\xA9", "9x", ""},
      {"]", " ]", " {w: 1}]", "{}]", ""},
      {"->", " -> ", "- >", "->>", "-->", ""},
      {"(", "( ", ""},
      {"'b/2'", "\"b/2\"", "'b''2'", "$2", ""},
      {")", ") ", ");", "), ('a')-[:x]->('b')", ") x", ""},
  };
  std::mt19937 rnd(51);
  size_t read = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (const std::vector<std::string>& choice : pieces) {
      // Mostly the plain piece, so that many texts keep the shape.
      text += rnd() % 3 != 0 ? choice[0] : choice[rnd() % choice.size()];
    }
    read += same_as_full_parse(text, read_plain_edge_insert);
  }
  EXPECT_GT(read, 100u);  // the byte road was exercised
  EXPECT_TRUE(read_plain_edge_insert("INSERT ('a/1')-[:knows]->('b/2')"));
}


TEST(PlainStatements, InsertReadAsTheParserReads) {
  const std::vector<std::string> heads[] = {
      {"INSERT", "insert", "InSeRt", "INSERTS", "INSERT;"},
      {" INTO ", " into ", " ", " INTO public.", "\nINTO\t"},
      {"users", "Users", "t_1", "a/b", "select", "\"users\"", "t\xC3\xA9", ""},
      {" (", "(", " ((", " "},
  };
  const std::vector<std::string> columns = {"_key", "name", "age", "bio", "_id", "_collection",
                                            "tags", "select", "name"};
  const std::vector<std::string> values = {
      "'a'", "'it''s'", "\"dq\"", "'[1,2]'", "'{\"a\":1}'", "'[1'", "' {\"b\": [2]} '", "12",
      "-3", "1.5", "3.", "-0", "0.25", "18446744073709551616", "-9223372036854775808", "1e5",
      "1..2", "1.2.3", "NULL", "true", "False", "NOW()", "$1", "[1,2]", "'\xC3\xA9'", "'a",
      "- 5", "--c\n1", "/*c*/1", "x", "''", "'u1'", "'u2'"};
  const std::vector<std::string> seps = {", ", ",", " , ", " ,"};
  const std::vector<std::string> tails = {"", ";", " ;; ", " x", ",", ")"};
  std::mt19937 rnd(51);
  auto pick = [&](const std::vector<std::string>& v, size_t plain = 0) -> const std::string& {
    return rnd() % 4 != 0 ? v[plain] : v[rnd() % v.size()];
  };
  size_t read = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (const auto& h : heads) text += pick(h);
    const size_t n_cols = 1 + rnd() % 4;
    for (size_t c = 0; c < n_cols; ++c) {
      if (c > 0) text += pick(seps);
      text += rnd() % 5 != 0 ? columns[c] : columns[rnd() % columns.size()];
    }
    text += rnd() % 8 != 0 ? ") VALUES " : (rnd() % 2 ? ")values(" : ") VALUE (");
    for (size_t r = 0, rows = 1 + rnd() % 3; r < rows; ++r) {
      if (r > 0) text += pick(seps);
      text += "(";
      const size_t n_vals = rnd() % 6 != 0 ? n_cols : n_cols + 1 - rnd() % 2 * 2;
      for (size_t v = 0; v < n_vals; ++v) {
        if (v > 0) text += pick(seps);
        // Mostly a text for the key, so that many rows store.
        text += v == 0 && rnd() % 3 != 0 ? "'u" + std::to_string(r) + "'"
                                          : values[rnd() % values.size()];
      }
      text += ")";
    }
    text += pick(tails);
    read += same_as_full_parse(text, read_plain_insert);
  }
  EXPECT_GT(read, 1000u);  // the byte road was exercised
  EXPECT_TRUE(read_plain_insert("INSERT INTO t (_key, a) VALUES ('k', 1), ('l', -2.5)"));
}

}  // namespace
}  // namespace qv
