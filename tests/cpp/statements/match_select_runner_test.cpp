#include "statements/match_select_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "exec/match_expand.h"
#include "query/query_error.h"
#include "sql/compile_select.h"
#include "sql/match_select.h"
#include "sql/tokenizer.h"
#include "sql/query_entry.h"

namespace qv {
namespace {

void person(Database& db, const std::string& key, const std::string& members) {
  std::string text = R"({"_collection":"people","_key":")" + key + "\"";
  if (!members.empty()) text += "," + members;
  db.put("people/" + key, text + "}");
}

// ali -knows{since:2019}-> bea -knows-> cem -knows{since:2021}-> dan -knows-> ali (a
// cycle); ali -knows{since:2020}-> cem; bea -likes-> city/rome; dan has no age, eve none of
// the edges and a text age.
class MatchRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_match_select_runner();
    db_.now_override = 1;
    person(db_, "ali", R"("name":"Ali","age":30)");
    person(db_, "bea", R"("name":"Bea","age":25)");
    person(db_, "cem", R"("name":"Cem","age":41)");
    person(db_, "dan", R"("name":"Dan")");
    person(db_, "eve", R"("name":"Eve","age":"old")");
    db_.put("city/rome", R"({"_collection":"city","_key":"rome","name":"Rome"})");
    db_.link_meta("people/ali", "people/bea", "knows", R"({"since":2019})");
    db_.link("people/bea", "people/cem", "knows");
    db_.link_meta("people/cem", "people/dan", "knows", R"({"since":2021})");
    db_.link("people/dan", "people/ali", "knows");
    db_.link_meta("people/ali", "people/cem", "knows", R"({"since":2020})");
    db_.link("people/bea", "city/rome", "likes");
  }
  void TearDown() override { set_match_work_budget(kDefaultMatchWorkBudget); }

  // The rows of a query as one text: each payload's compact JSON, separated by " ".
  std::string rows(const std::string& sql) {
    CompiledQuery c = query(db_, sql);
    std::string out;
    for (const ResultRow& r : c.rows.value()) {
      EXPECT_EQ(r.slug, "");
      if (!out.empty()) out += " ";
      out += r.payload ? write_json_value(*r.payload) : "-";
    }
    return out;
  }

  Database db_;
};

