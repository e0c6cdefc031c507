#include "statements/match_aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "core/database.h"
#include "exec/match_expand.h"
#include "exec/query_budget.h"
#include "query/query_error.h"
#include "query/value_compare.h"
#include "sql/query_entry.h"
#include "statements/match_select_runner.h"
#include "statement_test_util.h"

namespace qv {
namespace {

void put(Database& db, const std::string& coll, const std::string& key,
         const std::string& members) {
  std::string text = R"({"_collection":")" + coll + R"(","_key":")" + key + "\"";
  if (!members.empty()) text += "," + members;
  db.put(coll + "/" + key, text + "}");
}

// The rows of a query as one text: each payload's compact JSON, separated by " ".
std::string rows_text(Database& db, const std::string& sql) {
  CompiledQuery c = query(db, sql);
  std::string out;
  for (const ResultRow& r : c.rows.value()) {
    EXPECT_EQ(r.slug, "");
    if (!out.empty()) out += " ";
    out += r.payload ? write_json_value(*r.payload) : "-";
  }
  return out;
}

// The same query with the shortcuts on and off: the answers must be the same text, groups
// in the same order. Returns the answer with the shortcuts on.
std::string both_roads(Database& db, const std::string& sql) {
  set_match_aggregate_shortcuts(false);
  std::string general;
  try {
    general = rows_text(db, sql);
  } catch (...) {
    set_match_aggregate_shortcuts(true);
    throw;
  }
  set_match_aggregate_shortcuts(true);
  std::string fast = rows_text(db, sql);
  EXPECT_EQ(fast, general) << sql;
  return fast;
}

// ali -knows{since:2019}-> bea -knows-> cem -knows{since:2021}-> dan -knows-> ali (a
// cycle); ali -knows{since:2020}-> cem; bea and eve -likes-> city/rome. Cities: ali and cem
// rome, bea oslo, dan JSON null, eve the text "null", city/rome none; dan has no age, eve a
// text age.
class MatchAggregateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_match_select_runner();
    db_.now_override = 1;
    put(db_, "people", "ali", R"("name":"Ali","age":30,"city":"rome")");
    put(db_, "people", "bea", R"("name":"Bea","age":25,"city":"oslo")");
    put(db_, "people", "cem", R"("name":"Cem","age":41,"city":"rome")");
    put(db_, "people", "dan", R"("name":"Dan","city":null)");
    put(db_, "people", "eve", R"("name":"Eve","age":"old","city":"null")");
    put(db_, "city", "rome", R"("name":"Rome")");
    db_.link_meta("people/ali", "people/bea", "knows", R"({"since":2019})");
    db_.link("people/bea", "people/cem", "knows");
    db_.link_meta("people/cem", "people/dan", "knows", R"({"since":2021})");
    db_.link("people/dan", "people/ali", "knows");
    db_.link_meta("people/ali", "people/cem", "knows", R"({"since":2020})");
    db_.link("people/bea", "city/rome", "likes");
    db_.link("people/eve", "city/rome", "likes");
  }
  void TearDown() override {
    set_match_work_budget(kDefaultMatchWorkBudget);
    set_match_aggregate_shortcuts(true);
  }

  Database db_;
};

TEST_F(MatchAggregateTest, AnswersOnEveryRoad) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      // Counting walks: one hop, three hops around the cycle, an undirected hop.
      {"SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)", R"({"n":5})"},
      {"SELECT COUNT(*) AS n, COUNT(*) AS m FROM MATCH (a:people)-[:knows*1..3]->(b)",
       R"({"m":18,"n":18})"},
      {"SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]-(b)", R"({"n":10})"},
      {"SELECT COUNT(*) AS n FROM MATCH (a:people)-->(b:city)", R"({"n":2})"},
      // Nothing matches: one row all the same, COUNT 0, SUM 0.0, the rest null.
      {"SELECT COUNT(*) AS n FROM MATCH (people/zed)-->(b)", R"({"n":0})"},
      {"SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS a, MIN(b.age) AS lo, "
       "MAX(b.age) AS hi, COUNT(DISTINCT b.name) AS d FROM MATCH (a:people)-[:knows]->(b) "
       "WHERE b.age > 100",
       R"({"a":null,"d":0,"hi":null,"lo":null,"n":0,"s":0.0})"},
      {"SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > 100 "
       "GROUP BY b.city",
       ""},
      // LIMIT 0 answers nothing, even for an aggregate; a LIMIT counts groups.
      {"SELECT COUNT(*) AS n FROM MATCH (a:people)-->(b) LIMIT 0", ""},
      {"SELECT SUM(b.age) AS s FROM MATCH (a:people)-[:knows]->(b) LIMIT 1",
       R"({"s":137.0})"},
      {"SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b.city "
       "LIMIT 1",
       R"({"b.city":"oslo","n":1})"},
      // Edge properties: an edge without one is passed over by all but COUNT(*); both
      // directions count each edge from each end; the peer's label holds.
      {"SELECT SUM(e.since) AS s, AVG(e.since) AS a, MIN(e.since) AS lo, MAX(e.since) AS hi, "
       "COUNT(*) AS n, COUNT(e.since) AS c FROM MATCH (a:people)-[e:knows]->(b)",
       R"({"a":2020.0,"c":3,"hi":2021.0,"lo":2019.0,"n":5,"s":6060.0})"},
      {"SELECT SUM(e.since) AS s, COUNT(*) AS n FROM MATCH (a:people)-[e:knows]-(b)",
       R"({"n":10,"s":12120.0})"},
      {"SELECT COUNT(*) AS n, MAX(e.since) AS hi FROM MATCH (a:people)-[e]->(b:city)",
       R"({"hi":null,"n":2})"},
      {"SELECT SUM(e.since) AS s, AVG(e.since) AS a, MIN(e.since) AS lo, COUNT(*) AS n "
       "FROM MATCH (a:city)-[e:knows]->(b)",
       R"({"a":null,"lo":null,"n":0,"s":0.0})"},
      // Grouped by the end node, the start node, and a tuple; groups in first-reached order.
      {"SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b.city",
       R"({"b.city":"oslo","n":1} {"b.city":"rome","n":3} {"b.city":null,"n":1})"},
      {"SELECT a.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY a.city",
       R"({"a.city":"rome","n":3} {"a.city":"oslo","n":1} {"a.city":null,"n":1})"},
      {"SELECT b.city, c.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) "
       "GROUP BY b.city, c.city",
       R"({"b.city":"oslo","c.city":"rome","n":1} {"b.city":"rome","c.city":null,"n":2} )"
       R"({"b.city":null,"c.city":"rome","n":1} {"b.city":"rome","c.city":"oslo","n":1} )"
       R"({"b.city":"rome","c.city":"rome","n":1})"},
      // Conditions on the start variable hold on every road.
      {"SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) WHERE a.age >= 30 "
       "GROUP BY b.city",
       R"({"b.city":"oslo","n":1} {"b.city":"rome","n":1} {"b.city":null,"n":1})"},
      {"SELECT a.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) WHERE a.age >= 30 "
       "AND b.age < 30 GROUP BY a.city",
       R"({"a.city":"rome","n":1})"},
      {"SELECT COUNT(*) AS n FROM MATCH (a:people)-[e:knows]->(b) WHERE e.since > 2019",
       R"({"n":2})"},
      // A missing field groups with JSON null; the text "null" is its own group.
      {"SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-->(b) GROUP BY b.city",
       R"({"b.city":"oslo","n":1} {"b.city":"rome","n":3} {"b.city":null,"n":3})"},
      {"SELECT a.city, COUNT(*) AS n FROM MATCH (a:people)-->(b) GROUP BY a.city",
       R"({"a.city":"rome","n":3} {"a.city":"oslo","n":2} {"a.city":null,"n":1} )"
       R"({"a.city":"null","n":1})"},
      // The aggregate road: sums over documents, COUNT(DISTINCT …), keys as values.
      {"SELECT b.city, SUM(b.age) AS s, AVG(b.age) AS av, COUNT(DISTINCT b.name) AS d "
       "FROM MATCH (a:people)-[:knows]->(b) GROUP BY b.city",
       R"({"av":25.0,"b.city":"oslo","d":1,"s":25.0} )"
       R"({"av":37.333333333333336,"b.city":"rome","d":2,"s":112.0} )"
       R"({"av":null,"b.city":null,"d":1,"s":0.0})"},
      {"SELECT a.city, SUM(b.age) AS s FROM MATCH (a:people)-[:knows]->(b) GROUP BY a.city",
       R"({"a.city":"rome","s":66.0} {"a.city":"oslo","s":41.0} {"a.city":null,"s":30.0})"},
      // A bare variable is its whole document, taken from the group's first row.
      {"SELECT b, COUNT(*) AS n FROM MATCH (a:people)-->(b:city) GROUP BY b.name",
       R"({"b":{"_collection":"city","_created_unix":1,"_id":"city/rome","_key":"rome",)"
       R"("_updated_unix":1,"name":"Rome"},"n":2})"},
      // Grouped rows read the edges a variable-length hop walked, as plain rows do.
      {"SELECT b.city, PATH_SUM(r.since) AS s, COUNT(*) AS n FROM MATCH "
       "(a:people)-[r:knows*2..2]->(b) WHERE a._key = 'ali' GROUP BY b.city",
       R"({"b.city":"rome","n":1,"s":2019.0} {"b.city":null,"n":1,"s":4041.0})"},
      // A pattern of one node groups its documents.
      {"SELECT a.city, COUNT(*) AS n FROM MATCH (a:people) GROUP BY a.city",
       R"({"a.city":"rome","n":2} {"a.city":"oslo","n":1} {"a.city":null,"n":1} )"
       R"({"a.city":"null","n":1})"},
      {"SELECT COUNT(*) AS n, SUM(a.age) AS s FROM MATCH (a:people) WHERE a.age > 100",
       R"({"n":0,"s":0.0})"},
      // ORDER BY and DISTINCT over the finished groups; mixed keys in the one order of
      // values, null before every string.
      {"SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b.city "
       "ORDER BY b.city DESC",
       R"({"b.city":"rome","n":3} {"b.city":"oslo","n":1} {"b.city":null,"n":1})"},
      {"SELECT DISTINCT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b.city",
       R"({"n":1} {"n":3})"},
      {"SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) GROUP BY b.city "
       "ORDER BY n DESC",
       R"({"b.city":"rome","n":3} {"b.city":"oslo","n":1} {"b.city":null,"n":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(both_roads(db_, c.sql), c.want) << c.sql;
}

