// The graph forms of SELECT: the FROM MATCH hand-off with its UNION arms, the shortest-path
// SELECT and the multi-FROM join, read into their records; refused conditions and the
// end-of-query rule.
#include <gtest/gtest.h>

#include <string>

#include "common/seahash.h"
#include "select_test_util.h"
#include "sql/query_error.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::query_error_of;
using test::select_of;

// Compiles graph SELECT texts and compares the records they become: a single MATCH, a union of
// MATCH arms, a shortest path or a join of several FROM items. The small builders here make the
// expected start points and conditions with the same seahash ids the records carry. Accepting
// tests call select_of, take the expected alternative out of the SelectQuery variant and check its
// fields, while refusing tests go through error_of and compare whole messages. Much of the
// checking is about ownership: which arm, item or statement a WHERE, LIMIT or select list ends up
// in.
StartSpec single(std::string_view slug) {
  return StartSpec{StartSpec::Kind::SingleNode, seahash(slug)};
}
// The start a key lookup in a collection gives: the slug's id, kept to the members.
StartSpec keyed(std::string_view label, std::string_view key) {
  // keyed("users", "ali") hashes "users/ali" for the node and "users" for the collection. That
  // last member is what tells it from single("users/ali"), which has no collection to check
  // membership against.
  return StartSpec{StartSpec::Kind::SingleNode, seahash(std::string(label) + "/" + std::string(key)),
                   {}, seahash(label)};
}
StartSpec collection(std::string_view label) {
  return StartSpec{StartSpec::Kind::CollectionNodes, seahash(label)};
}
// The operator is fixed to Eq, so a condition with another operator has to be checked through its
// op field.
MatchCondition eq(std::string var, std::string field, JsonValue v) {
  return MatchCondition{std::move(var), std::move(field), MatchValue{std::move(v)}, CmpOp::Eq};
}

// The message a SELECT text fails with, or "ok".
std::string error_of(std::string_view sql, std::string_view params = "[]") {
  // The compiled query is thrown away. Returning "ok" for an accepted text makes a row that should
  // have failed show up as a plain mismatch, with no empty error to dereference.
  auto e = query_error_of([&] { select_of(sql, params); });
  return e ? e->message : "ok";
}

TEST(SelectMatchForm, HandOffAndUnion) {
  // A lone arm stays a Match, without a union around it. The _key equality moves into the start,
  // so the pattern begins at one node and not at the whole collection.
  SelectQuery one = select_of("SELECT a.name FROM MATCH (a:users) WHERE a._key = 'ali'");
  const auto* m = std::get_if<SelectQuery::Match>(&one.value);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->query.start, keyed("users", "ali"));
  EXPECT_EQ(m->query.start_var, "a");

  // The LIMIT stands before the second UNION, so it belongs to the middle arm alone and must come
  // back as arms[1].limit.
  SelectQuery u = select_of(
      "SELECT a FROM MATCH (a:users)-[:T]->(b) UNION SELECT b FROM MATCH (b:teams) LIMIT 2 "
      "UNION SELECT c FROM MATCH (c)");
  const auto* arms = std::get_if<SelectQuery::MatchUnion>(&u.value);
  ASSERT_NE(arms, nullptr);
  ASSERT_EQ(arms->arms.size(), 3u);
  EXPECT_EQ(arms->arms[0].start, collection("users"));
  EXPECT_EQ(arms->arms[0].hops.size(), 1u);
  EXPECT_EQ(arms->arms[1].start, collection("teams"));
  EXPECT_EQ(arms->arms[1].limit, 2u);
  // A node with neither label nor key starts at the node whose slug is the variable's own name,
  // here "c".
  EXPECT_EQ(arms->arms[2].start, single("c"));
}