TEST_F(MatchRunnerTest, AnswersRowSelects) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT a.name, b.name FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = 'ali' "
       "ORDER BY b.name LIMIT 10",
       R"({"a.name":"Ali","b.name":"Bea"} {"a.name":"Ali","b.name":"Cem"})"},
      // Conditions on the target, on an edge's metadata, and on the start together.
      {"SELECT b.name AS n FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > 26",
       R"({"n":"Cem"} {"n":"Cem"} {"n":"Ali"})"},
      {"SELECT a.name AS a, b.name AS b FROM MATCH (a:people)-[e:knows]->(b) "
       "WHERE e.since >= 2020",
       R"({"a":"Ali","b":"Cem"} {"a":"Cem","b":"Dan"})"},
      {"SELECT b.name AS b FROM MATCH (a:people)-[e:knows]->(b) WHERE a.age < 35 AND "
       "e.since = 2019",
       R"({"b":"Bea"})"},
      // Edge metadata as an output.
      {"SELECT e.since AS s FROM MATCH (a:people)-[e:knows]->(b) WHERE a._key = 'ali'",
       R"({"s":2019} {"s":2020})"},
      // Target labels: likes leads out of people.
      {"SELECT b.name AS b FROM MATCH (a:people)-->(b:city)", R"({"b":"Rome"})"},
      {"SELECT b.name AS b FROM MATCH (a:people)-->(b:people) WHERE a._key = 'bea'",
       R"({"b":"Cem"})"},
      // Backward and undirected hops.
      {"SELECT b.name AS b FROM MATCH (a:people)<-[:knows]-(b) WHERE a._key = 'cem' "
       "ORDER BY b.name",
       R"({"b":"Ali"} {"b":"Bea"})"},
      {"SELECT b.name AS b FROM MATCH (a:people)-[:knows]-(b) WHERE a._key = 'dan' "
       "ORDER BY b.name",
       R"({"b":"Ali"} {"b":"Cem"})"},
      // Variable length, with DISTINCT over the walks that reach the same node.
      {"SELECT DISTINCT b.name AS b FROM MATCH (a:people)-[:knows*1..3]->(b) "
       "WHERE a._key = 'ali' ORDER BY b.name",
       R"({"b":"Ali"} {"b":"Bea"} {"b":"Cem"} {"b":"Dan"})"},
      {"SELECT b.name AS b FROM MATCH (a:people)-[:knows*2..2]->(b) WHERE a._key = 'ali'",
       R"({"b":"Cem"} {"b":"Dan"})"},
      // LIMIT after the sort; a sort key that is not selected stays hidden.
      {"SELECT a.name AS n FROM MATCH (a:people)-[:knows]->(b) ORDER BY a.age DESC LIMIT 2",
       R"({"n":"Cem"} {"n":"Ali"})"},
      // Mixed keys in the one order of values (a missing age reads as null): null, numbers,
      // strings; descending the reverse.
      {"SELECT DISTINCT a.name AS n, a.age AS age FROM MATCH (a:people) ORDER BY age",
       R"({"age":null,"n":"Dan"} {"age":25,"n":"Bea"} {"age":30,"n":"Ali"} )"
       R"({"age":41,"n":"Cem"} {"age":"old","n":"Eve"})"},
      {"SELECT a.name AS n FROM MATCH (a:people) ORDER BY a.age DESC",
       R"({"n":"Eve"} {"n":"Cem"} {"n":"Ali"} {"n":"Bea"} {"n":"Dan"})"},
      // DISTINCT counts before LIMIT.
      {"SELECT DISTINCT a.name AS n FROM MATCH (a:people)-[:knows]->(b) LIMIT 3",
       R"({"n":"Ali"} {"n":"Bea"} {"n":"Cem"})"},
      // ORDER BY an alias no output has keeps the expansion order.
      {"SELECT b.name AS b FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'ali' "
       "ORDER BY nothing DESC",
       R"({"b":"Bea"} {"b":"Cem"})"},
      // A bare variable is its whole document.
      {"SELECT b FROM MATCH (a:people)-[:knows]->(b:city)", ""},
      {"SELECT b FROM MATCH (a:people)-->(b:city)",
       R"({"b":{"_collection":"city","_created_unix":1,"_id":"city/rome","_key":"rome",)"
       R"("_updated_unix":1,"name":"Rome"}})"},
      // A variable named twice binds one node. The first walk from ali does not close the
      // 3-cycle, so LIMIT must wait for the test.
      {"SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(a)", ""},
      {"SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c)-[:knows]->(a) "
       "LIMIT 1",
       R"({"k":"cem"})"},
      {"SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(b)", ""},
      // A start that does not exist, LIMIT 0, and a pattern without hops.
      {"SELECT b.name FROM MATCH (people/zed)-->(b)", ""},
      {"SELECT b.name FROM MATCH (a:people)-->(b) LIMIT 0", ""},
      {"SELECT a._key AS k FROM MATCH (a:people) WHERE a.age >= 30", R"({"k":"ali"} {"k":"cem"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.want) << c.sql;
}

TEST_F(MatchRunnerTest, LimitWithConditionsCountsPassingRows) {
  // The condition drops early bindings, so the limit must not cut the expansion first. An
  // unlabelled target's "_key" is a document member, not a slug to look up.
  EXPECT_EQ(rows("SELECT b.name AS b FROM MATCH (a:people)-[:knows]->(b) WHERE b._key = 'dan' "
                 "LIMIT 1"),
            R"({"b":"Dan"})");
  EXPECT_EQ(rows("SELECT b.name AS b FROM MATCH (a:people)-[:knows]->(b:people) "
                 "WHERE b._key = 'cem' LIMIT 5"),
            R"({"b":"Cem"} {"b":"Cem"})");
  EXPECT_EQ(rows("SELECT b.name AS b FROM MATCH (a:people)-[e:knows]->(b) WHERE e.since = 2021 "
                 "LIMIT 1"),
            R"({"b":"Dan"})");
}

