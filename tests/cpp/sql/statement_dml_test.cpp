// DELETE and UPDATE of documents and MATCH … INSERT: the step pipelines they compile to (in
// their JSON form), the key lookup, the targets, and the exact error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/seahash.h"
#include "statement_test_util.h"

namespace qv {
namespace {

using test::error_of;
using test::json_params;
using test::parsed;
using test::steps_json;

// One table entry: a statement text and the single string it must give. The tests of accepted
// statements put the JSON description in expected, the Errors tests put the full error message
// there, so both kinds share the same loop.
struct Row {
  std::string sql;
  std::string expected;
};

// The step holds the seahash of the bare name, not the name itself. A schema prefix must be gone
// before hashing: public.people is expected to give the same step as people.
Step collection(std::string_view name) { return Step::Collection{seahash(name)}; }
// The hash covers the whole slug, collection and key joined by a slash, such as people/ali.
Step one(std::string_view slug) { return Step::One{seahash(slug)}; }
// The lookup of a key's slug and the tests that its document is a member holding the key.
Pipeline key_lookup(std::string_view collection, std::string_view key) {
  // The order matters, because pipelines are compared as JSON text. For people and ali this gives
  // One of the hash of "people/ali", then _collection = "people", then _key = "ali".
  return {one(std::string(collection) + "/" + std::string(key)),
          Step::WhereEq{"_collection", JsonValue::string(std::string(collection))},
          Step::WhereEq{"_key", JsonValue::string(std::string(key))}};
}
// Takes the pipeline by value, so the extra steps go onto a copy and the caller's pipeline stays
// as it was.
Pipeline then(Pipeline steps, std::initializer_list<Step> more) {
  steps.insert(steps.end(), more);
  return steps;
}

// Wraps the steps as the description of a document DELETE. The text is compared byte for byte, so
// the braces and the member name must match the parser's description exactly.
std::string delete_of(const Pipeline& steps) {
  return R"({"Delete":{"steps":)" + steps_json(steps) + "}}";
}

// The meta argument is spliced in without quotes: the default gives a JSON null, and a caller
// expecting metadata must pass a complete JSON string literal, outer quotes and inner escapes
// included. The target and type are quoted here but not escaped, so they must hold no quote or
// backslash.
std::string match_insert(const Pipeline& steps, std::string_view target, std::string_view type,
                         std::string_view meta = "null") {
  return R"({"MatchInsert":{"steps":)" + steps_json(steps) + R"(,"target":")" +
         std::string(target) + R"(","edge_type":")" + std::string(type) + R"(","meta":)" +
         std::string(meta) + "}}";
}

// Once a key is chosen for the lookup, the remaining tests keep their written order after the
// _collection test. For age > 3 AND _key = 'ali' AND _key = 'bo' the first key gives the slug, and
// the steps are One, _collection, age, _key = ali, _key = bo. That row is spelled out because
// key_lookup would put the ali test before age. Both _key tests stay, so the contradictory
// condition still matches nothing.
TEST(DocumentStatements, DeleteSteps) {
  // Range steps carry a double, so the 3 of the text becomes 3.0. Equality steps carry a JSON
  // value instead, which is why _key = 5 is expected as an unsigned integer.
  const Step age_gt = Step::WhereGt{"age", 3.0};
  const Row rows[] = {
      {"DELETE FROM people", delete_of({collection("people")})},
      {"DELETE FROM public.people", delete_of({collection("people")})},
      {"DELETE FROM all", delete_of({Step::All{}})},
      {"DELETE FROM ALL WHERE age > 3", delete_of({Step::All{}, age_gt})},
      // A top-level string _key equality becomes the slug lookup, wherever it stands.
      {"DELETE FROM people WHERE _key = 'ali'", delete_of(key_lookup("people", "ali"))},
      {"DELETE FROM people WHERE _key = 'ali' AND age > 3",
       delete_of(then(key_lookup("people", "ali"), {age_gt}))},
      {"DELETE FROM people WHERE age > 3 AND _key = 'ali' AND _key = 'bo'",
       delete_of({one("people/ali"), Step::WhereEq{"_collection", JsonValue::string("people")},
                  age_gt, Step::WhereEq{"_key", JsonValue::string("ali")},
                  Step::WhereEq{"_key", JsonValue::string("bo")}})},
      // Not a lookup: a number, another operator, or not at the top.
      {"DELETE FROM people WHERE _key = 5",
       delete_of({collection("people"), Step::WhereEq{"_key", JsonValue::from_u64(5)}})},
      {"DELETE FROM people WHERE _key != 'ali'",
       delete_of({collection("people"), Step::WhereNeq{"_key", JsonValue::string("ali")}})},
      {"DELETE FROM people WHERE NOT _key = 'ali'",
       delete_of({collection("people"),
                  Step::WhereNot{Box<Step>(Step::WhereEq{"_key", JsonValue::string("ali")})}})},
      // On ALL there is no slug to look up.
      {"DELETE FROM ALL WHERE _key = 'ali'", delete_of({Step::All{}, Step::WhereEq{"_key", JsonValue::string("ali")}})},
  };
  for (const Row& r : rows) EXPECT_EQ(parsed(r.sql), r.expected) << r.sql;
  // A bound string must choose the slug lookup just as a literal does: $1 = "ali" gives the One
  // step for people/ali, and $2 = 3 becomes the bound 3.0.
  EXPECT_EQ(parsed("DELETE FROM people WHERE _key = $1 AND age > $2", json_params(R"(["ali", 3])")),
            delete_of(then(key_lookup("people", "ali"), {Step::WhereGt{"age", 3.0}})));
}

