/*
 * Recursive descent over the parser's token cursor turns the text after WITH into a WithStage.
 * parse_with_stage drives it: the items, the MATCH start node, the hop chain, then the WHERE. Item
 * expressions are built bottom-up from Sized values, whose depth combine checks at every operator.
 * The start spec and its keyed flag pass from parse_with_start on to parse_with_where, so key
 * conditions inside the parentheses and after the pattern narrow the same start. Failures are
 * thrown as QueryError.
 */
#include "sql/match_with.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "common/seahash.h"
#include "query/variant_support.h"
#include "sql/literals.h"
#include "sql/match_items.h"
#include "sql/match_pattern.h"
#include "sql/query_error.h"

namespace qv {

namespace {

// A WithExpr with its depth, so that the tree stops at the query model's bound while it is
// built: a long chain would otherwise be released by a recursion as deep as the chain.
struct Sized {
  WithExpr expr;
  // A leaf counts 1 and parentheses add nothing: 1 + 2 + 3 has depth 3, and so has (1 + 2) + 3.
  uint32_t depth = 1;
};

Sized leaf(WithExpr::Field f) { return Sized{WithExpr{std::move(f)}, 1}; }

// The new depth is one more than the deeper side, so sides of depth 3 and 1 give 4. The test comes
// before the nodes are made: on a throw, what gets released is two trees that are each within the
// bound.
Sized combine(WithExpr::Op op, Sized left, Sized right) {
  const uint32_t depth = std::max(left.depth, right.depth) + 1;
  if (depth > kMaxQueryNesting) throw expression_too_deep();
  WithExpr::Binary b{op, std::make_shared<const WithExpr>(std::move(left.expr)),
                     std::make_shared<const WithExpr>(std::move(right.expr))};
  return Sized{WithExpr{std::move(b)}, depth};
}

Sized parse_sized_expr(Parser& p);

// Keywords count as names here, so a column whose name is also a keyword can be an operand;
// expect_ident gives it in lower case.
Sized parse_sized_primary(Parser& p) {
  const Token& cur = p.peek();
  switch (cur.kind) {
    case TokenKind::Ident:
    case TokenKind::Kw: {
      std::string name = p.expect_ident();
      if (!p.peek().is(TokenKind::Dot)) return Sized{WithExpr{WithExpr::Name{std::move(name)}}, 1};
      p.advance();
      std::string field = p.expect_ident();
      return leaf(WithExpr::Field{std::move(name), std::move(field)});
    }
    case TokenKind::Num:
      return Sized{WithExpr{WithExpr::Number{p.advance().num}}, 1};
    case TokenKind::LParen: {
      // The guard counts this parenthesis before the recursion into parse_sized_expr and throws at
      // the nesting limit. Depth in Sized cannot do this, since parentheses leave no node behind.
      Parser::NestingGuard guard(p);
      p.advance();
      Sized inner = parse_sized_expr(p);
      p.expect_token(TokenKind::RParen, ")");
      return inner;
    }
    case TokenKind::Param: {
      const uint64_t n = p.advance().param;
      const JsonValue& v = p.param(n);
      // The bound value goes into the tree as a plain number, so the expression keeps no link to
      // the parameter. It must therefore be numeric now, at parse time.
      if (!v.is_number()) throw QueryError::param_type(n, "number");
      return Sized{WithExpr{WithExpr::Number{v.as_f64()}}, 1};
    }
    default:
      p.fail_expected("number, identifier, or ( in WITH expression");
  }
}

// Folding into the left operand groups to the left: 8 / 4 / 2 becomes (8 / 4) / 2, which is 1, not
// 4.
Sized parse_sized_term(Parser& p) {
  Sized e = parse_sized_primary(p);
  while (p.peek().is(TokenKind::Star) || p.peek().is(TokenKind::Slash)) {
    const auto op = p.advance().is(TokenKind::Star) ? WithExpr::Op::Mul : WithExpr::Op::Div;
    Sized right = parse_sized_primary(p);
    e = combine(op, std::move(e), std::move(right));
  }
  return e;
}

// Each operand is a whole term, which is what makes * and / bind tighter: 1 + 2 * 3 adds the leaf
// 1 to the product 2 * 3 and has depth 3.
Sized parse_sized_expr(Parser& p) {
  Sized e = parse_sized_term(p);
  while (p.peek().is(TokenKind::Plus) || p.peek().is(TokenKind::Dash)) {
    const auto op = p.advance().is(TokenKind::Plus) ? WithExpr::Op::Add : WithExpr::Op::Sub;
    Sized right = parse_sized_term(p);
    e = combine(op, std::move(e), std::move(right));
  }
  return e;
}

// A value in a start pattern's WHERE: a literal, or a name of the incoming row.
MatchValue parse_start_value(Parser& p) {
  const Token& cur = p.peek();
  switch (cur.kind) {
    case TokenKind::Kw:
      if (cur.keyword == Keyword::Null) {
        p.advance();
        return MatchValue{JsonValue()};
      }
      if (cur.keyword == Keyword::True || cur.keyword == Keyword::False) {
        const bool b = cur.keyword == Keyword::True;
        p.advance();
        return MatchValue{JsonValue::boolean(b)};
      }
      // Any other keyword goes to the failure at the end: a row reference must be a plain
      // identifier, though expect_ident would take a keyword.
      break;
    case TokenKind::Str:
      return MatchValue{JsonValue::string(p.advance().text)};
    case TokenKind::Num: {
      const Token t = p.advance();
      // A numeral whose value is not finite becomes null, so no infinity enters a condition.
      return MatchValue{std::isfinite(t.num) ? number_value(t) : JsonValue()};
    }
    case TokenKind::Param: {
      const uint64_t n = p.advance().param;
      return MatchValue{p.param(n)};
    }
    case TokenKind::Ident:
      // Just the name is stored; whether the stage has an item of that name is not checked here.
      return MatchValue{MatchValue::RowRef{p.advance().text}};
    default:
      break;
  }
  p.fail_expected("literal or row reference in WHERE");
}

}  // namespace

std::vector<WithItem> parse_with_items(Parser& p) {
  std::vector<WithItem> items;
  items.push_back(parse_with_item(p));
  while (p.peek().is(TokenKind::Comma)) {
    p.advance();
    items.push_back(parse_with_item(p));
  }
  return items;
}

// COUNT takes () or (*) and leaves the expression unset, while the other aggregates require one. A
// leading aggregate keyword commits to the call form, so a plain item cannot begin with such a
// name.
WithItem parse_with_item(Parser& p) {
  WithItem item;
  const Token& cur = p.peek();
  if (cur.is_keyword(Keyword::Count)) {
    p.advance();
    p.expect_token(TokenKind::LParen, "(");
    if (p.peek().is(TokenKind::Star)) p.advance();
    p.expect_token(TokenKind::RParen, ")");
    item.agg = WithAgg::Count;
  } else if (cur.is_keyword(Keyword::Sum) || cur.is_keyword(Keyword::Avg) ||
             cur.is_keyword(Keyword::Min) || cur.is_keyword(Keyword::Max)) {
    const Keyword kw = p.advance().keyword;
    item.agg = kw == Keyword::Sum   ? WithAgg::Sum
               : kw == Keyword::Avg ? WithAgg::Avg
               : kw == Keyword::Min ? WithAgg::Min
                                    : WithAgg::Max;
    p.expect_token(TokenKind::LParen, "(");
    item.expr = parse_with_expr(p);
    p.expect_token(TokenKind::RParen, ")");
  } else {
    item.expr = parse_with_expr(p);
  }
  if (p.peek().is_keyword(Keyword::As)) {
    p.advance();
    item.alias = p.expect_ident();
    return item;
  }
  // Without AS, a.price is called price and x stays x, even inside parentheses, which leave no
  // node. Anything computed or aggregated has no name to borrow and must be given one.
  if (item.agg == WithAgg::Plain) {
    if (const auto* f = std::get_if<WithExpr::Field>(&item.expr->value)) {
      item.alias = f->field;
      return item;
    }
    if (const auto* n = std::get_if<WithExpr::Name>(&item.expr->value)) {
      item.alias = n->name;
      return item;
    }
  }
  p.fail_expected("AS alias (required for aggregate/complex expressions)");
}

WithExpr parse_with_expr(Parser& p) { return parse_sized_expr(p).expr; }

// Decides between a single node and a collection by what follows the first token: a parameter, a
// string or a lone name is a slug, and a colon makes the name a variable over a label.
WithStart parse_with_start(Parser& p) {
  WithStart out;
  p.expect_token(TokenKind::LParen, "(");
  const Token& cur = p.peek();
  if (cur.is(TokenKind::Param) || cur.is(TokenKind::Str)) {
    std::string slug;
    if (cur.is(TokenKind::Param)) {
      const uint64_t n = p.advance().param;
      const JsonValue& v = p.param(n);
      if (!v.is_string()) throw QueryError::param_type(n, "string");
      slug = v.as_string();
    } else {
      slug = p.advance().text;
    }
    p.expect_token(TokenKind::RParen, ")");
    // Nodes are addressed by the hash of their slug, so ('a'), (a) and ($1) bound to 'a' start
    // from the same node. This form leaves var unset, so no later condition can refer to the
    // start.
    out.start = StartSpec{StartSpec::Kind::SingleNode, seahash(slug)};
    return out;
  }
  out.var = p.expect_ident();
  if (!p.peek().is(TokenKind::Colon)) {
    p.expect_token(TokenKind::RParen, ")");
    out.start = StartSpec{StartSpec::Kind::SingleNode, seahash(*out.var)};
    return out;
  }
  p.advance();
  out.label = p.expect_ident();
  if (p.peek().is_keyword(Keyword::Where)) {
    p.advance();
    do {
      std::string field = p.expect_ident();
      const CmpOp op = parse_match_cmp_op(p);
      MatchValue value = parse_start_value(p);
      // Fields inside the parentheses are written without a variable; each condition is tied to
      // the start variable here.
      out.conditions.push_back(MatchCondition{*out.var, std::move(field), std::move(value), op});
    } while (next_match_where_item(p));
  }
  p.expect_token(TokenKind::RParen, ")");
  // The whole collection must be set first, because take_key_value then narrows it to the keyed
  // node when a string _key equality was read.
  out.start = StartSpec{StartSpec::Kind::CollectionNodes, seahash(*out.label)};
  take_key_value(out.conditions, *out.label, out.start, out.keyed);
  return out;
}

// Without a WHERE the result is empty and start and keyed are left alone. An unset start_var turns
// key picking off, so every _key equality stays a condition.
std::vector<MatchCondition> parse_with_where(Parser& p, const std::optional<std::string>& start_var,
                                             const std::optional<std::string>& start_label,
                                             StartSpec& start, bool& keyed) {
  std::vector<MatchCondition> out;
  if (!p.peek().is_keyword(Keyword::Where)) return out;
  p.advance();
  do {
    std::string var = p.expect_ident();
    p.expect_token(TokenKind::Dot, ".");
    std::string field = p.expect_ident();
    // The continue jumps to the loop's test, not past it, so a following AND item is still read.
    if (read_match_between(p, var, field, out)) continue;
    const CmpOp op = parse_match_cmp_op(p);
    // A bare name refers to the incoming row: _key = x stays a condition, while _key = 'x' can
    // pick the start.
    MatchValue value = p.peek().is(TokenKind::Ident)
                           ? MatchValue{MatchValue::RowRef{p.advance().text}}
                           : MatchValue{parse_value_literal(p)};
    // Only a string key names a node; any other value stays a condition (matching nothing)
    // rather than vanishing and widening the stage.
    if (field == "_key" && op == CmpOp::Eq && start_var && var == *start_var &&
        value.literal() != nullptr && value.literal()->is_string()) {
      apply_start_key(start, start_label, value.literal()->as_string(), keyed);
      continue;
    }
    out.push_back(MatchCondition{std::move(var), std::move(field), std::move(value), op});
  } while (next_match_where_item(p));
  return out;
}

// From _key = 'a', age > 3, _key = 'b' only age > 3 is kept. The second key is applied with keyed
// already set, so the two are intersected and no node is left. A _key compared with a row
// reference has no literal and stays.
void take_key_value(std::vector<MatchCondition>& conditions, const std::string& label,
                    StartSpec& start, bool& keyed) {
  std::vector<MatchCondition> kept;
  kept.reserve(conditions.size());
  for (MatchCondition& c : conditions) {
    const JsonValue* v = c.value.literal();
    if (c.field == "_key" && c.op == CmpOp::Eq && v != nullptr && v->is_string()) {
      apply_start_key(start, label, v->as_string(), keyed);
    } else {
      kept.push_back(std::move(c));
    }
  }
  conditions = std::move(kept);
}

WithStage parse_with_stage(Parser& p) {
  WithStage stage;
  stage.items = parse_with_items(p);
  p.expect_keyword(Keyword::Match, "MATCH");
  WithStart start = parse_with_start(p);
  HopChain chain = parse_hop_chain(p);
  // Copied before the WHERE is read, because parse_with_where edits the stage's own start.
  stage.start = start.start;
  // A start the stage carries in starts from the carried node: a key condition on it only
  // filters the rows, and must not pick another start.
  const bool carried = std::any_of(stage.items.begin(), stage.items.end(),
                                   [&](const WithItem& i) { return i.alias == start.var; });
  // Passing start.keyed on lets a key in WHERE meet one from the parentheses: for a start not
  // carried in, two different keys leave no node.
  stage.conditions = parse_with_where(p, carried ? std::nullopt : start.var, start.label,
                                      stage.start, start.keyed);
  for (auto& c : start.conditions) stage.conditions.push_back(std::move(c));
  for (auto& c : chain.conditions) stage.conditions.push_back(std::move(c));
  stage.hops = std::move(chain.hops);
  // Moved last, since the carried test and the WHERE both read the variable.
  stage.start_var = std::move(start.var);
  return stage;
}

}  // namespace qv
