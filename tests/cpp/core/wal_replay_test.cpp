#include "core/wal_replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/document_batch.h"
#include "storage/wal_reader.h"
#include "storage/wal_test_support.h"

namespace qv {
namespace {

using E = WalEntry;
using waltest::FaultPlan;
using waltest::read_file;
using waltest::ScratchDir;
using waltest::write_file;

constexpr int64_t kClock = 1700000000000;

// Every document of the node table as slug -> stored text.
std::map<std::string, std::string> docs(const Database& db) {
  std::map<std::string, std::string> out;
  for (const auto& [id, node] : db.nodes) {
    out[node.slug] = payload_json(db.payload_store, node.payload_offset, node.payload_len)
                         .value_or("<unreadable>");
  }
  return out;
}

std::vector<std::string> slugs(const Database& db) {
  std::vector<std::string> out;
  for (const auto& [slug, text] : docs(db)) out.push_back(slug);
  return out;
}

std::string doc(std::string_view key) {
  return R"({"_collection":"c","name":")" + std::string(key) + R"("})";
}

// A file-backed database as far as the log is concerned: replayed from `path`, then given
// a writer there.
struct OpenDb {
  Database db;
  std::optional<WalReplayReport> report;
  OpenDb(const std::string& path, bool binary, const WalFileOpener& open = open_wal_file) {
    db.now_override = kClock;
    report = replay_wal(db, path);
    start_wal(db, path, binary, report, open);
  }
};

// The same directory replayed into a fresh database, read-only: no writer, log unchanged.
std::map<std::string, std::string> replayed_docs(const std::string& path,
                                                 WalReplayReport* report = nullptr) {
  Database db;
  db.now_override = kClock;
  std::optional<WalReplayReport> r = replay_wal(db, path);
  if (report && r) *report = *r;
  return docs(db);
}

const Edge* find_edge(const Database& db, std::string_view from, std::string_view to,
                      std::string_view type) {
  auto it = db.adjacency.forward.find(seahash(from));
  if (it == db.adjacency.forward.end()) return nullptr;
  for (const Edge& e : it->second) {
    if (e.peer == seahash(to) && e.type_hash == seahash(type)) return &e;
  }
  return nullptr;
}

TEST(ApplyWalEntry, DocumentsGoThroughTheMemorySteps) {
  Database db;
  db.now_override = kClock;
  db.apply_wal_entry(WalEntry{E::Put{"c/a", doc("a")}});
  db.apply_wal_entry(WalEntry{E::Put{"c/b", doc("b")}});
  // Entries the live path would have refused are skipped without a failure.
  db.apply_wal_entry(WalEntry{E::Put{"c/x", "{not json"}});
  db.apply_wal_entry(WalEntry{E::Put{"c/y", "[1,2]"}});
  db.apply_wal_entry(WalEntry{E::Remove{"c/b"}});
  db.apply_wal_entry(WalEntry{E::Remove{"c/never"}});

  Database live;
  live.now_override = kClock;
  live.put("c/a", doc("a"));
  EXPECT_EQ(docs(db), docs(live));
  EXPECT_EQ(db.collection_members(seahash("c")), std::vector<uint64_t>{seahash("c/a")});
}

TEST(ApplyWalEntry, EdgesGoThroughTheMemorySteps) {
  Database db;
  db.apply_wal_entry(WalEntry{E::Link{"a", "b", "knows"}});
  ASSERT_NE(find_edge(db, "a", "b", "knows"), nullptr);
  EXPECT_EQ(find_edge(db, "a", "b", "knows")->meta, kNoEdgeMeta);

  db.apply_wal_entry(WalEntry{E::LinkMeta{"a", "c", "rates", R"({"score":1,"by":"x"})"}});
  db.apply_wal_entry(WalEntry{E::LinkMeta{"a", "d", "rates", "{broken"}});  // skipped
  db.apply_wal_entry(WalEntry{E::UpdateEdge{"a", "c", "rates", R"({"by":"x"})", R"({"score":7})"}});
  const Edge* rated = find_edge(db, "a", "c", "rates");
  ASSERT_NE(rated, nullptr);
  EXPECT_EQ(find_edge(db, "a", "d", "rates"), nullptr);
  EXPECT_EQ(db.edge_metadata(*rated), parse_json(R"({"by":"x","score":7})"));

  db.apply_wal_entry(WalEntry{E::UnlinkWhere{"a", "c", "rates", R"({"score":7})"}});
  EXPECT_EQ(find_edge(db, "a", "c", "rates"), nullptr);
  db.apply_wal_entry(WalEntry{E::Unlink{"a", "b", "knows"}});
  EXPECT_EQ(find_edge(db, "a", "b", "knows"), nullptr);
  EXPECT_EQ(db.adjacency.edge_count(), 0u);
}

TEST(ApplyWalEntry, CatalogEntries) {
  Database db;
  TableSchema people;
  people.collection = "people";
  std::string schema_json;
  serialize_table_schema(people, schema_json);
  // The schema's own name decides where it is stored.
  db.apply_wal_entry(WalEntry{E::CreateTable{"ignored", schema_json}});
  ASSERT_TRUE(db.schemas.contains("people"));
  EXPECT_EQ(db.schemas.at("people"), people);
  EXPECT_FALSE(db.schemas.contains("ignored"));
  db.apply_wal_entry(WalEntry{E::CreateTable{"bad", "{oops"}});
  db.apply_wal_entry(WalEntry{E::AlterTable{"people", R"({"op":"explode"})"}});
  db.apply_wal_entry(WalEntry{E::CreateIndex{"people", "fulltext", {"name"}}});
  db.apply_wal_entry(WalEntry{E::TxnBegin{}});
  db.apply_wal_entry(WalEntry{E::Unknown{}});
  EXPECT_EQ(db.schemas.size(), 1u);
  EXPECT_TRUE(db.nodes.empty());
}

TEST(DatabaseWal, WritesAreLoggedBeforeMemoryAndSyncedOutsideBulkMode) {
  ScratchDir dir;
  auto plan = std::make_shared<FaultPlan>();
  OpenDb o(dir.wal(), true, waltest::faulty_opener(plan));
  Database& db = o.db;
  std::string header = read_file(dir.wal());
  int base = plan->syncs;  // the new log's header

  db.put("c/a", doc("a"));
  EXPECT_EQ(plan->syncs, base + 1);
  // The put's clock goes first: replay stamps the document with it.
  EXPECT_EQ(read_file(dir.wal()), header + wal_frame(WalEntry{E::Clock{kClock}}.encode(true)) +
                                      wal_frame(WalEntry{E::Put{"c/a", doc("a")}}.encode(true)));

  // A document the memory step refuses stays logged; a text that is not JSON is not.
  EXPECT_THROW(db.put("c/arr", "[1]"), JsonError);
  EXPECT_THROW(db.put("c/bad", "{"), JsonError);
  EXPECT_EQ(plan->syncs, base + 2);

  db.bulk = 1;
  db.put("c/b", doc("b"));
  db.wal_append(WalEntry{E::Remove{"c/a"}});
  EXPECT_EQ(plan->syncs, base + 2);
  db.bulk = 0;
  db.sync_wal_or_panic();
  EXPECT_EQ(plan->syncs, base + 3);

  db.sync_disabled = 1;
  db.put("c/c", doc("c"));
  db.sync_wal_or_panic();
  EXPECT_EQ(plan->syncs, base + 3);

  WalReplayReport report;
  auto replayed = replayed_docs(dir.wal(), &report);
  EXPECT_FALSE(report.corrupted);
  EXPECT_TRUE(report.nodes_changed);
  // The Remove was logged but (as the test skipped its memory step) not applied live.
  EXPECT_EQ(replayed.count("c/a"), 0u);
  EXPECT_EQ(replayed.at("c/b"), docs(db).at("c/b"));
  EXPECT_FALSE(replayed.contains("c/arr"));
}

// A reopen changes no document: the time keys come from the clock the write logged, whatever
// the clock of the replay. A log from before Clock entries keeps the stamps its texts hold
// and stamps only what lacks one.
TEST(ReplayWal, TimeKeysComeFromTheLoggedClock) {
  ScratchDir dir;
  std::map<std::string, std::string> live;
  {
    OpenDb o(dir.wal(), true);
    // Entries as an older writer logged them: no Clock before them.
    o.db.wal_append(WalEntry{E::Put{"c/old", R"({"_collection":"c","_created_unix":3,"_updated_unix":7})"}});
    o.db.wal_append(WalEntry{E::Put{"c/bare", doc("bare")}});
    o.db.put("c/a", doc("a"));
    o.db.now_override = kClock + 5;
    o.db.put("c/b", doc("b"));
    o.db.put("c/a", doc("a2"));  // keeps its creation time, takes the new update time
    o.db.now_override = kClock + 9;
    std::vector<std::pair<std::string, JsonValue>> rows;
    rows.emplace_back("c/r", parse_json(R"({"_collection":"c","_key":"r"})"));
    o.db.insert_rows(rows);
    live = docs(o.db);
  }
  Database db;
  db.now_override = kClock + 1000;
  replay_wal(db, dir.wal());
  std::map<std::string, std::string> replayed = docs(db);
  for (const char* kept : {"\"_created_unix\":3", "\"_updated_unix\":7"}) {
    EXPECT_NE(replayed.at("c/old").find(kept), std::string::npos) << replayed.at("c/old");
  }
  EXPECT_NE(replayed.at("c/bare").find("\"_updated_unix\":1700000001000"), std::string::npos)
      << replayed.at("c/bare");
  for (const char* slug : {"c/a", "c/b", "c/r"}) EXPECT_EQ(replayed.at(slug), live.at(slug));
  EXPECT_NE(live.at("c/a").find("\"_created_unix\":1700000000000"), std::string::npos);
  EXPECT_NE(live.at("c/a").find("\"_updated_unix\":1700000000005"), std::string::npos);
}

TEST(DatabaseWal, EdgeWritesAreLoggedAndReplayToTheSameGraph) {
  ScratchDir dir;
  {
    OpenDb o(dir.wal(), false);
    Database& db = o.db;
    db.link("a/1", "b/1", "knows");
    db.link("a/1", "b/2", "knows");
    db.link_meta("a/1", "b/3", "rates", R"({"_key":"r1","stars":4})");
    db.unlink("a/1", "b/2", "knows");
    EXPECT_EQ(db.update_edge("a/1", "b/3", "rates", "{}", R"({"stars":5})"), 1u);
    db.link("a/2", "b/1", "knows");
    EXPECT_EQ(db.unlink_where("a/2", "b/1", "knows", "{}"), 1u);
  }
  Database replayed;
  ASSERT_TRUE(replay_wal(replayed, dir.wal()).has_value());
  EXPECT_NE(find_edge(replayed, "a/1", "b/1", "knows"), nullptr);
  EXPECT_EQ(find_edge(replayed, "a/1", "b/2", "knows"), nullptr);
  EXPECT_EQ(find_edge(replayed, "a/2", "b/1", "knows"), nullptr);
  const Edge* rated = find_edge(replayed, "a/1", "b/3", "rates");
  ASSERT_NE(rated, nullptr);
  std::optional<JsonValue> meta = replayed.edge_metadata(*rated);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->get("stars")->as_f64(), 5.0);
}

TEST(DatabaseWal, InMemoryDatabasesLogNothing) {
  Database db;
  db.put("c/a", doc("a"));
  db.wal_append(WalEntry{E::Remove{"c/a"}});
  db.sync_wal_or_panic();
  EXPECT_FALSE(db.wal.has_value());
  EXPECT_EQ(db.nodes.size(), 1u);
}

TEST(DatabaseWal, RefusedOrFailedLogWritesLeaveMemoryUnchanged) {
  ScratchDir dir;
  auto plan = std::make_shared<FaultPlan>();
  OpenDb o(dir.wal(), false, waltest::faulty_opener(plan));
  Database& db = o.db;
  db.put("c/a", doc("a"));
  std::string log = read_file(dir.wal());

  std::string huge = R"({"x":")" + std::string(kWalMaxPayload, 'x') + R"("})";
  EXPECT_THROW(db.put("c/huge", huge), IoError);
  EXPECT_EQ(db.wal->length(), log.size());

  plan->fail_write_after = 4;
  try {
    db.put("c/b", doc("b"));
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "quorvel: WAL write failed — disk error: Input/output error (os error 5)");
  }
  plan->fail_write_after = -1;
  plan->sync_failures = 1;
  db.bulk = 1;
  db.put("c/c", doc("c"));  // logged and applied without a sync
  db.bulk = 0;
  try {
    db.sync_wal_or_panic();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "quorvel: WAL fsync failed — disk error: Input/output error (os error 5)");
  }
  EXPECT_EQ(slugs(db), (std::vector<std::string>{"c/a", "c/c"}));
  EXPECT_EQ(replayed_docs(dir.wal()), docs(db));
}