TEST_F(MatchRunnerTest, UnionArmsAndJoinItems) {
  EXPECT_EQ(rows("SELECT b.name AS b FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'ali' "
                 "UNION SELECT b.name AS b FROM MATCH (a:people)-[:knows]->(b) "
                 "WHERE a._key = 'bea'"),
            R"({"b":"Bea"} {"b":"Cem"})");
}

TEST_F(MatchRunnerTest, RefusesAConditionOnARowOutsideAStage) {
  // The parser gives such a condition only to WITH stages; a hand-built select that carries
  // one on its first pattern is refused rather than answered as if the condition held.
  Parser p(tokenize("SELECT b._key AS k FROM MATCH (a:people)-->(b) WHERE b.age > 1"), {});
  MatchQuery q = parse_match_select(p);
  ASSERT_EQ(q.conditions.size(), 1u);
  q.conditions[0].value = MatchValue{MatchValue::RowRef{"other"}};
  try {
    (void)run_match_select(db_, q);
    ADD_FAILURE() << "answered";
  } catch (const QueryError& e) {
    EXPECT_NE(std::string(e.what()).find("needs a WITH stage"), std::string::npos) << e.what();
  }
}

TEST_F(MatchRunnerTest, WorkBudgetFailsTheQuery) {
  set_match_work_budget(1000);
  EXPECT_THROW((void)query(db_, "SELECT b._key FROM MATCH (a:people)-[:knows*1..60]->(b)"),
               QueryError);
}

TEST_F(MatchRunnerTest, StartSets) {
  EXPECT_EQ(start_node_ids(db_, {StartSpec::Kind::SingleNode, seahash("people/ali")}),
            std::vector<uint64_t>{seahash("people/ali")});
  EXPECT_TRUE(start_node_ids(db_, {StartSpec::Kind::SingleNode, seahash("people/zed")}).empty());
  EXPECT_EQ(start_node_ids(db_, {StartSpec::Kind::CollectionNodes, seahash("city")}),
            std::vector<uint64_t>{seahash("city/rome")});
  EXPECT_TRUE(start_node_ids(db_, {StartSpec::Kind::CollectionNodes, seahash("none")}).empty());
  EXPECT_EQ(start_node_ids(db_, {StartSpec::Kind::AllNodes, 0}).size(), 6u);
}

TEST(MatchPathVariable, NamedByOutputsConditionsAndOrder) {
  struct Case {
    const char* sql;
    bool uses;
  };
  const Case cases[] = {
      {"SELECT p.weight FROM MATCH (a)-[p:knows*1..3]->(b)", true},
      {"SELECT b.x FROM MATCH (a)-[p:knows*1..3]->(b) WHERE p.weight > 1", true},
      {"SELECT b.x FROM MATCH (a)-[p:knows*1..3]->(b) ORDER BY p.weight", true},
      {"SELECT SUM(b.x + p.weight) AS s FROM MATCH (a)-[p:knows*1..3]->(b)", true},
      {"SELECT COUNT(*) AS n FROM MATCH (a)-[p:knows*1..3]->(b)", false},
      {"SELECT b.x FROM MATCH (a)-[:knows*1..3]->(b)", false},
      {"SELECT e.w FROM MATCH (a)-[e:knows]->(b)", false},
  };
  for (const Case& c : cases) {
    SelectQuery s = compile_select(c.sql, {});
    const auto* m = std::get_if<SelectQuery::Match>(&s.value);
    ASSERT_NE(m, nullptr) << c.sql;
    EXPECT_EQ(match_uses_path_variable(m->query), c.uses) << c.sql;
  }
}

TEST(MatchPathVariable, ExprMentionsAnyName) {
  const NumExpr e = NumExpr::Add{NumExpr::Lit{1.0},
                                 NumExpr::Mul{NumExpr::Prop{"a", "x"}, NumExpr::Prop{"b", "y"}}};
  const std::vector<std::string> b{"c", "b"}, none{"c"}, prefix{"bb"};
  EXPECT_TRUE(expr_mentions_any_name(e, b));
  EXPECT_FALSE(expr_mentions_any_name(e, none));
  EXPECT_FALSE(expr_mentions_any_name(e, prefix));
  EXPECT_FALSE(expr_mentions_any_name(NumExpr::Lit{2.0}, b));
}

}  // namespace
}  // namespace qv