TEST_F(MatchAggregateTest, DistinctNumbersAndNaN) {
  put(db_, "v", "a", R"("x":1,"y":3,"z":0)");
  put(db_, "v", "b", R"("x":1.0,"y":5,"z":1e308)");
  put(db_, "v", "c", R"("y":5,"z":0)");
  put(db_, "hub", "h", "");
  for (const char* t : {"v/a", "v/b", "v/c"}) db_.link("hub/h", t, "has");
  // 1 and 1.0 are two values; a missing x is not counted.
  EXPECT_EQ(both_roads(db_, "SELECT COUNT(DISTINCT b.x) AS d FROM MATCH (a:hub)-->(b)"),
            R"({"d":2})");
  // b.z * b.z overflows on b: infinity minus infinity is NaN, which MIN and MAX pass over
  // and which makes SUM null.
  EXPECT_EQ(both_roads(db_, "SELECT MIN(b.y + ((b.z * b.z) - (b.z * b.z))) AS lo, "
                            "MAX(b.y + ((b.z * b.z) - (b.z * b.z))) AS hi, "
                            "SUM(b.y + ((b.z * b.z) - (b.z * b.z))) AS s, "
                            "AVG(b.y) AS a FROM MATCH (a:hub)-->(b)"),
            R"({"a":4.333333333333333,"hi":5.0,"lo":3.0,"s":null})");
  // A missing value is passed over: the group of y 5 holds one x.
  EXPECT_EQ(both_roads(db_, "SELECT b.y, AVG(b.x) AS a, MIN(b.x) AS lo, COUNT(b.x) AS c "
                            "FROM MATCH (a:hub)-->(b) GROUP BY b.y"),
            R"({"a":1.0,"b.y":3,"c":1,"lo":1.0} {"a":1.0,"b.y":5,"c":1,"lo":1.0})");
}

TEST_F(MatchAggregateTest, NowIsIntegerSecondsOnEveryRoad) {
  const char* sqls[] = {
      "SELECT NOW() AS t, COUNT(*) AS n FROM MATCH (a:people)-[e:knows]->(b)",
      "SELECT NOW() AS t, b.city, COUNT(*) AS n FROM MATCH (a:people)-->(b) GROUP BY b.city",
      "SELECT NOW() AS t, SUM(b.age) AS n FROM MATCH (a:people)-->(b)",
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (bool shortcuts : {true, false}) {
    set_match_aggregate_shortcuts(shortcuts);
    for (const char* sql : sqls) {
      CompiledQuery c = query(db_, sql);
      for (const ResultRow& r : c.rows.value()) {
        const JsonValue* t = r.payload->get("t");
        ASSERT_NE(t, nullptr) << sql;
        ASSERT_TRUE(t->is_u64() || t->is_i64()) << sql << ": " << write_json_value(*t);
        EXPECT_NEAR(static_cast<double>(*t->as_i64()), static_cast<double>(now), 5.0) << sql;
      }
    }
  }
}

TEST_F(MatchAggregateTest, IndexedFieldsRenderAsStored) {
  put(db_, "n", "i", R"("k":3,"s":"x")");
  put(db_, "n", "f", R"("k":3.0,"s":"x")");
  put(db_, "n", "m", R"("s":true)");
  put(db_, "hub", "h", "");
  for (const char* t : {"n/i", "n/f", "n/m", "n/i"}) db_.link("hub/h", t, "has");
  const std::string by_k = "SELECT b.k, COUNT(*) AS n FROM MATCH (a:hub)-->(b:n) GROUP BY b.k";
  const std::string by_s = "SELECT a.s, COUNT(*) AS n FROM MATCH (a:n)<--(b:hub) GROUP BY a.s";
  const std::string want_k = R"({"b.k":3,"n":2} {"b.k":3.0,"n":1} {"b.k":null,"n":1})";
  const std::string want_s = R"({"a.s":"x","n":3} {"a.s":true,"n":1})";
  EXPECT_EQ(both_roads(db_, by_k), want_k);
  EXPECT_EQ(both_roads(db_, by_s), want_s);
  test::run_sql(db_, "CREATE INDEX ON n USING btree (k)");
  test::run_sql(db_, "CREATE INDEX ON n USING btree (s)");
  EXPECT_EQ(both_roads(db_, by_k), want_k);
  EXPECT_EQ(both_roads(db_, by_s), want_s);
}

TEST_F(MatchAggregateTest, RemovedNodesAreNotCounted) {
  db_.apply_remove("people/cem");
  EXPECT_EQ(both_roads(db_, "SELECT COUNT(*) AS n, SUM(e.since) AS s FROM MATCH "
                            "(a:people)-[e:knows]->(b)"),
            R"({"n":2,"s":2019.0})");
  EXPECT_EQ(both_roads(db_, "SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows*1..4]->(b) "
                            "GROUP BY b.city"),
            R"({"b.city":"oslo","n":2} {"b.city":"rome","n":1})");
}

// The query's text with the hop range put in.
std::string with_range(const char* sql, const char* range) {
  std::string out = sql;
  out.replace(out.find("RANGE"), 5, range);
  return out;
}

const char* kBudgetShapes[] = {
    "SELECT COUNT(*) AS n FROM MATCH (a:k)-[:e*RANGE]->(b)",
    "SELECT b.g, COUNT(*) AS n FROM MATCH (a:k)-[:e*RANGE]->(b) GROUP BY b.g",
    "SELECT a.g, COUNT(*) AS n FROM MATCH (a:k)-[:e*RANGE]->(b) GROUP BY a.g",
    "SELECT b.g, c.g, COUNT(*) AS n FROM MATCH (a:k)-[:e*RANGE]->(b)-->(c) GROUP BY b.g, c.g",
    "SELECT SUM(b.g) AS s FROM MATCH (a:k)-[:e*RANGE]->(b)",
    "SELECT a.g, SUM(b.g) AS s FROM MATCH (a:k)-[:e*RANGE]->(b) GROUP BY a.g",
};

// The error message of the query, on the road chosen; "answered" when it answers. The work
// budget counts steps, so its message, not a clock, shows the query stopped at it.
std::string error_of(Database& db, const std::string& sql) {
  std::string what = "answered";
  try {
    (void)query(db, sql);
  } catch (const QueryError& e) {
    what = e.what();
  }
  return what;
}

TEST(MatchAggregateBudget, LongRangeOverACycleFailsPromptlyOnEveryRoad) {
  install_match_select_runner();
  Database db;
  for (int i = 0; i < 50; ++i) put(db, "k", std::to_string(i), R"("g":)" + std::to_string(i % 2));
  for (int i = 0; i < 50; ++i) {
    db.link("k/" + std::to_string(i), "k/" + std::to_string((i + 1) % 50), "e");
  }
  set_match_work_budget(100000);
  for (bool shortcuts : {true, false}) {
    set_match_aggregate_shortcuts(shortcuts);
    for (const char* shape : kBudgetShapes) {
      const std::string sql = with_range(shape, "1..100000");
      EXPECT_NE(error_of(db, sql).find("work budget of 100000"), std::string::npos)
          << shortcuts << " " << sql;
      EXPECT_TRUE(shortcuts || last_match_aggregate_shortcut() == 0);
    }
  }
  set_match_work_budget(kDefaultMatchWorkBudget);
  set_match_aggregate_shortcuts(true);
}

// Six nodes of collection k, each linked to every other by an "e" edge, "g" alternating 0/1.
void put_complete_graph_of_six(Database& db) {
  for (int i = 0; i < 6; ++i) put(db, "k", std::to_string(i), R"("g":)" + std::to_string(i % 2));
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      if (i != j) db.link("k/" + std::to_string(i), "k/" + std::to_string(j), "e");
    }
  }
}

