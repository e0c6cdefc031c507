/*
 * Reads a SHORTEST path query from the tokens, left to right, into one ShortestPathQuery. The two
 * node patterns come before the WHERE loop, which needs their variables to tell a start key from
 * an end key and their labels to build the slugs. Both ends must have a _key equality before ORDER
 * BY and LIMIT are read. The SELECT outputs are checked against the path variable last, because
 * they stand before it in the text.
 */
#include "sql/shortest_select.h"

#include <fmt/format.h>

#include <utility>

#include "sql/literals.h"
#include "sql/match_items.h"
#include "sql/query_error.h"

namespace qv {

namespace {

constexpr std::string_view kUnsupportedWhere =
    "SHORTEST WHERE supports only _key equalities on its end nodes and ANY/ALL/NONE/SINGLE "
    "predicates";

// Only looks at the token and does not consume it, so on nullopt the WHERE loop can read the same
// token as the start of a key condition.
std::optional<PathPredicate::Quantifier> quantifier_of(const Token& t) {
  if (t.kind != TokenKind::Kw) return std::nullopt;
  switch (t.keyword) {
    case Keyword::Any:
      return PathPredicate::Quantifier::Any;
    case Keyword::All:
      return PathPredicate::Quantifier::All;
    case Keyword::None_:
      return PathPredicate::Quantifier::None;
    case Keyword::Single:
      return PathPredicate::Quantifier::Single;
    default:
      return std::nullopt;
  }
}

// ANY(n IN NODES(p) WHERE n.field op value): the quantifier keyword is current. Only a test of
// the element variable over the path variable means what the record can hold.
PathPredicate path_predicate(Parser& p, PathPredicate::Quantifier q,
                             const std::optional<std::string>& path_var) {
  p.advance();
  p.expect_token(TokenKind::LParen, "(");
  const std::string element = p.expect_ident();
  p.expect_keyword(Keyword::In, "IN");
  std::string fn = p.expect_ident();
  // NODES is read as an identifier, not a keyword, so it is compared in upper case: nodes, Nodes
  // and NODES all pass.
  if (ascii_upper_copy(fn) != "NODES") throw QueryError::expected("nodes(path_var)", std::move(fn));
  p.expect_token(TokenKind::LParen, "(");
  PathPredicate pred;
  pred.quantifier = q;
  pred.path = p.expect_ident();
  p.expect_token(TokenKind::RParen, ")");
  p.expect_keyword(Keyword::Where, "WHERE");
  const std::string var = p.expect_ident();
  p.expect_token(TokenKind::Dot, ".");
  pred.field = p.expect_ident();
  pred.op = parse_match_cmp_op(p);
  pred.value = parse_value_literal(p);
  p.expect_token(TokenKind::RParen, ")");
  // Checked after the closing parenthesis, so a syntax error inside the predicate is reported
  // first. ANY(n IN NODES(p) WHERE m.age > 3) is refused because m is not n, and a pattern written
  // -[]-> refuses every predicate because it has no path variable to match.
  if (var != element || !path_var || pred.path != *path_var) {
    throw QueryError::invalid_value(std::string(kUnsupportedWhere));
  }
  return pred;
}

}  // namespace

ShortestEnd parse_shortest_end(Parser& p) {
  p.expect_token(TokenKind::LParen, "(");
  ShortestEnd end;
  end.var = p.expect_ident();
  if (p.peek().is(TokenKind::Colon)) {
    p.advance();
    end.label = p.expect_ident();
  }
  p.expect_token(TokenKind::RParen, ")");
  return end;
}

std::optional<std::string> parse_shortest_edge(Parser& p) {
  if (!p.peek().is(TokenKind::Dash)) p.fail_expected("-");
  p.advance();
  p.expect_token(TokenKind::LBracket, "[");
  std::optional<std::string> path_var;
  if (p.peek().is(TokenKind::Ident)) path_var = p.advance().text;
  // For [p:knows] the p is taken as the path variable and the colon stops here with the specific
  // message. At the end of the text this test stands aside, and the expect below deals with the
  // absent bracket.
  if (!p.peek().is(TokenKind::RBracket) && !p.at_end()) {
    throw QueryError::invalid_value(
        "SHORTEST takes only a path variable inside [ ], not an edge type or hop range");
  }
  p.expect_token(TokenKind::RBracket, "]");
  if (!p.peek().is(TokenKind::Arrow)) p.fail_expected("->");
  p.advance();
  return path_var;
}

// Label person with key x gives person/x; without a label the key is used unchanged, so a key
// written as person/x names the same slug.
std::string shortest_slug(const ShortestEnd& end, const std::string& key) {
  return end.label ? fmt::format("{}/{}", *end.label, key) : key;
}

void set_shortest_end(std::string& slug, bool& has, std::string next, std::string_view var) {
  // A path has one start and one end: a second key that names another node could never be
  // met, and taking either one alone would answer another question.
  if (has && slug != next) {
    throw QueryError::invalid_value(
        fmt::format("SHORTEST names two different _key values for its end node '{}'", var));
  }
  // Repeating a condition with the same key is accepted and stores an equal slug again.
  slug = std::move(next);
  has = true;
}

// A dotted name is kept as one string, so ORDER BY b.name DESC gives the key "b.name" with
// ascending false. The direction is reset to true first, whatever the caller held, and the key is
// stored only once the clause has been read.
void parse_graph_order_key(Parser& p, std::optional<std::string>& key, bool& ascending) {
  p.advance();  // ORDER
  p.expect_keyword(Keyword::By, "BY");
  std::string k = p.expect_ident();
  if (p.peek().is(TokenKind::Dot)) {
    p.advance();
    k.push_back('.');
    k += p.expect_ident();
  }
  ascending = true;
  if (p.peek().is_keyword(Keyword::Asc)) {
    p.advance();
  } else if (p.peek().is_keyword(Keyword::Desc)) {
    p.advance();
    ascending = false;
  }
  key = std::move(k);
}

ShortestPathQuery parse_shortest_select(Parser& p) {
  ShortestPathQuery q;
  p.expect_keyword(Keyword::Select, "SELECT");
  q.outputs = parse_match_outputs(p);
  p.expect_keyword(Keyword::From, "FROM");
  p.expect_keyword(Keyword::Match, "MATCH");
  // The text of this word is not compared here, so the caller must already have chosen the
  // shortest-path form.
  p.expect_ident();  // SHORTEST
  const ShortestEnd start = parse_shortest_end(p);
  q.path_var = parse_shortest_edge(p);
  const ShortestEnd end = parse_shortest_end(p);
  q.start_var = start.var;
  q.end_var = end.var;
  // WHERE is not optional: without it neither end could get its key.
  p.expect_keyword(Keyword::Where, "WHERE");
  bool has_start = false;
  bool has_end = false;
  while (true) {
    if (std::optional<PathPredicate::Quantifier> quant = quantifier_of(p.peek())) {
      q.predicates.push_back(path_predicate(p, *quant, q.path_var));
    } else {
      const std::string var = p.expect_ident();
      p.expect_token(TokenKind::Dot, ".");
      const std::string field = p.expect_ident();
      if (!p.peek().is(TokenKind::Eq)) p.fail_expected("=");
      p.advance();
      const JsonValue value = parse_value_literal(p);
      const std::string key = value.is_string() ? value.as_string() : std::string();
      // The start is tested first, so if both patterns use one variable its key fills only the
      // start, and the check for the end after the loop refuses the query.
      if (field == "_key" && var == q.start_var) {
        set_shortest_end(q.start, has_start, shortest_slug(start, key), var);
      } else if (field == "_key" && var == q.end_var) {
        set_shortest_end(q.end, has_end, shortest_slug(end, key), var);
      } else {
        // The record has no place for it: dropping it would widen the answer.
        throw QueryError::invalid_value(std::string(kUnsupportedWhere));
      }
    }
    // Conditions are joined by AND alone. Any other token ends the loop and stays current for
    // ORDER, LIMIT or the caller's end-of-query rule.
    if (!p.peek().is_keyword(Keyword::And)) break;
    p.advance();
  }
  if (!has_start) throw QueryError::unexpected_end("start node _key condition");
  if (!has_end) throw QueryError::unexpected_end("end node _key condition");
  if (p.peek().is_keyword(Keyword::Order)) parse_graph_order_key(p, q.order_key, q.ascending);
  if (p.peek().is_keyword(Keyword::Limit)) {
    p.advance();
    q.limit = parse_limit_count(p);
  }
  // Without a path variable there is no name to guard. PathAttr outputs are let through before the
  // reference test, since they are the permitted way to read the path.
  if (q.path_var) {
    for (const MatchOutput& o : q.outputs) {
      if (std::holds_alternative<OutputExpr::PathAttr>(o.expr.value)) continue;
      if (expr_references_column(o.expr, *q.path_var)) {
        throw QueryError::invalid_value(fmt::format(
            "path variable '{0}' is read only via length({0}) / nodes({0}) / "
            "relationships({0}), not dotted field access",
            *q.path_var));
      }
    }
  }
  return q;
}

}  // namespace qv
