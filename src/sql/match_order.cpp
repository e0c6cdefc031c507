#include "sql/match_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "sql/query_error.h"

namespace qv {

namespace {

bool starts_score_expr(const Token& t) {
  static constexpr std::array<std::string_view, 8> kScoreFunctions = {
      "BM25",        "BM25_NORM",    "VECTOR_L2",    "VECTOR_L1",
      "VECTOR_DOT",  "ST_DISTANCE",  "SEARCH_SCORE", "VECTOR_COSINE"};
  if (!t.is(TokenKind::Ident)) return false;
  const std::string upper = ascii_upper_copy(t.text);
  return std::find(kScoreFunctions.begin(), kScoreFunctions.end(), upper) != kScoreFunctions.end();
}

}  // namespace

std::optional<MatchOrder> parse_order_by(Parser& p) {
  if (!p.peek().is_keyword(Keyword::Order)) return std::nullopt;
  p.advance();
  p.expect_keyword(Keyword::By, "BY");
  if (starts_score_expr(p.peek())) {
    // seam: ordering by a score expression arrives with parse_score_expr of the SELECT front
    // end; until then it is refused, never read as a plain key.
    throw QueryError::invalid_value(
        "ORDER BY a score expression is not available in MATCH selects yet");
  }
  std::string key = p.expect_ident();
  if (p.peek().is(TokenKind::Dot)) {
    p.advance();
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
  return pairs && std::any_of(pairs->begin(), pairs->end(),
                              [&](const auto& g) { return g.first == name; });
}

}  // namespace qv