TEST(MatchAggregateBudget, CountsPastU64FailInsteadOfWrapping) {
  // A complete graph of six nodes: 5^40 walks of forty steps from each node.
  install_match_select_runner();
  Database db;
  put_complete_graph_of_six(db);
  set_match_work_budget(100000);
  for (bool shortcuts : {true, false}) {
    set_match_aggregate_shortcuts(shortcuts);
    for (const char* shape : kBudgetShapes) {
      const std::string sql = with_range(shape, "1..40");
      const std::string what = error_of(db, sql);
      EXPECT_TRUE(what.find("largest unsigned 64-bit") != std::string::npos ||
                  what.find("work budget") != std::string::npos)
          << shortcuts << " " << sql << ": " << what;
    }
  }
  // Counting reaches the overflow itself: its work here is a few thousand steps.
  set_match_aggregate_shortcuts(true);
  EXPECT_NE(error_of(db, with_range(kBudgetShapes[0], "1..40")).find("largest unsigned 64-bit"),
            std::string::npos);
  set_match_work_budget(kDefaultMatchWorkBudget);
}

TEST(MatchAggregateBudget, CountPastU64FromOneStartIsTheOverflowWhereTheBudgetReachesIt) {
  // From one node of a complete graph of six, the walks of *1..40 pass 2^64 near length 28,
  // after about a thousand steps. A budget of 1500 reaches the overflow once, and the answer
  // must not depend on how the count got there (twice that work would cross the budget).
  install_match_select_runner();
  Database db;
  put_complete_graph_of_six(db);
  set_match_aggregate_shortcuts(true);
  for (const char* range : {"1..40", "20..40"}) {
    set_match_work_budget(1500);
    const std::string sql =
        std::string("SELECT COUNT(*) AS n FROM MATCH (a:k {_key: '0'})-[:e*") + range + "]->(b)";
    EXPECT_NE(error_of(db, sql).find("largest unsigned 64-bit"), std::string::npos) << sql;
    // Far too small a budget is crossed before any count grows large.
    set_match_work_budget(200);
    EXPECT_NE(error_of(db, sql).find("work budget of 200"), std::string::npos) << sql;
  }
  set_match_work_budget(kDefaultMatchWorkBudget);
}

TEST(MatchAggregateBudget, ChainsOfSingleHopsChargeEveryEdgeAndCheckTheirCounts) {
  // Complete graphs: the counting road follows every edge of every hop, and a chain of forty
  // hops over six nodes has 6 * 5^40 walks.
  install_match_select_runner();
  auto complete = [](Database& db, int n) {
    for (int i = 0; i < n; ++i) put(db, "k", std::to_string(i), R"("g":)" + std::to_string(i % 2));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        if (i != j) db.link("k/" + std::to_string(i), "k/" + std::to_string(j), "e");
      }
    }
  };
  const char* shapes[] = {
      "SELECT COUNT(*) AS n FROM MATCH (a:k)HOPS",
      "SELECT a.g, COUNT(*) AS n FROM MATCH (a:k)HOPS GROUP BY a.g",
      "SELECT z.g, COUNT(*) AS n FROM MATCH (a:k)HOPS-->(z) GROUP BY z.g",
  };
  auto chain = [](const char* shape, int hops) {
    std::string walk;
    for (int i = 0; i < hops; ++i) walk += "-[:e]->()";
    std::string out = shape;
    out.replace(out.find("HOPS"), 4, walk);
    return out;
  };
  Database big;
  complete(big, 120);
  set_match_work_budget(10000);
  for (const char* shape : shapes) {
    EXPECT_NE(error_of(big, chain(shape, 3)).find("work budget of 10000"), std::string::npos)
        << shape;
  }
  set_match_work_budget(kDefaultMatchWorkBudget);
  Database small;
  complete(small, 6);
  for (const char* shape : shapes) {
    EXPECT_NE(error_of(small, chain(shape, 40)).find("largest unsigned 64-bit"),
              std::string::npos)
        << shape;
  }
}

// A random small graph for round `round`: 6 to 11 nodes of collections p and q with "g" and
// "v" drawn from `values` ("" leaves the field out), cycles, self-loops, parallel edges, both
// directions, edges to a node never written; every other round a node removed, every third
// one field indexes.
void fill_random_graph(Database& db, std::mt19937& rng, int round,
                       std::span<const char* const> values) {
  const int n = 6 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    std::string members;
    for (const char* f : {"g", "v"}) {
      const char* v = values[rng() % std::size(values)];
      if (*v == '\0') continue;
      if (!members.empty()) members += ",";
      members += std::string("\"") + f + "\":" + v;
    }
    std::string key = "n";
    key += std::to_string(i);
    put(db, i % 3 == 0 ? "q" : "p", key, members);
  }
  auto slug = [&](int i) {
    std::string out = i % 3 == 0 ? "q/n" : "p/n";
    out += std::to_string(i);
    return out;
  };
  const int edges = n + static_cast<int>(rng() % (2 * n));
  for (int k = 0; k < edges; ++k) {
    const int a = static_cast<int>(rng() % n);
    const int b = rng() % 5 == 0 ? a : static_cast<int>(rng() % n);  // self-loops
    const char* type = rng() % 2 ? "T" : "U";
    if (rng() % 2) {
      // Now and then a member the type's column cannot hold (a boolean or text after
      // numbers, an integer past 2^53), kept in the stored object.
      const char* other[] = {"true", R"("s")", "9007199254740993", "2.5"};
      const std::string w = rng() % 5 == 0 ? other[rng() % 4] : std::to_string(rng() % 7);
      db.link_meta(slug(a), slug(b), type, R"({"w":)" + w + "}");
    } else {
      db.link(slug(a), slug(b), type);
    }
    if (rng() % 6 == 0) db.link(slug(a), slug(b), type);  // parallel
    if (rng() % 8 == 0) db.link(slug(a), "p/ghost", type);  // to a node never written
  }
  if (round % 2) db.apply_remove(slug(static_cast<int>(rng() % n)));
  if (round % 3 == 0) {
    test::run_sql(db, "CREATE INDEX ON p USING btree (g)");
    test::run_sql(db, "CREATE INDEX ON q USING btree (g, v)");
  }
}

