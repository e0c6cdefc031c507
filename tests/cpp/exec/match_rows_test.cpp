/*
 * Turns matched rows, each a start id with the ids and slugs its hops reached, into named JSON
 * bindings and path objects, and compares their serialized text, so number format and member order
 * count too. The parameterized cases run once on an in-memory database and once on the same writes
 * reopened paged. Rows come either from expand_match_pattern and run_match_query, or by hand where
 * a shape such as missing slugs or a short hop list is wanted.
 */
#include "exec/match_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "exec/match_expand.h"
#include "match_fixture.h"

namespace qv {
namespace {

using namespace testing_match;

// p/a -T{since:2020, w:3}-> p/b -T-> p/c, p/a -U-> p/b, p/c -V-> p/b.
void path_graph(Database& db) {
  // The n values differ, so one number tells which document a variable was bound to.
  doc(db, "p/a", "p", R"("n":1)");
  doc(db, "p/b", "p", R"("n":2)");
  doc(db, "p/c", "p", R"("n":3)");
  // Only this edge has metadata. The U edge below joins the same two nodes without any, so the
  // attributes in a result show which of the two was picked.
  db.link_meta("p/a", "p/b", "T", R"({"since":"2020","w":3})");
  db.link("p/b", "p/c", "T");
  db.link("p/a", "p/b", "U");
  db.link("p/c", "p/b", "V");
}

std::string text(const JsonValue& v) { return write_json_value(v); }
// The placeholder is not valid JSON, so an unbound variable cannot be mistaken for one bound to
// null or {}.
std::string bound(const BindingRow& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? std::string("<unbound>") : text(it->second);
}
// The member n of a bound document.
std::string n_of(const BindingRow& row, const std::string& name) {
  auto it = row.find(name);
  if (it == row.end()) return "<unbound>";
  const JsonValue* n = it->second.is_object() ? it->second.as_object().find("n") : nullptr;
  return n ? text(*n) : "<no n>";
}

// The first slug becomes start_id and the rest hop_ids, in order. The slugs are moved into
// path_slugs last because the ids are hashed from the same vector.
MatchRow row_of(std::vector<std::string> slugs, std::vector<uint64_t> ends = {}) {
  MatchRow r;
  if (!slugs.empty()) r.start_id = id(slugs.front());
  for (size_t i = 1; i < slugs.size(); ++i) r.hop_ids.push_back(id(slugs[i]));
  r.path_slugs = std::move(slugs);
  r.segment_ends = std::move(ends);
  return r;
}

class MatchRowsTest : public PagedParam {};

TEST_P(MatchRowsTest, PathValues) {
  MatchDb db(GetParam(), path_graph);
  const std::vector<HopPattern> ranged = {hop("c", "T", 1, 2)};
  PathVarsInput in;
  in.hops = ranged;
  in.path_var = "p";
  // One variable-length hop over three nodes: both steps described by the same hop.
  std::vector<BindingRow> rows =
      path_vars_to_json(*db, std::vector<MatchRow>{row_of({"p/a", "p/b", "p/c"}, {2})}, in);
  ASSERT_EQ(rows.size(), 1u);
  // Segment end 2 is where the hop stops in path_slugs, so steps 0->1 and 1->2 both belong to
  // hops[0]. The first finds the edge with metadata, the second one without, which gives {}.
  EXPECT_EQ(bound(rows[0], "p"),
            R"({"length":2,"nodes":["p/a","p/b","p/c"],"relationships":[)"
            R"({"attrs":{"since":"2020","w":3},"from":"p/a","to":"p/b","type":"T"},)"
            R"({"attrs":{},"from":"p/b","to":"p/c","type":"T"}]})");

  // A single node, and no slugs at all.
  MatchRow lone = row_of({"p/a"});
  // One hop id that equals the start: the length must come from the slugs, where one node means 0
  // steps, and not from the number of hop ids.
  lone.hop_ids = {id("p/a")};
  MatchRow empty = lone;
  empty.path_slugs.clear();
  rows = path_vars_to_json(*db, std::vector<MatchRow>{lone, empty}, in);
  EXPECT_EQ(bound(rows[0], "p"), R"({"length":0,"nodes":["p/a"],"relationships":[]})");
  // An unguarded size minus one would wrap around here, as the slug list is empty.
  EXPECT_EQ(bound(rows[1], "p"), R"({"length":0,"nodes":[],"relationships":[]})");

  // Two hops without segment ends step 0->1 and 1->2; a backward hop names the edge's own
  // direction; a step no edge of the type joins gives the empty type and attrs.
  HopPattern back = hop("x", "V");
  // The graph stores V as p/c->p/b, so the walk from p/b to p/c matches it only backward. The
  // relationship then starts at p/c while nodes keeps the walk order.
  back.backward = true;
  const std::vector<HopPattern> two = {hop("b", "U"), back};
  in.hops = two;
  rows = path_vars_to_json(*db, std::vector<MatchRow>{row_of({"p/a", "p/b", "p/c"})}, in);
  EXPECT_EQ(bound(rows[0], "p"),
            R"({"length":2,"nodes":["p/a","p/b","p/c"],"relationships":[)"
            R"({"attrs":{},"from":"p/a","to":"p/b","type":"U"},)"
            R"({"attrs":{},"from":"p/c","to":"p/b","type":"V"}]})");
  // T and U join p/a to p/b but V does not, so the first step falls back to the walk's own from
  // and to. The second step is still resolved by itself.
  const std::vector<HopPattern> wrong = {hop("b", "V"), hop("c", "T")};
  in.hops = wrong;
  rows = path_vars_to_json(*db, std::vector<MatchRow>{row_of({"p/a", "p/b", "p/c"})}, in);
  EXPECT_EQ(bound(rows[0], "p"),
            R"({"length":2,"nodes":["p/a","p/b","p/c"],"relationships":[)"
            R"({"attrs":{},"from":"p/a","to":"p/b","type":""},)"
            R"({"attrs":{},"from":"p/b","to":"p/c","type":"T"}]})");
}

TEST_P(MatchRowsTest, EdgeAndNodeVariables) {
  MatchDb db(GetParam(), path_graph);
  HopPattern single = hop("b", "T");
  single.edge_var = "e";
  // Without a type, hop() stores edge_type 0, which matches edges of any type.
  HopPattern any = hop("b");
  any.edge_var = "e";
  HopPattern ranged = hop("b", "T", 1, 3);
  ranged.edge_var = "e";
  const std::vector<uint64_t> starts = {id("p/a")};
  struct Case {
    HopPattern hop;
    bool attributes;
    std::vector<std::string> want;  // e per row
  };
  // From p/a, T alone gives one row and any type gives two. One to three T hops reach p/b and p/c,
  // where no T edge leaves, so that is two rows as well. A variable-length hop has no single edge
  // to describe, so e is {} even with attributes on.
  const std::vector<Case> cases = {
      {single, true, {R"({"since":"2020","w":3})"}},
      // Any type: the T edge carries its numbers, the U edge nothing.
      {any, true, {R"({"since":"2020","w":3})", "{}"}},
      {single, false, {"{}"}},
      {ranged, true, {"{}", "{}"}},
  };
  for (const Case& c : cases) {
    const std::vector<HopPattern> hops = {c.hop};
    std::vector<MatchRow> rows = expand_match_pattern(*db, starts, hops);
    std::vector<BindingRow> out =
        project_match_rows(*db, rows, hops, std::string("a"), c.attributes, nullptr, std::nullopt);
    std::vector<std::string> got;
    for (const BindingRow& r : out) got.push_back(bound(r, "e"));
    // Only the in-memory run checks row order, T before U as linked. The paged run compares sorted
    // copies, so its order is left open.
    if (GetParam()) std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    if (GetParam()) std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.hop.target << " " << c.attributes << " " << c.hop.max_hops;
    for (const BindingRow& r : out) EXPECT_EQ(n_of(r, "a"), "1");
  }

  // Only the start named: hop targets stay unbound, the edge variable is still bound.
  const std::vector<HopPattern> hops = {single};
  NameSet only_a = {"a"};
  std::vector<BindingRow> out = project_match_rows(
      *db, expand_match_pattern(*db, starts, hops), hops, std::string("a"), true, &only_a, "p");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(bound(out[0], "b"), "<unbound>");
  EXPECT_EQ(bound(out[0], "e"), R"({"since":"2020","w":3})");
  // The path variable is not in the set either, yet it is bound: the set limits which node
  // documents are loaded.
  EXPECT_NE(bound(out[0], "p"), "<unbound>");
  // An empty set and no start variable: nothing loaded, rows still made.
  NameSet none;
  out = project_match_rows(*db, expand_match_pattern(*db, starts, hops), hops, std::nullopt, false,
                           &none, std::nullopt);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(bound(out[0], "a"), "<unbound>");

  // A row shorter than the hop list leaves the missing hop unbound.
  const std::vector<HopPattern> two = {hop("b", "T"), hop("c", "T")};
  // Two hops but one hop id: c has no id to look up, and reading a second one would run past the
  // end.
  MatchRow short_row = row_of({"p/a", "p/b"});
  out = project_match_rows(*db, std::vector<MatchRow>{short_row}, two, std::nullopt, false,
                           nullptr, "p");
  EXPECT_EQ(n_of(out[0], "b"), "2");
  EXPECT_EQ(bound(out[0], "c"), "<unbound>");
}

// Edge attributes can also come from numeric columns, with hop_edge_slots choosing the entry. The
// edge is linked without metadata, so whatever e shows was read from the lanes.
TEST(MatchRowsLanes, NumericLaneValues) {
  Database db;
  doc(db, "p/a", "p");
  doc(db, "p/b", "p");
  db.link("p/a", "p/b", "T");
  MetaColumn numbers;
  const double inf = std::numeric_limits<double>::infinity();
  // Whole numbers print without a fraction, except 2^53, which keeps its .0. NaN and infinity have
  // no JSON form, so x is left out while f stays.
  numbers.values = {3.0, 9007199254740992.0, -1.5, std::nan(""), inf, -4.0};
  MetaColumn flags;
  flags.is_bool = true;
  // The last flag is 2 and must read as true: any nonzero value counts, not just 1.
  flags.values = {0, 1, 0, 1, 0, 2};
  const std::vector<std::string> want = {
      R"({"f":false,"x":3})", R"({"f":true,"x":9007199254740992.0})", R"({"f":false,"x":-1.5})",
      R"({"f":true})",        R"({"f":false})",                        R"({"f":true,"x":-4})"};
  HopPattern h = hop("b", "T");
  h.edge_var = "e";
  const std::vector<HopPattern> hops = {h};
  const std::vector<HopLanes> lanes = {{{"x", &numbers}, {"f", &flags}}};
  PathVarsInput in;
  in.hops = hops;
  in.edge_attributes = true;
  in.hop_lanes = lanes;
  for (uint32_t slot = 0; slot < want.size(); ++slot) {
    MatchRow r = row_of({"p/a", "p/b"}, {1});
    r.hop_edge_slots = {slot};
    std::vector<BindingRow> out = path_vars_to_json(db, std::vector<MatchRow>{r}, in);
    EXPECT_EQ(bound(out[0], "e"), want[slot]) << "slot " << slot;
  }
}

TEST_P(MatchRowsTest, EdgesBetween) {
  MatchDb db(GetParam(), [](Database& d) {
    for (const char* s : {"p/a", "p/b", "p/c"}) doc(d, s, "p");
    d.link_meta("p/b", "p/a", "T", R"({"k":"v"})");
    d.link("p/a", "p/c", "T");
    d.link("p/c", "p/a", "T");
    d.link("p/a", "p/c", "U");
  });
  HopPattern u = hop("x", "T");
  u.undirected = true;
  auto rel = [&](std::string_view a, std::string_view b, const HopPattern& h) {
    return text(relationship_json(match_edges_between(*db, a, b, h)));
  };
  // No T edge leaves p/a for p/b, so the undirected hop takes the one stored the other way and
  // reports its stored direction.
  EXPECT_EQ(rel("p/a", "p/b", u), R"({"attrs":{"k":"v"},"from":"p/b","to":"p/a","type":"T"})");
  // T edges run both ways here. The one from the first argument to the second wins, so swapping
  // the arguments swaps from and to.
  EXPECT_EQ(rel("p/a", "p/c", u), R"({"attrs":{},"from":"p/a","to":"p/c","type":"T"})");
  EXPECT_EQ(rel("p/c", "p/a", u), R"({"attrs":{},"from":"p/c","to":"p/a","type":"T"})");
  HopPattern in = hop("x", "T");
  in.backward = true;
  EXPECT_EQ(rel("p/a", "p/b", in), R"({"attrs":{"k":"v"},"from":"p/b","to":"p/a","type":"T"})");
  EXPECT_EQ(rel("p/a", "p/b", hop("x", "T")), R"({"attrs":{},"from":"p/a","to":"p/b","type":""})");

  auto e = edge_between(*db, id("p/a"), id("p/c"), 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, "T");  // first edge to the target, whatever its type
  EXPECT_EQ(text(e->second), "{}");
  e = edge_between(*db, id("p/a"), id("p/c"), seahash("U"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, "U");
  // Type 0 accepts any type but not any direction: the only edge between these two starts at p/b.
  EXPECT_FALSE(edge_between(*db, id("p/a"), id("p/b"), 0));
}

TEST_P(MatchRowsTest, RunMatchQuery) {
  MatchDb db(GetParam(), path_graph);
  const std::vector<HopPattern> hops = {hop("b", "T"), hop("c", "T")};
  const std::vector<uint64_t> starts = {id("p/a")};
  EXPECT_TRUE(run_match_query(*db, {}, hops, "a", false, std::nullopt).empty());
  // Without hops the result is empty; the start is not returned as a row of its own.
  EXPECT_TRUE(run_match_query(*db, starts, {}, "a", false, std::nullopt).empty());
  // The U edge beside the first T edge would add a second row if hop types were ignored.
  std::vector<BindingRow> rows = run_match_query(*db, starts, hops, "a", false, "p");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(n_of(rows[0], "a"), "1");
  EXPECT_EQ(n_of(rows[0], "c"), "3");
  EXPECT_EQ(text(rows[0].at("p").as_object().find("nodes") ? *rows[0].at("p").as_object().find("nodes")
                                                          : JsonValue()),
            R"(["p/a","p/b","p/c"])");
}

INSTANTIATE_TEST_SUITE_P(MemoryAndPaged, MatchRowsTest, ::testing::Bool());

TEST(ProjectRowColumn, VariablesSpreadAndItemsReplace) {
  BindingRow row;
  row.emplace("a", parse_json(R"({"x":1,"y":2})"));
  row.emplace("n", JsonValue::from_u64(5));
  const std::vector<BindingRow> rows = {row};
  JsonValue::Object out;
  // x starts at 0 to show that spreading the object overwrites a column already there.
  out.insert_or_assign("x", JsonValue::from_u64(0));
  project_row_column(out, OutputExpr{OutputExpr::Var{"a"}}, "ignored", rows);
  EXPECT_EQ(text(JsonValue::object(out)), R"({"x":1,"y":2})");
  // A variable bound to a plain number has no members to spread, and an empty row list has no row
  // to read, so neither call changes out.
  project_row_column(out, OutputExpr{OutputExpr::Var{"n"}}, "n", rows);
  project_row_column(out, OutputExpr{OutputExpr::Var{"a"}}, "a", {});
  EXPECT_EQ(text(JsonValue::object(out)), R"({"x":1,"y":2})");
  project_row_column(out, OutputExpr{OutputExpr::Count{}}, "c", rows);
  // Both calls write column c and the later one wins: a.y is 2, while a count of the single row
  // would be 1.
  project_row_column(out, OutputExpr{OutputExpr::Prop{{"a", "y"}}}, "c", rows);
  EXPECT_EQ(text(JsonValue::object(out)), R"({"c":2,"x":1,"y":2})");
}

}  // namespace
}  // namespace qv
