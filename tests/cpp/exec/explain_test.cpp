/*
 * Compares, as JSON text, the rows that explain_plan_rows makes from a query and the row that
 * analyze_row makes from a row count and a time. A pipeline gives one row per step in step order,
 * so the first test strings a table of cases into one long pipeline and matches row i + 1 to case
 * i. The graph forms each collapse into a single row instead. The expected literals spell their
 * keys in alphabetical order, whatever order the members were inserted in, so a new key has to be
 * placed by that order.
 */
#include "exec/explain.h"

#include <gtest/gtest.h>


#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"

namespace qv {
namespace {

// The row must carry a payload: it is dereferenced without a test.
std::string text(const ResultRow& r) { return write_json_value(*r.payload); }

// Every step kind with the row it explains to; the pipeline's collection has an index on
// "f" only.
TEST(Explain, EveryStepKind) {
  Database db;
  // Two documents, because the Collection row prints the collection's size as "2 rows".
  db.put("c/1", R"({"_collection":"c","f":1})");
  db.put("c/2", R"({"_collection":"c","f":2})");
  // Only f gets an index. The cases on g are the counterpart: WhereEq on g prints "index: false",
  // and the other filters on g have no index key at all.
  db.index_sorted_fields("c", "f");
  const uint64_t c = seahash("c");
  // A ring that ends on its first point. The details say just "polygon", so the coordinates don't
  // show in any expected row.
  const Polygon square = {{0, 0}, {0, 1}, {1, 1}, {0, 0}};
  struct Case {
    Step step;
    const char* label;
    std::string detail;
    // Whether the row must hold "index":"btree". When false the key has to be absent, not false.
    // An index on the field is not enough: WhereNeq, ArrayContains and WhereIsNull on f leave it
    // unset, while the comparisons, WhereBetween and WhereIn on f set it.
    bool index = false;
  };
  // The order of the cases is free, since each expected seq is computed from its position. A new
  // step kind needs a case here, or the check of kinds at the end fails.
  const Case cases[] = {
      {Step::One{7}, "Scan", "lookup slug hash 7"},
      {Step::Many{{1, 2, 3}}, "Scan", "3 hashes"},
      {Step::Collection{c}, "Seq Scan", "collection (2 rows)"},
      {Step::All{}, "Seq Scan", "all nodes"},
      {Step::Forward{11}, "Forward", "edge type 11"},
      {Step::Backward{12}, "Backward", "edge type 12"},
      {Step::Hops{3}, "BFS", "up to 3 hops"},
      {Step::HopsTyped{13, 1, 4}, "BFS Typed", "type 13 depth 1..4"},
      {Step::Leaves{}, "Filter", "leaf nodes only"},
      {Step::Roots{}, "Filter", "root nodes only"},
      {Step::WhereEq{"f", JsonValue::string("a\"b")}, "Index Scan", R"(f = "a\"b" (index: true))",
       true},
      {Step::WhereEq{"g", JsonValue::from_u64(1)}, "Index Scan", "g = 1 (index: false)"},
      {Step::WhereNeq{"f", JsonValue()}, "Filter", "f != null"},
      {Step::WhereGt{"f", 5}, "Index Scan", "f > 5", true},
      {Step::WhereLt{"g", 2.5}, "Index Scan", "g < 2.5"},
      {Step::WhereGte{"f", 0.125}, "Index Scan", "f >= 0.125", true},
      {Step::WhereLte{"f", -1}, "Index Scan", "f <= -1", true},
      {Step::WhereBetween{"f", 1, 2.5}, "Index Scan", "f BETWEEN 1 AND 2.5", true},
      {Step::WhereIn{"f", {JsonValue::from_u64(1), JsonValue()}}, "Index Scan", "f IN (2 values)",
       true},
      {Step::ArrayContains{"f", {JsonValue::from_u64(1)}}, "Filter", "f @> (1 values)"},
      {Step::Like{"name", "%ab%", false}, "Filter", "name LIKE '%ab%'"},
      {Step::Like{"name", "x", true}, "Filter", "name ILIKE 'x'"},
      {Step::StDWithin{1.5, 2, 100}, "Spatial Filter", "ST_DWithin(1.5,2,100m)"},
      {Step::StContainsPoint{1, 2}, "Spatial Filter", "ST_Contains(POINT(1,2))"},
      {Step::StWithin{square}, "Spatial Filter", "ST_Within(polygon)"},
      {Step::StContains{square}, "Spatial Filter", "ST_Contains(polygon)"},
      {Step::StIntersects{square}, "Spatial Filter", "ST_Intersects(polygon)"},
      {Step::StDistance{"geo", 1, 2, 30}, "Spatial Filter", "ST_Distance(geo,1,2) < 30m"},
      {Step::StLength{"geo", 4}, "Spatial Filter", "ST_Length(geo) > 4m"},
      {Step::StPerimeter{"geo", 5}, "Spatial Filter", "ST_Perimeter(geo) > 5m"},
      {Step::StArea{"geo", 6}, "Spatial Filter", "ST_Area(geo) > 6m\u00b2"},
      {Step::VectorNear{"emb", {1, 2}, 10}, "Vector Scan", "emb top-10 nearest"},
      {Step::SearchFilter{"hello", std::nullopt}, "Search Filter", "SEARCH('hello')"},
      {Step::SearchFilter{"hello", 2}, "Search Filter", "SEARCH('hello', typo => 2)"},
      {Step::Bm25Filter{"body", "cat", 0.5}, "BM25 Filter", "body match 'cat' score > 0.5"},
      {Step::ScoreProject{{{ScoreExpr::Lit{1}, "s"}, {ScoreExpr::Lit{2}, "t"}}}, "Score Project",
       "2 projection(s)"},
      {Step::WhereIsNull{"f", false}, "Filter", "f IS NULL"},
      {Step::WhereIsNull{"f", true}, "Filter", "f IS NOT NULL"},
      {Step::WhereNot{Step::WhereGt{"f", 1}}, "Filter", "NOT (...)"},
      {Step::WhereOr{{{Step::All{}}, {Step::All{}}, {}}}, "Filter", "OR (3 branches)"},
      {Step::Intersect{{Step::All{}, Step::Leaves{}}}, "Intersect", "2 branches"},
      {Step::Union{{Step::All{}}}, "Union", "1 branches"},
      {Step::Subtract{{}}, "Subtract", "0 branches"},
      {Step::GroupBy{{"a", "b"}}, "GroupBy", "a, b"},
      {Step::Having{{Step::WhereGt{"count", 1}}}, "Having", "filter"},
      {Step::Distinct{}, "Distinct", "deduplicate"},
      {Step::Sort{{{"a", true}, {"b", false}}}, "Sort", "a ASC, b DESC"},
      {Step::SortByVector{"emb", {1}, Metric::L2}, "Vector Sort", "emb"},
      {Step::SortByExpr{ScoreExpr::Lit{1}, true}, "Score Sort", "ASC"},
      {Step::SortByExpr{ScoreExpr::Lit{1}, false}, "Score Sort", "DESC"},
      {Step::Skip{5}, "Offset", "5"},
      {Step::Take{10}, "Limit", "10"},
      {Step::Select{{"a", "__AGG__COUNT__*"}}, "Project", "a, __AGG__COUNT__*"},
  };
  Pipeline steps;
  for (const Case& k : cases) steps.push_back(k.step);
  // The flag consults the first Collection step, wherever it stands.
  steps.insert(steps.begin(), Step::Collection{c});
  // The inserted Collection is row 0, which no case checks; the first case, One{7}, is therefore
  // row 1 with seq 1.
  std::vector<ResultRow> rows = explain_plan_rows(db, SelectQuery{SelectQuery::PipelineForm{steps}});
  // Fatal on a mismatch, since the loop below reads rows[i + 1] for every case and would run past
  // a shorter result.
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  // One flag per alternative of the step variant, sized from the type itself, so an alternative
  // added later starts out as untested.
  std::vector<bool> kinds(std::variant_size_v<Step::Variant>);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    kinds[k.step.index()] = true;
    // The expected row is built as an object and written by the same writer as the real one, so
    // quotes inside a detail, as in f = "a\"b", are escaped alike on both sides.
    JsonValue::Object o;
    o.insert_or_assign("step", JsonValue::string(k.label));
    o.insert_or_assign("detail", JsonValue::string(k.detail));
    o.insert_or_assign("seq", JsonValue::from_u64(i + 1));
    if (k.index) o.insert_or_assign("index", JsonValue::string("btree"));
    EXPECT_EQ(text(rows[i + 1]), write_json_value(JsonValue::object(std::move(o))));
  }
  for (size_t k = 0; k < kinds.size(); ++k) EXPECT_TRUE(kinds[k]) << "kind " << k << " untested";