TEST(ReplayWal, ReportsAndWarnsLikeTheOpen) {
  ScratchDir dir;
  Database none;
  EXPECT_FALSE(replay_wal(none, dir.wal()).has_value());

  std::string log = std::string("QVWB\x01\x00\x00\x00", 8);
  for (const WalEntry& e : {WalEntry{E::Put{"c/a", doc("a")}}, WalEntry{E::TxnBegin{}},
                            WalEntry{E::Put{"c/b", doc("b")}}}) {
    log += wal_frame(e.encode(true));
  }
  write_file(dir.wal(), log + "garbage!!");

  Database db;
  testing::internal::CaptureStderr();
  std::optional<WalReplayReport> report = replay_wal(db, dir.wal());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->corrupted);
  EXPECT_TRUE(report->incomplete_transaction);
  EXPECT_EQ(db.replaying, 0);
  EXPECT_EQ(slugs(db), std::vector<std::string>{"c/a"});
  EXPECT_EQ(err, "quorvel: WAL at `" + dir.wal() +
                     "` had an incomplete transaction — discarded uncommitted entries.\n"
                     "quorvel: WAL at `" +
                     dir.wal() +
                     "` had a corrupted frame — replayed up to last good entry. Run compact() to "
                     "clean up.\n");
  // Replay never changes the log.
  EXPECT_EQ(read_file(dir.wal()), log + "garbage!!");
}

