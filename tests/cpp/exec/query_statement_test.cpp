/*
 * These tests run parsed statements through execute_query_statement and check what comes back: a
 * pipeline keeps its steps for a later run, while joins, unions and shortest paths already carry
 * their rows. The Shortest and Join fixtures fill a small database for each test and supply a base
 * query that the tests then alter. Row order and row comparison are also tested directly on parsed
 * values. The match services and the join row cap are set by free functions and not per database,
 * so a test that changes them resets them at its end.
 */
#include "exec/query_statement.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/topology_export.h"
#include "query/query_error.h"
#include "storage/storage_test_util.h"
#include "storage/topology.h"

namespace qv {
namespace {

using qv::testing::TempDir;

std::vector<std::string> texts(const std::vector<ResultRow>& rows) {
  std::vector<std::string> out;
  for (const ResultRow& r : rows) {
    EXPECT_TRUE(r.slug.empty());
    out.push_back(r.payload ? write_json_value(*r.payload) : "<none>");
  }
  return out;
}

// Parses each literal into a row. Numbers keep their written form, so 2 and 2.0 tie in the order
// yet can still be told apart in the expected texts.
std::vector<JsonValue> values(std::initializer_list<const char*> texts) {
  std::vector<JsonValue> out;
  for (const char* t : texts) out.push_back(parse_json(t));
  return out;
}

using Texts = std::vector<std::string>;

TEST(OrderLimitRows, OrderTable) {
  // Ascending, in the one order of values: missing (a row without the member, or not an
  // object) < null < false < true < numbers as f64 (2 and 2.0, 0 and -0.0 tie) < strings by
  // bytes < arrays and objects (which tie); equal rows keep their order.
  auto mixed = values({R"({"k":10})", R"({"k":"9"})", R"({"k":"10"})", R"({"k":2})", R"({})",
                       R"({"k":null})", R"({"k":[1]})", R"({"k":true})", R"({"k":false})",
                       R"({"k":{"a":1}})", R"({"k":2.0,"n":2})", "5", R"({"k":-0.0})",
                       R"({"k":0})"});
  // No limit keeps all 14 rows. The ties show a stable sort: {} stays before 5, -0.0 before 0, and
  // [1] before {"a":1}, as in the input. "10" comes before "9" because strings compare by bytes
  // and not as numbers.
  EXPECT_EQ(texts(order_limit_rows(mixed, "k", true, std::nullopt)),
            (Texts{"{}", "5", R"({"k":null})", R"({"k":false})", R"({"k":true})",
                   R"({"k":-0.0})", R"({"k":0})", R"({"k":2})", R"({"k":2.0,"n":2})",
                   R"({"k":10})", R"({"k":"10"})", R"({"k":"9"})", R"({"k":[1]})",
                   R"({"k":{"a":1}})"}));
  // Descending reverses all of it; equal rows still keep their order.
  EXPECT_EQ(texts(order_limit_rows(mixed, "k", false, 6)),
            (Texts{R"({"k":[1]})", R"({"k":{"a":1}})", R"({"k":"9"})", R"({"k":"10"})",
                   R"({"k":10})", R"({"k":2})"}));
  // 5 against a null: the number is after the null both ways round, so the order is
  // antisymmetric.
  auto two = values({R"({"k":5})", R"({"k":null})"});
  EXPECT_EQ(compare_rows_by_key(two[0], two[1], "k"), Ordering::Greater);
  EXPECT_EQ(compare_rows_by_key(two[1], two[0], "k"), Ordering::Less);
  // A limit of 0 gives no rows, unlike an absent limit, which gives all of them.
  EXPECT_TRUE(order_limit_rows(mixed, "k", true, 0).empty());
  // Without a key the rows keep their input order and only the limit applies.
  EXPECT_EQ(texts(order_limit_rows(values({"1", "2"}), std::nullopt, true, 1)), (Texts{"1"}));
}

TEST(QueryStatement, PipelinePassesThroughAndGraphFormsArePrecomputed) {
  Database db;
  Pipeline steps = {Step::All{}, Step::Take{3}};
  CompiledQuery c = execute_query_statement(db, SelectQuery{SelectQuery::PipelineForm{steps}});
  EXPECT_EQ(c.steps, steps);
  // Absent rows mean the steps are still to be run. For the join below, rows must be present even
  // though it has no items.
  EXPECT_FALSE(c.rows);
  EXPECT_EQ(c.database, &db);
  CompiledQuery j = execute_query_statement(db, SelectQuery{MultiFromJoin{}});
  EXPECT_TRUE(j.steps.empty());
  ASSERT_TRUE(j.rows);
}

TEST(QueryStatement, UnionDropsRepeatsAcrossArms) {
  Database db;
  MatchQuery a;
  a.limit = 1;
  MatchQuery b;
  b.limit = 2;
  // The stub tells the two arms apart by their limit: 1 returns the first set of rows, anything
  // else the second.
  install_match_services({[](const Database&, const MatchQuery& q) {
                            std::vector<ResultRow> rows;
                            if (q.limit == 1) {
                              rows.push_back({"x/1", parse_json(R"({"v":1})"), 1});
                              rows.push_back({"x/2", std::nullopt, 2});
                              // Dropped although its slug is new: a row with a payload is compared
                              // by that payload, and x/1 already gave {"v":1}. In the second arm z
                              // falls out for the same reason, while x/2, which has no payload, is
                              // matched by its slug.
                              rows.push_back({"x/3", parse_json(R"({"v":1})"), 3});
                            } else {
                              rows.push_back({"y/1", parse_json(R"({"v":2})"), 4});
                              rows.push_back({"x/2", std::nullopt, 2});
                              rows.push_back({"z", parse_json(R"({"v":1})"), 5});
                              rows.push_back({"\"q\"", std::nullopt, 6});
                              rows.push_back({"w", parse_json(R"("q")"), 7});
                            }
                            return rows;
                          },
                          nullptr});
  CompiledQuery c = execute_query_statement(
      db, SelectQuery{SelectQuery::MatchUnion{{a, b}, std::nullopt, true, std::nullopt}});
  ASSERT_TRUE(c.rows);
  std::vector<std::string> slugs;
  for (const ResultRow& r : *c.rows) slugs.push_back(r.slug);
  // A slug and a payload text of the same bytes stay apart.
  EXPECT_EQ(slugs, (Texts{"x/1", "x/2", "y/1", "\"q\"", "w"}));
  // Clearing the services leaves no stub behind for later tests, and a match without a service
  // must then throw QueryError.
  install_match_services({});
  EXPECT_THROW(execute_query_statement(db, SelectQuery{SelectQuery::Match{a}}), QueryError);
}

// A small graph: a -> b -> c -> d, a -> x -> d (the shorter way), e alone; typed edges.
class Shortest : public ::testing::Test {
 protected:
  // Only x has w 5, so a predicate can single it out on a path. Only the edge from a to x has
  // metadata, so attrs should appear on that edge alone.
  void SetUp() override {
    for (const char* k : {"a", "b", "c", "d", "x", "e"}) {
      db.put(std::string("n/") + k, std::string(R"({"_collection":"n","w":)") +
                                        (k[0] == 'x' ? "5" : "1") + "}");
    }
    db.link("n/a", "n/b", "next");
    db.link("n/b", "n/c", "next");
    db.link("n/c", "n/d", "next");
    db.link_meta("n/a", "n/x", "jump", R"({"cost":3})");
    db.link("n/x", "n/d", "other");
    db.link("n/e", "n/a", "next");
  }
  // Asks only for the length and endpoint fields. For node n/a, _key gives "a" and _id gives
  // "n/a".
  static ShortestPathQuery query(std::string from, std::string to) {
    ShortestPathQuery q;
    q.start = "n/" + from;
    q.end = "n/" + to;
    q.start_var = "s";
    q.end_var = "t";
    q.path_var = "p";
    q.outputs = {{OutputExpr{OutputExpr::PathAttr{"p", OutputExpr::PathAttribute::Length}}, "len"},
                 {OutputExpr{OutputExpr::Prop{{"s", "_key"}}}, "from"},
                 {OutputExpr{OutputExpr::Prop{{"t", "_id"}}}, "to"}};
    return q;
  }
  static Texts run(const Database& d, ShortestPathQuery q) {
    CompiledQuery c = execute_query_statement(d, SelectQuery{SelectQuery::ShortestPath{q}});
    return texts(*c.rows);
  }
  Database db;
};

TEST_F(Shortest, BothRoutesInMemoryAndPaged) {
  TempDir dir;
  write_topology_files(db, dir.path());
  Database paged;
  // The payload bytes are copied whole to the start of an empty store, so locations recorded in
  // the topology files still point at the same documents.
  auto all = db.payload_store.read(0, static_cast<uint32_t>(db.payload_store.size()));
  paged.payload_store.append(*all);
  paged.topology = Topology::open(dir.path());
  // With no nodes in memory, the answers for this database have to come from the opened topology.
  ASSERT_TRUE(paged.nodes.empty());

  for (const Database* d : {&db, &paged}) {
    SCOPED_TRACE(d == &db ? "memory" : "paged");
    // Two edges through x beat the three through b and c. A node to itself, below, is a path of
    // length 0 and still gives a row.
    EXPECT_EQ(run(*d, query("a", "d")), (Texts{R"({"from":"a","len":2,"to":"n/d"})"}));
    EXPECT_EQ(run(*d, query("a", "a")), (Texts{R"({"from":"a","len":0,"to":"n/a"})"}));
    // Edges are followed in their direction only.
    EXPECT_TRUE(run(*d, query("d", "a")).empty());
    // The general route: the path object, and a predicate over its nodes.
    ShortestPathQuery g = query("e", "d");
    g.outputs = {{OutputExpr{OutputExpr::Var{"p"}}, "path"}};
    EXPECT_EQ(run(*d, g), (Texts{R"({"path":{"length":3,"nodes":["n/e","n/a","n/x","n/d"],)"
                                 R"("relationships":[{"from":"n/e","to":"n/a","type":"next"},)"
                                 R"({"attrs":{"cost":3},"from":"n/a","to":"n/x","type":"jump"},)"
                                 R"({"from":"n/x","to":"n/d","type":"other"}]}})"}));
    // The path e, a, x, d has w values 1, 1, 5, 1. Exactly one equals 5, so Single holds and All
    // fails; none equals 7, so None holds.
    g.predicates = {{PathPredicate::Quantifier::Single, "p", "w", JsonValue::from_u64(5), CmpOp::Eq}};
    EXPECT_EQ(run(*d, g).size(), 1u);
    g.predicates[0].quantifier = PathPredicate::Quantifier::All;
    EXPECT_TRUE(run(*d, g).empty());
    g.predicates[0].quantifier = PathPredicate::Quantifier::None;
    g.predicates[0].value = JsonValue::from_u64(7);
    EXPECT_EQ(run(*d, g).size(), 1u);
  }
}

TEST_F(Shortest, MissingEndpointIsTheQuerysErrorNotPrinted) {
  ::testing::internal::CaptureStderr();
  try {
    // Both endpoints are missing, and the error names the start, so the start is checked first.
    run(db, query("nope", "gone"));
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()),
              "MATCH SHORTEST: start node 'n/nope' not found \u2014 did you specify the "
              "collection? e.g. (s:collection)");
  }
  try {
    run(db, query("a", "gone"));
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("end node 'n/gone' not found"), std::string::npos);
  }
  EXPECT_TRUE(run(db, query("d", "e")).empty());  // no path: no rows
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