// Random small graphs: cycles, self-loops, parallel edges, both directions, edges to
// removed nodes, two collections, fields of every kind, with and without field indexes.
// Every shortcut must give what the general road gives, in the same order.
TEST(MatchAggregateEquivalence, ShortcutsEqualTheGeneralRoad) {
  install_match_select_runner();
  const char* values[] = {R"("x")", R"("y")", "1", "1.0", "null", "true", "2.5", ""};
  const char* queries[] = {
      "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b)",
      "SELECT COUNT(*) AS n FROM MATCH (a:q)-[:T*1..3]->(b)",
      "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:U]-(b:q)-[*2..3]-(c)",
      "SELECT COUNT(*) AS n FROM MATCH (a:q)<-[:T]-(b)-[:U*1..2]->(c:p)",
      "SELECT SUM(e.w) AS s, AVG(e.w * 2 + 1) AS a, MIN(e.w) AS lo, MAX(e.w) AS hi, "
      "COUNT(*) AS n, COUNT(e.w) AS c FROM MATCH (a:p)-[e:T]->(b)",
      "SELECT SUM(e.w) AS s, COUNT(*) AS n FROM MATCH (a:p)-[e]-(b:q)",
      "SELECT MAX(e.w) AS hi FROM MATCH (a:q)<-[e:U]-(b:p)",
      // Conditions on the edge's own members, read from the columns or the stored object.
      "SELECT COUNT(*) AS n FROM MATCH (a:p)-[e:T]->(b) WHERE e.w > 2",
      "SELECT SUM(e.w) AS s, COUNT(e.w) AS c, COUNT(*) AS n FROM MATCH (a:p)-[e]-(b:q) "
      "WHERE e.w <> 3 AND e.w >= 1",
      "SELECT COUNT(*) AS n, MAX(e.w) AS hi FROM MATCH (a:q)<-[e:U]-(b:p) WHERE e.w = true",
      "SELECT COUNT(*) AS n FROM MATCH (a)-[e:T]->(b:p) WHERE e.w = 's'",
      "SELECT b.g, COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b:q) GROUP BY b.g",
      "SELECT b.g, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..3]-(b) GROUP BY b.g",
      "SELECT c.g, c.v, COUNT(*) AS n FROM MATCH (a:p)-->(b)-[*1..2]->(c:p) WHERE c.v > 1 "
      "GROUP BY c.g, c.v",
      "SELECT b.g, COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b:q) WHERE b._key = 'n3' GROUP BY b.g",
      "SELECT a.g, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..2]->(b) GROUP BY a.g",
      "SELECT a.g, COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b)-[]-(c:q) WHERE a.v > 0 GROUP BY a.g",
      "SELECT a.g, a.v, COUNT(*) AS n FROM MATCH (a:q)-[:U]-(b) WHERE a.v >= 1 AND b.g = 'x' "
      "GROUP BY a.g, a.v",
      "SELECT b.g, c.g, COUNT(*) AS n FROM MATCH (a:p)-->(b)-[:T*1..2]->(c) GROUP BY b.g, c.g",
      "SELECT c.g, b.v, COUNT(*) AS n FROM MATCH (a:p)-[:U]->(b:q)<-[:T]-(c) WHERE c.v < 2 "
      "GROUP BY c.g, b.v",
      "SELECT b.g, SUM(b.v) AS s, AVG(c.v) AS a, MIN(b.v) AS lo, MAX(c.v) AS hi, "
      "COUNT(DISTINCT c.g) AS d FROM MATCH (a:p)-[:T]->(b)-[*1..2]-(c) GROUP BY b.g",
      "SELECT SUM(b.v) AS s, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..3]->(b) WHERE b.g <> 'y'",
      // Chains of single hops, counted over the dense view of each hop.
      "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b)-[:U]-(c)<-[]-(d:q)",
      "SELECT c.g, COUNT(*) AS n FROM MATCH (a)-[:T]->(b:p)-[]-(c) GROUP BY c.g",
      "SELECT a.g, COUNT(*) AS n FROM MATCH (a:q)<-[]-(b)<-[:U]-(c:p) GROUP BY a.g",
      "SELECT c.v, COUNT(*) AS n FROM MATCH (a:p)-->(b)-->(c) WHERE c.g = 'x' GROUP BY c.v",
      "SELECT a.v, COUNT(*) AS n FROM MATCH (a)-[]-(b)-[:T]->(c) GROUP BY a.v",
      // Grouped by the start over ranged hops: counted per start, groups in the order the
      // expansion first binds each start (by the ranged hops' depths, the last hop's first).
      "SELECT a.g, COUNT(*) AS n FROM MATCH (a:q)<-[*2..3]-(b:p) GROUP BY a.g",
      "SELECT a.g, a.v, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..2]->(b)-[:U*1..3]->(c) "
      "GROUP BY a.g, a.v",
      "SELECT a._key, COUNT(*) AS n FROM MATCH (a)-[:T]->(b)<-[*1..2]-(c:p)-[]-(d) "
      "GROUP BY a._key",
      "SELECT a._key, COUNT(*) AS n FROM MATCH (a:p)-[*2]->(b:q)-[:T]->(c)-[:U*1..2]->(d) "
      "GROUP BY a._key",
      "SELECT a.g, COUNT(*) AS n FROM MATCH (a:p)-[:U*1..3]->(b) WHERE a.v > 0 GROUP BY a.g",
      "SELECT a.g, COUNT(*) AS n FROM MATCH (a:p)-[*1..2]->(b)-[:T*1..2]->(c) WHERE b.v >= 1 "
      "GROUP BY a.g",
      "SELECT a.g, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..3]-(b) GROUP BY a.g",
      "SELECT DISTINCT a.g, a.v FROM MATCH (a:q)-[:T*1..3]->(b)-[:U]->(c)",
      "SELECT a._key, COUNT(*) AS n FROM MATCH (a)-[*1..3]->(b)-[*0..2]->(c) GROUP BY a._key "
      "ORDER BY n DESC LIMIT 3",
  };
  std::mt19937 rng(20261213);
  std::set<int> taken;  // the shortcuts that answered, so that each was compared
  uint64_t non_empty = 0;
  for (int round = 0; round < 40; ++round) {
    // Every other round splits even these few starts into morsels on the pool.
    if (round % 2) {
      setenv("QV_FORCE_PARALLEL_SCAN", "1", 1);
    } else {
      unsetenv("QV_FORCE_PARALLEL_SCAN");
    }
    Database db;
    fill_random_graph(db, rng, round, values);
    for (const char* sql : queries) {
      SCOPED_TRACE(std::to_string(round) + ": " + sql);
      const std::string answer = both_roads(db, sql);
      taken.insert(last_match_aggregate_shortcut());
      // A condition on the edge alone is no reason to build the rows.
      if (std::string_view(sql).find("WHERE e.") != std::string_view::npos) {
        EXPECT_EQ(last_match_aggregate_shortcut(), 2);
      }
      non_empty += answer.find(R"("n":0)") == std::string::npos && !answer.empty();
    }
  }
  unsetenv("QV_FORCE_PARALLEL_SCAN");
  EXPECT_EQ(taken, (std::set<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_GT(non_empty, 300u);
}

// Runs each query over 40 random graphs with the fold off and on, the shortcuts off on both
// sides, expecting the same text; gives how many of the answers `counts` took, so a caller can
// tell the queries did not all answer nothing.
template <typename Counts>
uint64_t answers_folded_as_over_rows(uint32_t seed, std::span<const char* const> values,
                                     std::span<const char* const> queries, Counts counts) {
  std::mt19937 rng(seed);
  set_match_aggregate_shortcuts(false);
  uint64_t answered = 0;
  for (int round = 0; round < 40; ++round) {
    Database db;
    fill_random_graph(db, rng, round, values);
    for (const char* sql : queries) {
      SCOPED_TRACE(std::to_string(round) + ": " + sql);
      set_match_aggregate_fold(false);
      const std::string rows = rows_text(db, sql);
      set_match_aggregate_fold(true);
      const std::string folded = rows_text(db, sql);
      EXPECT_EQ(folded, rows);
      answered += counts(rows);
    }
  }
  set_match_aggregate_shortcuts(true);
  return answered;
}

// The fold against grouping over projected rows, with the shortcuts off on both sides: the
// same text, groups in the same order, sums of fractions in the same order. The queries read
// the start, hop targets, edges and first-row values, under conditions, repeated variables
// and the key lookup.
TEST(MatchAggregateFold, FoldEqualsGroupingOverRows) {
  install_match_select_runner();
  const char* values[] = {R"("x")", R"("y")", "1", "1.0", "null", "0.1", "-0.3", "2.5", ""};
  const char* queries[] = {
      "SELECT SUM(a.v) AS s, AVG(b.v) AS m, COUNT(*) AS n FROM MATCH "
      "(a:p)-[:T*1..3]->(b)-[*1..2]->(c)",
      "SELECT a.g, SUM(c.v) AS s, MIN(b.v) AS lo, MAX(a.v) AS hi FROM MATCH "
      "(a:p)-[*1..2]->(b)-[:U]-(c) GROUP BY a.g",
      "SELECT c.g, a.v, COUNT(DISTINCT a.g) AS d, COUNT(DISTINCT b) AS e, SUM(a.v * c.v) AS s "
      "FROM MATCH (a)-[:T]->(b)-[*1..3]->(c:p) WHERE a.v > 0 GROUP BY c.g, a.v",
      "SELECT e.w, SUM(b.v) AS s, COUNT(*) AS n FROM MATCH (a:p)-[e:T]->(b)-[*1..2]->(c) "
      "GROUP BY e.w",
      "SELECT SUM(e.w * b.v) AS s, COUNT(DISTINCT e) AS d, COUNT(DISTINCT e.w) AS dw FROM "
      "MATCH (a:q)<-[e]-(b)-[:T*1..2]->(c) WHERE e.w >= 2",
      "SELECT b.g, COUNT(*) AS n, AVG(c.v) AS m, COUNT(c.v) AS c, MIN(c.v / b.v) AS lo "
      "FROM MATCH (a:p)-[:T*1..2]->(b)-[]-(c) GROUP BY b.g",
      "SELECT a.g, COUNT(*) AS n, SUM(b.v) AS s FROM MATCH (a:p)-[*1..2]->(b)-[:T]->(a) "
      "GROUP BY a.g",
      "SELECT MAX(c.v) AS hi, COUNT(*) AS n FROM MATCH (a:p)-[:T]->(b)-[:U]-(c) "
      "WHERE b.g = 'x' AND c._key = 'n3'",
      "SELECT SUM(a.v) AS s, COUNT(*) AS n FROM MATCH (a)-[:T]->(b:p) WHERE b._key = 'n1'",
      "SELECT SUM(b.v) AS s, AVG(b.v) AS m, MIN(b.v) AS lo, COUNT(DISTINCT b.g) AS d FROM "
      "MATCH (a:q)-[:T]->(b:q)-[:T]->(c:q)",
      "SELECT c.v, COUNT(*) AS n FROM MATCH (a:q)-[:U*2..3]-(b)-[:T]->(c) GROUP BY c.v "
      "LIMIT 2",
      "SELECT a.g, e.w, c.g, COUNT(*) AS n, SUM(b.v) AS s FROM MATCH "
      "(a:p)-[e:T]->(b)-[*1..2]->(c) GROUP BY a.g, e.w, c.g",
      // The path and the walked edges, read off each group's first binding.
      "SELECT a.g, length(p) AS l, nodes(p) AS ns, relationships(p) AS r, COUNT(*) AS n, "
      "SUM(b.v) AS s FROM MATCH p = (a:p)-[:T*1..2]->(b)-[*1..2]->(c) WHERE c.v > 0 "
      "GROUP BY a.g",
      "SELECT nodes(p) AS ns, MAX(c.v) AS hi, COUNT(*) AS n FROM MATCH "
      "p = (a)-[*2..3]-(b)<-[:U]-(c:q)",
      "SELECT c.g, PATH_SUM(e.w) AS pw, PATH_FIRST(e.w) AS fw, COUNT(*) AS n FROM MATCH "
      "(a:p)-[e:T*1..3]->(b)-[:U]->(c) WHERE b.v >= 1 GROUP BY c.g",
      // A pattern of one node, each start bound once.
      "SELECT a.g, SUM(a.v) AS s, MIN(a.v) AS lo, COUNT(DISTINCT a.v) AS d, COUNT(a.v) AS c, "
      "COUNT(*) AS n FROM MATCH (a:p) GROUP BY a.g",
      "SELECT SUM(a.v) AS s, AVG(a.v) AS m, MAX(a.v) AS hi, COUNT(*) AS n FROM MATCH (a) "
      "WHERE a.v > 0",
      "SELECT a.v, COUNT(*) AS n FROM MATCH (a:q) WHERE a._key = 'n3' GROUP BY a.v",
      "SELECT COUNT(DISTINCT a) AS d, COUNT(*) AS n FROM MATCH (a:p) WHERE a.g = 'x'",
  };
  const uint64_t answered =
      answers_folded_as_over_rows(20261216, values, queries, [](const std::string& rows) {
        return !rows.empty() && rows.find(R"("n":0)") == std::string::npos;
      });
  EXPECT_GT(answered, 200u);
}

// A WITH stage that aggregates the select's own pattern, folded as the walk runs against
// the same stage over projected rows: plain items of every kind (a bare node or edge, a
// field, arithmetic, a number) as keys and first-row values, every accumulator, under
// conditions, repeated variables, the key lookup and documents that are missing.
TEST(MatchAggregateFold, WithStageFoldEqualsStageOverRows) {
  install_match_select_runner();
  const char* values[] = {R"("x")", R"("y")", "1", "1.0", "null", "0.1", "-0.3", "2.5", ""};
  const char* queries[] = {
      "SELECT a._key AS k, n AS n, s AS s, m AS m FROM MATCH (a:p)-[:T*1..3]->(b)-[*1..2]->(c) "
      "WITH a, COUNT(*) AS n, SUM(c.v) AS s, AVG(b.v) AS m MATCH (a)",
      "SELECT k AS k, n AS n, lo AS lo, hi AS hi FROM MATCH (a:p)-[*1..2]->(b)-[:U]-(c) "
      "WITH c.g AS k, COUNT(*) AS n, MIN(b.v) AS lo, MAX(a.v * c.v) AS hi MATCH ('q/n0')",
      "SELECT k AS k, n AS n, s AS s FROM MATCH (a)-[:T]->(b)-[*1..3]->(c:p) WHERE a.v > 0 "
      "WITH a.v * 2 - c.v AS k, COUNT(*) AS n, SUM(b.v / a.v) AS s MATCH ('q/n0')",
      "SELECT w AS w, n AS n, s AS s FROM MATCH (a:p)-[e:T]->(b)-[*1..2]->(c) "
      "WITH e.w AS w, COUNT(*) AS n, SUM(e.w * b.v) AS s MATCH ('q/n0')",
      "SELECT e AS e, n AS n, c AS c FROM MATCH (a:q)<-[e]-(b)-[:T*1..2]->(c) WHERE e.w >= 2 "
      "WITH e, c, COUNT(*) AS n MATCH ('q/n0')",
      "SELECT a._key AS k, n AS n, s AS s FROM MATCH (a:p)-[*1..2]->(b)-[:T]->(a) "
      "WITH a, COUNT(*) AS n, SUM(b.v) AS s MATCH (a)",
      "SELECT n AS n, s AS s FROM MATCH (a)-[:T]->(b:p) WHERE b._key = 'n1' "
      "WITH COUNT(*) AS n, SUM(a.v) AS s MATCH ('q/n0')",
      "SELECT k AS k, n AS n, d._key AS d FROM MATCH (a:p)-[:T*1..2]->(b)-->(c) "
      "WITH c, c.g AS k, 1 AS one, COUNT(*) AS n, AVG(a.v - b.v) AS m MATCH (c)-[:U]->(d)",
      "SELECT g AS g, b AS b, n AS n FROM MATCH (a:q)-[:U*2..3]-(b)-[:T]->(c) "
      "WHERE c.v < 2 WITH a.g AS g, b, COUNT(*) AS n, MAX(c.v) AS hi MATCH ('q/n0')",
      "SELECT g AS g, n AS n, s AS s FROM MATCH (a:p) WHERE a.v >= 0 "
      "WITH a.g AS g, COUNT(*) AS n, SUM(a.v) AS s MATCH ('q/n0')",
  };
  const uint64_t answered = answers_folded_as_over_rows(
      20261217, values, queries, [](const std::string& rows) { return !rows.empty(); });
  EXPECT_GT(answered, 150u);
}

// WITH stages that carry nodes on to a fold, which keep each carried node (or tuple) once
// with its walks, against the same selects over rows one by one: the same text, groups and
// first rows in the same order. Numbers are multiples of 0.5, so that a sum of equal numbers
// is their product exactly.
TEST(MatchAggregateFold, CarriedNodesKeptOnceFoldAsTheirRows) {
  install_match_select_runner();
  const char* values[] = {R"("x")", R"("y")", "1", "1.0", "null", "true", "2.5", ""};
  const char* queries[] = {
      "SELECT z.g, COUNT(*) AS n, SUM(z.v) AS s FROM MATCH (a:p)-[:T*1..2]->(b)-[*1..2]->(c) "
      "WITH c MATCH (c)-[:U]->(z) GROUP BY z.g",
      "SELECT z._key, COUNT(*) AS n, COUNT(DISTINCT z.v) AS d FROM MATCH "
      "(a:p)-[*1..2]->(b)<-[:T]-(c) WHERE b.v >= 1 WITH b MATCH (b)-[*1..2]-(z) GROUP BY z._key",
      "SELECT a.g, COUNT(*) AS n, MAX(z.v) AS hi FROM MATCH (a:q)-[*1..3]->(b)-[:U]->(c) "
      "WITH a, c MATCH (c)-[:T]->(z) GROUP BY a.g",
      "SELECT y.g, COUNT(*) AS n, SUM(y.v) AS s FROM MATCH (a:p)-[:T*1..2]->(b)-[*1..2]->(c) "
      "WITH c MATCH (c)-[:U]->(z) WITH z MATCH (z)-->(y) GROUP BY y.g",
      "SELECT k AS k, m AS m FROM MATCH (a)-[*2..3]->(b)-[:T]->(c) WITH c "
      "MATCH (c)-->(z) WITH z.g AS k, COUNT(*) AS m MATCH ('q/n0')",
      "SELECT x._key, COUNT(*) AS n FROM MATCH (a:p)-[*1..2]->(b)-[*1..2]->(c) "
      "WITH c AS x MATCH (x)<-[:U]-(z) GROUP BY x._key",
      "SELECT DISTINCT z.g, c.v FROM MATCH (a:p)-[*1..2]->(b)-[:T*1..2]->(c) "
      "WITH c MATCH (c)-[]-(z)",
  };
  const uint64_t answered = answers_folded_as_over_rows(
      20261219, values, queries, [](const std::string& rows) { return !rows.empty(); });
  EXPECT_GT(answered, 100u);
}

// Row selects after WITH stages, their rows made a first-pattern walk at a time, against the
// stages carried over every walk bound first: the same rows in the same order, cut by the
// LIMIT at the same row, whatever the first pattern reads (its edges, a walk's edges, its
// path, a key lookup, repeated variables, conditions) and whatever the stages do after it.
// Every other pass holds so few bindings before a ranged hop that they are made again.
TEST(MatchAggregateFold, RowsAfterStagesComeAsTheStagesOverEveryWalkGiveThem) {
  install_match_select_runner();
  const char* values[] = {R"("x")", R"("y")", "1", "1.0", "null", "true", "2.5", ""};
  const char* queries[] = {
      "SELECT a._key, z._key FROM MATCH (a:p)-[:T*1..2]->(b)-[*1..2]->(c) WITH a, c "
      "MATCH (c)-[:U]->(z) LIMIT 5",
      "SELECT w, z.v FROM MATCH (a:p)-[e:T]->(b)-[*1..2]-(c) WITH e.w AS w, c "
      "MATCH (c)-[:T]->(z) WHERE z.v > 0 LIMIT 6",
      "SELECT z._key, cv FROM MATCH (a:p)-[*1..2]->(b)<-[:U]-(c) WITH c, c.v AS cv "
      "MATCH (c)-[]->(z) WHERE z.v >= cv",
      "SELECT e, z._key FROM MATCH (a:p)-[e:T*1..2]->(b) WITH e, b MATCH (b)-->(z) LIMIT 9",
      "SELECT length(p) AS l, z.g FROM MATCH p = (a:q)-[*1..2]->(b)-[:T]->(c) WITH p, c "
      "MATCH (c)-[*1..2]-(z)",
      "SELECT z._key FROM MATCH (a:p)-[:T]->(b:q) WHERE b._key = 'n3' WITH a "
      "MATCH (a)-[*1..2]->(z) LIMIT 4",
      "SELECT g, t._key FROM MATCH (a:p)-[*1..2]->(c) WITH c.g AS g MATCH (t:q) LIMIT 11",
      "SELECT z._key FROM MATCH (a:p)-[*1..2]->(b)-[:T]->(a) WITH b MATCH (b)-->(z)",
      "SELECT DISTINCT z.g FROM MATCH (a:p)-[*1..2]->(b) WITH b MATCH (b)-->(z) ORDER BY z.g",
      "SELECT ew, f, z._key FROM MATCH (a:p)-[e:T]->(b) WITH e.w AS ew, b "
      "MATCH (b)-[f]->(z) WHERE f.w > ew LIMIT 4",
      "SELECT z._key, b.v FROM MATCH (a:p)-[*1..2]->(b) WHERE a.v > 0 AND b.g = 'x' WITH b "
      "MATCH (b)-->(z) ORDER BY b.v DESC LIMIT 3",
      "SELECT y._key, z.v FROM MATCH (a)-[:T*1..3]->(b)-[:U]->(c) WITH c MATCH (c)-[:T]->(z) "
      "WITH z, c MATCH (z)<-[*1..2]-(y) LIMIT 7",
      "SELECT b, z FROM MATCH (a:q)-[*2..3]-(b) WITH b MATCH (b)-[:T]->(z:p)",
      // A first pattern of one node.
      "SELECT a._key, z._key FROM MATCH (a:p) WITH a MATCH (a)-[*1..3]->(z) LIMIT 6",
      "SELECT a._key, z.v FROM MATCH (a:q) WHERE a.v > 0 WITH a MATCH (a)-[:T*1..2]-(z)",
      // Sorted and cut as they are made: ties keep the order the walks give.
      "SELECT c._key, z.v FROM MATCH (a:p)-[*1..2]->(b)-[*1..2]->(c) WITH c "
      "MATCH (c)-[*1..2]-(z) ORDER BY z.v LIMIT 4",
      "SELECT cv, z._key FROM MATCH (a)-[*1..3]->(c) WITH c, c.v AS cv "
      "MATCH (c)-[*1..2]->(z) ORDER BY z._key DESC LIMIT 5",
  };
  uint64_t answered = 0;
  for (uint64_t held : {kDefaultStreamHeldBindings, uint64_t{1}}) {
    set_match_stream_held_bindings(held);
    answered += answers_folded_as_over_rows(20261220, values, queries,
                                            [](const std::string& rows) { return !rows.empty(); });
  }
  set_match_stream_held_bindings(kDefaultStreamHeldBindings);
  EXPECT_GT(answered, 500u);
}

// DISTINCT rows of member columns, which the runner folds as groups of those members,
// against the plain rows of the same select with repeats removed in order: the same rows in
// the same order, missing members and numbers of both kinds included.
TEST(MatchAggregateFold, DistinctMembersAreTheRowsWithoutRepeats) {
  install_match_select_runner();
  const char* values[] = {R"("x")", R"("y")", "1", "1.0", "null", "0.1", "2.5", ""};
  const char* selects[][2] = {
      {"a.g AS g", " FROM MATCH (a:p)"},
      {"a.g AS g, a.v AS v", " FROM MATCH (a) WHERE a.v > 0"},
      {"b.g AS g", " FROM MATCH (a:p)-[:T*1..2]->(b)"},
      {"a.v AS v, c.g AS g", " FROM MATCH (a:q)-[]-(b)-[:T]->(c) WHERE b.g = 'x'"},
      {"e.w AS w, b.g AS g", " FROM MATCH (a:p)-[e:T]->(b)"},
      {"a.g AS g, b.v AS v", " FROM MATCH (a:p)-[:U]->(b) LIMIT 2"},
  };
  std::mt19937 rng(20261218);
  uint64_t repeats = 0;  // rows the plain select had twice, so that DISTINCT removed some
  for (int round = 0; round < 30; ++round) {
    Database db;
    fill_random_graph(db, rng, round, values);
    for (const auto& [columns, rest] : selects) {
      const std::string plain = std::string("SELECT ") + columns + rest;
      SCOPED_TRACE(std::to_string(round) + ": " + plain);
      // The LIMIT counts distinct rows: the plain rows are taken whole and cut after.
      const size_t cut = plain.find(" LIMIT ");
      const size_t limit = cut == std::string::npos ? SIZE_MAX : std::stoul(plain.substr(cut + 7));
      CompiledQuery c = query(db, plain.substr(0, cut));
      std::set<std::string> seen;
      std::string want;
      size_t kept = 0;
      for (const ResultRow& r : c.rows.value()) {
        const std::string text = r.payload ? write_json_value(*r.payload) : "-";
        if (!seen.insert(text).second) {
          ++repeats;
          continue;
        }
        if (kept++ == limit) break;
        if (!want.empty()) want += " ";
        want += text;
      }
      EXPECT_EQ(rows_text(db, std::string("SELECT DISTINCT ") + columns + rest), want);
    }
  }
  EXPECT_GT(repeats, 100u);
}

// DISTINCT over hops: the distinct rows, each its first binding's, in binding order or stably
// sorted by the first binding's member (missing before null), then cut. The reference is
// worked out here from the plain rows with the whole bound variables beside them.
TEST(MatchAggregateFold, DistinctRowsOverHopsKeepTheirFirstBindings) {
  install_match_select_runner();
  const char* values[] = {R"("x")", R"("y")", "1", "1.0", "null", "0.1", "2.5", ""};
  struct Case {
    const char* columns;
    const char* rest;
    const char* order;     // as written after ORDER BY
    const char* var;       // the variable and member it sorts by
    const char* member;
  };
  const Case cases[] = {
      {"b.g AS g", " FROM MATCH (a:p)-[:T*1..2]->(b)", "b.v", "b", "v"},
      {"b.g AS g", " FROM MATCH (a:p)-[:T*1..2]->(b)", "g DESC", "b", "g"},
      {"a.v AS v, c.g AS g", " FROM MATCH (a:q)-[]-(b)-[:T]->(c) WHERE b.g = 'x'", "a.g", "a",
       "g"},
      {"b.g AS g", " FROM MATCH (a)-[e:T]->(b)", "e.w DESC", "e", "w"},
      {"a.g AS g, b.v AS v", " FROM MATCH (a:p)-[:U]->(b)", "b.g LIMIT 2", "b", "g"},
      {"b.g AS g", " FROM MATCH (a:p)-[:T]->(b) WHERE a.v > 0", "b.v", "b", "v"},
      {"a.g AS g", " FROM MATCH (a:p)-[:T]->(b)-[:U]->(a)", "b.g DESC", "b", "g"},
      // Without ORDER BY, outputs that are no members: the distinct rows in binding order.
      {"b AS n, e.w AS w", " FROM MATCH (a:q)-[e]->(b)", "", "b", "g"},
      {"b AS n", " FROM MATCH (a)-[:T*1..2]->(b)-[:U]->(c) WHERE c.g = 'x'", "", "b", "g"},
  };
  std::mt19937 rng(20261219);
  uint64_t repeats = 0;
  for (int round = 0; round < 30; ++round) {
    Database db;
    fill_random_graph(db, rng, round, values);
    for (const Case& c : cases) {
      const std::string sql = std::string("SELECT DISTINCT ") + c.columns + c.rest +
                              (*c.order ? " ORDER BY " : "") + c.order;
      SCOPED_TRACE(std::to_string(round) + ": " + sql);
      std::string order = c.order;
      size_t limit = SIZE_MAX;
      if (const size_t at = order.find(" LIMIT "); at != std::string::npos) {
        limit = std::stoul(order.substr(at + 7));
        order.resize(at);
      }
      const bool descending = order.ends_with(" DESC");
      CompiledQuery plain = query(db, std::string("SELECT ") + c.columns + ", " + c.var +
                                          " AS zz_sort" + c.rest);
      std::set<std::string> seen;
      std::vector<std::pair<std::optional<JsonValue>, std::string>> kept;
      for (const ResultRow& r : plain.rows.value()) {
        JsonValue::Object shown = r.payload->as_object();
        const JsonValue bound = *shown.find("zz_sort");
        shown.erase("zz_sort");
        const std::string text = write_json_value(JsonValue::object(std::move(shown)));
        if (!seen.insert(text).second) {
          ++repeats;
          continue;
        }
        const JsonValue* v = bound.is_object() ? bound.as_object().find(c.member) : nullptr;
        kept.emplace_back(v ? std::optional<JsonValue>(*v) : std::nullopt, text);
      }
      if (!order.empty()) {
        std::stable_sort(kept.begin(), kept.end(), [&](const auto& x, const auto& y) {
          const Ordering o = order_json_values(x.first ? &*x.first : nullptr,
                                               y.first ? &*y.first : nullptr);
          return descending ? o == Ordering::Greater : o == Ordering::Less;
        });
      }
      std::string want;
      for (size_t i = 0; i < kept.size() && i < limit; ++i) {
        if (!want.empty()) want += " ";
        want += kept[i].second;
      }
      EXPECT_EQ(rows_text(db, sql), want);
    }
  }
  EXPECT_GT(repeats, 100u);
}

// A UNION thins each arm to its distinct rows before the union does: the answer is the
// arms' plain rows, in arm order, each first occurrence kept, then sorted and cut.
TEST(MatchAggregateFold, UnionArmsThinnedAloneGiveTheUnionOfTheirRows) {
  install_match_select_runner();
  const char* values[] = {R"("x")", R"("y")", "1", "1.0", "null", "0.1", "2.5", ""};
  const std::vector<std::vector<std::string>> unions = {
      {"SELECT a.g AS g FROM MATCH (a:p)", "SELECT b.g AS g FROM MATCH (a:q)-[:T]->(b)"},
      {"SELECT a.g AS g, a.v AS v FROM MATCH (a) WHERE a.v > 0",
       "SELECT b.v AS g, c.g AS v FROM MATCH (a:p)-[:T*1..2]->(b)-[:U]->(c)",
       "SELECT a.v AS g, a.g AS v FROM MATCH (a:q)"},
      {"SELECT b AS g FROM MATCH (a:p)-[e:U]->(b)", "SELECT e.w AS g FROM MATCH (a)-[e:T]->(b)"},
  };
  std::mt19937 rng(20261220);
  uint64_t repeats = 0;
  for (int round = 0; round < 30; ++round) {
    Database db;
    fill_random_graph(db, rng, round, values);
    for (const std::vector<std::string>& arms : unions) {
      std::string sql;
      std::set<std::string> seen;
      std::vector<std::pair<JsonValue, std::string>> kept;
      for (const std::string& arm : arms) {
        sql += (sql.empty() ? "" : " UNION ") + arm;
        const CompiledQuery plain = query(db, arm);
        for (const ResultRow& r : plain.rows.value()) {
          const std::string text = write_json_value(*r.payload);
          if (seen.insert(text).second) {
            kept.emplace_back(*r.payload, text);
          } else {
            ++repeats;
          }
        }
      }
      SCOPED_TRACE(std::to_string(round) + ": " + sql);
      std::string want;
      for (const auto& [row, text] : kept) want += (want.empty() ? "" : " ") + text;
      EXPECT_EQ(rows_text(db, sql), want);
      // Sorted by the first column, descending, and cut.
      std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
        return order_json_values(x.first.as_object().find("g"), y.first.as_object().find("g")) ==
               Ordering::Greater;
      });
      want.clear();
      for (size_t i = 0; i < kept.size() && i < 3; ++i) {
        want += (want.empty() ? "" : " ") + kept[i].second;
      }
      EXPECT_EQ(rows_text(db, sql + " ORDER BY g DESC LIMIT 3"), want);
    }
  }
  EXPECT_GT(repeats, 100u);
}