TEST(SelectMatchForm, Errors) {
  // Each arm after a UNION must again be a SELECT from MATCH. A LIMIT may close an arm, but OFFSET
  // is not taken and is reported as leftover text.
  const std::pair<const char*, const char*> rows[] = {
      // Whatever follows the last arm must be the end.
      {"SELECT a FROM MATCH (a) LIMIT 1 OFFSET 2", "expected end of query, got `Kw(Offset)`"},
      {"SELECT a FROM MATCH (a:u) WHERE a.x = 1 UNION SELECT b FROM MATCH (b) b",
       "expected end of query, got `Ident(\"b\")`"},
      {"SELECT a FROM MATCH (a) UNION", "unexpected end of input, expected SELECT"},
      {"SELECT a FROM MATCH (a) UNION SELECT b FROM t", "expected MATCH, got `Ident(\"t\")`"},
  };
  for (const auto& [sql, message] : rows) EXPECT_EQ(error_of(sql), message) << sql;
}

ShortestPathQuery shortest_of(std::string_view sql) {
  SelectQuery q = select_of(sql);
  // s points into the local q, so the record is returned by copy.
  const auto* s = std::get_if<SelectQuery::ShortestPath>(&q.value);
  // ASSERT_NE cannot be used in a function that returns a value. The check is recorded as a
  // failure and an empty record goes back, so the caller's comparisons fail without a null access.
  EXPECT_NE(s, nullptr) << sql;
  return s ? s->query : ShortestPathQuery{};
}

TEST(SelectShortest, Records) {
  // With a label on the end node, the key is joined to it: a:users with 'x' gives "users/x".
  ShortestPathQuery q = shortest_of(
      "SELECT length(p) FROM MATCH SHORTEST (a:users)-[p]->(b:users) WHERE a._key = 'x' AND "
      "b._key = 'y'");
  EXPECT_EQ(q.start, "users/x");
  EXPECT_EQ(q.end, "users/y");
  EXPECT_EQ(q.start_var, "a");
  EXPECT_EQ(q.end_var, "b");
  EXPECT_EQ(q.path_var, "p");
  EXPECT_TRUE(q.predicates.empty());
  EXPECT_FALSE(q.limit);
  EXPECT_EQ(q.outputs.size(), 1u);

  // Without labels the keys are taken as written, so they carry their collection themselves. The
  // end's key comes first here, which shows that the variable decides which end a key belongs to,
  // not its position. The keyword is also accepted in lower case.
  q = shortest_of(
      "SELECT nodes(p), relationships(p) FROM MATCH shortest (a)-[p]->(b) WHERE "
      "b._key = 'users/y' AND a._key = 'users/z' AND a._key = 'users/z' ORDER BY b.name DESC "
      "LIMIT 3");
  EXPECT_EQ(q.start, "users/z");  // the same key twice is one start
  EXPECT_EQ(q.end, "users/y");
  EXPECT_EQ(q.order_key, "b.name");
  EXPECT_FALSE(q.ascending);
  EXPECT_EQ(q.limit, 3u);

  // A key that is not a string gives the empty key.
  q = shortest_of(
      "SELECT a FROM MATCH SHORTEST (a:users)-[]->(b) WHERE a._key = 5 AND b._key = 'y' ORDER "
      "BY n");
  EXPECT_EQ(q.start, "users/");
  // Empty brackets name no path, so the variable is unset and not an empty string.
  EXPECT_EQ(q.path_var, std::nullopt);
  EXPECT_EQ(q.order_key, "n");
  // With no direction given, the order is ascending.
  EXPECT_TRUE(q.ascending);

  // Predicates and key equalities may be mixed in one AND list. The keys go to start and end, and
  // the predicates are kept in the order they were written.
  q = shortest_of(
      "SELECT length(p) FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE a._key = 'x' AND "
      "ALL(n IN NODES(p) WHERE n.age >= 18) AND b._key = 'y' AND none(m IN nodes(p) WHERE "
      "m.banned = true)");
  ASSERT_EQ(q.predicates.size(), 2u);
  // The loop variable is not stored: n.age over NODES(p) becomes path "p" and field "age". The
  // second predicate, with its own variable m, comes out in the same shape.
  EXPECT_EQ(q.predicates[0], (PathPredicate{PathPredicate::Quantifier::All, "p", "age",
                                            JsonValue::from_u64(18), CmpOp::Gte}));
  EXPECT_EQ(q.predicates[1], (PathPredicate{PathPredicate::Quantifier::None, "p", "banned",
                                            JsonValue::boolean(true), CmpOp::Eq}));
}

