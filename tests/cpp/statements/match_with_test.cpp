// Graph selects beyond plain rows: filter functions, ORDER BY a score, SELECT graph, the
// WITH road with every hop shape, the edges a variable-length hop walked, and the one work
// budget a whole query draws on.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "exec/match_expand.h"
#include "query/query_error.h"
#include "sql/query_entry.h"
#include "statements/match_select_parts.h"
#include "statements/match_select_runner.h"

namespace qv {
namespace {

void put(Database& db, const std::string& coll, const std::string& key,
         const std::string& members) {
  std::string text = R"({"_collection":")" + coll + R"(","_key":")" + key + "\"";
  if (!members.empty()) text += "," + members;
  db.put(coll + "/" + key, text + "}");
}

std::string point(double lon, double lat) {
  return R"("geometry":{"type":"Point","coordinates":[)" + std::to_string(lon) + "," +
         std::to_string(lat) + "]}";
}

// People ali -knows{since:2019}-> bea -knows-> cem -knows{since:2021}-> dan -knows-> ali (a
// cycle) and ali -knows{since:2020}-> cem; bea -likes-> place/rome, ali -likes-> place/paris,
// cem -likes-> place/nowhere (no coordinates). BM25 over "bio".
class MatchWithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_match_select_runner();
    db_.now_override = 1;
    put(db_, "people", "ali",
        R"("name":"Ali","age":30,"best":{"_collection":"people","_key":"cem"})");
    put(db_, "people", "bea", R"("name":"Bea","age":25)");
    put(db_, "people", "cem", R"("name":"Cem","age":41)");
    put(db_, "people", "dan", R"("name":"Dan")");
    put(db_, "place", "rome", R"("name":"Rome","bio":"eternal city rome",)" + point(12.49, 41.9));
    put(db_, "place", "paris", R"("name":"Paris","bio":"city of light",)" + point(2.35, 48.85));
    put(db_, "place", "nowhere", R"("name":"Nowhere","bio":"no city at all")");
    db_.link_meta("people/ali", "people/bea", "knows", R"({"since":2019})");
    db_.link("people/bea", "people/cem", "knows");
    db_.link_meta("people/cem", "people/dan", "knows", R"({"since":2021})");
    db_.link("people/dan", "people/ali", "knows");
    db_.link_meta("people/ali", "people/cem", "knows", R"({"since":2020})");
    db_.link("people/bea", "place/rome", "likes");
    db_.link("people/ali", "place/paris", "likes");
    db_.link("people/cem", "place/nowhere", "likes");
    db_.rebuild_bm25_index("bio");
  }
  void TearDown() override { set_match_work_budget(kDefaultMatchWorkBudget); }

  std::string rows(const std::string& sql) {
    CompiledQuery c = query(db_, sql);
    std::string out;
    for (const ResultRow& r : c.rows.value()) {
      EXPECT_EQ(r.slug, "");
      EXPECT_EQ(r.id, 0u) << "a graph select's row stands for no single document";
      if (!out.empty()) out += " ";
      out += r.payload ? write_json_value(*r.payload) : "-";
    }
    return out;
  }

  struct Case {
    const char* sql;
    const char* want;
  };
  void check(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.want) << c.sql;
  }

  Database db_;
};

TEST_F(MatchWithTest, FilterFunctionsTestEachBindingsEndNode) {
  const Case cases[] = {
      // With and without a label on the last hop: the end node is known either way.
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p:place) "
       "WHERE BM25(p.bio, 'rome') > 0",
       R"({"a":"Bea"})"},
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p) WHERE BM25(p.bio, 'rome') > 0",
       R"({"a":"Bea"})"},
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p) WHERE BM25(p.bio, 'rome') < 0.0001",
       R"({"a":"Ali"} {"a":"Cem"})"},
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p) WHERE BM25(p.bio, 'rome') = 0",
       R"({"a":"Ali"} {"a":"Cem"})"},
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p) WHERE BM25(p.bio, 'rome') != 0",
       R"({"a":"Bea"})"},
      // A field without an index scores 0 everywhere.
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p) WHERE BM25(p.name, 'rome') > 0",
       ""},
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p) WHERE BM25(p.name, 'rome') >= 0",
       R"({"a":"Ali"} {"a":"Bea"} {"a":"Cem"})"},
      // Paris is within 1 km of the point; Nowhere has no coordinates and fails.
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p) "
       "WHERE ST_DWITHIN(p.geometry, POINT(2.35 48.85), 1000)",
       R"({"a":"Ali"})"},
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p:place) "
       "WHERE ST_DWITHIN(p.geometry, POINT(2.35 48.85), 2000000)",
       R"({"a":"Ali"} {"a":"Bea"})"},
      // Both must hold, beside an ordinary condition; LIMIT counts surviving rows.
      {"SELECT a.name AS a FROM MATCH (a:people)-[:likes]->(p) WHERE BM25(p.bio, 'city') > 0 "
       "AND ST_DWITHIN(p.geometry, POINT(12.49 41.9), 10) AND a.age < 40 LIMIT 1",
       R"({"a":"Bea"})"},
      // Without hops the start node is the one tested.
      {"SELECT p.name AS p FROM MATCH (p:place) WHERE BM25(p.bio, 'light') > 0",
       R"({"p":"Paris"})"},
  };
  check(cases);
}

