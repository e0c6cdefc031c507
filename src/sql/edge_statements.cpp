/*
 * Turns the tokens of the three edge statements into insert items, delete items or an update
 * statement. Each entry point calls read_pattern, which reads strictly left to right: slug,
 * bracketed type with an optional map, arrow, slug. Every helper leaves the parser just past what
 * it read, so the callers only have to look for a comma, SET, WHERE or AND next. What differs is
 * the map's fate: metadata text for INSERT, properties to match for DELETE, and for UPDATE a match
 * object that WHERE adds to.
 */
#include "sql/edge_statements.h"

#include <optional>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "sql/literals.h"
#include "sql/query_error.h"

namespace qv {
namespace {

// The three statements read the same pattern but report a few faults differently.
enum class EdgeForm { Insert, Delete, Update };

struct EdgePattern {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<JsonValue::Object> map;  // present when braces were written
};

std::string read_slug(Parser& p) {
  p.expect_token(TokenKind::LParen, "(");
  std::string slug = parse_string_or_param(p);
  p.expect_token(TokenKind::RParen, ")");
  return slug;
}

// The caller has already seen the opening brace. A comma is consumed when present, so one trailing
// before the closing brace is accepted.
JsonValue::Object read_map(Parser& p, EdgeForm form) {
  p.advance();  // {
  JsonValue::Object map;
  while (!p.peek().is(TokenKind::RBrace)) {
    // Tested before a name is read, so an unclosed map is reported as a missing brace and not as a
    // missing name.
    if (form == EdgeForm::Delete && p.at_end()) throw QueryError::expected("}", "Eof");
    if (p.at_end()) throw QueryError::unexpected_end("}");
    std::string key = p.expect_ident();
    if (form == EdgeForm::Delete && !p.peek().is(TokenKind::Colon)) {
      throw QueryError::expected(":", token_debug_text(p.peek()));
    }
    p.expect_token(TokenKind::Colon, ":");
    JsonValue v = parse_value_literal(p);
    // A repeated key keeps its last value: {a: 1, a: 2} yields a = 2.
    map.insert_or_assign(std::move(key), std::move(v));
    if (p.peek().is(TokenKind::Comma)) p.advance();
  }
  p.advance();  // }
  return map;
}

EdgePattern read_pattern(Parser& p, EdgeForm form) {
  EdgePattern e;
  e.from = read_slug(p);
  p.expect_token(TokenKind::Dash, "-");
  p.expect_token(TokenKind::LBracket, "[");
  p.expect_token(TokenKind::Colon, ":");
  e.edge_type = p.expect_ident();
  // Without braces the map stays unset, which keeps a written {} distinguishable from no map at
  // all.
  if (p.peek().is(TokenKind::LBrace)) e.map = read_map(p, form);
  p.expect_token(TokenKind::RBracket, "]");
  p.expect_token(TokenKind::Arrow, "->");
  e.to = read_slug(p);
  return e;
}

// name or var.name: the last name read.
std::string read_dotted_name(Parser& p) {
  std::string name = p.expect_ident();
  if (p.peek().is(TokenKind::Dot)) {
    p.advance();
    name = p.expect_ident();
  }
  return name;
}

void expect_eq(Parser& p) {
  if (!p.peek().is(TokenKind::Eq)) throw QueryError::expected("=", token_debug_text(p.peek()));
  p.advance();
}

}  // namespace

std::vector<EdgeInsertItem> parse_edge_insert(Parser& p) {
  std::vector<EdgeInsertItem> items;
  while (true) {
    EdgePattern e = read_pattern(p, EdgeForm::Insert);
    std::optional<std::string> meta;
    // No map and {} both leave the metadata unset; otherwise it is stored as JSON text.
    if (e.map && !e.map->empty()) meta = write_json_value(JsonValue::object(std::move(*e.map)));
    items.push_back({std::move(e.from), std::move(e.to), std::move(e.edge_type), std::move(meta)});
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  return items;
}

std::vector<EdgeDeleteItem> parse_edge_delete(Parser& p) {
  std::vector<EdgeDeleteItem> items;
  while (true) {
    EdgePattern e = read_pattern(p, EdgeForm::Delete);
    std::optional<JsonValue> props;
    // Unlike INSERT, a written {} is passed on here as an empty object.
    if (e.map) props = JsonValue::object(std::move(*e.map));
    items.push_back({std::move(e.from), std::move(e.to), std::move(e.edge_type), std::move(props)});
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  return items;
}

Statement parse_edge_update(Parser& p) {
  p.expect_keyword(Keyword::Update, "UPDATE");
  EdgePattern e = read_pattern(p, EdgeForm::Update);
  JsonValue::Object match = e.map ? std::move(*e.map) : JsonValue::Object{};
  p.expect_keyword(Keyword::Set, "SET");
  Statement::UpdateEdge s;
  while (true) {
    std::string name = read_dotted_name(p);
    // The name arrives without its variable, so e._key is refused just like _key.
    if (name == "_key") {
      throw QueryError::invalid_value(
          "cannot UPDATE _key (edge identity); delete and re-insert instead");
    }
    expect_eq(p);
    s.assignments.emplace_back(std::move(name), parse_value_literal(p));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  if (p.peek().is_keyword(Keyword::Where)) {
    p.advance();
    while (true) {
      std::string name = read_dotted_name(p);
      expect_eq(p);
      // Conditions share one object with the pattern's map, so a name found in both ends up with
      // the WHERE value.
      match.insert_or_assign(std::move(name), parse_value_literal(p));
      if (!p.peek().is_keyword(Keyword::And)) break;
      p.advance();
    }
  }
  s.from = std::move(e.from);
  s.to = std::move(e.to);
  s.edge_type = std::move(e.edge_type);
  // Stays unset when neither the map nor WHERE named a property.
  if (!match.empty()) s.match_props = JsonValue::object(std::move(match));
  return Statement{std::move(s)};
}

}  // namespace qv