TEST(SelectShortest, Errors) {
  const std::string head = "SELECT length(p) FROM MATCH SHORTEST ";
  // One message covers several causes: a field other than _key, a variable that is not an end
  // node, a predicate over another path or over a variable other than its own, and a predicate
  // when the pattern names no path.
  const std::string refused =
      "invalid value: SHORTEST WHERE supports only _key equalities on its end nodes and "
      "ANY/ALL/NONE/SINGLE predicates";
  const std::string typed =
      "invalid value: SHORTEST takes only a path variable inside [ ], not an edge type or hop "
      "range";
  // The rows hold only what follows SHORTEST. When a key is missing the message says which end
  // lacks it, even if a predicate is present.
  const std::pair<std::string, std::string> rows[] = {
      {"(a:u)-[p]->(b:u) WHERE a._key = 'x'",
       "unexpected end of input, expected end node _key condition"},
      {"(a:u)-[p]->(b:u) WHERE b._key = 'x' AND ALL(n IN NODES(p) WHERE n.a = 1)",
       "unexpected end of input, expected start node _key condition"},
      // Conditions the record cannot hold are refused, not dropped.
      {"(a:u)-[p]->(b:u) WHERE a._key = 'x' AND b._key = 'y' AND a.age = 3", refused},
      {"(a:u)-[p]->(b:u) WHERE a._key = 'x' AND b._key = 'y' AND c._key = 'z'", refused},
      {"(a:u)-[p]->(b:u) WHERE a.age > 3", "expected =, got `Gt`"},
      {"(a:u)-[p]->(b:u) WHERE a._key = 'x' AND b._key = 'y' AND ALL(n IN EDGES(p) WHERE n.a = "
       "1)",
       "expected nodes(path_var), got `EDGES`"},
      {"(a:u)-[p]->(b:u) WHERE a._key = 'x' AND b._key = 'y' AND ANY(n IN NODES(q) WHERE n.a = "
       "1)",
       refused},
      {"(a:u)-[p]->(b:u) WHERE a._key = 'x' AND b._key = 'y' AND ANY(n IN NODES(p) WHERE m.a = "
       "1)",
       refused},
      {"(a:u)-[]->(b:u) WHERE a._key = 'x' AND b._key = 'y' AND ANY(n IN NODES(p) WHERE n.a = 1)",
       refused},
      // Edge types and hop ranges have no place in the record.
      {"(a:u)-[p:KNOWS*1..5]->(b:u) WHERE a._key = 'x' AND b._key = 'y'", typed},
      {"(a:u)-[:KNOWS]->(b:u) WHERE a._key = 'x' AND b._key = 'y'", typed},
      {"(a:u)<-[p]-(b:u) WHERE a._key = 'x' AND b._key = 'y'", "expected -, got `BackArrow`"},
      {"(a:u)-[p]-(b:u) WHERE a._key = 'x' AND b._key = 'y'", "expected ->, got `Dash`"},
      {"(a:u)-[p]->(b:u)", "unexpected end of input, expected WHERE"},
      {"(a:u)-[p]->(b:u) WHERE a._key = 'x' AND b._key = 'y' LIMIT 3 OFFSET 2",
       "expected end of query, got `Kw(Offset)`"},
      {"(a:u)-[p]->(b:u) WHERE a._key = 'x' AND b._key = 'y' UNION SELECT a FROM MATCH (a)",
       "expected end of query, got `Kw(Union)`"},
  };
  for (const auto& [tail, message] : rows) EXPECT_EQ(error_of(head + tail), message) << tail;
  // Kept out of the table because the fault is in the select list, which the shared head fixes to
  // length(p).
  EXPECT_EQ(error_of("SELECT p.name FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE a._key = 'x' AND "
                     "b._key = 'y'"),
            "invalid value: path variable 'p' is read only via length(p) / nodes(p) / "
            "relationships(p), not dotted field access");
}

