// The checkpoint of a database opened paged: documents and edges that only the mapped
// topology files hold are kept, removed and unlinked ones are dropped, the database stays
// paged over the new files with its node table emptied, and both a paged and a full reopen
// answer as an in-memory database that saw the same writes. Also the node-count trigger.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/topology_export.h"
#include "storage/scratch_files.h"  // tests/cpp/storage

namespace qv {
namespace {

namespace fs = std::filesystem;
using scratch::TempDir;

std::string slug(uint64_t i) { return "doc/" + std::to_string(i); }
std::string ghost(uint64_t i) { return "ghost/" + std::to_string(i); }

const std::vector<std::string> kCollections = {"people", "places", "things"};

std::string doc_text(uint64_t i, uint64_t version) {
  std::string text = "{";
  if (i % 4 != 3) text += R"("_collection":")" + kCollections[i % 3] + "\",";
  return text + R"("n":)" + std::to_string(i) + R"(,"v":)" + std::to_string(version) + "}";
}

using EdgeRow = std::tuple<uint64_t, uint64_t, std::string>;  // peer, type hash, metadata

std::vector<EdgeRow> edge_rows(const Database& db, uint64_t id, bool outgoing) {
  std::vector<EdgeRow> rows;
  auto list = outgoing ? db.adjacent_edges(id) : db.collect_node_edges(id);
  if (!list) return rows;
  for (const Edge& e : list->edges()) {
    std::optional<JsonValue> meta = edge_meta_value(db, e);
    rows.emplace_back(e.peer, e.type_hash, meta ? write_json_value(*meta) : "-");
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::string payload_text(const Database& db, uint64_t id) {
  std::optional<JsonValue> doc = db.node_payload(id);
  if (!doc) return "-";
  // The write times differ between the reference and the database under test.
  if (doc->is_object()) {
    doc->as_object().erase("_created_unix");
    doc->as_object().erase("_updated_unix");
  }
  return write_json_value(*doc);
}

std::vector<uint64_t> sorted_members(const Database& db, const std::string& c) {
  std::vector<uint64_t> v = db.collection_members(seahash(c)).value_or(std::vector<uint64_t>{});
  std::sort(v.begin(), v.end());
  return v;
}

// Every document, edge and collection of `got` is the one of `want`.
void expect_same(const Database& want, const Database& got, uint64_t docs, uint64_t ghosts,
                 const std::string& when) {
  SCOPED_TRACE(when);
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < docs; ++i) ids.push_back(seahash(slug(i)));
  for (uint64_t i = 0; i < ghosts; ++i) ids.push_back(seahash(ghost(i)));
  for (uint64_t id : ids) {
    ASSERT_EQ(want.has_node(id), got.has_node(id)) << id;
    if (NodeRef w = want.node(id)) {
      NodeRef g = got.node(id);
      ASSERT_TRUE(g);
      EXPECT_EQ(w->slug, g->slug);
      EXPECT_EQ(w->collection, g->collection) << w->slug;
      EXPECT_EQ(payload_text(want, id), payload_text(got, id)) << w->slug;
    }
    ASSERT_EQ(edge_rows(want, id, true), edge_rows(got, id, true)) << id;
    ASSERT_EQ(edge_rows(want, id, false), edge_rows(got, id, false)) << id;
  }
  for (const std::string& c : kCollections) {
    EXPECT_EQ(sorted_members(want, c), sorted_members(got, c)) << c;
  }
  std::vector<uint64_t> w = want.all_node_ids(), g = got.all_node_ids();
  std::sort(w.begin(), w.end());
  std::sort(g.begin(), g.end());
  EXPECT_EQ(w, g);
}

class PagedCheckpoint : public ::testing::Test {
 protected:
  static constexpr uint64_t kDocs = 400;  // doc/0 .. doc/399; the first 300 go into the files
  static constexpr uint64_t kGhosts = 10;

  void both(const std::function<void(Database&)>& op) {
    op(ref);
    op(*db);
  }

  // The state the paged open starts from: documents, edges of every metadata shape (keyed,
  // numeric columns, non-object), parallel edges and edges to slugs without a document.
  void SetUp() override {
    db = Database::open(dir.path(), OpenConfig::for_path());
    for (uint64_t i = 0; i < 300; ++i) both([&](Database& d) { d.put(slug(i), doc_text(i, 0)); });
    for (uint64_t k = 0; k < 900; ++k) {
      std::string from = slug(rng() % 300), to = slug(rng() % 300);
      std::string type = "type" + std::to_string(k % 4);
      std::string meta;
      switch (k % 5) {
        case 0:
          break;
        case 1:
          meta = R"({"w":)" + std::to_string(k % 7) + R"(,"label":"e)" + std::to_string(k) + "\"}";
          break;
        case 2:
          meta = R"({"_key":"k)" + std::to_string(k % 40) + R"(","v":)" + std::to_string(k) + "}";
          break;
        case 3:
          meta = "[1,2]";
          break;
        default:
          meta = R"({"ok":true})";
          break;
      }
      both([&](Database& d) {
        if (meta.empty()) {
          d.link(from, to, type);
        } else {
          d.link_meta(from, to, type, meta);
        }
      });
    }
    for (uint64_t g = 0; g < 5; ++g) {
      both([&](Database& d) { d.link(slug(g * 7), ghost(g), "haunts"); });
    }
    db->checkpoint();
    reopen_paged();
  }

  void reopen_paged(OpenConfig cfg = OpenConfig::for_paged()) {
    db.reset();
    db = Database::open(dir.path(), cfg);
    ASSERT_TRUE(db->has_topology());
  }

  // Random writes over the paged database and the reference alike: new documents and
  // documents of the files put again, removals (of file-only documents too), unlinks of
  // edges whichever side holds them, and new edges with or without metadata. Keyed updates
  // are left out: the files' keys are not indexed in paged mode, so a keyed link_meta adds
  // an edge there where the reference updates one.
  void random_writes(int rounds, uint64_t version) {
    for (int r = 0; r < rounds; ++r) {
      uint64_t i = rng() % kDocs;
      switch (rng() % 6) {
        case 0:
        case 1:
          both([&](Database& d) { d.put(slug(i), doc_text(i, version)); });
          break;
        case 2:
          both([&](Database& d) {
            d.wal_append(WalEntry{WalEntry::Remove{slug(i)}});
            d.apply_remove(slug(i));
            d.after_write();
          });
          break;
        case 3: {
          std::vector<EdgeRow> rows = edge_rows(ref, seahash(slug(i)), true);
          if (rows.empty()) break;
          uint64_t peer = std::get<0>(rows[rng() % rows.size()]);
          uint64_t type_hash = std::get<1>(rows[rng() % rows.size()]);
          NodeRef target = ref.node(peer);
          const std::string* type = ref.adjacency.type_name(type_hash);
          if (!target || !type) break;
          std::string to = target->slug, t = *type;
          both([&](Database& d) { d.unlink(slug(i), to, t); });
          break;
        }
        default: {
          std::string to = rng() % 10 == 0 ? ghost(rng() % kGhosts) : slug(rng() % kDocs);
          std::string type = "type" + std::to_string(rng() % 6);
          std::string meta = R"({"r":)" + std::to_string(r) + "}";
          bool with_meta = r % 2 == 0;
          both([&](Database& d) {
            if (with_meta) {
              d.link_meta(slug(i), to, type, meta);
            } else {
              d.link(slug(i), to, type);
            }
          });
          break;
        }
      }
    }
  }

  std::mt19937_64 rng{7};
  TempDir dir;
  Database ref;
  std::unique_ptr<Database> db;
};

TEST_F(PagedCheckpoint, KeepsFileOnlyDataDropsRemovedAndStaysPaged) {
  expect_same(ref, *db, kDocs, kGhosts, "paged open");
  random_writes(600, 1);
  ASSERT_GT(db->topology_tombstones.nodes.size(), 10u);
  ASSERT_GT(db->topology_tombstones.edges.size(), 10u);
  ASSERT_GT(db->nodes.size(), 50u);
  expect_same(ref, *db, kDocs, kGhosts, "before the checkpoint");

  db->checkpoint();
  // Paged over the new files: everything they hold is gone from memory.
  EXPECT_TRUE(db->has_topology());
  EXPECT_TRUE(db->nodes.empty());
  EXPECT_TRUE(db->topology_tombstones.empty());
  for (const auto& [source, list] : db->adjacency.forward) {
    for (const Edge& e : list) EXPECT_FALSE(db->has_node(source) && db->has_node(e.peer));
  }
  // The header and the frame naming the new log (8 + 8 + 1 + 4 + 32 bytes).
  EXPECT_EQ(fs::file_size(fs::path(dir.path()) / "wal.log"), 53u);
  expect_same(ref, *db, kDocs, kGhosts, "after the checkpoint");

  // It goes on: writes over the new files, and another checkpoint of them.
  random_writes(300, 2);
  expect_same(ref, *db, kDocs, kGhosts, "writes after the checkpoint");
  reopen_paged();
  expect_same(ref, *db, kDocs, kGhosts, "paged reopen with a log");
  db->checkpoint();
  expect_same(ref, *db, kDocs, kGhosts, "second checkpoint");

  reopen_paged();
  expect_same(ref, *db, kDocs, kGhosts, "paged reopen");
  db.reset();
  db = Database::open(dir.path(), OpenConfig::for_path());
  ASSERT_FALSE(db->has_topology());
  expect_same(ref, *db, kDocs, kGhosts, "full reopen");
}

TEST_F(PagedCheckpoint, NodeCountTriggerCheckpointsEverySixtyFourthWrite) {
  OpenConfig cfg = OpenConfig::for_paged();
  cfg.checkpoint_node_count = 40;
  reopen_paged(cfg);
  for (uint64_t i = 0; i < 63; ++i) both([&](Database& d) { d.put(slug(i), doc_text(i, 3)); });
  EXPECT_EQ(db->nodes.size(), 63u);  // counted, not yet checked
  uint64_t log_before = fs::file_size(fs::path(dir.path()) / "wal.log");
  both([&](Database& d) { d.put(slug(63), doc_text(63, 3)); });
  EXPECT_TRUE(db->nodes.empty());
  EXPECT_TRUE(db->has_topology());
  EXPECT_LT(fs::file_size(fs::path(dir.path()) / "wal.log"), log_before);
  EXPECT_EQ(db->checkpointing, 0);
  expect_same(ref, *db, kDocs, kGhosts, "after the triggered checkpoint");

  // Below the count, with a small log, the 64th write checkpoints nothing.
  for (uint64_t i = 0; i < 64; ++i) {
    both([&](Database& d) { d.put(slug(100 + i % 20), doc_text(i, 4)); });
  }
  EXPECT_EQ(db->nodes.size(), 20u);
}

TEST_F(PagedCheckpoint, FailureBeforeTheCommitLeavesThePagedStateAsItWas) {
  random_writes(200, 1);
  size_t nodes = db->nodes.size();
  size_t tombstones = db->topology_tombstones.nodes.size();
  uint64_t topology_nodes = db->topology->node_count();
  fs::create_directories(fs::path(dir.path()) / "snapshot.json.tmp" / "x");
  EXPECT_THROW(db->checkpoint(), IoError);
  EXPECT_EQ(db->nodes.size(), nodes);
  EXPECT_EQ(db->topology_tombstones.nodes.size(), tombstones);
  EXPECT_EQ(db->topology->node_count(), topology_nodes);
  expect_same(ref, *db, kDocs, kGhosts, "after the failed checkpoint");
  fs::remove_all(fs::path(dir.path()) / "snapshot.json.tmp");
  reopen_paged();
  expect_same(ref, *db, kDocs, kGhosts, "reopened after the failed checkpoint");
}

}  // namespace
}  // namespace qv
