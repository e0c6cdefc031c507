#include "exec/step_executor.h"

#include <fmt/format.h>

#include "common/json_reader.h"
#include "exec/index_seed.h"
#include "exec_fixture.h"

namespace qv {
namespace {

using testing_exec::coll;
using testing_exec::ExecTest;
using testing_exec::id_of;

JsonValue J(std::string_view text) { return parse_json(text); }

class StepExecutorTest : public ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    put_c("a", R"("f":3)");
    put_c("b", R"("f":1)");
    put_c("c", R"("g":1)");  // no f
    put_c("d", R"("f":2)");
    put_c("e", R"("f":null)");
  }
};

TEST_F(StepExecutorTest, EntryCases) {
  EXPECT_TRUE(run({}).empty());
  EXPECT_TRUE(run({Step::Select{{"f"}}}).empty());
  // A filter first works on the empty set: nothing seeds it.
  EXPECT_TRUE(run({Step::WhereNeq{"f", J("9")}}).empty());
  EXPECT_TRUE(run({Step::Collection{coll("nope")}}).empty());
  EXPECT_EQ(run({Step::Collection{coll("c")}}), ids({"a", "b", "c", "d", "e"}));
}

TEST_F(StepExecutorTest, SeedsReplaceTheSetAndDropMissingNodes) {
  uint64_t a = id_of("c/a"), b = id_of("c/b");
  EXPECT_TRUE(run({Step::One{12345}}).empty());
  EXPECT_EQ(run({Step::Many{{a, a, 777, b}}}), (std::vector<uint64_t>{a, a, b}));
  EXPECT_EQ(run({Step::Collection{coll("c")}, Step::One{b}}), std::vector<uint64_t>{b});
  std::vector<uint64_t> all = run({Step::One{a}, Step::All{}});
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> want = ids({"a", "b", "c", "d", "e"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}

// The top-N walk of an index gives what sorting the documents gives, a missing field
// first, then null; Take 0 gives nothing; a Skip before the Take is not cut early.
TEST_F(StepExecutorTest, OrderedTopNWithAndWithoutIndex) {
  struct Case {
    std::vector<Step> steps;
    std::vector<uint64_t> want;
  };
  auto sort = [](bool asc) { return Step::Sort{{{"f", asc}}}; };
  std::vector<Case> cases = {
      {{Step::Collection{coll("c")}, sort(true), Step::Take{3}, Step::Select{{"f"}}},
       ids({"c", "e", "b"})},
      {{Step::Collection{coll("c")}, sort(true), Step::Take{0}}, {}},
      {{Step::Collection{coll("c")}, sort(true), Step::Skip{1}, Step::Take{2}},
       ids({"e", "b"})},
      {{Step::Collection{coll("c")}, sort(false), Step::Take{2}}, ids({"a", "d"})},
      {{Step::Collection{coll("c")}, sort(false)}, ids({"a", "d", "b", "e", "c"})},
  };
  for (bool indexed : {false, true}) {
    if (indexed) index("f");
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(run(cases[i].steps), cases[i].want) << "case " << i << " indexed " << indexed;
    }
  }
}

// ORDER BY f LIMIT 2 OFFSET 1: the order seed walks the skipped and the taken ids, never
// stopping at the Take's count alone.
TEST_F(StepExecutorTest, OrderSeedCutsAtSkipPlusTake) {
  index("f");
  std::vector<Step> steps = {Step::Collection{coll("c")}, Step::Sort{{{"f", true}}},
                             Step::Skip{1}, Step::Take{2}};
  std::optional<SeedResult> seed =
      sorted_index_order_seed(db, coll("c"), std::span<const Step>(steps).subspan(1));
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->ids.size(), 3u);
  EXPECT_EQ(run(steps), ids({"e", "b"}));
}

TEST_F(StepExecutorTest, OrderSeedNeedsNothingBeforeTheSortAndAFullIndex) {
  index("f");
  std::vector<Step> filtered = {Step::WhereGt{"f", 0}, Step::Sort{{{"f", true}}}};
  EXPECT_FALSE(sorted_index_order_seed(db, coll("c"), filtered));
  std::vector<Step> plain = {Step::Select{{"f"}}, Step::Sort{{{"f", true}}}, Step::Take{1}};
  std::optional<SeedResult> seed = sorted_index_order_seed(db, coll("c"), plain);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->ids, ids({"c"}));
  EXPECT_EQ(seed->answered, std::vector<size_t>{1});
  // An array value is not filed: the index no longer holds every member.
  put_c("z", R"("f":[1])");
  EXPECT_FALSE(sorted_index_order_seed(db, coll("c"), plain));
  EXPECT_EQ(run({Step::Collection{coll("c")}, Step::Sort{{{"f", false}}}, Step::Take{2}}),
            ids({"z", "a"}));
}

// Equal keys keep member order through the index, 0 and -0.0 being one key.
TEST_F(StepExecutorTest, OrderSeedKeepsMemberOrderWithinEqualKeys) {
  put_c("p", R"("f":0)");
  put_c("q", R"("f":-0.0)");
  put_c("r", R"("f":0.0)");
  put_c("b", R"("f":1)");  // re-put: moves to the end of the members
  std::vector<Step> steps = {Step::Collection{coll("c")}, Step::Sort{{{"f", true}}}};
  std::vector<uint64_t> plain = run(steps);
  EXPECT_EQ(plain, ids({"c", "e", "p", "q", "r", "b", "d", "a"}));
  index("f");
  EXPECT_EQ(run(steps), plain);
  steps[1] = Step::Sort{{{"f", false}}};
  EXPECT_EQ(run(steps), ids({"a", "d", "b", "p", "q", "r", "e", "c"}));
}