TEST_F(MatchWithTest, OrderByScore) {
  const Case cases[] = {
      {"SELECT p.name AS p FROM MATCH (a:people)-[:likes]->(p) ORDER BY BM25(p.bio, 'rome') DESC "
       "LIMIT 1",
       R"({"p":"Rome"})"},
      // Ascending puts the best match last; the two zero scores keep their order.
      {"SELECT p.name AS p FROM MATCH (a:people)-[:likes]->(p) ORDER BY BM25(p.bio, 'rome')",
       R"({"p":"Paris"} {"p":"Nowhere"} {"p":"Rome"})"},
      // DISTINCT before the sort, LIMIT after it.
      {"SELECT DISTINCT b.name AS b FROM MATCH (a:people)-[:knows]->(b) ORDER BY b.age DESC",
       R"({"b":"Cem"} {"b":"Ali"} {"b":"Bea"} {"b":"Dan"})"},
  };
  check(cases);

  // Ties and NaN keep the input order; NaN never moves a row past another.
  std::vector<ResultRow> in;
  const char* docs[] = {R"({"x":2})", R"({"x":1})", R"({"x":1e308})", R"({"x":2})", R"({"x":1})"};
  for (int i = 0; i < 5; ++i) {
    const std::string slug = "s/" + std::to_string(i);
    db_.put(slug, docs[i]);
    in.push_back(ResultRow{"", JsonValue::from_u64(i), seahash(slug)});
  }
  // x*10 - x*10: 0 for finite x, NaN where x*10 overflows to infinity.
  const ScoreExpr x10 = ScoreExpr::Mul{ScoreExpr::Field{"x"}, ScoreExpr::Lit{10.0}};
  const ScoreExpr nan_or_zero = ScoreExpr::Sub{x10, x10};
  const ScoreExpr by_x = ScoreExpr::Field{"x"};
  auto order = [&](const ScoreExpr& e, bool asc) {
    std::vector<ResultRow> rows = in;
    order_rows_by_score(db_, e, asc, rows);
    std::string out;
    for (const ResultRow& r : rows) out += write_json_value(*r.payload);
    return out;
  };
  EXPECT_EQ(order(nan_or_zero, true), "01234");
  EXPECT_EQ(order(by_x, true), "14032");
  EXPECT_EQ(order(by_x, false), "20314");
}

TEST_F(MatchWithTest, GraphExport) {
  const std::string ali = db_.node_payload(seahash("people/ali")) ? "" : "?";
  ASSERT_EQ(ali, "");
  auto slugs = [&](const std::string& sql) {
    CompiledQuery c = query(db_, sql);
    EXPECT_EQ(c.rows->size(), 1u);
    const JsonValue& g = *c.rows->front().payload;
    std::string out;
    for (const JsonValue& n : g.as_object().find("nodes")->as_array()) {
      EXPECT_EQ(n.as_object().size(), 4u);  // collection, key, payload, slug
      out += n.as_object().find("slug")->as_string() + " ";
    }
    out += "|";
    for (const JsonValue& e : g.as_object().find("edges")->as_array()) {
      out += " " + e.as_object().find("from")->as_string() + ">" +
             e.as_object().find("to")->as_string() + ":" + e.as_object().find("type")->as_string() +
             write_json_value(*e.as_object().find("attrs"));
    }
    return out;
  };
  const Case cases[] = {
      // No hops: the members, no edges.
      {"SELECT graph FROM MATCH (p:place)", "place/rome place/paris place/nowhere |"},
      // Every node once where first met, every (from, type, to) once.
      {"SELECT graph FROM MATCH (a:people {_key: 'ali'})-[:knows*1..2]->(b)",
       "people/ali people/bea people/cem people/dan | people/ali>people/bea:knows{\"since\":2019} "
       "people/ali>people/cem:knows{\"since\":2020} people/bea>people/cem:knows{} "
       "people/cem>people/dan:knows{\"since\":2021}"},
      // A condition on b filters the exported paths; one on a drops start nodes first.
      {"SELECT graph FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > 35",
       "people/ali people/cem people/bea | people/ali>people/cem:knows{\"since\":2020} "
       "people/bea>people/cem:knows{}"},
      {"SELECT graph FROM MATCH (a:people)-[e:knows]->(b) WHERE e.since = 2021",
       "people/cem people/dan | people/cem>people/dan:knows{\"since\":2021}"},
      // Dan lacks "age", so the start filter drops him; LIMIT counts the surviving starts.
      {"SELECT graph FROM MATCH (a:people)-[:likes]->(p) WHERE a.age > 0 LIMIT 2",
       "people/ali place/paris people/bea place/rome | people/ali>place/paris:likes{} "
       "people/bea>place/rome:likes{}"},
      {"SELECT graph FROM MATCH (a:people)<-[:likes]-(p)", "|"},
  };
  for (const Case& c : cases) EXPECT_EQ(slugs(c.sql), c.want) << c.sql;
  // The node object's shape.
  EXPECT_EQ(rows("SELECT graph FROM MATCH (p:place {_key: 'nowhere'})"),
            R"({"edges":[],"nodes":[{"collection":"place","key":"nowhere","payload":)" +
                write_json_value(*db_.node_payload(seahash("place/nowhere"))) +
                R"(,"slug":"place/nowhere"}]})");
}

