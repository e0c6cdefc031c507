// Graph selects through the query entry's parse: the FROM MATCH hand-off, UNION arms and the
// end-of-query rule after the last clause.
#include <gtest/gtest.h>

#include "query/match_query_json.h"
#include "sql/compile_select.h"
#include "match_test_util.h"

namespace qv {
namespace {

// Gives the bare message, or "ok" when the parse throws no QueryError. The error kind that the
// item and pattern tables expect in front of the message is left out here.
std::string compile_error(std::string_view sql) {
  auto err = test::query_error_of([&] { compile_select(sql, {}); });
  return err ? err->message : "ok";
}

TEST(MatchCompileTest, MatchAndUnionForms) {
  SelectQuery one = compile_select("SELECT a.name FROM MATCH (a:people) LIMIT 2", {});
  ASSERT_TRUE(std::holds_alternative<SelectQuery::Match>(one.value));
  EXPECT_EQ(std::get<SelectQuery::Match>(one.value).query.limit, 2u);

  // An ORDER BY belongs to the arm it is written in: the second arm sorts, and the UNION after it
  // still opens a third. There $1 takes the first parameter, so "teams/red" becomes a single start
  // node.
  SelectQuery u = compile_select(
      "SELECT a.name FROM MATCH (a:people) WHERE a.x = 1 UNION SELECT b.name FROM MATCH "
      "(b:teams) ORDER BY b.name DESC UNION SELECT COUNT(*) AS n FROM MATCH ($1)",
      test::params_of(R"(["teams/red"])"));
  ASSERT_TRUE(std::holds_alternative<SelectQuery::MatchUnion>(u.value));
  const auto& arms = std::get<SelectQuery::MatchUnion>(u.value).arms;
  // The count has to hold before arms is indexed below, so a wrong one ends the test here.
  ASSERT_EQ(arms.size(), 3u);
  EXPECT_EQ(arms[0].start, test::collection("people"));
  EXPECT_EQ(arms[1].order_by, (MatchOrder{MatchOrder::Key{"b.name", false}}));
  EXPECT_EQ(arms[2].start, test::single("teams/red"));
}

TEST(MatchCompileTest, RefusedRatherThanDropped) {
  // A second sort key, a misspelt keyword or a clause out of turn is left unread, and the
  // end-of-query rule then names the first token left: after ORDER BY a.x that is the comma. OR in
  // a WHERE gets its own message, in a later arm as in the first.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT a FROM MATCH (a) ORDER BY a.x, a.y", "expected end of query, got `Comma`"},
      {"SELECT a FROM MATCH (a) WHERE a.x = 1 OR a.y = 2",
       "invalid value: OR is not supported in a MATCH WHERE; write the alternatives as UNION "
       "arms"},
      {"SELECT a FROM MATCH (a) UNION SELECT b FROM MATCH (b) WHERE b.x = 1 OR b.y = 2",
       "invalid value: OR is not supported in a MATCH WHERE; write the alternatives as UNION "
       "arms"},
      {"SELECT a FROM MATCH (a) WHER a.x = 1", "expected end of query, got `Ident(\"WHER\")`"},
      {"SELECT a FROM MATCH (a) LIMIT 1 WHERE a.x = 1", "expected end of query, got `Kw(Where)`"},
      {"SELECT a FROM MATCH (a) UNION SELECT b FROM MATCH (b) LIMIT 1 ORDER BY b.x",
       "expected end of query, got `Kw(Order)`"},
      {"SELECT b FROM MATCH (a)-[:KNOWS OR LIKES]->(b)", "expected ], got `Kw(Or)`"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(compile_error(sql), want) << sql;
}

}  // namespace
}  // namespace qv
