/*
 * Feeds small hand-built inputs to helpers that flatten schemas, id sets, graph paths, edge counts
 * and raw bytes into lists, and compares the results with exact values. Some tests need just local
 * vectors and maps; those for projected rows and path relationships first fill a Database, whose
 * documents are then looked up by the seahash of their slug. Rows are compared through
 * write_json_value, so member order and number format are part of what is checked. Where the
 * source is a hash map, the result is sorted before comparison, because its iteration order is
 * unspecified.
 */
#include "core/list_routines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"

namespace qv {
namespace {

// Leaves the other members of FieldDef at their defaults; a test that needs a generated column
// sets that member afterwards.
FieldDef column(std::string name, ColumnType ty) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  return f;
}

// A Geo pair leaves the vectors; the row keeps the member it was read from (as written, not
// narrowed to floats), and takes the floats only where it has no such member.
TEST(ListRoutines, GeoPairsMoveIntoTheRowAndOtherPairsStayInOrder) {
  const std::vector<FieldDef> fields = {column("at", ColumnType::Geo),
                                        column("emb", ColumnType::Vector)};
  // "at" stands between two pairs that stay, so removing it must close the gap without swapping
  // "emb" and "free". "free" has no declared column and is kept too. The NaN would show up in the
  // row if the floats replaced the member already there.
  std::vector<std::pair<std::string, std::vector<float>>> vectors = {
      {"emb", {1, 2}},
      {"at", {1.5f, std::numeric_limits<float>::quiet_NaN()}},
      {"free", {3}},
  };
  JsonValue row = parse_json(R"({"at":[1.5,59.91],"x":1})");
  retain_vector_fields(vectors, fields, row.as_object());
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0].first, "emb");
  EXPECT_EQ(vectors[1].first, "free");
  EXPECT_EQ(write_json_value(*row.get("at")), "[1.5,59.91]");

  // JSON has no infinity, so that coordinate is written as null, while the float 2 comes out as
  // 2.0.
  std::vector<std::pair<std::string, std::vector<float>>> rows_form = {
      {"at", {std::numeric_limits<float>::infinity(), 2}}};
  JsonValue other = parse_json("{}");
  retain_vector_fields_rows(rows_form, fields, other.as_object());
  EXPECT_TRUE(rows_form.empty());
  EXPECT_EQ(write_json_value(other), R"({"at":[null,2.0]})");
}

TEST(ListRoutines, GeneratedColumnsInDeclarationOrder) {
  std::vector<FieldDef> fields = {column("a", ColumnType::Text), column("b", ColumnType::Text),
                                  column("c", ColumnType::Text)};
  // The last column gets its expression first, so the expected order a, c can come only from the
  // positions in the list. "b" has no expression and is left out.
  fields[2].generated = GenExpr{.kind = GenExpr::Kind::Field, .text = "b", .args = {}};
  fields[0].generated = GenExpr{.kind = GenExpr::Kind::Lit, .text = "fixed", .args = {}};
  const auto got = collect_generated_columns(fields);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "a");
  EXPECT_EQ(got[0].second.text, "fixed");
  EXPECT_EQ(got[1].first, "c");
  EXPECT_EQ(got[1].second.kind, GenExpr::Kind::Field);
}

TEST(ListRoutines, ProjectedRowsSkipUnknownIdsAndKeepOrder) {
  Database db;
  db.put("p/2", "{}");
  db.put("p/1", "{}");
  // The ids run against the order of the puts, and 42 belongs to neither document: it is dropped
  // without leaving an empty row.
  const std::vector<uint64_t> ids = {seahash("p/1"), 42, seahash("p/2")};
  const auto rows = collect_projected_rows(ids, db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].slug, "p/1");
  EXPECT_EQ(rows[0].id, seahash("p/1"));
  EXPECT_FALSE(rows[0].payload);
  EXPECT_EQ(rows[1].slug, "p/2");
}

TEST(ListRoutines, IdListsFromSetsAndIndexEntries) {
  // Just the keys of the map matter: 1 and 3 are filtered out, and 5 and 9 keep their input order.
  const std::vector<uint64_t> set = {5, 1, 9, 3};
  const absl::flat_hash_map<uint64_t, int> seen = {{1, 0}, {3, 0}};
  EXPECT_EQ(collect_ids_from_iter(set, seen), (std::vector<uint64_t>{5, 9}));

  // Ids under the null key count like the others, and an empty list adds nothing: 7, 8, then 2.
  const std::vector<std::pair<IndexKey, std::vector<uint64_t>>> entries = {
      {IndexKey::null(), {7, 8}}, {IndexKey::boolean(true), {}}, {IndexKey::number(1), {2}}};
  EXPECT_EQ(collect_ids_chain(entries), (std::vector<uint64_t>{7, 8, 2}));
}

