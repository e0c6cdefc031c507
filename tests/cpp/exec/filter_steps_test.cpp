/*
 * Runs filter steps over small collections and compares the ids they keep, order included unless a
 * test sorts them. The fixture puts one document per kind of JSON value, and a table states which
 * of them each filter keeps. The same answers are demanded from documents and from a sorted index,
 * from a collection scope and from explicit ids, and from bulk and single reads. Expected lists
 * come from the order in which the documents were put, so adding a document shifts what the tables
 * must name.
 */
#include <algorithm>
#include <fmt/format.h>

#include "common/json_reader.h"
#include "exec_fixture.h"

namespace qv {
namespace {

using testing_exec::coll;
using testing_exec::ExecTest;
using testing_exec::id_of;

JsonValue J(std::string_view text) { return parse_json(text); }

struct FilterCase {
  Step step;
  // Keys to keep, in any order: expect_ids puts them into member order.
  std::vector<std::string_view> keep;
};

// Documents n0.. hold the values below under "n" (n_missing lacks it); every filter case
// names the keys it keeps, in member order. Each runs on documents and through an index.
class FilterStepsTest : public ExecTest {
 protected:
  // The base SetUp fixes the clock first. A key's number is the value's position in the array, so
  // n0 is 1, n1 is 1.0, n9 is null and n16 is 3; inserting a value in the middle would renumber
  // the cases.
  void SetUp() override {
    ExecTest::SetUp();
    const char* values[] = {"1",     "1.0",  "\"1\"", "5",    "5.5",   "6",  "\"7\"",
                            "true",  "false", "null", "0",    "-0.0", "[1,2]", "[1.0]",
                            "\"\"",  "{\"k\":1}", "3"};
    for (size_t i = 0; i < std::size(values); ++i) {
      std::string key = fmt::format("n{}", i);
      put_c(key, fmt::format(R"("n":{})", values[i]));
      keys.push_back(key);
    }
    // Has no n at all, which sets it apart from n9, whose n is null.
    put_c("n_missing", R"("m":1)");
    keys.push_back("n_missing");
  }

  // Walks keys rather than keep, so the result has put order. A name in keep that matches no key
  // is silently left out.
  std::vector<uint64_t> expect_ids(const std::vector<std::string_view>& keep) const {
    std::vector<uint64_t> out;
    for (const std::string& k : keys) {
      if (std::find(keep.begin(), keep.end(), k) != keep.end()) out.push_back(id_of(testing_exec::slug_c(k)));
    }
    return out;
  }

