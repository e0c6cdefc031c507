#include "sql/match_insert_parser.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "sql/conditions.h"
#include "sql/literals.h"
#include "sql/match_pattern.h"
#include "sql/query_error.h"
#include "sql/statement_names.h"

namespace qv {
namespace {

constexpr std::string_view kTargetPhrase =
    "named target like (classroom/C) or (:label {_key: val})";

// None, or Some("people"): how a missing or present label reads in the source error.
std::string label_debug(const std::optional<std::string>& label) {
  if (!label) return "None";
  // Str("...") carries the quoting and escapes; keep its parenthesised part.
  return "Some" + token_debug_text(Token::str(*label)).substr(3);
}

// True when the value nests deeper than `limit` arrays and objects.
bool deeper_than(const JsonValue& v, size_t limit) {
  if (!v.is_array() && !v.is_object()) return false;
  if (limit == 0) return true;
  if (v.is_array()) {
    for (const JsonValue& e : v.as_array()) {
      if (deeper_than(e, limit - 1)) return true;
    }
    return false;
  }
  for (const auto& [k, e] : v.as_object()) {
    if (deeper_than(e, limit - 1)) return true;
  }
  return false;
}

// An equality's value, held to the bound of condition values, so the pipeline stays
// within what the log reader takes back.
JsonValue checked(JsonValue v) {
  if (deeper_than(v, kMaxConditionValueDepth)) {
    throw QueryError::invalid_value(
        fmt::format("value nesting too deep (> {} levels)", kMaxConditionValueDepth));
  }
  return v;
}

// A range operator's value: the step holds a number, so anything but a number is refused
// rather than compared against 0 (which would link every document of the label).
RangeNumber range_value(Parser& p) {
  if (p.peek().is(TokenKind::Param)) {
    const uint64_t n = p.advance().param;
    const JsonValue& v = p.param(n);
    if (!v.is_number()) throw QueryError::param_type(n, "number");
    return RangeNumber(v);
  }
  JsonValue v = parse_value_literal(p);
  if (!v.is_number()) {
    throw QueryError::invalid_value("range comparison needs a number, got " + write_json_value(v));
  }
  return RangeNumber(std::move(v));
}

// var.field op value, compiled to its filter step. The variable must be the source's: a
// condition on anything else would be dropped and widen the match.
Step read_condition(Parser& p, const std::string& source_var) {
  std::string var = p.expect_ident();
  p.expect_token(TokenKind::Dot, ".");
  std::string field = p.expect_ident();
  if (var != source_var) {
    throw QueryError::invalid_value("WHERE names " + var + ", not the MATCH source " + source_var);
  }
  const Token op = p.peek();
  switch (op.kind) {
    case TokenKind::Eq:
      p.advance();
      return Step::WhereEq{std::move(field), checked(parse_value_literal(p))};
    case TokenKind::Neq:
      p.advance();
      return Step::WhereNeq{std::move(field), checked(parse_value_literal(p))};
    case TokenKind::Gt:
      p.advance();
      return Step::WhereGt{std::move(field), range_value(p)};
    case TokenKind::Lt:
      p.advance();
      return Step::WhereLt{std::move(field), range_value(p)};
    case TokenKind::Gte:
      p.advance();
      return Step::WhereGte{std::move(field), range_value(p)};
    case TokenKind::Lte:
      p.advance();
      return Step::WhereLte{std::move(field), range_value(p)};
    default:
      p.fail_expected("comparison operator");
  }
}

std::optional<std::string> read_meta(Parser& p) {
  if (!p.peek().is(TokenKind::LBrace)) return std::nullopt;
  p.advance();
  JsonValue::Object map;
  while (!p.peek().is(TokenKind::RBrace)) {
    std::string key = p.expect_ident();
    p.expect_token(TokenKind::Colon, ":");
    map.insert_or_assign(std::move(key), parse_value_literal(p));
    if (p.peek().is(TokenKind::Comma)) p.advance();
  }
  p.advance();  // }
  if (map.empty()) return std::nullopt;
  return write_json_value(JsonValue::object(std::move(map)));
}

// The slug every edge goes to: a variable holding "/", or label + "/" + a string _key.
std::string target_slug(const NodePattern& t) {
  if (t.variable && t.variable->find('/') != std::string::npos) return *t.variable;
  if (t.label) {
    check_slug_table_name(*t.label);
    for (const auto& [key, value] : t.properties) {
      if (key != "_key") continue;
      if (value.is_string()) return *t.label + "/" + value.as_string();
      break;
    }
    // Without a key the edges would all go to "label/", a node no document can be.
    throw QueryError::expected(kTargetPhrase, "label '" + *t.label + "' without a string _key");
  }
  if (t.variable) {
    throw QueryError::expected(kTargetPhrase,
                               "variable '" + *t.variable + "' without label or slug");
  }
  throw QueryError::expected("named target like (classroom/C)", "unnamed node");
}

}  // namespace

Statement parse_match_insert(Parser& p) {
  p.expect_keyword(Keyword::Match, "MATCH");
  NodePattern source = parse_node_pattern(p);
  if (!source.variable) {
    throw QueryError::expected("named node like (p:people) in MATCH source",
                               label_debug(source.label));
  }
  // Without a label the source would match no document at all, and link nothing.
  if (!source.label) {
    throw QueryError::invalid_value("MATCH ... INSERT needs a label on its source, like (" +
                                    *source.variable + ":people)");
  }
  Statement::MatchInsert s;
  s.steps.push_back(Step::Collection{seahash(*source.label)});
  // The source's map narrows the match like WHERE equalities do.
  for (auto& [key, value] : source.properties) {
    s.steps.push_back(Step::WhereEq{key, checked(std::move(value))});
  }
  if (p.peek().is_keyword(Keyword::Where)) {
    p.advance();
    s.steps.push_back(read_condition(p, *source.variable));
    while (p.peek().is_keyword(Keyword::And)) {
      p.advance();
      s.steps.push_back(read_condition(p, *source.variable));
    }
  }
  p.expect_keyword(Keyword::Insert, "INSERT");
  parse_node_pattern(p);  // the edge's start: the matched documents, whatever it names
  if (!p.peek().is(TokenKind::Dash)) throw QueryError::expected("-", token_debug_text(p.peek()));
  p.advance();
  p.expect_token(TokenKind::LBracket, "[");
  if (p.peek().is(TokenKind::Colon)) p.advance();
  s.edge_type = p.expect_ident();
  s.meta = read_meta(p);
  p.expect_token(TokenKind::RBracket, "]");
  if (p.peek().is(TokenKind::Arrow)) p.advance();
  s.target = target_slug(parse_node_pattern(p));
  return Statement{std::move(s)};
}

}  // namespace qv