// Recovery: whatever the crash left, the writes acknowledged after the reopen survive the
// next one, and nothing that was never acknowledged comes back.

TEST(WalRecovery, LogCutAtEveryByteOfItsLastFrame) {
  for (bool binary : {true, false}) {
    ScratchDir src;
    std::string before_last;
    {
      OpenDb o(src.wal(), binary);
      o.db.put("c/a", doc("a"));
      o.db.put("c/b", doc("b"));
      before_last = read_file(src.wal());
      o.db.put("c/lost", doc("lost"));
    }
    std::string full = read_file(src.wal());
    for (size_t cut = before_last.size(); cut < full.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "binary " << binary << " cut " << cut);
      ScratchDir dir;
      write_file(dir.wal(), full.substr(0, cut));
      std::map<std::string, std::string> acknowledged;
      {
        testing::internal::CaptureStderr();
        OpenDb o(dir.wal(), !binary);  // an existing log keeps its form
        std::string warning = testing::internal::GetCapturedStderr();
        // Ending inside a frame header is the normal end of a log; inside a payload it is not.
        EXPECT_EQ(o.report->corrupted, cut - before_last.size() >= 8);
        EXPECT_EQ(warning.empty(), !o.report->corrupted);
        EXPECT_EQ(o.db.wal->binary(), binary);
        EXPECT_EQ(slugs(o.db), (std::vector<std::string>{"c/a", "c/b"}));
        o.db.put("c/after", doc("after"));
        o.db.wal_append(WalEntry{E::Link{"c/a", "c/after", "next"}});
        acknowledged = docs(o.db);
      }
      WalReplayReport report;
      EXPECT_EQ(replayed_docs(dir.wal(), &report), acknowledged);
      EXPECT_FALSE(report.corrupted);
    }
  }
}