  std::vector<std::string> keys;
};

TEST_F(FilterStepsTest, DocumentTestsAreTheSameThroughAnIndex) {
  // Equality goes by numeric value but not across types: 1 keeps 1 and 1.0, not "1" or true. Range
  // filters keep numbers only, so n > 5 skips "7". WhereEq null keeps n9 alone, while WhereIsNull
  // also keeps the missing member. ArrayContains is stricter than WhereEq: 1 is found in [1,2] but
  // not in [1.0], and an empty list keeps both arrays.
  std::vector<FilterCase> cases = {
      {Step::WhereEq{"n", J("1")}, {"n0", "n1"}},
      {Step::WhereEq{"n", J("null")}, {"n9"}},
      {Step::WhereEq{"n", J("0")}, {"n10", "n11"}},
      {Step::WhereEq{"n", J("[1,2]")}, {"n12"}},
      {Step::WhereNeq{"n", J("\"1\"")},
       {"n0", "n1", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11", "n12", "n13", "n14",
        "n15", "n16", "n_missing"}},
      {Step::WhereGt{"n", 5}, {"n4", "n5"}},
      {Step::WhereLt{"n", 5}, {"n0", "n1", "n10", "n11", "n16"}},
      {Step::WhereGte{"n", 5}, {"n3", "n4", "n5"}},
      {Step::WhereLte{"n", 0}, {"n10", "n11"}},
      {Step::WhereBetween{"n", 1, 5}, {"n0", "n1", "n3", "n16"}},
      {Step::WhereBetween{"n", 5, 1}, {}},
      {Step::WhereIn{"n", {J("1")}}, {"n0", "n1"}},
      {Step::WhereIn{"n", {J("[1,2]")}}, {"n12"}},
      {Step::WhereIn{"n", {}}, {}},
      {Step::WhereIn{"n", {J("true"), J("\"7\""), J("-0.0")}}, {"n6", "n7", "n10", "n11"}},
      {Step::WhereIn{"n", {J("null"), J("6")}}, {"n5", "n9"}},
      {Step::ArrayContains{"n", {J("1")}}, {"n12"}},
      {Step::ArrayContains{"n", {}}, {"n12", "n13"}},
      {Step::WhereIsNull{"n", false}, {"n9", "n_missing"}},
      {Step::WhereIsNull{"n", true},
       {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n10", "n11", "n12", "n13", "n14",
        "n15", "n16"}},
      {Step::Like{"n", "1", false}, {"n2"}},
  };
  // The pass without an index has to come first, since the index stays once it is made.
  for (bool indexed : {false, true}) {
    if (indexed) index("n");
    for (size_t i = 0; i < cases.size(); ++i) {
      std::vector<uint64_t> want = expect_ids(cases[i].keep);
      // In the scope (index ways) and outside it (Many seeds the same ids).
      EXPECT_EQ(run({Step::Collection{coll("c")}, cases[i].step}), want)
          << "case " << i << " indexed " << indexed;
      std::vector<uint64_t> all = run({Step::Collection{coll("c")}});
      EXPECT_EQ(run({Step::Many{all}, cases[i].step}), want) << "case " << i;
    }
  }
}

// n0 and n1 hold 1 and 1.0, n3 holds 5. From {c, a, b, a} both filters drop b and leave {c, a, a}.
// In the second run Many replaces the collection's ids: otherwise n < 2 would also keep n10 and
// n11.
TEST_F(FilterStepsTest, FiltersKeepOrderAndDuplicates) {
  uint64_t a = id_of("c/n0"), b = id_of("c/n3"), c = id_of("c/n1");
  index("n");
  for (const Step& s : {Step(Step::WhereEq{"n", J("1")}), Step(Step::WhereLt{"n", 2})}) {
    EXPECT_EQ(run({Step::Many{{c, a, b, a}}, s}), (std::vector<uint64_t>{c, a, a}));
    EXPECT_EQ(run({Step::Collection{coll("c")}, Step::Many{{c, a, b, a}}, s}),
              (std::vector<uint64_t>{c, a, a}));
  }
}

TEST_F(FilterStepsTest, FunctionFieldsAreEvaluated) {
  put_c("s", R"("name":"Ann")");
  put_c("t", R"("name":"bob")");
  // The field name carries a function to apply to name: "bob" becomes "BOB" and matches, "Ann"
  // becomes "ANN" and doesn't.
  EXPECT_EQ(run({Step::Collection{coll("c")}, Step::WhereEq{"__FUNC__UPPER__name", J("\"BOB\"")}}),
            std::vector<uint64_t>{id_of("c/t")});
}

// The number 5 in d is never matched by the pattern "5"; the string "5" in e is.
TEST_F(ExecTest, LikeOnDocuments) {
  put_c("a", R"("name":"Joanne")");
  put_c("b", R"("name":"ANNA")");
  put_c("c", R"("name":"bob")");
  put_c("d", R"("name":5)");
  put_c("e", R"("name":"5")");
  auto like = [&](std::string p, bool ci) {
    return run({Step::Collection{coll("c")}, Step::Like{"name", std::move(p), ci}});
  };
  EXPECT_EQ(like("%ann%", true), ids({"a", "b"}));
  EXPECT_EQ(like("%ann%", false), ids({"a"}));
  EXPECT_EQ(like("5", false), ids({"e"}));
  // As a run's first step it reads every document; after a step that kept nothing, none.
  std::vector<uint64_t> first = run({Step::Like{"name", "%ann%", true}});
  // Both sides are sorted, so this run is checked for which ids it finds, not for their order.
  std::sort(first.begin(), first.end());
  std::vector<uint64_t> want = ids({"a", "b"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(first, want);
  EXPECT_TRUE(run({Step::Many{{1}}, Step::Like{"name", "%ann%", true}}).empty());
}

// 64 ids and more read plain fields from the stored bytes in bulk; the values are the
// top-level ones the documents hold, as with one read per document.
TEST_F(ExecTest, BulkReadsMatchSingleReads) {
  std::string big(70000, 'x');
  for (int i = 0; i < 100; ++i) {
    std::string members = fmt::format(R"("n":{})", i % 5);
    // Every seventh document loses its top-level n and has it only as a decoy, so WhereIsNull must
    // keep it and WhereEq 1 must not.
    if (i % 7 == 0) members = "\"o\":{\"n\":1},\"s\":\"\\\"n\\\":1\"";  // nested and in-string
    // Must follow the line above, as it wraps whatever members are by then: k0 and k77 get both
    // the padding and the decoys, with over 70000 bytes to pass before them.
    if (i % 11 == 0) members = fmt::format(R"("pad":"{}",{},"tail":1)", big, members);
    put_c(fmt::format("k{}", i), members);
  }
  std::vector<uint64_t> all = run({Step::Collection{coll("c")}});
  ASSERT_EQ(all.size(), 100u);
  for (const Step& s : {Step(Step::WhereEq{"n", parse_json("1")}),
                        Step(Step::WhereNeq{"n", parse_json("1")}),
                        Step(Step::WhereIsNull{"n", false}), Step(Step::WhereGt{"n", 2})}) {
    std::vector<uint64_t> bulk = run({Step::Collection{coll("c")}, s});
    std::vector<uint64_t> single;
    for (uint64_t id : all) {
      // One id at a time stays below the bulk threshold; a result that isn't empty means the
      // filter kept that id.
      if (!run({Step::One{id}, s}).empty()) single.push_back(id);
    }
    EXPECT_EQ(bulk, single);
    // Two empty lists would agree without showing anything.
    EXPECT_FALSE(bulk.empty());
  }
}

}  // namespace
}  // namespace qv
