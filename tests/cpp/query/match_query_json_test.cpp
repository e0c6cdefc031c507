/*
 * Compares the JSON record of a match query, and of a score ordering, with exact expected text.
 * Member order and the spelling of absent values therefore belong to what is checked.
 */
#include "query/match_query_json.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The parts the parser tests do not reach: an empty record and a score ordering.
TEST(MatchQueryJsonTest, EmptyRecordAndScoreOrder) {
  MatchQuery q;
  // Unset optional parts are written as null and empty lists as [], so no member is left out.
  EXPECT_EQ(match_query_json(q),
            R"({"distinct":false,"graph":false,"outputs":[],"path_var":null,"start_var":null,)"
            R"("start":"AllNodes","hops":[],"conditions":[],"filters":[],"with_stages":null,)"
            R"("group_by":null,"order_by":null,"limit":null})");
  std::string out;
  write_match_order_json(
      MatchOrder{MatchOrder::Score{ScoreExpr(ScoreExpr::Bm25{"body", "graph"}), false}}, out);
  // The expression is written separately and spliced into the expected text, so a change to its
  // own layout does not break this test.
  std::string expr;
  ScoreExpr(ScoreExpr::Bm25{"body", "graph"}).write_json(expr);
  EXPECT_EQ(out, R"({"Score":{"expr":)" + expr +
                     R"(,"ascending":false,"var":null,"reads_end":true}})");
  // The buffer is reused and must hold the second record alone.
  out.clear();
  write_match_order_json(MatchOrder{MatchOrder::Score{
                             ScoreExpr(ScoreExpr::Bm25{"body", "graph"}), true, "d", false}},
                         out);
  EXPECT_EQ(out, R"({"Score":{"expr":)" + expr + R"(,"ascending":true,"var":"d","reads_end":false}})");
}

}  // namespace
}  // namespace qv
