/*
 * Reads a name, and on a following dot takes that name as the schema and the next one as the
 * table. The qualifier is dropped from the result.
 */
#include "sql/table_names.h"

#include <utility>

#include "sql/query_error.h"

namespace qv {

namespace {

// Any letter case of the word is accepted.
bool is_public(const std::string& schema) { return ascii_upper_copy(schema) == "PUBLIC"; }

}  // namespace

FromTarget parse_collection_or_all(Parser& p) {
  const Token& t = p.peek();
  if (t.is(TokenKind::Ident)) {
    std::string name = p.advance().text;
    if (!p.peek().is(TokenKind::Dot)) return FromTarget{std::move(name)};
    p.advance();
    std::string table = p.expect_ident();
    // Tested after the table name is read, so a missing name after the dot is reported before an
    // unknown schema.
    if (!is_public(name)) throw QueryError::schema_not_found(std::move(name));
    return FromTarget{std::move(table)};
  }
  if (t.is_keyword(Keyword::All)) {
    p.advance();
    return FromTarget{};
  }
  p.fail_expected("collection name or ALL");
}

std::string parse_table_name(Parser& p) {
  std::string name = p.expect_ident();
  if (!p.peek().is(TokenKind::Dot)) return name;
  p.advance();
  std::string table = p.expect_ident();
  if (!is_public(name)) throw QueryError::schema_not_found(std::move(name));
  return table;
}

}  // namespace qv