TEST(WalRecovery, FlippedByteInAMiddleFrame) {
  ScratchDir dir;
  size_t middle = 0;
  {
    OpenDb o(dir.wal(), true);
    o.db.put("c/a", doc("a"));
    middle = o.db.wal->length();
    o.db.put("c/b", doc("b"));
    o.db.put("c/c", doc("c"));
  }
  std::string log = read_file(dir.wal());
  log[middle + 12] ^= 0x20;
  write_file(dir.wal(), log);

  std::map<std::string, std::string> acknowledged;
  {
    testing::internal::CaptureStderr();
    OpenDb o(dir.wal(), true);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.report && o.report->corrupted);
    EXPECT_EQ(slugs(o.db), std::vector<std::string>{"c/a"});
    o.db.put("c/d", doc("d"));
    acknowledged = docs(o.db);
  }
  WalReplayReport report;
  EXPECT_EQ(replayed_docs(dir.wal(), &report), acknowledged);
  EXPECT_FALSE(report.corrupted);
}

TEST(WalRecovery, UnterminatedTransaction) {
  ScratchDir dir;
  {
    OpenDb o(dir.wal(), false);
    o.db.put("c/a", doc("a"));
    // A COMMIT that crashed before its TxnEnd: entries logged, never acknowledged.
    o.db.wal_append(WalEntry{E::TxnBegin{}});
    o.db.wal_append(WalEntry{E::Put{"c/x", doc("x")}});
    o.db.wal_append(WalEntry{E::TxnBegin{}});
    o.db.wal_append(WalEntry{E::Put{"c/y", doc("y")}});
  }
  std::map<std::string, std::string> acknowledged;
  {
    testing::internal::CaptureStderr();
    OpenDb o(dir.wal(), false);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.report && o.report->incomplete_transaction);
    EXPECT_EQ(slugs(o.db), std::vector<std::string>{"c/a"});
    o.db.put("c/b", doc("b"));
    o.db.wal_append(WalEntry{E::TxnBegin{}});
    o.db.wal_append(WalEntry{E::Put{"c/t", doc("t")}});
    o.db.wal_append(WalEntry{E::TxnEnd{}});
    o.db.apply_wal_entry(WalEntry{E::Put{"c/t", doc("t")}});
    acknowledged = docs(o.db);
  }
  WalReplayReport report;
  EXPECT_EQ(replayed_docs(dir.wal(), &report), acknowledged);
  EXPECT_FALSE(report.incomplete_transaction);
}

