#include "sql/match_select.h"

#include <fmt/format.h>

#include <utility>

#include "sql/conditions.h"
#include "sql/literals.h"
#include "sql/match_items.h"
#include "sql/match_order.h"
#include "sql/match_pattern.h"
#include "sql/match_with.h"
#include "sql/query_error.h"
#include "sql/select_names.h"

namespace qv {

namespace {

bool is_graph_word(const Parser& p) {
  const Token& t = p.peek();
  return t.is(TokenKind::Ident) && t.text.size() == 5 && ascii_upper_copy(t.text) == "GRAPH" &&
         p.peek_next().is_keyword(Keyword::From);
}

// The keys of var._key IN (k, …), after the IN: a parenthesised list of values.
std::vector<JsonValue> parse_key_list(Parser& p) {
  p.expect_token(TokenKind::LParen, "(");
  std::vector<JsonValue> keys;
  keys.push_back(parse_value_literal(p));
  while (p.peek().is(TokenKind::Comma)) {
    p.advance();
    keys.push_back(parse_value_literal(p));
  }
  p.expect_token(TokenKind::RParen, ")");
  if (keys.size() > kMaxInList) {
    throw QueryError::invalid_value(fmt::format("IN list too large (> {})", kMaxInList));
  }
  return keys;
}

// The WHERE clause of the main pattern: filter functions and var.field conditions joined by
// AND. A string _key equality on the start variable picks the start node instead, and a
// _key IN list on it picks the listed nodes.
void parse_where(Parser& p, MatchQuery& q, const std::optional<std::string>& label,
                 bool keyed) {
  std::vector<MatchCondition>& conditions = q.conditions;
  p.advance();  // WHERE
  do {
    if (peek_is_match_filter_fn(p)) {
      q.filters.push_back(parse_match_filter_fn(p));
    } else {
      std::string var = p.expect_ident();
      p.expect_token(TokenKind::Dot, ".");
      std::string field = p.expect_ident();
      if (field == "_key" && q.start_var && var == *q.start_var &&
          p.peek().is_keyword(Keyword::In)) {
        p.advance();
        apply_start_keys(q.start, label, parse_key_list(p), keyed);
      } else if (!read_match_between(p, var, field, conditions)) {
        const CmpOp op = parse_match_cmp_op(p);
        JsonValue value = parse_value_literal(p);
        // A key that is not a string names no node: it stays a condition, which matches
        // nothing, instead of vanishing and widening the match.
        if (field == "_key" && op == CmpOp::Eq && q.start_var && var == *q.start_var &&
            value.is_string()) {
          apply_start_key(q.start, label, value.as_string(), keyed);
        } else {
          conditions.push_back(
              MatchCondition{std::move(var), std::move(field), MatchValue{std::move(value)}, op});
        }
      }
    }
  } while (next_match_where_item(p));
}

void parse_group_by(Parser& p, MatchQuery& q) {
  p.advance();  // GROUP
  p.expect_keyword(Keyword::By, "BY");
  GroupByPairs pairs;
  while (true) {
    std::string var = p.expect_ident();
    // A name alone is an output column's alias, as an ORDER BY key may be.
    if (!p.peek().is(TokenKind::Dot)) {
      if (auto pair = match_group_alias(q.outputs, var)) {
        pairs.push_back(std::move(*pair));
        if (!p.peek().is(TokenKind::Comma)) break;
        p.advance();
        continue;
      }
    }
    p.expect_token(TokenKind::Dot, ".");
    std::string field = p.expect_ident();
    pairs.emplace_back(std::move(var), std::move(field));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  for (const MatchOutput& o : q.outputs) {
    const auto* f = std::get_if<OutputExpr::Prop>(&o.expr.value);
    if (f != nullptr && f->prop != "*" && !group_by_mentions(pairs, f->var, f->prop)) {
      throw QueryError::not_grouped(fmt::format("{}.{}", f->var, f->prop));
    }
  }
  q.group_by = std::move(pairs);
}

// The path variable is not a node: only length(), nodes() and relationships() read it.
void check_path_var(const MatchQuery& q) {
  const std::string& path = *q.path_var;
  bool misused = false;
  for (const MatchOutput& o : q.outputs) {
    if (std::holds_alternative<OutputExpr::PathAttr>(o.expr.value)) continue;
    if (expr_references_column(o.expr, path)) misused = true;
  }
  misused = misused || conditions_mention_var(q.conditions, path) ||
            group_by_mentions_var(q.group_by, path);
  if (misused) {
    throw QueryError::invalid_value(fmt::format(
        "path variable '{0}' is read only via length({0}) / nodes({0}) / relationships({0}), "
        "not dotted field access",
        path));
  }
}

}  // namespace

MatchQuery parse_match_select(Parser& p) {
  MatchQuery q;
  p.expect_keyword(Keyword::Select, "SELECT");
  if (p.peek().is_keyword(Keyword::Distinct)) {
    p.advance();
    q.distinct = true;
  }
  if (is_graph_word(p)) {
    p.advance();
    q.graph = true;
  } else {
    q.outputs = parse_match_outputs(p);
    check_match_output_keys(q.outputs);
  }
  p.expect_keyword(Keyword::From, "FROM");
  p.expect_keyword(Keyword::Match, "MATCH");
  if (p.peek().is(TokenKind::Ident) && p.peek_next().is(TokenKind::Eq)) {
    q.path_var = p.expect_ident();
    p.advance();  // =
  }
  StartNode first = resolve_start_node(parse_node_pattern(p));
  q.start_var = std::move(first.var);
  q.start = first.start;
  HopChain chain = parse_hop_chain(p);
  q.hops = std::move(chain.hops);
  // The first node's map filters the start nodes, then come the hops' maps, then WHERE.
  q.conditions = std::move(first.conditions);
  for (auto& c : chain.conditions) q.conditions.push_back(std::move(c));
  if (p.peek().is_keyword(Keyword::Where)) parse_where(p, q, first.label, first.keyed);
  while (p.peek().is_keyword(Keyword::With)) {
    p.advance();
    if (!q.with_stages) q.with_stages.emplace();
    q.with_stages->push_back(parse_with_stage(p));
  }
  if (p.peek().is_keyword(Keyword::Group)) parse_group_by(p, q);
  q.order_by = parse_order_by(p);
  if (p.peek().is_keyword(Keyword::Limit)) {
    p.advance();
    q.limit = parse_limit_count(p);
  }
  if (q.path_var) check_path_var(q);
  return q;
}

}  // namespace qv
