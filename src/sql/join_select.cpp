#include "sql/join_select.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/seahash.h"
#include "sql/literals.h"
#include "sql/lookahead.h"
#include "sql/match_items.h"
#include "sql/match_pattern.h"
#include "sql/query_error.h"
#include "sql/select_names.h"
#include "sql/shortest_select.h"

namespace qv {

namespace {

bool is_shortest_word(const Token& t) {
  return t.is(TokenKind::Ident) && t.text.size() == 8 && ascii_upper_copy(t.text) == "SHORTEST";
}

// var "." field "=" literal: the only condition a join item's own WHERE takes.
struct KeyCondition {
  std::string var, field;
  JsonValue value;
};

KeyCondition item_condition(Parser& p) {
  KeyCondition c;
  c.var = p.expect_ident();
  p.expect_token(TokenKind::Dot, ".");
  c.field = p.expect_ident();
  if (!p.peek().is(TokenKind::Eq)) p.fail_expected("=");
  p.advance();
  c.value = parse_value_literal(p);
  return c;
}

bool binds(const MatchQuery& q, const std::string& var) {
  if (q.start_var && *q.start_var == var) return true;
  for (const HopPattern& h : q.hops) {
    if (h.target == var || (h.edge_var && *h.edge_var == var)) return true;
  }
  return false;
}

JoinItem pattern_item(Parser& p) {
  p.advance();  // MATCH
  StartNode first = resolve_start_node(parse_node_pattern(p));
  HopChain chain = parse_hop_chain(p);
  MatchQuery q;
  q.start = first.start;
  q.start_var = std::move(first.var);
  q.hops = std::move(chain.hops);
  // As in a MATCH select: the first node's map, then the hops' maps, then WHERE.
  q.conditions = std::move(first.conditions);
  for (MatchCondition& c : chain.conditions) q.conditions.push_back(std::move(c));
  if (!p.peek().is_keyword(Keyword::Where)) return JoinItem{JoinItem::Pattern{std::move(q)}};
  p.advance();
  while (true) {
    KeyCondition c = item_condition(p);
    if (c.field == "_key" && q.start_var && c.var == *q.start_var && c.value.is_string()) {
      apply_start_key(q.start, first.label, c.value.as_string(), first.keyed);
    } else if (binds(q, c.var)) {
      q.conditions.push_back(MatchCondition{std::move(c.var), std::move(c.field),
                                            MatchValue{std::move(c.value)}, CmpOp::Eq});
    } else {
      // A condition on another item's variable cannot filter this pattern, and dropping it
      // would widen the answer.
      throw QueryError::invalid_value(
          "a MATCH item's WHERE may only test the variables of its own pattern");
    }
    if (!p.peek().is_keyword(Keyword::And)) break;
    p.advance();
  }
  return JoinItem{JoinItem::Pattern{std::move(q)}};
}

JoinItem shortest_item(Parser& p) {
  p.advance();  // MATCH
  p.advance();  // SHORTEST
  const ShortestEnd start = parse_shortest_end(p);
  ShortestPathQuery q;
  q.path_var = parse_shortest_edge(p);
  const ShortestEnd end = parse_shortest_end(p);
  q.start_var = start.var;
  q.end_var = end.var;
  p.expect_keyword(Keyword::Where, "WHERE");
  bool has_start = false;
  bool has_end = false;
  while (true) {
    KeyCondition c = item_condition(p);
    const std::string key = c.value.is_string() ? c.value.as_string() : std::string();
    if (c.field == "_key" && c.var == q.start_var) {
      set_shortest_end(q.start, has_start, shortest_slug(start, key), c.var);
    } else if (c.field == "_key" && c.var == q.end_var) {
      set_shortest_end(q.end, has_end, shortest_slug(end, key), c.var);
    } else {
      throw QueryError::invalid_value(
          "SHORTEST WHERE supports only _key equalities on its end nodes and "
          "ANY/ALL/NONE/SINGLE predicates");
    }
    if (!p.peek().is_keyword(Keyword::And)) break;
    p.advance();
    // A path predicate ends the item's conditions; the join has no place for it, so the
    // end-of-query rule refuses it.
    const Token& t = p.peek();
    if (t.is_keyword(Keyword::Any) || t.is_keyword(Keyword::All) ||
        t.is_keyword(Keyword::None_) || t.is_keyword(Keyword::Single)) {
      break;
    }
  }
  if (!has_start) throw QueryError::unexpected_end("start _key");
  if (!has_end) throw QueryError::unexpected_end("end _key");
  return JoinItem{JoinItem::Shortest{std::move(q)}};
}

JoinItem from_item(Parser& p) {
  const Token& t = p.peek();
  if (t.is_keyword(Keyword::Match)) {
    return is_shortest_word(peek_ahead(p, 1)) ? shortest_item(p) : pattern_item(p);
  }
  if (t.is(TokenKind::Ident)) {
    std::string name = p.advance().text;
    JoinItem::Collection c;
    c.collection = seahash(name);
    if (p.peek().is_keyword(Keyword::As)) {
      p.advance();
      c.alias = p.expect_ident();
    } else {
      c.alias = std::move(name);
    }
    return JoinItem{std::move(c)};
  }
  throw QueryError::expected("MATCH or collection name", token_debug_text(t));
}

// The names a FROM item binds: a collection's alias, a pattern's node, edge and path
// variables, a shortest path's end nodes and path.
void add_item_names(const JoinItem& item, std::vector<std::string>& names) {
  if (const auto* c = std::get_if<JoinItem::Collection>(&item.value)) {
    names.push_back(c->alias);
  } else if (const auto* m = std::get_if<JoinItem::Pattern>(&item.value)) {
    const MatchQuery& q = m->query;
    if (q.start_var) names.push_back(*q.start_var);
    for (const HopPattern& h : q.hops) {
      names.push_back(h.target);
      if (h.edge_var) names.push_back(*h.edge_var);
    }
    if (q.path_var) names.push_back(*q.path_var);
  } else {
    const ShortestPathQuery& s = std::get<JoinItem::Shortest>(item.value).query;
    names.push_back(s.start_var);
    names.push_back(s.end_var);
    if (s.path_var) names.push_back(*s.path_var);
  }
}

std::vector<std::string> join_bound_names(const std::vector<JoinItem>& items) {
  std::vector<std::string> names;
  for (const JoinItem& item : items) add_item_names(item, names);
  return names;
}

// A name two items bind would mean the later one's rows only, leaving the earlier item
// unreachable: refused, naming it. A pattern may name one node twice (a cycle); the names
// the parser gives unnamed nodes and edges are no one's to read.
void check_item_names_differ(const std::vector<JoinItem>& items) {
  std::vector<std::string> earlier;
  for (const JoinItem& item : items) {
    std::vector<std::string> own;
    add_item_names(item, own);
    for (const std::string& name : own) {
      if (name.starts_with("__anon")) continue;
      if (std::find(earlier.begin(), earlier.end(), name) != earlier.end()) {
        throw QueryError::invalid_value(fmt::format(
            "two FROM items are named \"{}\"; give each its own name (… AS name)", name));
      }
    }
    earlier.insert(earlier.end(), own.begin(), own.end());
  }
}

// The ORDER BY key names an output column (by its name, or by the variable's property it
// shows) or a property of a variable some FROM item binds; a key that is neither is refused.
void resolve_join_order_key(MultiFromJoin& j) {
  const std::string key = *j.order_key;
  for (const MatchOutput& out : j.outputs) {
    const auto* prop = std::get_if<OutputExpr::Prop>(&out.expr.value);
    if (out.alias == key || (prop && prop->var + "." + prop->prop == key)) {
      j.order_key = out.alias;
      return;
    }
  }
  const size_t dot = key.find('.');
  const std::vector<std::string> bound = join_bound_names(j.items);
  if (dot == std::string::npos ||
      std::find(bound.begin(), bound.end(), key.substr(0, dot)) == bound.end()) {
    throw QueryError::invalid_value(
        fmt::format("ORDER BY {} names neither an output column nor a FROM item's property", key));
  }
}

}  // namespace

MultiFromJoin parse_join_select(Parser& p) {
  MultiFromJoin j;
  p.expect_keyword(Keyword::Select, "SELECT");
  j.outputs = parse_match_outputs(p);
  check_match_output_keys(j.outputs);
  p.expect_keyword(Keyword::From, "FROM");
  j.items.push_back(from_item(p));
  while (p.peek().is(TokenKind::Comma)) {
    p.advance();
    j.items.push_back(from_item(p));
  }
  if (p.peek().is_keyword(Keyword::Where)) {
    p.advance();
    while (true) {
      MatchCondition c;
      c.var = p.expect_ident();
      if (p.peek().is(TokenKind::Dot)) p.advance();
      c.field = p.expect_ident();
      c.op = parse_match_cmp_op(p);
      c.value = MatchValue{parse_value_literal(p)};
      j.conditions.push_back(std::move(c));
      if (!p.peek().is_keyword(Keyword::And)) break;
      p.advance();
    }
  }
  if (p.peek().is_keyword(Keyword::Order)) {
    parse_graph_order_key(p, j.order_key, j.ascending);
    resolve_join_order_key(j);
  }
  if (p.peek().is_keyword(Keyword::Limit)) {
    p.advance();
    j.limit = parse_limit_count(p);
  }
  return j;
}

void check_join_select_variables(const MultiFromJoin& j) {
  check_item_names_differ(j.items);
  check_join_variables(j.outputs, j.conditions, join_bound_names(j.items));
}

}  // namespace qv