// The WHERE of an UPDATE is expected to compile to the same steps as that of a DELETE, so the key
// lookup applies here too. Assignments are an array of name and value pairs beside the steps, not
// an object.
TEST(DocumentStatements, UpdateSteps) {
  EXPECT_EQ(parsed("UPDATE people SET age = 31, city = 'Oslo' WHERE _key = 'ali'"),
            R"({"Update":{"steps":)" + steps_json(key_lookup("people", "ali")) +
                R"(,"assignments":[["age",31],["city","Oslo"]]}})");
  // Here v stands before a in the result, which shows that assignments keep their written order
  // rather than being sorted. NULL stays in the list as an assignment of null.
  EXPECT_EQ(parsed("UPDATE public.people SET v = [1, 2], a = NULL WHERE age >= 18"),
            R"({"Update":{"steps":)" + steps_json({collection("people"), Step::WhereGte{"age", 18.0}}) +
                R"(,"assignments":[["v",[1,2]],["a",null]]}})");
  // UPDATE t … is a document update; UPDATE ( … an edge update.
  EXPECT_EQ(parse_statement("UPDATE t SET a = 1").index(), 2u);
  // Both numbers are positions among the alternatives of Statement, so inserting or reordering
  // alternatives changes them.
  EXPECT_EQ(parse_statement("UPDATE ('a/1')-[:T]->('b/2') SET w = 1").index(), 6u);
}