MultiFromJoin join_of(std::string_view sql) {
  SelectQuery q = select_of(sql);
  // Unlike the other forms, MultiFromJoin is itself the variant's alternative, so the pointer
  // leads straight to the record. It points into the local q, hence the copy.
  const auto* j = std::get_if<MultiFromJoin>(&q.value);
  EXPECT_NE(j, nullptr) << sql;
  return j ? *j : MultiFromJoin{};
}

TEST(SelectJoin, Records) {
  // The WHERE follows a plain collection item, so it belongs to the statement: it may test
  // variables of any item, and it takes >= as well as =.
  MultiFromJoin j = join_of(
      "SELECT a.name, u.plan FROM MATCH (a:users)-[:OWNS]->(d:devices), users AS u WHERE "
      "u.plan = 'pro' AND a.age >= 3 ORDER BY a.name DESC LIMIT 20");
  ASSERT_EQ(j.items.size(), 2u);
  const auto* pattern = std::get_if<JoinItem::Pattern>(&j.items[0].value);
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(pattern->query.start, collection("users"));
  EXPECT_EQ(pattern->query.start_var, "a");
  ASSERT_EQ(pattern->query.hops.size(), 1u);
  EXPECT_EQ(pattern->query.hops[0].target, "d");
  // The select list belongs to the join, so the pattern inside it carries no outputs. The two
  // columns are found in j.outputs.
  EXPECT_TRUE(pattern->query.outputs.empty());
  // The alias becomes the item's variable while the hash still comes from the collection's real
  // name. Conditions and outputs then refer to "u".
  EXPECT_EQ(j.items[1], (JoinItem{JoinItem::Collection{"u", seahash("users")}}));
  ASSERT_EQ(j.conditions.size(), 2u);
  EXPECT_EQ(j.conditions[0], eq("u", "plan", JsonValue::string("pro")));
  EXPECT_EQ(j.conditions[1].op, CmpOp::Gte);
  EXPECT_EQ(j.outputs.size(), 2u);
  EXPECT_EQ(j.order_key, "a.name");
  EXPECT_FALSE(j.ascending);
  EXPECT_EQ(j.limit, 20u);

  // Without AS, the collection's name serves as its variable too.
  j = join_of("SELECT users._key FROM users, teams");
  ASSERT_EQ(j.items.size(), 2u);
  EXPECT_EQ(j.items[0], (JoinItem{JoinItem::Collection{"users", seahash("users")}}));
  EXPECT_EQ(j.items[1], (JoinItem{JoinItem::Collection{"teams", seahash("teams")}}));

  // The pattern item's own WHERE: the start key picks the node, its other equalities on its
  // own variables filter it, and the statement has no conditions.
  j = join_of(
      "SELECT a.name FROM MATCH (a:users)-[e:OWNS]->(d) WHERE a._key = 'ali' AND d.kind = 'x' "
      "AND e.since = 2020, teams AS t");
  // Looked up again because assigning j replaced the items the old pointer led to.
  pattern = std::get_if<JoinItem::Pattern>(&j.items[0].value);
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(pattern->query.start, keyed("users", "ali"));
  // The _key equality is used up by the start and must not appear here as well. Conditions may
  // name the edge variable e, not only nodes.
  EXPECT_EQ(pattern->query.conditions,
            (std::vector<MatchCondition>{eq("d", "kind", JsonValue::string("x")),
                                         eq("e", "since", JsonValue::from_u64(2020))}));
  EXPECT_TRUE(j.conditions.empty());

  // The first node's map filters the start nodes, as in a MATCH select.
  j = join_of("SELECT a.name FROM MATCH (a:users {plan: 'pro', _key: 'bo'})-[:T]->(b), t");
  pattern = std::get_if<JoinItem::Pattern>(&j.items[0].value);
  ASSERT_NE(pattern, nullptr);
  // The _key in the map picks the start node even when it is not the first entry, and the
  // remaining entry becomes a condition on a.
  EXPECT_EQ(pattern->query.start, keyed("users", "bo"));
  EXPECT_EQ(pattern->query.conditions,
            (std::vector<MatchCondition>{eq("a", "plan", JsonValue::string("pro"))}));

  j = join_of(
      "SELECT p FROM MATCH SHORTEST (a:users)-[p]->(b:users) WHERE a._key = 'x' AND b._key = "
      "'y', teams AS t");
  const auto* sp = std::get_if<JoinItem::Shortest>(&j.items[0].value);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->query.start, "users/x");
  EXPECT_EQ(sp->query.end, "users/y");
  EXPECT_EQ(sp->query.path_var, "p");
  // The select list and any LIMIT belong to the join, so the path item holds neither, although it
  // is the same kind of record as a standalone shortest path.
  EXPECT_TRUE(sp->query.outputs.empty());
  EXPECT_FALSE(sp->query.limit);
}