// Everything a replay must rebuild, as text: each document's stored form, each
// collection's members in order, and every edge with its stored metadata, both ways.
std::string full_state(const Database& db) {
  std::string out;
  for (const auto& [slug, text] : docs(db)) out += slug + " = " + text + "\n";
  std::vector<std::pair<std::string, uint64_t>> collections;
  for (const auto& [id, name] : db.collection_names_by_id) collections.emplace_back(name, id);
  std::sort(collections.begin(), collections.end());
  for (const auto& [name, id] : collections) {
    out += "members " + name + ":";
    for (uint64_t m : db.collection_members(id).value_or(std::vector<uint64_t>{})) {
      out += " " + std::to_string(m);
    }
    out += "\n";
  }
  for (const auto* side : {&db.adjacency.forward, &db.adjacency.reverse}) {
    std::map<uint64_t, std::string> lists;
    for (const auto& [id, edges] : *side) {
      std::string& line = lists[id];
      for (const Edge& e : edges) {
        std::optional<JsonValue> meta = db.edge_metadata(e);
        line += " " + std::to_string(e.peer) + "/" + std::to_string(e.type_hash) + "/" +
                (meta ? write_json_value(*meta) : "-");
      }
    }
    for (const auto& [id, line] : lists) out += "edges " + std::to_string(id) + ":" + line + "\n";
  }
  return out;
}