// Seven nodes, each linked to every other by a "T" edge: 258 walks of one to three steps
// from each node, so (a)-[:T*1..3]->(b)-[:T*1..3]->(z) has 7 * 258 * 258 = 465,948 of them.
// Each document carries "w" = i + 0.5 and a distinct 20 KB text.
void put_complete_graph_of_seven(Database& db) {
  for (int i = 0; i < 7; ++i) {
    const std::string pad(20000, static_cast<char>('a' + i));
    put(db, "p", std::to_string(i),
        R"("w":)" + std::to_string(i) + R"(.5,"pad":")" + pad + "\"");
  }
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) {
      if (i != j) db.link("p/" + std::to_string(i), "p/" + std::to_string(j), "T");
    }
  }
}

class MatchAggregateMemory : public ::testing::Test {
 protected:
  void SetUp() override { install_match_select_runner(); }
  void TearDown() override {
    set_query_memory_budget(kDefaultQueryMemoryBudget);
    set_match_aggregate_shortcuts(true);
  }
};

TEST_F(MatchAggregateMemory, AggregatesOverManyWalksHoldGroupsNotRows) {
  Database db;
  put_complete_graph_of_seven(db);
  // Far below what one projected row per walk would hold (each names three 20 KB
  // documents); the fold's largest part is the last hop's frontier at depth 3.
  set_query_memory_budget(uint64_t{32} << 20);
  set_match_aggregate_shortcuts(false);
  const std::string pattern = " FROM MATCH (a:p)-[:T*1..3]->(b)-[:T*1..3]->(z)";
  EXPECT_EQ(rows_text(db, "SELECT SUM(a.w) AS s, MAX(z.w) AS m, COUNT(*) AS n, "
                          "COUNT(DISTINCT b.pad) AS d" + pattern),
            R"({"d":7,"m":6.5,"n":465948,"s":1630818.0})");
  // Grouped by the end: by symmetry each node ends 66,564 of the walks.
  const std::string grouped = rows_text(
      db, "SELECT z._key AS k, COUNT(*) AS n, AVG(a.w) AS m" + pattern + " GROUP BY z._key");
  size_t groups = 0;
  for (size_t at = grouped.find(R"("n":66564)"); at != std::string::npos;
       at = grouped.find(R"("n":66564)", at + 1)) {
    ++groups;
  }
  EXPECT_EQ(groups, 7u) << grouped;
}