TEST_F(MatchWithTest, WithChainsFollowEveryHopShape) {
  const Case cases[] = {
      // Equal to the single pattern (a)-[:knows]->(b)-[:knows]->(c).
      {"SELECT c.name AS c FROM MATCH (a:people {_key: 'ali'})-[:knows]->(b) WITH b "
       "MATCH (b)-[:knows]->(c)",
       R"({"c":"Cem"} {"c":"Dan"})"},
      // Backward, undirected, variable length, target label.
      {"SELECT c.name AS c FROM MATCH (a:people {_key: 'ali'}) WITH a MATCH (a)<-[:knows]-(c)",
       R"({"c":"Dan"})"},
      {"SELECT c.name AS c FROM MATCH (a:people {_key: 'bea'}) WITH a MATCH (a)-[:knows]-(c)",
       R"({"c":"Cem"} {"c":"Ali"})"},
      {"SELECT c.name AS c FROM MATCH (a:people {_key: 'dan'}) WITH a "
       "MATCH (a)-[:knows*2..3]->(c)",
       R"({"c":"Bea"} {"c":"Cem"} {"c":"Cem"} {"c":"Dan"})"},
      {"SELECT c.name AS c FROM MATCH (a:people) WITH a MATCH (a)-->(c:place)",
       R"({"c":"Paris"} {"c":"Rome"} {"c":"Nowhere"})"},
      // Stage conditions on the hop target, on an edge and against a WITH column.
      {"SELECT a AS a, c.name AS c FROM MATCH (a:people) WITH a.name AS a, a.age AS age, a AS p "
       "MATCH (p)-[e:knows]->(c) WHERE c.age > age AND e.since > 2000",
       R"({"a":"Ali","c":"Cem"})"},
      {"SELECT x.name AS x FROM MATCH (a:people {_key: 'ali'}) WITH a.name AS n "
       "MATCH (x:people WHERE name = n)",
       R"({"x":"Ali"})"},
      // A repeated name must meet the same node: back to where the chain started.
      {"SELECT a.name AS a FROM MATCH (a:people)-[:knows]->(b) WITH a, b "
       "MATCH (b)-[:knows*1..3]->(a)",
       R"({"a":"Ali"} {"a":"Ali"} {"a":"Bea"} {"a":"Cem"} {"a":"Cem"} {"a":"Dan"} {"a":"Dan"})"},
      // A reference object starts the pattern at its node, whose document the name then holds.
      {"SELECT f.name AS f, x.name AS x FROM MATCH (a:people {_key: 'ali'}) WITH a.best AS f "
       "MATCH (f)-[:knows]->(x) WHERE f.age > 40",
       R"({"f":"Cem","x":"Dan"})"},
      // A value that is not a document cannot start a pattern.
      {"SELECT c.name AS c FROM MATCH (a:people) WITH a.name AS a MATCH (a)-->(c)", ""},
      // Aggregating items: one row per group, COUNT an integer, then the stage pattern.
      {"SELECT n, x.name AS x FROM MATCH (a:people)-[:knows]->(b) WITH COUNT(*) AS n "
       "MATCH (x:place WHERE _key = 'rome')",
       R"({"n":5,"x":"Rome"})"},
      {"SELECT b.name AS b, n FROM MATCH (a:people)-[:knows]->(b) WITH b, COUNT(*) AS n, "
       "SUM(a.age) AS s MATCH (b)-[:likes]->(p) ",
       R"({"b":"Bea","n":1} {"b":"Cem","n":2} {"b":"Ali","n":1})"},
      // Dan has no age: the aggregates pass him over.
      {"SELECT m, x, v FROM MATCH (a:people) WITH MIN(a.age) AS m, MAX(a.age + 1) AS x, "
       "AVG(a.age) AS v MATCH (p:place WHERE _key = 'rome')",
       R"({"m":25.0,"v":32.0,"x":42.0})"},
      // Final grouping and aggregates over the last stage's rows.
      {"SELECT c.name AS c, COUNT(*) AS n FROM MATCH (a:people) WITH a "
       "MATCH (a)-[:knows*1..2]->(c) GROUP BY c.name ORDER BY n DESC LIMIT 2",
       R"({"c":"Cem","n":4} {"c":"Dan","n":3})"},
      {"SELECT COUNT(*) AS n FROM MATCH (a:nobody) WITH a MATCH (a)-->(b)", R"({"n":0})"},
  };
  check(cases);
  // NOW is whole seconds, an integer.
  CompiledQuery now = query(db_,
                            "SELECT NOW() AS t FROM MATCH (a:people {_key: 'ali'}) WITH a "
                            "MATCH (a)-[:likes]->(p)");
  ASSERT_EQ(now.rows->size(), 1u);
  const JsonValue* t = now.rows->front().payload->as_object().find("t");
  ASSERT_TRUE(t != nullptr && t->is_u64());
  EXPECT_NEAR(static_cast<double>(*t->as_u64()), static_cast<double>(std::time(nullptr)), 5.0);
}

