/*
 * Writes edges into small databases, mostly in memory, and checks what the adjacency lists, the
 * metadata store, the key index and the change list hold afterwards. Most expectations go through
 * one helper that turns a node's outgoing edges into JSON texts, so they cover the joining of
 * number columns with stored JSON as well. Writes that refuse bad text are set against the apply_
 * steps, which accept it. The closing tests cover lookups by node and document.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"

namespace qv {
namespace {

std::vector<std::string> metas(const Database& db, std::string_view from) {
  std::vector<std::string> out;
  auto list = db.adjacent_edges(seahash(from));
  if (!list) return out;
  for (const Edge& e : list->edges()) {
    auto m = db.edge_metadata(e);
    out.push_back(m ? write_json_value(*m) : "<none>");
  }
  return out;
}

struct Recorder : ChangeListener {
  std::vector<ChangeSet> seen;
  void on_change(const ChangeSet& c) override { seen.push_back(c); }
};

TEST(DatabaseEdges, InsertEdgeStoresNumbersInColumnsAndTheRestAsJson) {
  Database db;
  db.insert_edge("a", "b", "T", R"({"w":2,"ok":true,"tag":"t"})");
  const Edge& e = db.adjacency.forward[seahash("a")][0];
  // The metadata number is also the row in every column of the type: 0 finds both the JSON rest
  // and values[0] of "w".
  EXPECT_EQ(e.meta, 0u);
  EXPECT_EQ(write_json_value(*db.adjacency.meta.get(0)), R"({"tag":"t"})");
  auto& cols = db.adjacency.meta_columns[seahash("T")];
  EXPECT_EQ(cols["w"].values, std::vector<double>{2.0});
  EXPECT_TRUE(cols["ok"].is_bool);
  EXPECT_EQ(metas(db, "a"), std::vector<std::string>{R"({"ok":true,"tag":"t","w":2})"});

  // Objects of numbers alone store null; an empty object, null and arrays read as none.
  db.insert_edge("a", "b", "T", R"({"w":2.0})");
  db.insert_edge("a", "b", "T", "{}");
  db.insert_edge("a", "b", "T", "null");
  db.insert_edge("a", "b", "T", "[1]");
  EXPECT_TRUE(db.adjacency.meta.get(1)->is_null());
  EXPECT_EQ(metas(db, "a"), (std::vector<std::string>{R"({"ok":true,"tag":"t","w":2})",
                                                      R"({"w":2})", "<none>", "<none>", "<none>"}));
  // The five inserts took numbers 0 to 4, even the three whose metadata reads as none.
  EXPECT_EQ(db.adjacency.meta.size(), 5u);  // every edge with metadata gets a number
}

// insert_edge notes the type before it parses the metadata, so a parse error leaves "T" pending
// though no edge or type name was stored.
TEST(DatabaseEdges, InsertEdgeErrorChangesOnlyTheChangeList) {
  Database db;
  auto rec = std::make_shared<Recorder>();
  db.listeners.emplace_back(1, rec);
  EXPECT_THROW(db.insert_edge("a", "b", "T", "{"), JsonError);
  EXPECT_EQ(db.pending_edge_types, std::vector<std::string>{"T"});
  EXPECT_TRUE(db.adjacency.forward.empty());
  EXPECT_TRUE(db.adjacency.type_names.empty());
  // The logged write refuses before anything, the change list included.
  db.pending_edge_types.clear();
  EXPECT_THROW(db.link_meta("a", "b", "T", ""), JsonError);
  EXPECT_TRUE(db.pending_edge_types.empty());
}

TEST(DatabaseEdges, EdgeWritesReportTheirTypesOnce) {
  Database db;
  auto rec = std::make_shared<Recorder>();
  db.listeners.emplace_back(1, rec);
  // While bulk is nonzero the writes only gather types. Once it is back at 0, after_write hands
  // them over as a single change set; "z" is in it although there was no such edge to unlink.
  db.bulk = 1;
  db.link("a", "b", "x");
  db.link("a", "b", "x");
  db.link_meta("a", "b", "y", "{}");
  db.unlink("a", "b", "z");
  db.bulk = 0;
  db.after_write();
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_EQ(rec->seen[0].edge_types, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(DatabaseEdges, KeyedInsertUpdatesInPlaceAndClearsOldNumbers) {
  Database db;
  db.insert_edge("a", "b", "T", R"({"_key":"k","w":1,"old":5})");
  db.insert_edge("a", "c", "T", R"({"_key":"k","w":2})");
  EXPECT_EQ(db.adjacency.forward[seahash("a")].size(), 1u);
  // The second insert names "c", but source, type and _key match the first edge, so that edge is
  // updated and still points at "b".
  EXPECT_EQ(db.adjacency.forward[seahash("a")][0].peer, seahash("b"));
  // NaN marks a row without a value in the column; a leftover 5 would show up again in the
  // metadata as "old".
  EXPECT_TRUE(std::isnan(db.adjacency.meta_columns[seahash("T")]["old"].values[0]));
  EXPECT_EQ(metas(db, "a"), std::vector<std::string>{R"({"_key":"k","w":2})"});
}

TEST(DatabaseEdges, UpdateEdgeMovesTheKeyIndexToTheNewKey) {
  Database db;
  db.link_meta("a", "b", "T", R"({"_key":"old"})");
  EXPECT_EQ(db.update_edge("a", "b", "T", "{}", R"({"_key":"new"})"), 1u);
  const uint64_t a = seahash("a"), t = seahash("T");
  // The index key holds source, type and key hash but not the target, which is why the later write
  // to "c" reaches the edge to "b".
  EXPECT_FALSE(db.adjacency.key_index.contains(EdgeKey{a, t, seahash("old")}));
  EXPECT_TRUE(db.adjacency.key_index.contains(EdgeKey{a, t, seahash("new")}));
  db.link_meta("a", "c", "T", R"({"_key":"new","v":1})");  // reaches the edge
  EXPECT_EQ(metas(db, "a"), std::vector<std::string>{R"({"_key":"new","v":1})"});
  db.link_meta("a", "b", "T", R"({"_key":"old"})");  // names no edge any more
  EXPECT_EQ(db.adjacency.edge_count(), 2u);
}

TEST(DatabaseEdges, MemoryStepsTreatNonObjectPropsAsNoCondition) {
  // Replay of an older log may hold such texts; the logged writes refuse them.
  Database db;
  db.link_meta("a", "b", "T", R"({"w":1})");
  db.link_meta("a", "b", "T", R"({"w":2})");
  EXPECT_EQ(db.apply_update_edge("a", "b", "T", "[]", "nope"), 2u);
  EXPECT_THROW(db.update_edge("a", "b", "T", "[]", "{}"), JsonError);
  EXPECT_THROW(db.unlink_where("a", "b", "T", "{"), JsonError);
  EXPECT_EQ(db.adjacency.edge_count(), 2u);
  // A condition that cannot be read matches every edge of that source, target and type, so both
  // are removed.
  EXPECT_EQ(db.apply_unlink_where("a", "b", "T", "oops"), 2u);
  EXPECT_EQ(db.adjacency.edge_count(), 0u);
}

TEST(DatabaseEdgeLookups, EmptyListsStayAndCompactListsWin) {
  Database db;
  EXPECT_FALSE(db.adjacent_edges(seahash("a")));
  db.link("a", "b", "T");
  db.unlink("a", "b", "T");
  auto list = db.adjacent_edges(seahash("a"));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->edges().empty());
  ASSERT_TRUE(db.collect_node_edges(seahash("b")));

  // Gives "a" a real edge again, so the failed lookup below comes from the compact list lacking
  // "a", not from an empty graph.
  db.link("a", "b", "T");
  CompactEdgeList compact;
  compact.records = {{7, 8, kNoEdgeMeta}};
  compact.index[seahash("z")] = {0, 1};
  db.adjacency.compact_forward = compact;
  EXPECT_FALSE(db.adjacent_edges(seahash("a")));  // only the compact list is consulted
  EXPECT_EQ(db.adjacent_edges(seahash("z"))->edges()[0].peer, 7u);
  EXPECT_TRUE(db.collect_node_edges(seahash("b")));
}

TEST(DatabaseEdges, FileBackedMetadataReadsBack) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv_dbedges_XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  {
    // The inner scope destroys the database before its directory is removed.
    Database db;
    db.adjacency = EdgeMetaStore::open(dir);
    db.link_meta("a", "b", "T", R"({"s":"x","w":1.5})");
    // Metadata is written on both sides of the remap, and both must read back.
    db.adjacency.meta.remap();
    db.link_meta("a", "c", "T", R"({"s":"y"})");
    EXPECT_EQ(db.update_edge("a", "b", "T", R"({"s":"x"})", R"({"s":"z","w":3})"), 1u);
    EXPECT_EQ(metas(db, "a"), (std::vector<std::string>{R"({"s":"z","w":3})", R"({"s":"y"})"}));
  }
  std::filesystem::remove_all(dir);
}

TEST(DatabaseNodeLookups, PayloadSlugAndRange) {
  Database db;
  db.put("p/1", R"({"_collection":"p","n":1})");
  uint64_t id = seahash("p/1");
  EXPECT_EQ(db.node_payload(id)->get("n")->as_u64(), 1u);
  EXPECT_EQ(db.slug_of(id), (ResultRow{.slug = "p/1", .payload = std::nullopt, .id = id}));
  EXPECT_EQ(*db.node_text_copy(id), "p/1");
  EXPECT_FALSE(db.slug_of(1));
  EXPECT_FALSE(db.node_geometry(id));
  EXPECT_FALSE(
      db.field_index_range(seahash("p"), "n", KeyBound::unbounded(), KeyBound::unbounded()));
  auto loc = db.payload_location(id);
  // "n" holds a number, so it yields no text; "_key" was added by put from the slug, "p/1" giving
  // "1".
  EXPECT_FALSE(payload_text_field(db.payload_store, "n", 5, loc->offset, loc->length));
  EXPECT_EQ(payload_text_field(db.payload_store, "_key", 5, loc->offset, loc->length)->second, "1");
  std::vector<std::string> list = {"a", "b"};
  EXPECT_TRUE(string_list_contains("b", list));
  EXPECT_FALSE(string_list_contains("c", list));
}

}  // namespace
}  // namespace qv
