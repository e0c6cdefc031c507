/*
 * Runs short step pipelines over small documents and compares the ids that come out, order and
 * repeats included, with expected lists. The fixture tests store documents with put_c, then hand
 * run a vector of steps in which each step works on the set left by the one before. Sorting,
 * cutting, set steps and negated or alternative filters are covered this way; one test compares
 * run with itself, with and without an index. The last test needs no fixture: it applies single
 * steps to one JSON row.
 */
#include <fmt/format.h>

#include "common/json_reader.h"
#include "exec/step_predicate.h"
#include "exec_fixture.h"

namespace qv {
namespace {

using testing_exec::coll;
using testing_exec::ExecTest;
using testing_exec::id_of;

JsonValue J(std::string_view text) { return parse_json(text); }

// The bool beside each field is true for ascending and false for descending; a later key only
// settles ties left by the earlier ones.
Step sort_by(std::vector<std::pair<std::string, bool>> keys) { return Step::Sort{std::move(keys)}; }

TEST_F(ExecTest, SortOrdersEveryKindTotally) {
  // Put in an order unlike the result; equal keys (1 and 1.0) keep their set order.
  const char* values[] = {"\"b\"", "{\"o\":1}", "1.0", "true", "null", "[1]", "-2", "\"a\"",
                          "false", "1", "0", "-0.0"};
  // The order of this vector is the set order that settles ties, so moving an entry of values
  // changes both expected lists.
  std::vector<uint64_t> set;
  for (size_t i = 0; i < std::size(values); ++i) {
    set.push_back(put_c(fmt::format("v{}", i), fmt::format(R"("f":{})", values[i])));
  }
  // This document has no f at all, which sorts apart from the explicit null in v4.
  set.push_back(put_c("none", R"("g":1)"));
  // Ascending ranks are missing, null, false, true, numbers, strings, then objects and arrays. The
  // last two tie: v1 comes before v5 only because it was put first.
  std::vector<uint64_t> want_asc = {id_of("c/none"), id_of("c/v4"), id_of("c/v8"), id_of("c/v3"),
                                    id_of("c/v6"),   id_of("c/v10"), id_of("c/v11"), id_of("c/v2"),
                                    id_of("c/v9"),   id_of("c/v7"),  id_of("c/v0"),  id_of("c/v1"),
                                    id_of("c/v5")};
  EXPECT_EQ(run({Step::Many{set}, sort_by({{"f", true}})}), want_asc);
  // Descending is not the ascending list reversed: ties keep set order, so v1 still precedes v5,
  // v2 precedes v9 and v10 precedes v11.
  std::vector<uint64_t> want_desc = {id_of("c/v1"), id_of("c/v5"),  id_of("c/v0"), id_of("c/v7"),
                                     id_of("c/v2"), id_of("c/v9"),  id_of("c/v10"), id_of("c/v11"),
                                     id_of("c/v6"), id_of("c/v3"),  id_of("c/v8"), id_of("c/v4"),
                                     id_of("c/none")};
  EXPECT_EQ(run({Step::Many{set}, sort_by({{"f", false}})}), want_desc);
}

TEST_F(ExecTest, SortByTwoKeysAndDuplicates) {
  uint64_t a = put_c("a", R"("f":1,"g":1)");
  uint64_t b = put_c("b", R"("f":1)");
  uint64_t c = put_c("c", R"("f":1,"g":3)");
  uint64_t d = put_c("d", R"("f":0,"g":0)");
  // d leads with f = 0. The other three tie on f = 1, so g decides downwards: 3 for c, 1 for a,
  // and b last because it lacks g.
  EXPECT_EQ(run({Step::Many{{a, b, c, d}}, sort_by({{"f", true}, {"g", false}})}),
            (std::vector<uint64_t>{d, c, a, b}));
  EXPECT_EQ(run({Step::Many{{a, a}}, sort_by({{"f", true}})}), (std::vector<uint64_t>{a, a}));
  // With no keys everything ties, so the set order stays.
  EXPECT_EQ(run({Step::Many{{c, a}}, sort_by({})}), (std::vector<uint64_t>{c, a}));
}

// Through the index (a large set in the collection's scope) the order is that of the
// documents: equal keys in set order, duplicates kept, missing before null.
TEST_F(ExecTest, IndexSortEqualsDocumentSort) {
  for (int i = 0; i < 150; ++i) {
    // The last digit of i picks the kind: k0 holds null, k1 lacks f, k5 gets 35 % 13 = 9, and k6
    // gets 42 % 13 = 3, the value the WhereNeq steps filter on.
    std::string v = i % 10 == 0 ? "null" : (i % 10 == 1 ? "" : fmt::format("{}", (i * 7) % 13));
    // Negative zero must tie with plain zero: k12 gets -0.0 while k13 gets 91 % 13 = 0.
    if (i % 10 == 2) v = "-0.0";
    put_c(fmt::format("k{}", i), v.empty() ? std::string(R"("x":1)") : fmt::format(R"("f":{})", v));
  }
  std::vector<Step> steps = {Step::Collection{coll("c")}, Step::WhereNeq{"f", J("3")},
                             Step::Union{{Step::Many{{id_of("c/k5"), id_of("c/k5")}}}},
                             Step::Intersect{{Step::Collection{coll("c")}}},
                             sort_by({{"f", false}}), Step::Skip{3}, Step::Take{40}};
  // Union ends the scope; keep the sort in scope with a second variant without it.
  std::vector<Step> scoped = {Step::Collection{coll("c")}, Step::WhereNeq{"f", J("3")},
                              Step::Intersect{{Step::Collection{coll("c")}}},
                              sort_by({{"f", false}}), Step::Skip{3}, Step::Take{40}};
  // Both reference results are taken before the index on f is built.
  std::vector<uint64_t> plain = run(steps);
  std::vector<uint64_t> plain_scoped = run(scoped);
  // A full take ensures that the comparisons below are not between short or empty lists.
  ASSERT_EQ(plain_scoped.size(), 40u);
  index("f");
  EXPECT_EQ(run(steps), plain);
  EXPECT_EQ(run(scoped), plain_scoped);
  // Position 3 is the sort step, so a step inserted earlier in scoped would shift it. This time
  // the indexed run comes first and the plain run checks it.
  scoped[3] = sort_by({{"f", true}});
  std::vector<uint64_t> asc = run(scoped);
  drop_indexes();
  EXPECT_EQ(run(scoped), asc);
}

TEST_F(ExecTest, SkipAndTake) {
  uint64_t a = put_c("a", "");
  uint64_t b = put_c("b", "");
  uint64_t c = put_c("c", "");
  std::vector<uint64_t> abc = {a, b, c};
  // Taking more than the set holds returns what there is, without an error.
  EXPECT_EQ(run({Step::Many{abc}, Step::Skip{0}, Step::Take{9}}), abc);
  EXPECT_TRUE(run({Step::Many{abc}, Step::Skip{5}}).empty());
  EXPECT_TRUE(run({Step::Many{abc}, Step::Take{0}}).empty());
  EXPECT_EQ(run({Step::Many{abc}, Step::Skip{1}, Step::Take{1}}), std::vector<uint64_t>{b});
}

TEST_F(ExecTest, SetSteps) {
  uint64_t a = put_c("a", ""), b = put_c("b", ""), c = put_c("c", "");
  // Union skips a, which the current set already has, but keeps both copies of c from the nested
  // result.
  EXPECT_EQ(run({Step::Many{{a, b}}, Step::Union{{Step::Many{{c, a, c}}}}}),
            (std::vector<uint64_t>{a, b, c, c}));
  EXPECT_EQ(run({Step::Union{{Step::Many{{c, c}}}}}), (std::vector<uint64_t>{c, c}));
  // Intersect filters the current set, so both copies of a survive although the nested result has
  // one; Subtract likewise removes every copy.
  EXPECT_EQ(run({Step::Many{{a, b, a}}, Step::Intersect{{Step::One{a}}}}),
            (std::vector<uint64_t>{a, a}));
  EXPECT_EQ(run({Step::Many{{a, b, a}}, Step::Subtract{{Step::One{a}}}}), std::vector<uint64_t>{b});
  // A nested pipeline starts from nothing: a filter alone selects nothing.
  EXPECT_TRUE(run({Step::Many{{a, b}}, Step::Intersect{{Step::WhereIsNull{"f", false}}}}).empty());
}

TEST_F(ExecTest, WhereNotAndWhereOr) {
  uint64_t a = put_c("a", R"("f":1)");
  uint64_t b = put_c("b", R"("f":2)");
  uint64_t c = put_c("c", R"("g":1)");
  std::vector<uint64_t> abc = {a, b, c};
  Step eq1 = Step::WhereEq{"f", J("1")};
  // An empty list of branches matches nothing, while one branch without steps matches everything.
  EXPECT_TRUE(run({Step::Many{abc}, Step::WhereOr{std::vector<Pipeline>{}}}).empty());
  EXPECT_EQ(run({Step::Many{abc}, Step::WhereOr{std::vector<Pipeline>{Pipeline{}}}}), abc);
  Step not1 = Step::WhereNot{eq1};
  EXPECT_EQ(run({Step::Many{abc}, Step::WhereNot{not1}}), std::vector<uint64_t>{a});
  // c has no f and still passes, since a missing field counts as not equal to 1.
  EXPECT_EQ(run({Step::Many{abc}, Step::WhereNot{eq1}}), (std::vector<uint64_t>{b, c}));
  // Forward is no test on a document, so it counts as holding and its negation rejects every
  // document.
  EXPECT_TRUE(run({Step::Many{abc}, Step::WhereNot{Step::Forward{seahash("t")}}}).empty());
  // a passes by the first branch and c by the second, where a missing f counts as null and g is 1;
  // b has f = 2 and fails both.
  Step either = Step::WhereOr{std::vector<Pipeline>{
      Pipeline{eq1}, Pipeline{Step::WhereIsNull{"f", false}, Step::WhereEq{"g", J("1")}}}};
  EXPECT_EQ(run({Step::Many{abc}, either}), (std::vector<uint64_t>{a, c}));
  // A step no document test decides does not restrict a branch.
  EXPECT_EQ(run({Step::Many{abc}, Step::WhereOr{std::vector<Pipeline>{Pipeline{Step::Take{0}}}}}), abc);
}

TEST(RowMatchesStep, HavingObjects) {
  JsonValue row = parse_json(R"({"n":2,"s":"x","a":[1,2],"z":null})");
  struct Case {
    Step step;
    bool want;
  };
  // Numbers compare by value, so 2 equals 2.0, and a string is never less than a number.
  // WhereBetween from 5 to 6 is expected to hold although n is 2: this step does not restrict a
  // row here.
  std::vector<Case> cases = {
      {Step::WhereEq{"n", J("2.0")}, true},   {Step::WhereEq{"m", J("1")}, false},
      {Step::WhereNeq{"m", J("1")}, true},    {Step::WhereGt{"n", 1}, true},
      {Step::WhereLt{"s", 9}, false},         {Step::ArrayContains{"a", {J("2")}}, true},
      {Step::WhereIsNull{"z", false}, true},  {Step::WhereIsNull{"m", true}, false},
      {Step::WhereBetween{"n", 5, 6}, true},  {Step::WhereNot{Step::WhereGt{"n", 1}}, false},
      {Step::WhereOr{std::vector<Pipeline>{Pipeline{Step::WhereGt{"n", 5}},
                                        Pipeline{Step::WhereEq{"s", J("\"x\"")}}}},
       true},
      {Step::WhereOr{std::vector<Pipeline>{}}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(row_matches_step(cases[i].step, row), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace qv
