/*
 * Exercises the helpers around match execution: reading fields from a sorted index, testing
 * whether conditions or outputs concern one variable, merging id lists, and building binding rows
 * from a query. Inputs are in-memory databases or plain values, and inputs that must be refused
 * stand beside ones that must be accepted.
 */
#include "exec/match_support.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "exec/match_rows.h"
#include "match_fixture.h"

namespace qv {
namespace {

using namespace testing_match;

TEST(MatchSupport, IndexRangeCandidates) {
  Database db;
  doc(db, "p/a", "p", R"("f":3,"g":"x")");
  doc(db, "p/b", "p", R"("g":"y")");
  doc(db, "p/c", "p", R"("f":[1],"g":"z")");
  db.index_sorted_fields("p", "f");
  const std::vector<uint64_t> ids = {id("p/a"), id("p/b"), id("p/c")};
  PayloadMap rows;
  const std::vector<std::string> f = {"f"};
  const std::vector<std::string> fg = {"f", "g"};
  EXPECT_FALSE(index_range_candidates(db, seahash("p"), ids, fg, rows));  // g has no index
  EXPECT_FALSE(index_range_candidates(db, 0, ids, f, rows));
  // The refused calls must leave the map untouched, since the same map is filled by the next call.
  EXPECT_TRUE(rows.empty());
  ASSERT_TRUE(index_range_candidates(db, seahash("p"), ids, f, rows));
  EXPECT_EQ(write_json_value(rows.at(id("p/a"))), R"({"f":3.0})");
  // A missing f is null, whereas the array in p/c leaves the member out, so the two cases stay
  // distinguishable.
  EXPECT_EQ(write_json_value(rows.at(id("p/b"))), R"({"f":null})");
  EXPECT_EQ(write_json_value(rows.at(id("p/c"))), "{}");  // arrays are not filed
}

TEST(MatchSupport, FastPathPredicates) {
  const std::vector<MatchCondition> conds = {MatchCondition{"a", "x", {}, CmpOp::Eq},
                                             MatchCondition{"s", "x", {}, CmpOp::Eq}};
  const VariablePositions pos = {{"a", 1}, {"b", 0}};
  // s has no entry in pos and does not block the answer. Position 0 fails because a sits at 1.
  EXPECT_TRUE(conditions_all_at_position(conds, pos, 1));
  EXPECT_FALSE(conditions_all_at_position(conds, pos, 0));

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_FALSE(any_pair_outside_variable(Pairs{{"a", "x"}, {"a", "y"}}, "a"));
  EXPECT_TRUE(any_pair_outside_variable(Pairs{{"a", "x"}, {"b", "y"}}, "a"));
  // _key counts as outside even though its variable is a.
  EXPECT_TRUE(any_pair_outside_variable(Pairs{{"a", "_key"}}, "a"));

  std::vector<OutputItem> items = {{OutputExpr{OutputExpr::Prop{{"a", "x"}}}, "x"},
                                   {OutputExpr{OutputExpr::Count{}}, "count"},
                                   {OutputExpr{OutputExpr::Now{}}, "now"}};
  // Count and Now name no variable, so they pass beside a.x, whose column is named x. Adding the
  // whole variable a below breaks the match.
  EXPECT_TRUE(all_items_name_match(std::span<const OutputItem>(items), "a"));
  EXPECT_FALSE(all_items_name_match(std::span<const OutputItem>(items), "b"));
  items.push_back({OutputExpr{OutputExpr::Var{"a"}}, "a"});
  EXPECT_FALSE(all_items_name_match(std::span<const OutputItem>(items), "a"));

  absl::flat_hash_map<int, std::vector<uint64_t>> lists = {{1, {1, 2}}, {2, {2, 3}}};
  const std::vector<uint64_t> lead = {9};
  EXPECT_EQ(union_id_sets(lists, lead), (IdSet{1, 2, 3, 9}));
  PayloadMap loaded;
  loaded.emplace(2, JsonValue());
  // Id 2 is in both lists but already loaded, so it is dropped; the lead id 9 is added as before.
  EXPECT_EQ(union_id_sets_keyed(lists, loaded, lead), (IdSet{1, 3, 9}));
}

TEST(MatchSupport, PatternBindingRows) {
  Database db;
  doc(db, "p/a", "p");
  doc(db, "p/b", "p");
  db.link("p/a", "p/b", "T");
  MatchQuery q;
  q.start_var = "a";
  q.path_var = "route";
  q.hops = {hop("b", "T")};
  // The binding names come from the query: a from start_var, b from the hop's target and route
  // from path_var.
  std::vector<BindingRow> rows = pattern_binding_rows(db, std::vector<uint64_t>{id("p/a")}, q);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].contains("a"));
  EXPECT_TRUE(rows[0].contains("b"));
  EXPECT_EQ(write_json_value(*rows[0].at("route").as_object().find("nodes")), R"(["p/a","p/b"])");
}

}  // namespace
}  // namespace qv
