// A graph written to topology files must read back the same: mapped in paged mode (alone and
// under later writes, removals and unlinks), after a checkpoint of the paged database, and
// imported into memory. The in-memory database that wrote the files is the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/topology_export.h"
#include "geo/geojson.h"
#include "storage/file_io.h"
#include "storage/storage_test_util.h"

namespace qv {
namespace {

using qv::testing::TempDir;

constexpr int64_t kClock = 1700000000000;

std::string numbered(std::string_view prefix, uint64_t i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// A database in memory whose payload heap starts with the same bytes as `from`'s, so that
// payload locations written by one are valid in the other.
void share_payloads(const Database& from, Database& to) {
  to.now_override = kClock;
  if (from.payload_store.size() == 0) return;
  auto all = from.payload_store.read(0, static_cast<uint32_t>(from.payload_store.size()));
  ASSERT_TRUE(all);
  to.payload_store.append(*all);
}

TopologyFiles read_files(const std::string& dir) {
  TopologyFiles f;
  std::string* files[] = {&f.nodes, &f.adj_fwd, &f.adj_rev,  &f.idx,        &f.slugs,
                          &f.dict,  &f.spatial, &f.edgemeta, &f.collections};
  for (size_t k = 0; k < 9; ++k)
    *files[k] = read_whole_file(dir + "/" + std::string(kTopologyFileNames[k]));
  return f;
}

using EdgeRow = std::tuple<uint64_t, uint64_t, std::string>;

std::vector<EdgeRow> edge_rows(const Database& db, uint64_t id, bool outgoing) {
  std::vector<EdgeRow> rows;
  auto list = outgoing ? db.adjacent_edges(id) : db.collect_node_edges(id);
  if (!list) return rows;
  for (const Edge& e : list->edges()) {
    auto meta = db.edge_metadata(e);
    rows.emplace_back(e.peer, e.type_hash, meta ? write_json_value(*meta) : "-");
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::pair<uint64_t, std::vector<double>>> spatial_rows(const Database& db) {
  std::vector<std::pair<uint64_t, std::vector<double>>> rows;
  for (const auto& [id, m] : db.collect_spatial_entries()) {
    rows.emplace_back(id, std::vector<double>{m.centroid_lat, m.centroid_lon, m.bbox_min_lat,
                                              m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon});
  }
  return sorted(std::move(rows));
}

// Every lookup of `got` answers as `want` does, for the ids and collections given.
void expect_same_graph(const Database& want, const Database& got, std::span<const uint64_t> ids,
                       std::span<const std::string> collections) {
  for (uint64_t id : ids) {
    NodeRef w = want.node(id), g = got.node(id);
    ASSERT_EQ(w == nullptr, g == nullptr) << id;
    ASSERT_EQ(want.has_node(id), got.has_node(id)) << id;
    if (w) {
      EXPECT_EQ(w->slug, g->slug);
      EXPECT_EQ(w->collection, g->collection) << w->slug;
      ASSERT_EQ(w->spatial_meta == nullptr, g->spatial_meta == nullptr) << w->slug;
      if (w->spatial_meta) {
        EXPECT_EQ(*w->spatial_meta, *g->spatial_meta);
      }
      auto wl = want.payload_location(id), gl = got.payload_location(id);
      ASSERT_TRUE(wl && gl);
      EXPECT_EQ(wl->offset, gl->offset);
      EXPECT_EQ(wl->length, gl->length);
      EXPECT_EQ(want.node_text_copy(id), got.node_text_copy(id));
    } else {
      EXPECT_FALSE(got.payload_location(id));
    }
    ASSERT_EQ(edge_rows(want, id, true), edge_rows(got, id, true)) << id;
    ASSERT_EQ(edge_rows(want, id, false), edge_rows(got, id, false)) << id;
  }
  for (const std::string& c : collections) {
    uint64_t h = seahash(c);
    auto wm = want.collection_members(h), gm = got.collection_members(h);
    std::vector<uint64_t> wv = wm ? sorted(*wm) : std::vector<uint64_t>{};
    std::vector<uint64_t> gv = gm ? sorted(*gm) : std::vector<uint64_t>{};
    EXPECT_EQ(wv, gv) << c;
    EXPECT_EQ(std::adjacent_find(gv.begin(), gv.end()), gv.end()) << c;  // no id twice
    EXPECT_EQ(got.collection_name(h), std::optional<std::string_view>(c));
  }
  EXPECT_EQ(sorted(want.all_node_ids()), sorted(got.all_node_ids()));
  EXPECT_EQ(spatial_rows(want), spatial_rows(got));
}

// The reference: documents in a few collections (some without one, some with a point),
// parallel, keyed and self-loop edges with every kind of metadata, and edges whose endpoint
// holds no document (which the files leave out).
class PagedTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    ref.now_override = kClock;
    for (uint64_t i = 0; i < 3000; ++i) put_doc(ref, i, rng() % 6);
    for (uint64_t k = 0; k < 6000; ++k) link_random(ref, k);
    // Edges to slugs without a document: linked, then unlinked again in the reference once
    // the files are written (the writer leaves them out).
    for (uint64_t k = 0; k < 20; ++k) {
      ghosts.emplace_back(slug(rng() % 3000), numbered("ghost/", k), "haunts");
      ref.link(std::get<0>(ghosts.back()), std::get<1>(ghosts.back()), "haunts");
    }
    write_topology_files(ref, dir.path());
    for (const auto& [from, to, type] : ghosts) ref.unlink(from, to, type);
    for (uint64_t i = 0; i < 3200; ++i) ids.push_back(seahash(slug(i)));
    for (uint64_t k = 0; k < 20; ++k) ids.push_back(seahash(numbered("ghost/", k)));
  }

  static std::string slug(uint64_t i) { return numbered("doc/", i); }

  void put_doc(Database& db, uint64_t i, uint64_t coll) {
    std::string text = "{";
    if (coll < 5) text += "\"_collection\":\"" + collections[coll] + "\",";
    if (i % 4 == 0) {
      text += "\"geometry\":{\"type\":\"Point\",\"coordinates\":[" + std::to_string(i % 170) + "," +
              std::to_string(i % 80) + "]},";
    }
    text += "\"n\":" + std::to_string(i) + "}";
    uint64_t id = db.put(slug(i), text);
    // The put path leaves the summary to the geospatial upkeep; set it as that would.
    auto doc = db.node_payload(id);
    ASSERT_TRUE(doc);
    if (auto m = compute_spatial_meta(*doc)) {
      db.nodes[id].spatial_meta = std::make_unique<SpatialMeta>(*m);
    } else {
      db.nodes[id].spatial_meta.reset();
    }
  }

  // One random edge: plain, or with metadata of one of several shapes; every 10th repeats
  // the previous triple (a parallel edge).
  void link_random(Database& db, uint64_t k, uint64_t docs = 3000) {
    std::string from = slug(rng() % docs), to = slug(rng() % docs);
    if (k % 10 == 9 && last) std::tie(from, to) = *last;
    if (k % 97 == 0) to = from;
    last = {from, to};
    std::string type = numbered("type", k % 7);
    switch (rng() % 6) {
      case 0:
      case 1:
        db.link(from, to, type);
        break;
      case 2:
        db.link_meta(from, to, type, R"({"w":)" + std::to_string(k % 13) + R"(,"ok":true})");
        break;
      case 3:
        db.link_meta(from, to, type, R"({"label":"e)" + std::to_string(k) + R"(","w":2.5})");
        break;
      case 4:
        // Keyed: a later link_meta of the same (from, type, key) updates in place.
        db.link_meta(
            from, to, type,
            R"({"_key":"k)" + std::to_string(k % 50) + R"(","v":)" + std::to_string(k) + "}");
        break;
      default:
        db.link_meta(from, to, type, k % 2 ? "[1,2]" : "{}");
        break;
    }
  }

  std::mt19937_64 rng{42};
  std::optional<std::pair<std::string, std::string>> last;
  const std::vector<std::string> collections = {"people", "places", "things", "ideas", "misc"};
  std::vector<std::tuple<std::string, std::string, std::string>> ghosts;
  std::vector<uint64_t> ids;
  Database ref;
  TempDir dir;
};

TEST_F(PagedTopology, MappedFilesAnswerAsTheGraphInMemory) {
  Database paged;
  share_payloads(ref, paged);
  paged.topology = Topology::open(dir.path());
  ASSERT_TRUE(paged.has_topology());
  EXPECT_TRUE(paged.nodes.empty());
  expect_same_graph(ref, paged, ids, collections);
  // A few payloads read through the topology's locations.
  for (uint64_t i : {0, 7, 2999}) {
    EXPECT_EQ(write_json_value(*ref.node_payload(ids[i])),
              write_json_value(*paged.node_payload(ids[i])));
  }
  // Topology entries carry the topology bit in their metadata reference.
  bool flagged = false;
  for (uint64_t id : ids) {
    if (auto list = paged.adjacent_edges(id)) {
      for (const Edge& e : list->edges()) flagged |= e.meta != kNoEdgeMeta && !e.has_store_meta();
    }
  }
  EXPECT_TRUE(flagged);
}

TEST_F(PagedTopology, WritesRemovalsAndUnlinksOverTheMappedFiles) {
  Database paged;
  share_payloads(ref, paged);
  paged.topology = Topology::open(dir.path());
  auto both = [&](auto&& op) {
    op(ref);
    op(paged);
  };
  for (uint64_t round = 0; round < 400; ++round) {
    uint64_t i = rng() % 3200;  // doc/3000 to doc/3199 are new documents
    uint64_t coll = rng() % 6;
    switch (rng() % 6) {
      case 0:
        both([&](Database& db) { put_doc(db, i, coll); });
        break;
      case 1:
        both([&](Database& db) { db.apply_remove(slug(i)); });
        break;
      case 2: {
        // Unlink an edge the node has, whichever side holds it.
        auto rows = edge_rows(ref, seahash(slug(i)), true);
        if (rows.empty()) break;
        const auto& [peer, type_hash, meta] = rows[rng() % rows.size()];
        NodeRef target = ref.node(peer);
        const std::string* type = ref.adjacency.type_name(type_hash);
        if (!target || !type) break;
        std::string to = target->slug, t = *type;
        both([&](Database& db) { db.unlink(slug(i), to, t); });
        break;
      }
      default: {
        // New edges only: keyed metadata would update a topology edge in the reference
        // but add one over the mapped files, whose keys are not indexed.
        // Between documents, as the files keep no other edges.
        std::string from = slug(i), to = slug(rng() % 3200), type = numbered("type", round % 9);
        if (!ref.has_node(seahash(from)) || !ref.has_node(seahash(to))) break;
        bool with_meta = round % 2;
        both([&](Database& db) {
          if (with_meta) {
            db.link_meta(from, to, type, R"({"r":)" + std::to_string(round) + "}");
          } else {
            db.link(from, to, type);
          }
        });
        break;
      }
    }
  }
  EXPECT_GT(paged.topology_tombstones.nodes.size(), 10u);
  EXPECT_GT(paged.topology_tombstones.edges.size(), 10u);
  EXPECT_GT(paged.nodes.size(), 50u);
  expect_same_graph(ref, paged, ids, collections);

  // The checkpoint's input of the paged database keeps everything the files and memory
  // hold, less what was removed: written again and mapped, it still matches.
  TempDir dir2;
  write_topology_files(paged, dir2.path());
  Database again;
  share_payloads(paged, again);
  again.topology = Topology::open(dir2.path());
  expect_same_graph(ref, again, ids, collections);

  // And imported into memory.
  Database imported;
  share_payloads(paged, imported);
  imported.import_topology(read_files(dir2.path()));
  expect_same_graph(ref, imported, ids, collections);
}

TEST_F(PagedTopology, ImportRestoresTheGraph) {
  Database imported;
  share_payloads(ref, imported);
  TopologyFiles files = read_files(dir.path());
  imported.import_topology(files);
  expect_same_graph(ref, imported, ids, collections);
  EXPECT_EQ(imported.nodes.size(), 3000u);
  EXPECT_EQ(imported.adjacency.edge_count(), ref.adjacency.edge_count());
  for (uint64_t i = 0; i < 3000; ++i) EXPECT_EQ(imported.nodes.at(ids[i]).slug, slug(i));
  // The keyed edges are indexed again: a link_meta of a known key updates in place.
  ASSERT_EQ(imported.adjacency.key_index.size(), ref.adjacency.key_index.size());
  auto [key, number] = *ref.adjacency.key_index.begin();
  EXPECT_TRUE(imported.adjacency.key_index.contains(key));

  // Without "spatial.bin" the summaries are derived from the documents again.
  Database no_spatial;
  share_payloads(ref, no_spatial);
  TopologyFiles f = files;
  f.spatial.clear();
  no_spatial.import_topology(f);
  EXPECT_EQ(spatial_rows(no_spatial), spatial_rows(ref));
  // Without "edgemeta.bin" every edge comes in without metadata.
  Database no_meta;
  share_payloads(ref, no_meta);
  f = files;
  f.edgemeta.clear();
  no_meta.import_topology(f);
  EXPECT_EQ(no_meta.adjacency.edge_count(), ref.adjacency.edge_count());
  for (uint64_t id : ids) {
    for (const auto& row : edge_rows(no_meta, id, true)) EXPECT_EQ(std::get<2>(row), "-");
  }
}

TEST_F(PagedTopology, ImportRefusesBadHeadersBeforeChangingAnything) {
  TopologyFiles files = read_files(dir.path());
  for (size_t k = 0; k < 6; ++k) {
    TopologyFiles f = files;
    std::string* file[] = {&f.nodes, &f.adj_fwd, &f.adj_rev, &f.idx, &f.slugs, &f.dict};
    (*file[k])[0] = 'X';
    Database db;
    try {
      db.import_topology(f);
      ADD_FAILURE() << kTopologyFileNames[k];
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(e.what(), std::string(kTopologyFileNames[k]) + ": topology: bad or missing magic");
    }
    EXPECT_TRUE(db.nodes.empty());
    EXPECT_EQ(db.adjacency.edge_count(), 0u);
  }
  // The last three are not checked: damaged headers there import as usual.
  files.collections = "junk";
  Database db;
  share_payloads(ref, db);
  db.import_topology(files);
  EXPECT_EQ(db.nodes.size(), 3000u);
}

// The formats carry no checksum: a full import checks every slug against the id its record
// carries and each collection name against a document of it. So any single flipped bit in
// the text of a slug or of a collection name is refused, never imported as another name.
TEST_F(PagedTopology, ImportRefusesEveryRenamedSlugOrCollection) {
  Database small;
  small.now_override = kClock;
  for (uint64_t i = 0; i < 12; ++i) put_doc(small, i, i % 6);
  TempDir d;
  write_topology_files(small, d.path());
  const TopologyFiles valid = read_files(d.path());
  // The byte ranges of the names: slug texts follow the offset table of "slugs.bin"; in
  // "dict.bin" every collection name (the edge types have none to be checked against).
  auto texts_of = [](const std::string& file, const std::vector<std::string>& names) {
    std::vector<size_t> at;
    for (const std::string& name : names) {
      size_t pos = file.find(name);
      EXPECT_NE(pos, std::string::npos) << name;
      for (size_t k = 0; k < name.size(); ++k) at.push_back(pos + k);
    }
    return at;
  };
  std::vector<std::string> slugs, names(collections.begin(), collections.begin() + 5);
  for (uint64_t i = 0; i < 12; ++i) slugs.push_back(slug(i));
  struct Target {
    std::string TopologyFiles::*file;
    std::vector<size_t> bytes;
  };
  const Target targets[] = {{&TopologyFiles::slugs, texts_of(valid.slugs, slugs)},
                            {&TopologyFiles::dict, texts_of(valid.dict, names)}};
  for (const Target& t : targets) {
    ASSERT_FALSE(t.bytes.empty());
    for (size_t at : t.bytes) {
      for (uint8_t bit : {0x01, 0x20, 0x80}) {
        TopologyFiles f = valid;
        (f.*t.file)[at] = static_cast<char>((f.*t.file)[at] ^ bit);
        Database db;
        share_payloads(small, db);
        EXPECT_THROW(db.import_topology(f), IoError) << at << " ^ " << int{bit};
      }
    }
  }
}

// Damaged bytes give a refusal (IoError), never the fatal error, a crash or a read outside
// them.
TEST_F(PagedTopology, ImportOfDamagedFilesStopsCleanly) {
  Database small;
  small.now_override = kClock;
  for (uint64_t i = 0; i < 30; ++i) put_doc(small, i, i % 6);
  for (uint64_t k = 0; k < 60; ++k) link_random(small, k, 30);
  TempDir d;
  write_topology_files(small, d.path());
  const TopologyFiles valid = read_files(d.path());
  std::mt19937_64 r(9);
  int refused = 0, done = 0;
  for (int c = 0; c < 3000; ++c) {
    TopologyFiles f = valid;
    std::string* files[] = {&f.nodes, &f.adj_fwd, &f.adj_rev,  &f.idx,        &f.slugs,
                            &f.dict,  &f.spatial, &f.edgemeta, &f.collections};
    std::string& s = *files[r() % 9];
    if (r() % 3 == 0) {
      s.resize(r() % (s.size() + 1));
    } else {
      for (int b = 0, n = 1 + r() % 4; b < n && !s.empty(); ++b) {
        s[r() % s.size()] ^= static_cast<char>(1u << (r() % 8));
      }
    }
    Database db;
    share_payloads(small, db);
    try {
      db.import_topology(f);
      ++done;
    } catch (const IoError&) {
      // Damage is bad data: never the fatal error, which would escape this loop.
      ++refused;
      continue;
    }
    // What the consistency checks guarantee of an accepted import: no renamed document and
    // no renamed collection.
    for (const auto& [id, node] : db.nodes) {
      auto it = small.nodes.find(id);
      ASSERT_NE(it, small.nodes.end()) << c;
      EXPECT_EQ(node.slug, it->second.slug) << c;
    }
    for (const auto& [id, name] : db.collection_names_by_id) {
      EXPECT_EQ(small.collection_names_by_id.at(id), name) << c;
    }
  }
  EXPECT_GT(done, 0);
  EXPECT_GT(refused, 0);
}

TEST(PagedTopologyBasics, ReplayedRemovalsAndUnlinksHideTopologyEntries) {
  Database ref;
  ref.put("a/1", R"({"_collection":"a"})");
  ref.put("a/2", R"({"_collection":"a"})");
  ref.put("b/1", R"({"_collection":"b"})");
  ref.link("a/1", "a/2", "next");
  ref.link("a/1", "b/1", "other");
  ref.link_meta("a/2", "b/1", "other", R"({"w":1})");
  TempDir dir;
  write_topology_files(ref, dir.path());

  Database db;
  share_payloads(ref, db);
  db.topology = Topology::open(dir.path());
  EXPECT_EQ(db.collection_name(seahash("a")), std::optional<std::string_view>("a"));
  db.apply_wal_entry(WalEntry{WalEntry::Unlink{"a/1", "a/2", "next"}});
  // An unlink of a triple the files lack records nothing.
  db.apply_wal_entry(WalEntry{WalEntry::Unlink{"a/2", "a/1", "next"}});
  EXPECT_EQ(db.topology_tombstones.edges.size(), 1u);
  auto out = db.adjacent_edges(seahash("a/1"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->edges().size(), 1u);
  EXPECT_EQ(out->edges()[0].peer, seahash("b/1"));

  db.apply_wal_entry(WalEntry{WalEntry::Remove{"b/1"}});
  EXPECT_FALSE(db.has_node(seahash("b/1")));
  EXPECT_EQ(db.node(seahash("b/1")), nullptr);
  EXPECT_TRUE(db.adjacent_edges(seahash("a/1"))->edges().empty());
  EXPECT_TRUE(db.adjacent_edges(seahash("a/2"))->edges().empty());
  EXPECT_FALSE(db.collect_node_edges(seahash("b/1")));
  EXPECT_EQ(db.collection_members(seahash("b")), std::vector<uint64_t>{});
  // Put again, the document is back, its old edges are not.
  db.put("b/1", R"({"_collection":"b"})");
  EXPECT_TRUE(db.has_node(seahash("b/1")));
  EXPECT_EQ(db.collection_members(seahash("b")), std::vector<uint64_t>{seahash("b/1")});
  EXPECT_FALSE(db.collect_node_edges(seahash("b/1")));
  // Moved to another collection, it leaves the topology's member list of the old one.
  db.put("a/2", R"({"_collection":"b"})");
  EXPECT_EQ(db.collection_members(seahash("a")), std::vector<uint64_t>{seahash("a/1")});
  EXPECT_EQ(sorted(*db.collection_members(seahash("b"))),
            sorted(std::vector<uint64_t>{seahash("b/1"), seahash("a/2")}));
  EXPECT_EQ(sorted(db.all_node_ids()),
            sorted(std::vector<uint64_t>{seahash("a/1"), seahash("a/2"), seahash("b/1")}));
}

}  // namespace
}  // namespace qv