TEST(ListRoutines, PathRelationshipsFollowTheRecordedEdgeType) {
  Database db;
  db.put("n/a", "{}");
  db.put("n/b", "{}");
  // Two edges join the same pair of nodes. The unwanted type is linked first, so taking whichever
  // edge comes first would return the tag "o".
  db.link_meta("n/a", "n/b", "OTHER", R"({"tag":"o"})");
  db.link_meta("n/a", "n/b", "KNOWS", R"({"tag":"k"})");
  db.link("n/b", "n/gone", "KNOWS");
  const uint64_t a = seahash("n/a"), b = seahash("n/b"), gone = seahash("n/gone");
  // Maps a reached node to its predecessor and the hash of the edge type that led there. The step
  // from a to b is therefore read from the entry of b.
  const absl::flat_hash_map<uint64_t, std::pair<uint64_t, uint64_t>> reached = {
      {b, {a, seahash("KNOWS")}}, {gone, {b, seahash("KNOWS")}}};
  const std::vector<uint64_t> path = {a, b, gone};
  const auto rels = collect_path_relationships(path, reached, db);
  ASSERT_EQ(rels.size(), 2u);
  EXPECT_EQ(rels[0].from, "n/a");
  EXPECT_EQ(rels[0].to, "n/b");
  EXPECT_EQ(rels[0].type, "KNOWS");
  ASSERT_TRUE(rels[0].meta);
  EXPECT_EQ(write_json_value(*rels[0].meta), R"({"tag":"k"})");
  EXPECT_EQ(rels[1].from, "n/b");
  EXPECT_FALSE(rels[1].to);  // the target was never stored as a document
  EXPECT_FALSE(rels[1].meta);
  EXPECT_EQ(rels[1].type_hash, seahash("KNOWS"));

  const std::vector<uint64_t> one = {a};
  EXPECT_TRUE(collect_path_relationships(one, reached, db).empty());
  // The step ends at a, which has no entry in the map, so the call throws instead of leaving the
  // step out.
  const std::vector<uint64_t> unreached = {b, a};
  EXPECT_THROW(collect_path_relationships(unreached, reached, db), FatalError);
}

TEST(ListRoutines, ShowEdgeRowsHaveTheirKeysAndNoRowsForAnEmptyMap) {
  const auto from = show_edge_rows_from("users", {{"FOLLOWS", 2}, {"LIKES", 1}});
  ASSERT_EQ(from.size(), 2u);
  EXPECT_EQ(write_json_value(*from[0].payload), R"({"count":2,"from":"users","type":"FOLLOWS"})");
  // These rows stand for counts, not stored documents, hence the empty slug and the id 0.
  EXPECT_TRUE(from[0].slug.empty());
  EXPECT_EQ(from[0].id, 0u);
  const auto between = show_edge_rows_between("users", "posts", {{"WROTE", 3}});
  EXPECT_EQ(write_json_value(*between[0].payload),
            R"({"count":3,"from":"users","to":"posts","type":"WROTE"})");
  EXPECT_TRUE(show_edge_rows({}).empty());
  // The key is ordered source, type, target, while the payload is written with its members in
  // alphabetical order.
  const auto all = show_edge_rows({{{"a", "T", "b"}, 4}});
  EXPECT_EQ(write_json_value(*all[0].payload), R"({"count":4,"from":"a","to":"b","type":"T"})");
}

TEST(ListRoutines, SearchDeclarationsAndHnswFields) {
  absl::flat_hash_map<std::string, TableSchema> schemas;
  TableSchema docs;
  docs.collection = "docs";
  docs.indexes.search = {{"title", "body"}, {"tags"}};
  docs.indexes.vector = {"emb", "img"};
  TableSchema notes;
  notes.collection = "notes";
  notes.indexes.vector = {"emb"};
  schemas["docs"] = docs;
  schemas["notes"] = notes;

  auto decls = collect_search_declarations(schemas);
  // "tags" sorts before "title", so the second declared group comes first here. "notes" declares
  // no search and adds no entry.
  std::sort(decls.begin(), decls.end());
  ASSERT_EQ(decls.size(), 2u);
  EXPECT_EQ(decls[0], (std::pair<std::string, std::vector<std::string>>{"docs", {"tags"}}));
  EXPECT_EQ(decls[1].second, (std::vector<std::string>{"title", "body"}));

  // Parameters are keyed by field name alone. "emb" has none here and gets 16 and 200.
  const absl::flat_hash_map<std::string, std::pair<uint64_t, uint64_t>> params = {
      {"img", {32, 400}}};
  auto fields = collect_hnsw_fields(schemas, params);
  std::sort(fields.begin(), fields.end(),
            [](const HnswFieldParams& x, const HnswFieldParams& y) { return x.field < y.field; });
  ASSERT_EQ(fields.size(), 2u);  // "emb" is declared twice and listed once
  EXPECT_EQ(fields[0], (HnswFieldParams{"emb", 16, 200}));
  EXPECT_EQ(fields[1], (HnswFieldParams{"img", 32, 400}));
}

TEST(ListRoutines, U16PerRecordIgnoresAPartialTailAndRefusesTinyRecords) {
  // The first two bytes of a record are read low byte first. With size 3, records start at offsets
  // 0 and 3, giving 0x0201 and 0x1234; 0xff and 0x00 are skipped and the lone 0x78 is dropped.
  // Sizes 1 and 0 cannot hold a two-byte value.
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0xff, 0x34, 0x12, 0x00, 0x78};
  EXPECT_EQ(collect_u16_per_record(bytes, 3), (std::vector<uint16_t>{0x0201, 0x1234}));
  EXPECT_EQ(collect_u16_per_record(bytes, 2), (std::vector<uint16_t>{0x0201, 0x34ff, 0x0012}));
  EXPECT_THROW(collect_u16_per_record(bytes, 1), FatalError);
  EXPECT_THROW(collect_u16_per_record(bytes, 0), FatalError);
}

}  // namespace
}  // namespace qv