class Join : public ::testing::Test {
 protected:
  void SetUp() override {
    db.put("p/1", R"({"_collection":"p","n":1})");
    db.put("p/2", R"({"_collection":"p","n":2})");
    db.put("q/1", R"({"_collection":"q","m":10})");
    db.put("q/2", R"({"_collection":"q","m":20})");
    db.put("q/3", R"({"_collection":"q","m":30})");
  }
  // Two documents in p and three in q combine to six rows, the number the cap test relies on.
  MultiFromJoin join() {
    MultiFromJoin j;
    j.items = {{JoinItem::Collection{"a", seahash("p")}}, {JoinItem::Collection{"b", seahash("q")}}};
    j.outputs = {{OutputExpr{OutputExpr::Prop{{"a", "n"}}}, "n"},
                 {OutputExpr{OutputExpr::Prop{{"b", "m"}}}, "m"}};
    return j;
  }
  Texts run(MultiFromJoin j) {
    return texts(*execute_query_statement(db, SelectQuery{std::move(j)}).rows);
  }
  Database db;
};

TEST_F(Join, CrossProductWhereOrderAndLimit) {
  Texts all = run(join());
  // The last item varies fastest. Members are written in name order, so m precedes n although n is
  // the first output.
  EXPECT_EQ(all, (Texts{R"({"m":10,"n":1})", R"({"m":20,"n":1})", R"({"m":30,"n":1})",
                        R"({"m":10,"n":2})", R"({"m":20,"n":2})", R"({"m":30,"n":2})"}));
  MultiFromJoin j = join();
  // The condition m > 10 leaves four rows, and the expected result shows that the RowRef condition
  // removes none of them. Sorted by m descending, ties keep product order, so the limit of 3 cuts
  // {"m":20,"n":2}.
  j.conditions = {{"b", "m", MatchValue{JsonValue::from_u64(10)}, CmpOp::Gt},
                  {"a", "n", MatchValue{MatchValue::RowRef{"ignored"}}, CmpOp::Eq}};
  j.order_key = "m";
  j.ascending = false;
  j.limit = 3;
  EXPECT_EQ(run(j), (Texts{R"({"m":30,"n":1})", R"({"m":30,"n":2})", R"({"m":20,"n":1})"}));
  // A condition on a field that is missing fails the row.
  j = join();
  j.conditions = {{"a", "zzz", MatchValue{JsonValue()}, CmpOp::Neq}};
  EXPECT_TRUE(run(j).empty());
  // An item without rows empties the join.
  j = join();
  j.items.push_back({JoinItem::Collection{"c", seahash("none")}});
  EXPECT_TRUE(run(j).empty());
  // A condition on a name no item binds is refused, not read as holding for no row, even
  // from a join the parser did not build.
  j = join();
  j.conditions = {{"z", "n", MatchValue{JsonValue::from_u64(1)}, CmpOp::Eq}};
  try {
    run(j);
    ADD_FAILURE() << "no error";
  } catch (const QueryError& e) {
    EXPECT_STREQ(e.what(), "invalid value: variable \"z\" is not bound by any FROM item");
  }
}

TEST_F(Join, StopsAtLimitAndFailsBeyondTheCap) {
  // The full product has six rows, one more than this cap, so the join fails unless its limit
  // stops it earlier.
  set_join_row_cap(5);
  MultiFromJoin j = join();
  j.limit = 2;  // no ORDER BY: two combined rows are enough
  EXPECT_EQ(run(j).size(), 2u);
  j = join();
  try {
    run(j);
    ADD_FAILURE() << "no error";
  } catch (const QueryError& e) {
    EXPECT_EQ(e.kind(), QueryError::Kind::InvalidValue);
    EXPECT_NE(std::string(e.what()).find("5 combined rows"), std::string::npos) << e.what();
  }
  // A product of exactly the cap's size still answers; only going beyond it is an error.
  set_join_row_cap(6);
  EXPECT_EQ(run(join()).size(), 6u);
  // Restores the default so that later joins in the same process are not held to six rows.
  set_join_row_cap(kDefaultJoinRowCap);
}

}  // namespace
}  // namespace qv
