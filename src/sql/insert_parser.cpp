#include "sql/insert_parser.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "query/unicode_case.h"
#include "sql/literals.h"
#include "sql/query_error.h"
#include "sql/statement_names.h"
#include "sql/table_names.h"

namespace qv {
namespace {

// A text written as '[...]' or '{...}' is stored as the JSON it holds, when it reads.
// Text the reader refuses, too deep nesting included, stays a string.
JsonValue json_looking_text(JsonValue v) {
  std::string_view t = trim_white_space(v.as_string());
  if (t.size() < 2) return v;
  const bool bracketed =
      (t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}');
  if (!bracketed) return v;
  try {
    return parse_json(t);
  } catch (const JsonError&) {
    return v;
  }
}

// Nearest 32-bit float; magnitudes beyond its range become infinities (a plain conversion
// of an out-of-range double is undefined).
float to_f32(double d) {
  if (std::isnan(d) || std::fabs(d) <= std::numeric_limits<float>::max()) {
    return static_cast<float>(d);
  }
  const double limit = std::numeric_limits<float>::max() + std::ldexp(1.0, 103);
  const float mag = std::fabs(d) < limit ? std::numeric_limits<float>::max()
                                         : std::numeric_limits<float>::infinity();
  return d < 0 ? -mag : mag;
}

// A non-empty array of numbers only: the vector it stands for.
std::optional<std::vector<float>> as_vector(const JsonValue& v) {
  if (!v.is_array() || v.as_array().empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.as_array().size());
  for (const JsonValue& e : v.as_array()) {
    if (!e.is_number()) return std::nullopt;
    out.push_back(to_f32(e.as_f64()));
  }
  return out;
}

std::vector<InsertValue> parse_row(Parser& p) {
  std::vector<InsertValue> row;
  p.expect_token(TokenKind::LParen, "(");
  while (true) {
    const bool text = p.peek().is(TokenKind::Str);
    row.push_back(InsertValue{parse_value_literal(p), text});
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  p.expect_token(TokenKind::RParen, ")");
  return row;
}

}  // namespace

ParsedInsert parse_insert(Parser& p) {
  ParsedInsert out;
  p.expect_keyword(Keyword::Into, "INTO");
  out.table = parse_table_name(p);
  check_slug_table_name(out.table);
  p.expect_token(TokenKind::LParen, "(");
  while (true) {
    std::string column = p.expect_ident();
    check_name_chars(column);
    out.columns.push_back(std::move(column));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  p.expect_token(TokenKind::RParen, ")");
  p.expect_keyword(Keyword::Values, "VALUES");
  out.rows.push_back(parse_row(p));
  while (p.peek().is(TokenKind::Comma)) {
    p.advance();
    out.rows.push_back(parse_row(p));
    if (out.rows.size() > kMaxInsertRows) {
      throw QueryError::invalid_value(
          fmt::format("INSERT has too many rows (> {})", kMaxInsertRows));
    }
  }
  return out;
}

Statement finish_insert(ParsedInsert parsed) {
  if (parsed.rows.size() == 1) {
    InsertRow row = build_insert_row(parsed.table, parsed.columns, std::move(parsed.rows[0]));
    return Statement{Statement::Insert{std::move(parsed.table), std::move(row)}};
  }
  std::vector<InsertRow> rows;
  rows.reserve(parsed.rows.size());
  for (auto& values : parsed.rows) {
    rows.push_back(build_insert_row(parsed.table, parsed.columns, std::move(values)));
  }
  return Statement{Statement::InsertMany{std::move(parsed.table), std::move(rows)}};
}

InsertRow build_insert_row(const std::string& table, const std::vector<std::string>& columns,
                           std::vector<InsertValue> values) {
  if (values.size() != columns.size()) {
    throw QueryError::field_count_mismatch(columns.size(), values.size());
  }
  InsertRow row;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != "_key") continue;
    const JsonValue& k = values[i].value;
    if (!k.is_string()) {
      throw QueryError::invalid_value("_key must be a string, got " + write_json_value(k));
    }
    row.key = table + "/" + k.as_string();
    break;
  }
  JsonValue::Object doc;
  doc.insert_or_assign("_collection", JsonValue::string(table));
  if (!row.key.empty()) doc.insert_or_assign("_id", JsonValue::string(row.key));
  for (size_t i = 0; i < columns.size(); ++i) {
    // The slug and the table are the statement's: a row copied from another table lands
    // where it is inserted.
    if (columns[i] == "_id" || columns[i] == "_collection") continue;
    JsonValue v = std::move(values[i].value);
    if (std::optional<std::vector<float>> vec = as_vector(v)) {
      row.vectors.emplace_back(columns[i], std::move(*vec));
      continue;
    }
    if (v.is_string() && values[i].text_literal) v = json_looking_text(std::move(v));
    doc.insert_or_assign(columns[i], std::move(v));
  }
  row.json = write_json_value(JsonValue::object(std::move(doc)));
  return row;
}

}  // namespace qv