// x > 10 AND x > 5: both bounds are kept, on one field and across two indexed fields.
TEST_F(StepExecutorTest, RangeSeedsKeepTheTighterBound) {
  for (int i = 0; i < 20; ++i) {
    put_c(fmt::format("n{}", i), fmt::format(R"("x":{},"y":{})", i, i % 4));
  }
  std::vector<Step> one_field = {Step::Collection{coll("c")}, Step::WhereGt{"x", 17},
                                 Step::WhereGt{"x", 5}};
  std::vector<Step> two_fields = {Step::Collection{coll("c")}, Step::WhereGt{"x", 15},
                                  Step::WhereLt{"y", 2}, Step::WhereGt{"x", 5},
                                  Step::WhereGte{"y", 1}};
  std::vector<uint64_t> want1 = ids({"n18", "n19"});
  std::vector<uint64_t> want2 = ids({"n17"});
  EXPECT_EQ(run(one_field), want1);
  EXPECT_EQ(run(two_fields), want2);
  index("x");
  index("y");
  std::optional<SeedResult> seed =
      range_index_seed(db, coll("c"), std::span<const Step>(two_fields).subspan(1));
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->ids, want2);
  EXPECT_EQ(run(one_field), want1);
  EXPECT_EQ(run(two_fields), want2);
}

TEST_F(StepExecutorTest, IndexSeedAnswersEqNeqAndRangesInMemberOrder) {
  put_c("s", R"("f":"7")");
  put_c("t", R"("f":[2])");
  put_c("u", R"("f":-0.0)");
  put_c("v", R"("f":0)");
  struct Case {
    Step step;
    std::vector<uint64_t> want;
  };
  std::vector<Case> cases = {
      {Step::WhereEq{"f", J("2")}, ids({"d"})},
      {Step::WhereEq{"f", J("0")}, ids({"u", "v"})},
      {Step::WhereEq{"f", J("null")}, ids({"e"})},
      {Step::WhereNeq{"f", J("1")}, ids({"a", "c", "d", "e", "s", "t", "u", "v"})},
      {Step::WhereNeq{"f", J("null")}, ids({"a", "b", "c", "d", "s", "t", "u", "v"})},
      {Step::WhereGt{"f", 1}, ids({"a", "d"})},
      {Step::WhereGte{"f", 0}, ids({"a", "b", "d", "u", "v"})},
      {Step::WhereLt{"f", 0}, {}},
      {Step::WhereLte{"f", -0.0}, ids({"u", "v"})},
      {Step::WhereBetween{"f", 5, 1}, {}},
      {Step::WhereIn{"f", {J("3"), J("\"7\"")}}, ids({"a", "s"})},
      {Step::WhereIn{"f", {J("[2]")}}, ids({"t"})},
  };
  for (bool indexed : {false, true}) {
    if (indexed) index("f");
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(run({Step::Collection{coll("c")}, cases[i].step}), cases[i].want)
          << "case " << i << " indexed " << indexed;
      // The same filter after another one runs as a filter step in the scope.
      EXPECT_EQ(run({Step::Collection{coll("c")}, Step::WhereIsNull{"zz", false}, cases[i].step}),
                cases[i].want)
          << "case " << i << " indexed " << indexed;
    }
  }
}

// Groups, whole-set aggregates and DISTINCT rows count rows, not documents: their Skip and
// Take (for groups also Sort) are left to the runner, with or without an index.
TEST_F(StepExecutorTest, RowCountingPipelinesLeaveSkipTakeToTheRunner) {
  std::vector<uint64_t> members = ids({"a", "b", "c", "d", "e"});
  std::vector<uint64_t> sorted = ids({"c", "e", "b", "d", "a"});
  Step sort = Step::Sort{{{"f", true}}};
  for (bool indexed : {false, true}) {
    if (indexed) index("f");
    EXPECT_EQ(run({Step::Collection{coll("c")}, Step::GroupBy{{"f"}}, sort, Step::Take{1}}),
              members);
    EXPECT_EQ(run({Step::Collection{coll("c")}, sort, Step::Skip{1},
                   Step::Select{{"__AGG__COUNT__*"}}}),
              sorted);
    EXPECT_EQ(run({Step::Collection{coll("c")}, Step::Distinct{}, sort, Step::Take{2}}), sorted);
    EXPECT_EQ(run({Step::Collection{coll("c")}, sort, Step::Take{2}, Step::Select{{"f"}}}),
              ids({"c", "e"}));
  }
}

// After a traversal the set holds ids from elsewhere: the collection's index must not
// narrow them.
TEST_F(StepExecutorTest, ScopeEndsAtStepsThatBringOutsideIds) {
  uint64_t x = put("o/x", R"({"_collection":"o","f":5})");
  db.link("c/a", "o/x", "t");
  index("f");
  EXPECT_EQ(run({Step::Collection{coll("c")}, Step::Forward{seahash("t")}, Step::WhereGt{"f", 4}}),
            std::vector<uint64_t>{x});
  EXPECT_EQ(run({Step::Collection{coll("c")}, Step::One{x}, Step::WhereEq{"f", J("5")}}),
            std::vector<uint64_t>{x});
  EXPECT_EQ(run({Step::Collection{coll("c")}, Step::Union{{Step::One{x}}}, Step::WhereGt{"f", 2.5}}),
            (std::vector<uint64_t>{id_of("c/a"), x}));
}

}  // namespace
}  // namespace qv
