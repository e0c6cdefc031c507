/*
 * Turns the text of one statement into a Statement by trying three readers in turn: the view
 * forms, the plain statements when no parameters came, then the tokens. On the token road a
 * one-word statement is taken first and the rest is dispatched on its leading keyword. The parsers
 * share one Parser and move its position, so the end-of-statement test after them sees exactly
 * what they left unread.
 */
#include "sql/statement_parser.h"

#include <array>
#include <optional>
#include <utility>

#include "query/unicode_case.h"
#include "sql/ddl_parser.h"
#include "sql/document_dml_parser.h"
#include "sql/edge_statements.h"
#include "sql/insert_parser.h"
#include "sql/match_insert_parser.h"
#include "sql/nesting.h"
#include "sql/plain_statements.h"
#include "sql/query_error.h"
#include "sql/tokenizer.h"
#include "sql/view_parser.h"

namespace qv {
namespace {

constexpr std::string_view kStatementPhrase =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or "
    "ROLLBACK";

// The statement's own words (after the dispatcher consumed the first keyword where it does).
Statement dispatch(Parser& p) {
  // This reference is read again only on paths that have not advanced the parser, so it still
  // shows the statement's first token in the errors.
  const Token& first = p.peek();
  if (first.is(TokenKind::Eof)) throw QueryError::unexpected_end(kStatementPhrase);
  if (!first.is(TokenKind::Kw)) {
    throw QueryError::expected(kStatementPhrase, token_debug_text(first));
  }
  switch (first.keyword) {
    case Keyword::Insert:
      p.advance();
      if (p.peek().is_keyword(Keyword::Into)) return finish_insert(parse_insert(p));
      if (p.peek().is(TokenKind::LParen)) {
        return Statement{Statement::InsertEdges{parse_edge_insert(p)}};
      }
      // The arm relies on fail_expected not returning; otherwise control would run on into the
      // DELETE arm.
      p.fail_expected("INTO or (");
    case Keyword::Delete:
      p.advance();
      if (p.peek().is_keyword(Keyword::From)) return parse_delete(p);
      if (p.peek().is(TokenKind::LParen)) {
        return Statement{Statement::DeleteEdges{parse_edge_delete(p)}};
      }
      p.fail_expected("FROM or (");
    case Keyword::Update:
      // UPDATE stays unconsumed here, unlike INSERT and DELETE: the token after it decides, and
      // both parsers start at the keyword itself.
      if (p.peek_next().is(TokenKind::LParen)) return parse_edge_update(p);
      return parse_update(p);
    case Keyword::Match:
      return parse_match_insert(p);
    case Keyword::Create:
      p.advance();
      if (p.peek().is_keyword(Keyword::Index)) return parse_create_index(p);
      {
        TableSchema schema = parse_create_table(p);
        // The name is copied before the schema is moved away, so the statement and its schema both
        // hold it.
        std::string table = schema.collection;
        return Statement{Statement::CreateTable{std::move(table), std::move(schema)}};
      }
    case Keyword::Drop:
      p.advance();
      return parse_drop(p);
    case Keyword::Alter:
      p.advance();
      return parse_alter_table(p);
    case Keyword::Reindex:
      p.advance();
      return parse_reindex(p);
    case Keyword::Set:
      p.advance();
      return parse_set(p);
    // Keywords that start no statement land here, for example SELECT, shown as Kw(Select).
    default:
      throw QueryError::expected(kStatementPhrase, token_debug_text(first));
  }
}

// BEGIN, COMMIT, ROLLBACK, COMPACT: one word, and WORK or TRANSACTION after it.
std::optional<Statement> one_word_statement(const Token& t) {
  // Only looks at the token; the caller consumes it once a statement comes back.
  if (!t.is(TokenKind::Kw)) return std::nullopt;
  switch (t.keyword) {
    case Keyword::Begin:
      return Statement{Statement::Begin{}};
    case Keyword::Commit:
      return Statement{Statement::Commit{}};
    case Keyword::Rollback:
      return Statement{Statement::Rollback{}};
    case Keyword::Compact:
      return Statement{Statement::Compact{}};
    default:
      return std::nullopt;
  }
}

struct SettingWords {
  std::string_view name;
  std::string_view phrase;
  std::array<std::string_view, 3> words;  // the position is the code
  // How many entries of words are in use; the search stops there, so filler entries are not
  // compared.
  size_t count;
};

}  // namespace

Statement parse_set(Parser& p) {
  // The row order is tied to the switch below, which picks the statement type by row position: 0
  // format, 1 mode, 2 sync.
  static const SettingWords kSettings[] = {
      {"WAL_FORMAT", "json or binary", {"json", "binary", ""}, 2},
      {"WAL_MODE", "physical or logical", {"physical", "logical", ""}, 2},
      {"WAL_SYNC", "full, barrier, or os", {"full", "barrier", "os"}, 3},
  };
  const std::string name = p.expect_ident();
  // Setting names match in any letter case, while the error for an unknown one shows the name as
  // it was written.
  const std::string upper = to_upper_full(name);
  size_t which = 0;
  while (which < 3 && kSettings[which].name != upper) ++which;
  if (which == 3) throw QueryError::expected("WAL_FORMAT, WAL_MODE, or WAL_SYNC", name);
  if (!p.peek().is(TokenKind::Eq)) throw QueryError::expected("=", token_debug_text(p.peek()));
  p.advance();
  const std::string value = to_lower_full(p.expect_ident());
  const SettingWords& s = kSettings[which];
  // The matching position becomes the stored code. SET WAL_SYNC = OS lowers the value to "os",
  // finds it at position 2 of row 2 and gives SetWalSync{2}.
  for (uint8_t code = 0; code < s.count; ++code) {
    if (s.words[code] == value) {
      switch (which) {
        case 0:
          return Statement{Statement::SetWalFormat{code}};
        case 1:
          return Statement{Statement::SetWalMode{code}};
        default:
          return Statement{Statement::SetWalSync{code}};
      }
    }
  }
  throw QueryError::expected(s.phrase, value);
}

Statement parse_statement(std::string_view text, std::vector<JsonValue> params) {
  if (std::optional<Statement> view = parse_view_statement(text)) return std::move(*view);
  // The plain reader receives only the text and could not bind parameters, so a call that brings
  // some goes straight to the tokens.
  if (params.empty()) {
    if (std::optional<Statement> plain = read_plain_statement(text)) return std::move(*plain);
  }
  return parse_statement_tokens(statement_tokens(text), std::move(params));
}

std::vector<Token> statement_tokens(std::string_view text) {
  std::vector<Token> tokens = tokenize(text);
  // The depth is checked on the flat token list, before a statement parser works on it.
  check_nesting_depth(tokens);
  return tokens;
}

Statement parse_statement_tokens(std::vector<Token> tokens, std::vector<JsonValue> params) {
  Parser p(std::move(tokens), std::move(params));
  // This has to come before dispatch, which has no arm for these four keywords and would refuse
  // them.
  if (std::optional<Statement> s = one_word_statement(p.peek())) {
    p.advance();
    // WORK and TRANSACTION are not keywords, so they arrive as identifiers and are compared in
    // capitals. "commit work" passes; in "COMMIT NOW" the second word stays unread and fails the
    // end test.
    if (p.peek().is(TokenKind::Ident)) {
      const std::string word = to_upper_full(p.peek().text);
      if (word == "WORK" || word == "TRANSACTION") p.advance();
    }
    // Anything more would be a second statement, and it would be dropped unseen.
    if (!p.at_end()) throw QueryError::expected("end of statement", token_debug_text(p.peek()));
    return std::move(*s);
  }
  Statement s = dispatch(p);
  if (!p.at_end()) throw QueryError::expected("end of statement", token_debug_text(p.peek()));
  return s;
}

}  // namespace qv