  // Without a Collection step no row carries the index key.
  std::vector<ResultRow> bare =
      explain_plan_rows(db, SelectQuery{SelectQuery::PipelineForm{{Step::WhereGt{"f", 1}}}});
  // The index on f still exists in db, yet the row lacks the key: without a Collection step there
  // is no collection to look the index up in. The numbering starts at 0 here because nothing was
  // inserted in front.
  EXPECT_EQ(text(bare[0]), R"({"detail":"f > 1","seq":0,"step":"Index Scan"})");
}

// These queries explain to one row whose detail, where there is one, gives counts taken from the
// query's shape. Default hops and repeated outputs are therefore enough, and the database stays
// empty.
TEST(Explain, GraphForms) {
  Database db;
  MatchQuery m;
  m.hops.resize(2);
  m.outputs.resize(3, MatchOutput{OutputExpr{OutputExpr::Count{}}, "n"});
  // The size check is EXPECT_EQ because a fatal ASSERT_EQ can't be used in a lambda that returns a
  // value.
  auto one = [&](SelectQuery q) {
    auto rows = explain_plan_rows(db, q);
    EXPECT_EQ(rows.size(), 1u);
    return text(rows[0]);
  };
  EXPECT_EQ(one(SelectQuery{SelectQuery::Match{m}}),
            R"({"detail":"hops: 2, returns: 3, group_by: 0","step":"MATCH Aggregate"})");
  // A single grouping key moves just the last count, from group_by: 0 to group_by: 1.
  m.group_by = {{{"a", "x"}}};
  EXPECT_EQ(one(SelectQuery{SelectQuery::Match{m}}),
            R"({"detail":"hops: 2, returns: 3, group_by: 1","step":"MATCH Aggregate"})");
  // A union counts its arms alone; the hops and outputs inside the three copies of m don't appear.
  EXPECT_EQ(one(SelectQuery{SelectQuery::MatchUnion{{m, m, m}, std::nullopt, true, std::nullopt}}),
            R"({"detail":"arms: 3","step":"MATCH Aggregate UNION"})");
  // The shortest path and the join have no detail key, so default-made queries do.
  EXPECT_EQ(one(SelectQuery{SelectQuery::ShortestPath{}}), R"({"step":"Shortest Path"})");
  EXPECT_EQ(one(SelectQuery{MultiFromJoin{}}), R"({"step":"Multi-FROM Join"})");
}

// The second argument is in seconds and is printed in milliseconds, as a string with three
// decimals: 0.000042 gives "0.042", and 12.3456789 is 12345.6789 ms, rounded to "12345.679". A
// negative time is shown as "0.000".
TEST(Explain, AnalyzeRow) {
  EXPECT_EQ(text(analyze_row(0, 0.000042)),
            R"({"rows":0,"step":"Actual Results","time_ms":"0.042"})");
  EXPECT_EQ(text(analyze_row(7, 12.3456789)),
            R"({"rows":7,"step":"Actual Results","time_ms":"12345.679"})");
  EXPECT_EQ(text(analyze_row(1, -1.0)), R"({"rows":1,"step":"Actual Results","time_ms":"0.000"})");
}

}  // namespace
}  // namespace qv
