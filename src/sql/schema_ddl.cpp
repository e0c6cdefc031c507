/*
 * Writes a declared table back as CREATE TABLE text, taking the columns in the order the schema
 * holds them. Each name goes through the tokenizer itself to decide whether it needs quotes, so
 * quoting follows the tokenizer's own rules with no second keyword list to maintain.
 */
#include "sql/schema_ddl.h"

#include <vector>

#include "core/database.h"
#include "sql/query_error.h"
#include "sql/tokenizer.h"

namespace qv {
namespace {

bool reads_back_bare(std::string_view name) {
  std::vector<Token> tokens;
  try {
    tokens = tokenize(name);
  } catch (const QueryError&) {
    return false;
  }
  // A single bare word gives two tokens, itself and the end token; `first name` gives more and so
  // is quoted.
  if (tokens.size() != 2) return false;
  const Token& t = tokens[0];
  if (t.is(TokenKind::Ident)) return t.text == name;
  // A keyword token is compared by its small-letter spelling: `order` stays bare, while `Order`
  // would lose its capital and is quoted.
  if (t.is(TokenKind::Kw)) return keyword_lower_text(t.keyword) == name;
  return false;
}

}  // namespace

std::string_view column_type_sql_name(ColumnType ty) {
  // Indexed by the enum's value, so the order here must stay that of ColumnType.
  static constexpr std::string_view kNames[] = {"TEXT", "INTEGER",     "REAL", "BOOLEAN",
                                                "TIMESTAMPTZ", "GEO", "VECTOR", "JSON"};
  return kNames[static_cast<size_t>(ty)];
}

std::string ddl_name(std::string_view name) {
  if (reads_back_bare(name)) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> schema_ddl(const Database& db, std::string_view collection) {
  auto it = db.schemas.find(std::string(collection));
  if (it == db.schemas.end()) return std::nullopt;
  const TableSchema& schema = it->second;
  std::string out = "CREATE TABLE " + ddl_name(schema.collection) + " (";
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldDef& f = schema.fields[i];
    if (i) out += ", ";
    out += ddl_name(f.name);
    out.push_back(' ');
    out += column_type_sql_name(f.ty);
    if (f.is_primary_key) out += " PRIMARY KEY";
  }
  out.push_back(')');
  return out;
}

}  // namespace qv