// The live side of a batch, as the binding's put_many runs it: bulk mode, held log frames,
// one sync at the end.
void put_batch(Database& db, const std::vector<std::array<std::string, 2>>& owned) {
  std::vector<std::array<std::string_view, 2>> pairs;
  for (const auto& p : owned) pairs.push_back({p[0], p[1]});
  db.bulk = 1;
  db.defer_index = 1;
  db.wal->hold_flush = true;
  BatchUndo undo(db);
  db.reserve_documents(pairs.size());
  try {
    put_documents(db, pairs, &undo);
  } catch (const JsonError&) {
    // The pairs before the refused one stay, as in put_many.
  }
  db.bulk = 0;
  db.wal->hold_flush = false;
  db.wal->flush_held();
  db.sync_wal_or_panic();
  db.flush_deferred_indexes();
  db.after_write();
}

void remove_doc(Database& db, std::string_view slug) {
  db.wal_append(WalEntry{E::Remove{std::string(slug)}});
  db.apply_remove(slug);
  db.after_write();
}

// A mixed workload whose log is larger than the reader's buffer, so that runs of puts are
// cut by a refill as well as by the other entries between them.
TEST(WalReplay, MixedWorkloadReplaysToTheLiveState) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary log" : "JSON log");
    ScratchDir dir;
    std::string live;
    {
      OpenDb o(dir.wal(), binary);
      Database& db = o.db;
      db.sync_disabled = 1;  // the frames are written all the same; only the syncs go
      std::string filler(180, 'f');
      auto body = [&](int i, std::string_view collection) {
        return R"({"_collection":")" + std::string(collection) + R"(","n":)" +
               std::to_string(i) + R"(,"pad":")" + filler + R"("})";
      };
      std::vector<std::array<std::string, 2>> batch;
      for (int i = 0; i < 3000; ++i) batch.push_back({"c/d" + std::to_string(i), body(i, "c")});
      // A re-put inside the batch, a document under an escaped key, one put refuses last.
      batch.push_back({"c/d7", body(-7, "c")});
      batch.push_back({"c/esc", R"({"\u005fcollection":"e","_key":"own","n":1})"});
      put_batch(db, batch);
      for (int i = 0; i < 4000; ++i) {
        std::string slug = "c/d" + std::to_string(i % 3500);
        if (i % 97 == 0) {
          remove_doc(db, slug);
        } else if (i % 89 == 0) {
          db.link(slug, "c/d1", "next");
        } else if (i % 83 == 0) {
          // A keyed link: the second one updates the edge the first one made.
          db.link_meta(slug, "c/d2", "rates", R"({"_key":"k)" + std::to_string(i % 5) +
                                                  R"(","stars":)" + std::to_string(i) + "}");
        } else if (i % 79 == 0) {
          db.unlink("c/d" + std::to_string((i - 79) % 3500), "c/d1", "next");
        } else {
          // Re-puts move every third document to another collection.
          db.put(slug, body(i, i % 3 == 0 ? "other" : "c"));
        }
      }
      EXPECT_THROW(db.put("c/arr", "[1]"), JsonError);  // logged, refused by both
      remove_doc(db, "c/never");
      std::vector<std::array<std::string, 2>> tail;
      for (int i = 0; i < 50; ++i) tail.push_back({"t/x" + std::to_string(i), body(i, "t")});
      tail.push_back({"t/bad", "[2]"});
      put_batch(db, tail);
      live = full_state(db);
    }
    ASSERT_GT(read_file(dir.wal()).size(), WalReader::kBufferSize);
    Database replayed;
    replayed.now_override = kClock;
    std::optional<WalReplayReport> report = replay_wal(replayed, dir.wal());
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->corrupted);
    EXPECT_TRUE(report->nodes_changed);
    EXPECT_EQ(full_state(replayed), live);
  }
}

}  // namespace
}  // namespace qv
