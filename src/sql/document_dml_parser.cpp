#include "sql/document_dml_parser.h"

#include <optional>
#include <string>
#include <utility>

#include "common/seahash.h"
#include "sql/literals.h"
#include "sql/query_error.h"
#include "sql/statement_names.h"

namespace qv {
namespace {

// seam: WHERE of DELETE and UPDATE compiles through the shared condition reader
// (parse_where, compile_cond), which arrives with the SELECT front end.
[[noreturn]] void where_not_available() {
  throw QueryError::invalid_value("WHERE in DELETE and UPDATE is not supported yet");
}

}  // namespace

Statement parse_delete(Parser& p) {
  p.expect_keyword(Keyword::From, "FROM");
  std::optional<std::string> target = read_collection_or_all(p);
  if (p.peek().is_keyword(Keyword::Where)) where_not_available();
  Statement::Delete s;
  if (target) {
    s.steps.push_back(Step::Collection{seahash(*target)});
  } else {
    s.steps.push_back(Step::All{});
  }
  return Statement{std::move(s)};
}

Statement parse_update(Parser& p) {
  p.expect_keyword(Keyword::Update, "UPDATE");
  const std::string table = read_table_name(p);
  p.expect_keyword(Keyword::Set, "SET");
  Statement::Update s;
  while (true) {
    std::string field = p.expect_ident();
    p.expect_token(TokenKind::Eq, "=");
    s.assignments.emplace_back(std::move(field), parse_value_literal(p));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  if (p.peek().is_keyword(Keyword::Where)) where_not_available();
  s.steps.push_back(Step::Collection{seahash(table)});
  return Statement{std::move(s)};
}

}  // namespace qv