// The messages quote the offending token in its debug form, with 31 shown as Num(31.0) and a name
// as Ident("age"). A SET target is a single identifier here, so a.b fails at the dot, and its
// value is a literal or parameter, so age + 1 fails at age.
TEST(DocumentStatements, Errors) {
  const Row rows[] = {
      {"UPDATE people SET age 31", "expected =, got `Num(31.0)`"},
      {"UPDATE people SET a.b = 1", "expected =, got `Dot`"},
      {"UPDATE people SET age = age + 1", "expected value, got `Ident(\"age\")`"},
      {"UPDATE people SET age =", "unexpected end of input, expected value"},
      {"UPDATE people SET", "unexpected end of input, expected identifier"},
      {"UPDATE other.people SET a = 1", "schema \"other\" does not exist"},
      {"DELETE FROM 'people'", "expected collection name or ALL, got `Str(\"people\")`"},
      {"DELETE FROM", "unexpected end of input, expected collection name or ALL"},
      {"DELETE FROM sales.orders", "schema \"sales\" does not exist"},
      // Misspelt WHERE, or a condition the reader stops before: refused, not a wider delete.
      {"DELETE FROM people WERE age > 3", "expected end of statement, got `Ident(\"WERE\")`"},
      {"DELETE FROM people WHERE age > 3 age < 9", "expected end of statement, got `Ident(\"age\")`"},
      {"UPDATE people SET a = 1 WHER _key = 'x'", "expected end of statement, got `Ident(\"WHER\")`"},
      {"DELETE FROM people WHERE name > 'M'", "invalid value: range comparison needs a number, got \"M\""},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
  // Conditions recurse within the nesting budget, so a parsed pipeline always replays.
  std::string deep = "DELETE FROM people WHERE ";
  // Each NOT adds one level around the condition, so forty of them pass the nesting budget
  // although the statement holds no brackets.
  for (int i = 0; i < 40; ++i) deep += "NOT ";
  deep += "a = 1";
  // A search from position 0 backwards can match only at the start, so this is a prefix test. The
  // rest of the message is left open, and the whole text is printed on failure.
  EXPECT_EQ(error_of(deep).rfind("invalid value: condition nesting too deep", 0), 0u)
      << error_of(deep);
}

// The source's label gives the first step, the conditions follow as further steps, and the target
// is reduced to one slug. That slug is either written directly, as groups/all, or joined from a
// label and a _key: clubs and 'oslo' give clubs/oslo.
TEST(MatchInsert, Steps) {
  // Edge metadata is expected as JSON text inside a string, with its keys sorted: {since: 2024, a:
  // 'b'} becomes {"a":"b","since":2024}. An empty map gives null, the same as no map. Of the
  // target's own map only _key shows in the result; a pair such as n: 1 leaves no trace.
  const Row rows[] = {
      {"MATCH (p:people) INSERT (p)-[:in]->(groups/all)",
       match_insert({collection("people")}, "groups/all", "in")},
      {"MATCH (p:people) WHERE p.age >= 18 AND p.city = 'Oslo' INSERT (p)-[member]->(:clubs {_key: 'oslo'})",
       match_insert({collection("people"), Step::WhereGte{"age", 18.0},
                     Step::WhereEq{"city", JsonValue::string("Oslo")}},
                    "clubs/oslo", "member")},
      {"MATCH (p:people) WHERE p.age > 1 AND p.age < 9 AND p.n != 2 AND p.n <> 3 AND p.x <= 4 "
       "INSERT (x)-[:T {since: 2024, a: 'b'}](c:clubs {n: 1, _key: 'k'})",
       match_insert({collection("people"), Step::WhereGt{"age", 1.0}, Step::WhereLt{"age", 9.0},
                     Step::WhereNeq{"n", JsonValue::from_u64(2)},
                     Step::WhereNeq{"n", JsonValue::from_u64(3)},
                     Step::WhereLte{"x", 4.0}},
                    "clubs/k", "T", R"("{\"a\":\"b\",\"since\":2024}")")},
      // The source's map narrows the match.
      {"MATCH (p:people {city: 'Oslo'}) INSERT (p)-[:in {}]->(g/x)",
       match_insert({collection("people"), Step::WhereEq{"city", JsonValue::string("Oslo")}},
                    "g/x", "in")},
      // A slug variable wins over everything else the target holds.
      {"MATCH (p:people) INSERT (p)-[:in]->(g/x:other {_key: 'y'})",
       match_insert({collection("people")}, "g/x", "in")},
  };
  for (const Row& r : rows) EXPECT_EQ(parsed(r.sql), r.expected) << r.sql;
  // The target's _key may be bound too: label g with $2 = "x" gives the slug g/x.
  EXPECT_EQ(parsed("MATCH (p:people) WHERE p.age > $1 INSERT (p)-[:in]->(:g {_key: $2})",
                   json_params(R"([3, "x"])")),
            match_insert({collection("people"), Step::WhereGt{"age", 3.0}}, "g/x", "in"));
}

// A source must have both a name and a label, and a target must resolve to one slug. The
// missing-label message builds its hint from the statement's own variable, so (q {city: 'Oslo'})
// is answered with (q:people).
TEST(MatchInsert, Errors) {
  // The shared start of the messages for targets with a label or a variable but no usable slug.
  // The unnamed target () has a shorter message without the label form, so its row is written out
  // in full.
  const std::string target =
      "expected named target like (classroom/C) or (:label {_key: val}), got ";
  const Row rows[] = {
      {"MATCH (:people) INSERT (p)-[:in]->(g/x)",
       "expected named node like (p:people) in MATCH source, got `Some(\"people\")`"},
      {"MATCH () INSERT (p)-[:in]->(g/x)", "expected named node like (p:people) in MATCH source, got `None`"},
      // Without a label the source matches nothing: refused rather than reporting 0.
      {"MATCH (p) INSERT (p)-[:in]->(g/x)",
       "invalid value: MATCH ... INSERT needs a label on its source, like (p:people)"},
      {"MATCH (q {city: 'Oslo'}) INSERT (q)-[:in]->(g/x)",
       "invalid value: MATCH ... INSERT needs a label on its source, like (q:people)"},
      {"MATCH (p:people) RETURN p", "expected INSERT, got `Kw(Return)`"},
      {"MATCH (p:people) INSERT (p)[:in]->(g/x)", "expected -, got `LBracket`"},
      {"MATCH (p:people) INSERT (p)", "expected -, got `Eof`"},
      {"MATCH (p:people) INSERT (p)-[:in {a: 1", "unexpected end of input, expected identifier"},
      {"MATCH (p:people) WHERE p age > 1 INSERT (p)-[:in]->(g/x)", "expected ., got `Ident(\"age\")`"},
      {"MATCH (p:people) WHERE p.age", "unexpected end of input, expected comparison operator"},
      {"MATCH (p:people) WHERE p.age LIKE 'x'", "expected comparison operator, got `Kw(Like)`"},
      // A range over a non-number is refused, not dropped (which would link every person).
      {"MATCH (p:people) WHERE p.age > 'x' INSERT (p)-[:in]->(g/x)",
       "invalid value: range comparison needs a number, got \"x\""},
      // A condition on another variable would be ignored: refused.
      {"MATCH (p:people) WHERE q.age > 1 INSERT (p)-[:in]->(g/x)",
       "invalid value: WHERE names q, not the MATCH source p"},
      // Targets that name no single node.
      {"MATCH (p:people) INSERT (p)-[:in]->(:clubs)", target + "`label 'clubs' without a string _key`"},
      {"MATCH (p:people) INSERT (p)-[:in]->(c:clubs)", target + "`label 'clubs' without a string _key`"},
      {"MATCH (p:people) INSERT (p)-[:in]->(:clubs {_key: 5})", target + "`label 'clubs' without a string _key`"},
      {"MATCH (p:people) INSERT (p)-[:in]->(c)", target + "`variable 'c' without label or slug`"},
      {"MATCH (p:people) INSERT (p)-[:in]->()", "expected named target like (classroom/C), got `unnamed node`"},
      {"MATCH (p:people) INSERT (p)-[:in]->(:'' {_key: 'x'})", "invalid value: invalid table name: "},
      {"MATCH (p:people) INSERT (p)-[:in]->(g/x) extra", "expected end of statement, got `Ident(\"extra\")`"},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
  // A bad bound value is reported by its parameter number, while the literal 'x' in the table
  // above is quoted in the message.
  EXPECT_EQ(error_of("MATCH (p:people) WHERE p.age > $1 INSERT (p)-[:in]->(g/x)",
                     json_params(R"(["x"])")),
            "parameter $1: expected number");
  // Values are held to the condition bound, like those of WHERE in SELECT.
  std::string deep(25, '[');
  // This makes 25 nested arrays, one more than the 24 allowed. The brackets added around it below
  // are the parameter list itself and do not count towards the depth.
  deep += std::string(25, ']');
  EXPECT_EQ(error_of("MATCH (p:people) WHERE p.tags = $1 INSERT (p)-[:in]->(g/x)",
                     json_params("[" + deep + "]")),
            "invalid value: value nesting too deep (> 24 levels)");
  // The pairs of the source's map become equality steps as well, so they must meet the same bound
  // as WHERE; checking only one of the two would let deep values into a pipeline.
  EXPECT_EQ(error_of("MATCH (p:people {tags: $1}) INSERT (p)-[:in]->(g/x)",
                     json_params("[" + deep + "]")),
            "invalid value: value nesting too deep (> 24 levels)");
  // Exactly 24 levels is the deepest value accepted, so together with the 25 above this pins both
  // sides of the limit.
  deep = std::string(24, '[') + std::string(24, ']');
  // For a statement that parses, error_of gives a text starting with "no error"; only that start
  // is compared.
  EXPECT_EQ(error_of("MATCH (p:people) WHERE p.tags != $1 INSERT (p)-[:in]->(g/x)",
                     json_params("[" + deep + "]"))
                .rfind("no error", 0),
            0u);
}

}  // namespace
}  // namespace qv