TEST_F(MatchAggregateMemory, AggregatesAfterAWithStageFoldItsLastRows) {
  // 1,806 rows carried into the stage, 465,948 made by it, each naming two 1 KB documents.
  Database db;
  for (int i = 0; i < 7; ++i) {
    put(db, "p", std::to_string(i),
        R"("w":)" + std::to_string(i) + R"(.5,"pad":")" + std::string(1000, 'x') + "\"");
  }
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) {
      if (i != j) db.link("p/" + std::to_string(i), "p/" + std::to_string(j), "T");
    }
  }
  set_query_memory_budget(uint64_t{32} << 20);
  const std::string pattern =
      " FROM MATCH (a:p)-[:T*1..3]->(b) WITH b MATCH (b)-[:T*1..3]->(c)";
  // By symmetry each node ends a seventh of the walks: the ends weigh 3.5 on average.
  EXPECT_EQ(rows_text(db, "SELECT SUM(c.w) AS s, COUNT(*) AS n, COUNT(DISTINCT c) AS d, "
                          "MIN(b.w) AS lo" + pattern),
            R"({"d":7,"lo":0.5,"n":465948,"s":1630818.0})");
  EXPECT_EQ(rows_text(db, "SELECT c._key AS k, COUNT(*) AS n" + pattern +
                              " GROUP BY c._key LIMIT 2"),
            R"({"k":"0","n":66564} {"k":"2","n":66564})");
}