TEST(SelectJoin, Errors) {
  const std::string refused =
      "invalid value: SHORTEST WHERE supports only _key equalities on its end nodes and "
      "ANY/ALL/NONE/SINGLE predicates";
  // A WHERE directly after a MATCH item is read by that item, even when the item is the last one,
  // and there it takes only equalities. The messages for a missing key are also shorter than those
  // of the standalone form: "expected end _key" against "expected end node _key condition".
  const std::pair<const char*, std::string> rows[] = {
      {"SELECT x FROM 42, users", "expected MATCH or collection name, got `Num(42.0)`"},
      {"SELECT x FROM users,", "expected MATCH or collection name, got `Eof`"},
      {"SELECT x FROM users u, teams", "expected end of query, got `Ident(\"u\")`"},
      {"SELECT x FROM users, teams LIMIT 1 OFFSET 2", "expected end of query, got `Kw(Offset)`"},
      {"SELECT x FROM users, teams WHERE u.a = 1 OR u.b = 2",
       "expected end of query, got `Kw(Or)`"},
      {"SELECT a.x FROM MATCH (a:u)-[:T]->(b) WHERE a.age > 3, t", "expected =, got `Gt`"},
      // A pattern item's WHERE cannot test another item's variable.
      {"SELECT a.x FROM t AS u, MATCH (a:u)-[:T]->(b) WHERE u.plan = 'pro'",
       "invalid value: a MATCH item's WHERE may only test the variables of its own pattern"},
      {"SELECT p FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE a._key = 'x', t",
       "unexpected end of input, expected end _key"},
      {"SELECT p FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE b._key = 'x', t",
       "unexpected end of input, expected start _key"},
      {"SELECT p FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE a._key = 'x' AND b._key = 'y' AND "
       "a.age = 1, t",
       refused},
      {"SELECT p FROM MATCH SHORTEST (a:u)<-[p]-(b:u) WHERE a._key = 'x' AND b._key = 'y', t",
       "expected -, got `BackArrow`"},
      {"SELECT p FROM MATCH SHORTEST (a:u)-[p]-(b:u) WHERE a._key = 'x' AND b._key = 'y', t",
       "expected ->, got `Dash`"},
      // A path predicate has no place in a join item.
      {"SELECT p FROM MATCH SHORTEST (a:u)-[p]->(b:u) WHERE a._key = 'x' AND b._key = 'y' AND "
       "ANY(n IN NODES(p) WHERE n.a = 1), t",
       "expected end of query, got `Kw(Any)`"},
  };
  for (const auto& [sql, message] : rows) EXPECT_EQ(error_of(sql), message) << sql;
}

}  // namespace
}  // namespace qv
