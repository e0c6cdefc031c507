/*
 * Reads the one ORDER BY key of a graph select and tests whether names occur among grouping pairs
 * or conditions. The token after BY decides between a score expression and a plain name, and both
 * paths end in parse_order_direction. For a score, the variables collected by parse_score_expr are
 * then reduced to the single node it reads. The name tests are plain scans that do not involve the
 * parser.
 */
#include "sql/match_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/query_error.h"
#include "sql/score_expr_parser.h"

namespace qv {

namespace {

// Only an identifier (not a keyword) spelled like a score function starts a score key, so
// arithmetic around the function is read too: ORDER BY BM25(d.body, 'x') * 2 + 1.
bool starts_score_expr(const Token& t) {
  return t.is(TokenKind::Ident) && is_score_function(ascii_upper_copy(t.text));
}

}  // namespace

std::optional<MatchOrder> parse_order_by(Parser& p) {
  if (!p.peek().is_keyword(Keyword::Order)) return std::nullopt;
  p.advance();
  p.expect_keyword(Keyword::By, "BY");
  if (starts_score_expr(p.peek())) {
    std::vector<std::string> variables;
    ScoreExpr expr = parse_score_expr(p, &variables);
    const bool ascending = parse_order_direction(p);
    MatchOrder::Score score{std::move(expr), ascending, std::nullopt, false};
    // An empty entry sets reads_end, the first name becomes score.var, and repeats of it pass: d,
    // d gives d, while d, e throws.
    for (std::string& v : variables) {
      if (v.empty()) {
        score.reads_end = true;
      } else if (!score.var) {
        score.var = std::move(v);
      } else if (*score.var != v) {
        // Each row is scored on one node; two would need a rule for combining them.
        throw QueryError::invalid_value(fmt::format(
            "a score ORDER BY reads one node; it names both '{}' and '{}'", *score.var, v));
      }
    }
    if (!score.var) score.reads_end = true;
    return MatchOrder{std::move(score)};
  }
  std::string key = p.expect_ident();
  if (p.peek().is(TokenKind::Dot)) {
    p.advance();
    // Joined into the same "a.x" text that default_alias gives such an output.
    key = fmt::format("{}.{}", key, p.expect_ident());
  }
  const bool ascending = parse_order_direction(p);
  return MatchOrder{MatchOrder::Key{std::move(key), ascending}};
}

bool parse_order_direction(Parser& p) {
  if (p.peek().is_keyword(Keyword::Asc)) {
    p.advance();
    return true;
  }
  if (p.peek().is_keyword(Keyword::Desc)) {
    p.advance();
    return false;
  }
  return true;
}

bool group_by_mentions(const GroupByPairs& pairs, std::string_view var, std::string_view field) {
  return std::any_of(pairs.begin(), pairs.end(),
                     [&](const auto& g) { return g.first == var && g.second == field; });
}

bool conditions_mention_var(const std::vector<MatchCondition>& conditions, std::string_view name) {
  return std::any_of(conditions.begin(), conditions.end(),
                     [&](const MatchCondition& c) { return c.var == name; });
}

bool group_by_mentions_var(const std::optional<GroupByPairs>& pairs, std::string_view name) {
  // Without a GROUP BY there is no list to look through, and the answer is false.
  return pairs && std::any_of(pairs->begin(), pairs->end(),
                              [&](const auto& g) { return g.first == name; });
}

}  // namespace qv
