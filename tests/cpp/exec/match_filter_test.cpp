/*
 * Checks which rows survive conditions on pattern variables, with and without sorted field
 * indexes, in memory and paged. The parameterized test expands one hop from a single start node
 * and puts the same rows through many conditions, so the expected slugs must not change with the
 * storage or the indexes. The plain tests after it work on small databases or hand-built input:
 * variable positions, bound rows, candidate keys and payload loading.
 */
#include "exec/match_filter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/json_reader.h"
#include "exec/field_index.h"
#include "exec/match_expand.h"
#include "match_fixture.h"

namespace qv {
namespace {

using namespace testing_match;

// The literal is parsed as JSON, so a string needs its own quotes: 1 is a number, while R"("a")"
// is the string a.
MatchCondition cond(std::string var, std::string field, CmpOp op, std::string_view literal) {
  MatchCondition c;
  c.var = std::move(var);
  c.field = std::move(field);
  c.op = op;
  c.value.value = parse_json(literal);
  return c;
}

// Each entry is slug, collection and the remaining fields as JSON text. Both collections hold 1,
// "a" and a document without f, so with only p indexed a single condition still spans an indexed
// and an unindexed collection.
const char* const kTargets[][3] = {
    {"p/n1", "p", R"("f":1,"g":1)"},
    {"p/n2", "p", R"("f":2.5,"g":1)"},
    {"p/sa", "p", R"("f":"a")"},
    {"p/sz", "p", R"("f":"z")"},
    {"p/nl", "p", R"("f":null)"},
    {"p/ms", "p", R"("h":1)"},
    {"p/ar", "p", R"("f":[1])"},
    {"p/bt", "p", R"("f":true)"},
    {"q/n1", "q", R"("f":1)"},
    {"q/sa", "q", R"("f":"a")"},
    {"q/ms", "q", ""},
};

// s/0 links to every target; the big documents hold f at their end or in their middle.
void targets(Database& db, bool index_p, bool index_q) {
  doc(db, "s/0", "s");
  for (const auto& t : kTargets) {
    doc(db, t[0], t[1], t[2]);
    db.link("s/0", t[0], "T");
  }
  const std::string pad(70000, 'x');
  // The nested f comes first and must not be taken for the top-level one: f < "m" has to keep
  // p/big because of "b", where "zz" would drop it.
  doc(db, "p/big", "p", R"("o":{"f":"zz"},"pad":")" + pad + R"(","f":"b")");
  doc(db, "p/mid", "p", R"("pad":")" + pad + R"(","f":"c","pad2":")" + pad + R"(")");
  db.link("s/0", "p/big", "T");
  db.link("s/0", "p/mid", "T");
  if (index_p) db.index_sorted_fields("p", "f");
  if (index_q) db.index_sorted_fields("q", "f");
}

struct FilterCase {
  std::vector<MatchCondition> conditions;
  std::vector<std::string> want;  // target slugs, sorted
};

// The int is how many collections have an index on f: 0 for none, 1 for p, 2 for p and q.
class MatchFilterTest : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(MatchFilterTest, ConditionsWithAndWithoutIndexes) {
  const auto [paged, indexes] = GetParam();
  MatchDb db(paged, [&](Database& d) { targets(d, indexes >= 1, indexes >= 2); });
  // Without these checks a missing index could go unnoticed, since the expected slugs are the same
  // either way.
  ASSERT_EQ(has_field_index(*db, seahash("p"), "f"), indexes >= 1);
  ASSERT_EQ(has_field_index(*db, seahash("q"), "f"), indexes >= 2);
  const std::vector<HopPattern> hops = {hop("b", "T")};
  const VariablePositions pos = hop_variable_positions(hops);
  const std::vector<MatchRow> rows =
      expand_match_pattern(*db, std::vector<uint64_t>{id("s/0")}, hops);
  ASSERT_EQ(rows.size(), std::size(kTargets) + 2);
  // A missing field fails even Neq, so h != 2 keeps just p/ms. Neq also fails across types, except
  // that a null value passes: f != 1 keeps 2.5 and null but not "a", true or [1]. Eq against an
  // array matches nothing, not even the equal array in p/ar. Several conditions must all hold:
  // q/n1 has f = 1 but no g, so the pair on f and g drops it.
  const std::vector<FilterCase> cases = {
      {{}, {}},  // replaced below by every target
      {{cond("a", "f", CmpOp::Eq, "1")}, {}},  // start variable: not decided here
      {{cond("b", "f", CmpOp::Eq, "1")}, {"p/n1", "q/n1"}},
      {{cond("b", "f", CmpOp::Eq, "1.0")}, {"p/n1", "q/n1"}},
      {{cond("b", "f", CmpOp::Eq, "3")}, {}},
      {{cond("b", "f", CmpOp::Eq, "true")}, {"p/bt"}},
      {{cond("b", "f", CmpOp::Eq, "null")}, {"p/nl"}},
      {{cond("b", "f", CmpOp::Neq, "1")}, {"p/n2", "p/nl"}},
      {{cond("b", "f", CmpOp::Neq, R"("a")")}, {"p/big", "p/mid", "p/nl", "p/sz"}},
      {{cond("b", "f", CmpOp::Lt, R"("m")")}, {"p/big", "p/mid", "p/sa", "q/sa"}},
      {{cond("b", "f", CmpOp::Gte, R"("b")")}, {"p/big", "p/mid", "p/sz"}},
      {{cond("b", "f", CmpOp::Gt, "1")}, {"p/n2"}},
      {{cond("b", "f", CmpOp::Lte, "1")}, {"p/n1", "q/n1"}},
      {{cond("b", "f", CmpOp::Lt, "true")}, {}},
      {{cond("b", "f", CmpOp::ILike, R"("A")")}, {"p/sa", "q/sa"}},
      {{cond("b", "f", CmpOp::ILike, "1")}, {}},
      {{cond("b", "f", CmpOp::Eq, "[1]")}, {}},
      {{cond("b", "f", CmpOp::Gte, "1"), cond("b", "g", CmpOp::Eq, "1")}, {"p/n1", "p/n2"}},
      {{cond("b", "h", CmpOp::Neq, "2")}, {"p/ms"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> want = cases[i].want;
    // Tied to the order of the table: the first two cases must stay first, as their want lists are
    // filled here with all 13 targets.
    if (i <= 1) {
      for (const MatchRow& r : rows) want.push_back(db->node(r.hop_ids[0])->slug);
      std::sort(want.begin(), want.end());
    }
    std::vector<MatchRow> got = match_pattern_rows(*db, rows, cases[i].conditions, pos);
    std::vector<std::string> slugs;
    for (const MatchRow& r : got) slugs.push_back(db->node(r.hop_ids[0])->slug);
    // Paged expansion may give edges in another order, so slugs are compared sorted.
    std::sort(slugs.begin(), slugs.end());
    EXPECT_EQ(slugs, want) << "case " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(PagedAndIndexes, MatchFilterTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0, 1, 2)));

TEST(MatchFilterPositions, LaterHopWinsAndShortRowsFail) {
  Database db;
  doc(db, "p/a", "p", R"("f":1)");
  doc(db, "p/b", "p", R"("f":2)");
  db.link("p/a", "p/b", "T");
  db.link("p/b", "p/a", "T");
  const std::vector<HopPattern> hops = {hop("x", "T"), hop("x", "T")};
  // Both hops bind x, and the later one takes the name. The row's hop ids are b then a, so f = 1
  // passes through a at position 1; position 0 would test b, whose f is 2.
  const VariablePositions pos = hop_variable_positions(hops);
  EXPECT_EQ(pos.at("x"), 1u);
  std::vector<MatchRow> rows = expand_match_pattern(db, std::vector<uint64_t>{id("p/a")}, hops);
  ASSERT_EQ(rows.size(), 1u);  // a -> b -> a
  const std::vector<MatchCondition> f1 = {cond("x", "f", CmpOp::Eq, "1")};
  EXPECT_EQ(match_pattern_rows(db, rows, f1, pos).size(), 1u);
  // Position 1 now lies past the end of hop_ids, and the row must be dropped, not passed as
  // untested.
  rows[0].hop_ids.pop_back();  // the second hop is unbound now
  EXPECT_TRUE(match_pattern_rows(db, rows, f1, pos).empty());
}

TEST(MatchFilterRows, RetainRowsAndCandidates) {
  auto row = [](std::string_view a) {
    BindingRow r;
    if (!a.empty()) r.emplace("a", parse_json(a));
    return r;
  };
  const std::vector<MatchCondition> older = {cond("a", "age", CmpOp::Gt, "30")};
  // Only ages 40 and 50 pass. A row without a, a value that is not an object and an object without
  // age all fail the condition.
  std::vector<BindingRow> rows = {row(R"({"age":40,"i":1})"), row(""), row("[1]"),
                                  row(R"({"x":1})"), row(R"({"age":20})"),
                                  row(R"({"age":50,"i":2})")};
  std::vector<BindingRow> kept = retain_rows_by_cmp(rows, older, {});
  ASSERT_EQ(kept.size(), 2u);  // order kept
  EXPECT_EQ(kept[0].at("a").as_object().find("i")->as_u64(), 1u);
  EXPECT_EQ(kept[1].at("a").as_object().find("i")->as_u64(), 2u);
  // Naming a in the third argument sets its conditions aside, so all six rows stay.
  EXPECT_EQ(retain_rows_by_cmp(rows, older, NameSet{"a"}).size(), rows.size());
  MatchCondition ref = older[0];
  // A value that refers to another row entry is not decided here either, so it drops nothing.
  ref.value.value = MatchValue::RowRef{"total"};
  EXPECT_EQ(retain_rows_by_cmp(rows, std::vector<MatchCondition>{ref}, {}).size(), rows.size());

  PayloadMap cache;
  cache.emplace(1, parse_json(R"({"age":40})"));
  cache.emplace(2, parse_json(R"({"age":10})"));
  const VariablePositions pos = {{"a", 1}};
  // Position 1 picks the id to test: {9, 1} reaches age 40 and stays, {9, 2} reaches age 10, {9,
  // 3} has no cached payload and {9} is too short.
  CandidatesByIds<int> by_ids = {{{9, 1}, 0}, {{9, 2}, 0}, {{9, 3}, 0}, {{9}, 0}};
  retain_keys_in_set_a(by_ids, older, pos, cache);
  ASSERT_EQ(by_ids.size(), 1u);
  EXPECT_TRUE(by_ids.contains(std::vector<uint64_t>{9, 1}));
  CandidatesById<int> by_id = {{1, 0}, {2, 0}, {3, 0}};
  retain_keys_in_set_b(by_id, older, pos, cache);
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_TRUE(by_id.contains(1));
  by_id = {{1, 0}, {2, 0}};
  retain_keys_in_set_b(by_id, older, {}, cache);  // no positions: nothing testable
  EXPECT_EQ(by_id.size(), 2u);
  // With a position but no payloads, every id fails, unlike the call above, where nothing could be
  // tested and both stayed.
  retain_keys_in_set_b(by_id, older, pos, PayloadMap{});
  EXPECT_TRUE(by_id.empty());
}

TEST(MatchFilterRows, StartRowsAndLoadedFields) {
  Database db;
  doc(db, "p/a", "p", R"("f":1,"g":"x")");
  // An absent node gives no row at all, while an existing node without a variable name gives an
  // empty row.
  EXPECT_FALSE(node_payload_for_id(db, "a", id("p/none")));
  std::optional<BindingRow> r = node_payload_for_id(db, std::nullopt, id("p/a"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  r = node_payload_for_id(db, "a", id("p/a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a").as_object().find("g")->as_string(), "x");

  EXPECT_FALSE(node_row_for_id(db, true, id("p/none")));
  std::optional<MatchRow> start = node_row_for_id(db, false, id("p/a"));
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->path_slugs.empty());

  PayloadMap loaded;
  const std::vector<std::string> fields = {"f", "zz"};
  load_rows_fields(db, std::vector<uint64_t>{id("p/a"), id("p/none")}, loaded, fields, true);
  ASSERT_EQ(loaded.size(), 1u);
  // Just f is loaded: zz is not in the document, and g was not asked for.
  EXPECT_EQ(loaded.at(id("p/a")).as_object().size(), 1u);
  // With false the field list no longer limits the load: g appears, and the entry left by the
  // first call is replaced.
  load_rows_fields(db, std::vector<uint64_t>{id("p/a")}, loaded, fields, false);
  EXPECT_TRUE(loaded.at(id("p/a")).as_object().find("g"));
}

}  // namespace
}  // namespace qv