TEST_F(MatchWithTest, VariableLengthEdgeVariableHoldsTheWalk) {
  const Case cases[] = {
      {"SELECT r, PATH_SUM(r.since) AS s FROM MATCH (a:people {_key: 'ali'})-[r:knows*2]->(b)",
       R"({"r":{"since":[2019,null]},"s":2019.0} {"r":{"since":[2020,2021]},"s":4041.0})"},
      // Readable from a condition and from ORDER BY too; one step, no metadata: {}.
      {"SELECT b.name AS b, r FROM MATCH (a:people {_key: 'bea'})-[r:knows*1]->(b)",
       R"({"b":"Cem","r":{}})"},
      // Arrays are one value to the order: the walks keep the order they were found in.
      {"SELECT b.name AS b FROM MATCH (a:people {_key: 'ali'})-[r:knows*1..2]->(b) "
       "ORDER BY r.since DESC LIMIT 2",
       R"({"b":"Bea"} {"b":"Cem"})"},
  };
  check(cases);
}

TEST_F(MatchWithTest, OneBudgetCoversTheWholeQuery) {
  auto fails = [&](const std::string& sql) {
    try {
      (void)rows(sql);
      return false;
    } catch (const QueryError& e) {
      EXPECT_NE(std::string(e.what()).find("work budget"), std::string::npos) << sql;
      return true;
    }
  };
  // The smallest budget one expansion of the pattern fits in.
  const std::string pattern = "(a:people {_key: 'ali'})-[:knows*1..8]->(b)";
  uint64_t lo = 1, hi = 1'000'000;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    set_match_work_budget(mid);
    if (fails("SELECT b.name AS b FROM MATCH " + pattern)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  set_match_work_budget(lo);
  ASSERT_FALSE(fails("SELECT b.name AS b FROM MATCH " + pattern));
  // Twice the same expansion in one query no longer fits: as UNION arms, or as a stage.
  EXPECT_TRUE(fails("SELECT b.name AS b FROM MATCH " + pattern +
                    " UNION SELECT b.name AS b FROM MATCH " + pattern));
  EXPECT_TRUE(fails("SELECT b.name AS b FROM MATCH " + pattern +
                    " WITH COUNT(*) AS n MATCH (x:people WHERE _key = 'ali')-[:knows*1..8]->(b)"));

  // A cyclic graph under a long hop range fails on every road.
  set_match_work_budget(10'000);
  const char* over[] = {
      "SELECT b.name FROM MATCH (a:people)-[:knows*1..60]->(b)",
      "SELECT graph FROM MATCH (a:people)-[:knows*1..60]->(b)",
      "SELECT c.name FROM MATCH (a:people) WITH a MATCH (a)-[:knows*1..60]->(c)",
      "SELECT b.name FROM MATCH (a:people)-[:knows*1..60]->(b) WHERE BM25(b.bio, 'x') > 0",
  };
  for (const char* sql : over) EXPECT_TRUE(fails(sql)) << sql;
}

}  // namespace
}  // namespace qv
