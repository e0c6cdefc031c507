#include "sql/statement_names.h"

#include "sql/query_error.h"

namespace qv {

// seam: the shared table-name reader (parse_table_name) arrives with the SELECT front end;
// until then this reads the same grammar: a name, or "public" "." name.
std::string read_table_name(Parser& p) {
  std::string first = p.expect_ident();
  if (!p.peek().is(TokenKind::Dot)) return first;
  p.advance();
  std::string second = p.expect_ident();
  if (ascii_upper_copy(first) != "PUBLIC") throw QueryError::schema_not_found(std::move(first));
  return second;
}

// seam: the shared FROM-target reader (parse_collection_or_all) arrives with the SELECT
// front end; until then this reads the same grammar.
std::optional<std::string> read_collection_or_all(Parser& p) {
  const Token& t = p.peek();
  if (t.is_keyword(Keyword::All)) {
    p.advance();
    return std::nullopt;
  }
  if (!t.is(TokenKind::Ident)) p.fail_expected("collection name or ALL");
  std::string first = p.advance().text;
  if (!p.peek().is(TokenKind::Dot)) return first;
  p.advance();
  std::string second = p.expect_ident();
  if (ascii_upper_copy(first) != "PUBLIC") throw QueryError::schema_not_found(std::move(first));
  return second;
}

void check_slug_table_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw QueryError::invalid_value("invalid table name: " + std::string(name));
  }
}

void check_name_chars(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    throw QueryError::invalid_value("invalid name: " + std::string(name));
  }
}

void check_declarable_column(std::string_view name) {
  if (name == "_id" || name == "_collection") {
    throw QueryError::invalid_value("column " + std::string(name) + " is set by the system");
  }
}

}  // namespace qv