TEST_F(MatchAggregateMemory, DistinctValuesCountByTheirBytes) {
  // 300 nodes with distinct 40 KB texts (12 MB in all), each linked to the next.
  Database db;
  for (int i = 0; i < 300; ++i) {
    std::string text = std::to_string(i) + std::string(40000, 'x');
    put(db, "k", std::to_string(i),
        R"("n":)" + std::to_string(i % 3) + R"(,"txt":")" + text + "\"");
  }
  for (int i = 0; i < 300; ++i) {
    db.link("k/" + std::to_string(i), "k/" + std::to_string((i + 1) % 300), "e");
  }
  const std::string texts = "SELECT COUNT(DISTINCT b.txt) AS d FROM MATCH (a:k)-[:e]->(b)";
  const std::string numbers = "SELECT COUNT(DISTINCT b.n) AS d FROM MATCH (a:k)-[:e]->(b)";
  set_match_aggregate_shortcuts(false);  // they read whole documents; the fold is measured
  set_query_memory_budget(uint64_t{64} << 20);
  EXPECT_EQ(rows_text(db, texts), R"({"d":300})");
  // The distinct texts are more than the budget holds; the small values are not.
  set_query_memory_budget(uint64_t{4} << 20);
  EXPECT_NE(error_of(db, texts).find("memory budget"), std::string::npos);
  EXPECT_EQ(rows_text(db, numbers), R"({"d":3})");
}

}  // namespace
}  // namespace qv
