// Open, checkpoint and close of a database directory, at the engine's level: what Python
// cannot reach (schemas, sorted indexes, the thresholds of the size trigger, the end-of-life
// checkpoint) and the payload file's own reads.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "persist/snapshot_file.h"
#include "persist/staged_files.h"
#include "storage/fieldstore.h"

namespace qv {
namespace {

// A checkpoint's new log: its header and the frame naming it (8 + 8 + 1 + 4 + 32 bytes).
constexpr uint64_t kStartedLog = 53;

namespace fs = std::filesystem;

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_ckpt_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }
  uint64_t size_of(const char* name) const { return fs::file_size(dir_ / name); }

  fs::path dir_;
};

TableSchema users_table() {
  TableSchema t;
  t.collection = "users";
  t.indexes = IndexHint::default_for_table();
  t.indexes.range.push_back("age");
  return t;
}

TEST_F(DirTest, SchemasAndSortedIndexesSurviveCheckpointAndReopen) {
  {
    auto db = Database::open(path(), OpenConfig::for_path());
    db->schemas.emplace("users", users_table());
    for (int i = 0; i < 5; ++i) {
      db->put("users/u" + std::to_string(i),
              R"({"_collection":"users","age":)" + std::to_string(40 - i) + "}");
    }
    db->index_sorted_fields("users", "age");
    ASSERT_EQ(db->btree_indexes.size(), 1u);
    db->checkpoint();
  }
  uint64_t cid = seahash("users");
  EXPECT_TRUE(fs::exists(dir_ / field_index_file_name(cid, "age")));
  Snapshot snap = read_snapshot_file((dir_ / "snapshot.json").string());
  ASSERT_TRUE(snap.btree_indexes.has_value());
  ASSERT_EQ(snap.schemas->size(), 1u);
  EXPECT_EQ(snap.schemas->front().indexes.build_versions.at("btree:age"), 1u);

  auto db = Database::open(path(), OpenConfig::for_path());
  ASSERT_TRUE(db->schemas.contains("users"));
  EXPECT_EQ(db->schemas.at("users").indexes.range, std::vector<std::string>{"age"});
  const SortedIndex& index = db->btree_indexes.at({cid, "age"});
  ASSERT_EQ(index.size(), 5u);
  EXPECT_EQ(index.begin()->first, IndexKey::number(36));
  EXPECT_EQ(index.begin()->second, std::vector<uint64_t>{seahash("users/u4")});
}

TEST_F(DirTest, StaleRangeIndexIsRebuiltAfterTheReplay) {
  {
    auto db = Database::open(path(), OpenConfig::for_path());
    db->schemas.emplace("users", users_table());  // declared, never built: stale
    db->checkpoint();
    db->put("users/a", R"({"_collection":"users","age":7})");  // only in the log
  }
  auto db = Database::open(path(), OpenConfig::for_path());
  auto it = db->btree_indexes.find(SortedIndexId{seahash("users"), "age"});
  ASSERT_NE(it, db->btree_indexes.end());
  EXPECT_EQ(it->second.size(), 1u);
}

TEST_F(DirTest, SizeTriggerCheckpointsEverySixtyFourthWrite) {
  OpenConfig cfg = OpenConfig::for_path();
  cfg.checkpoint_wal_bytes = 512;
  auto db = Database::open(path(), cfg);
  for (int i = 0; i < 63; ++i) db->put(fmt::format("k{}", i), R"({"pad":"xxxxxxxxxxxxxxxx"})");
  EXPECT_FALSE(fs::exists(dir_ / "snapshot.json"));
  EXPECT_GT(size_of("wal.log"), 512u);
  db->put("k63", "{}");
  EXPECT_TRUE(fs::exists(dir_ / "snapshot.json"));
  EXPECT_EQ(size_of("wal.log"), kStartedLog);
  EXPECT_EQ(db->checkpointing, 0);

  cfg.checkpoint_mode = 0;  // the trigger is off for any other mode
  db.reset();
  db = Database::open(path(), cfg);
  for (int i = 0; i < 200; ++i) db->put(fmt::format("m{}", i), R"({"pad":"xxxxxxxxxxxx"})");
  EXPECT_GT(size_of("wal.log"), 512u);
}

TEST_F(DirTest, SizeTriggerCountsTheLogNotTheZerosReservedPastIt) {
  OpenConfig cfg = OpenConfig::for_path();
  cfg.checkpoint_wal_bytes = 32768;
  auto db = Database::open(path(), cfg);
  for (int i = 0; i < 64; ++i) db->put(fmt::format("k{}", i), R"({"pad":"xxxxxxxxxxxxxxxx"})");
  // The file is longer than the trigger (space laid ahead by the syncs); its frames are not.
  EXPECT_GT(size_of("wal.log"), 32768u);
  EXPECT_LT(db->wal->length(), 32768u);
  EXPECT_FALSE(fs::exists(dir_ / "snapshot.json"));
}

TEST_F(DirTest, CheckpointOnDropNeedsALogOfMoreThan4096Bytes) {
  OpenConfig cfg = OpenConfig::for_path();
  cfg.checkpoint_on_drop = 1;
  auto db = Database::open(path(), cfg);
  db->put("a", "{}");
  db.reset();
  EXPECT_FALSE(fs::exists(dir_ / "snapshot.json"));
  EXPECT_LT(size_of("wal.log"), 4097u);

  db = Database::open(path(), cfg);
  for (int i = 0; i < 60; ++i) db->put(fmt::format("b{}", i), fmt::format("{:100}{{}}", ""));
  ASSERT_GE(size_of("wal.log"), 4097u);
  db.reset();
  EXPECT_TRUE(fs::exists(dir_ / "snapshot.json"));
  EXPECT_EQ(size_of("wal.log"), kStartedLog);
}

TEST_F(DirTest, LockIsReleasedWhenTheDatabaseEnds) {
  auto db = Database::open(path(), OpenConfig::for_path());
  try {
    Database::open(path(), OpenConfig::for_path());
    FAIL() << "second writer opened";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::WouldBlock);
    EXPECT_STREQ(e.what(), "database is locked by another process");
  }
  db.reset();
  EXPECT_NO_THROW(Database::open(path(), OpenConfig::for_path()));
}

TEST_F(DirTest, CheckpointKeepsUnreadableDocumentsVerbatim) {
  auto db = Database::open(path(), OpenConfig::for_path());
  db->put("good", R"({"v":1})");
  db->put("bad", R"({"v":2})");
  // A stored qvbin document whose checksum does not match reads as no document.
  PayloadLocation broken = db->payload_store.append(std::string("\x02\0\0\0\0\x08\x00", 7));
  Node& n = db->nodes.at(seahash("bad"));
  n.payload_offset = broken.offset;
  n.payload_len = broken.length;
  db->checkpoint();
  const Node& after = db->nodes.at(seahash("bad"));
  EXPECT_EQ(db->payload_store.read(after.payload_offset, after.payload_len),
            std::string("\x02\0\0\0\0\x08\x00", 7));
  EXPECT_FALSE(payload_json(db->payload_store, after.payload_offset, after.payload_len));
  const Node& good = db->nodes.at(seahash("good"));
  auto text = payload_json(db->payload_store, good.payload_offset, good.payload_len);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"v\":1"), std::string::npos);
}

TEST_F(DirTest, CheckpointFailingBeforeItsCommitLeavesMemoryAndFilesAsTheyWere) {
  auto db = Database::open(path(), OpenConfig::for_path());
  db->put("a", R"({"v":1})");
  PayloadLocation before{db->nodes.at(seahash("a")).payload_offset,
                         db->nodes.at(seahash("a")).payload_len};
  // A directory in the way of the snapshot's temporary file fails the last staged write.
  fs::create_directories(dir_ / "snapshot.json.tmp" / "x");
  EXPECT_THROW(db->checkpoint(), IoError);
  // No other temporary file, no marker, no new file is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"db.lock", "edge_meta.bin", "gin.bin", "payloads.bin",
                                          "snapshot.json.tmp", "wal.log"}));
  const Node& n = db->nodes.at(seahash("a"));
  EXPECT_EQ(n.payload_offset, before.offset);
  EXPECT_EQ(n.payload_len, before.length);
  EXPECT_TRUE(payload_json(db->payload_store, n.payload_offset, n.payload_len));
  db->put("b", "{}");  // still writable and logged
  db.reset();
  fs::remove_all(dir_ / "snapshot.json.tmp");
  auto again = Database::open(path(), OpenConfig::for_path());
  EXPECT_TRUE(again->nodes.contains(seahash("a")));
  EXPECT_TRUE(again->nodes.contains(seahash("b")));
}

TEST_F(DirTest, CheckpointFailingAfterItsCommitStandsAndIsFinishedLater) {
  auto db = Database::open(path(), OpenConfig::for_path());
  db->put("a", R"({"v":1})");
  db->link("a", "b", "t");
  // A directory in the way of the snapshot's rename: the marker is down, the renames fail.
  fs::create_directories(dir_ / "snapshot.json" / "x");
  EXPECT_THROW(db->checkpoint(), IoError);
  EXPECT_TRUE(fs::exists(dir_ / kCommitMarkerName));
  EXPECT_TRUE(fs::exists(dir_ / "wal.log.tmp"));
  // Memory is on the new heap, and writes go on into the new log.
  const Node& n = db->nodes.at(seahash("a"));
  EXPECT_EQ(n.payload_offset, 0u);
  EXPECT_TRUE(payload_json(db->payload_store, n.payload_offset, n.payload_len));
  db->put("c", "{}");
  db.reset();
  fs::remove_all(dir_ / "snapshot.json");

  auto again = Database::open(path(), OpenConfig::for_path());
  EXPECT_FALSE(fs::exists(dir_ / kCommitMarkerName));
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".tmp");
  EXPECT_TRUE(fs::exists(dir_ / "snapshot.json"));
  EXPECT_TRUE(again->nodes.contains(seahash("a")));
  EXPECT_TRUE(again->nodes.contains(seahash("c")));
  // The log the checkpoint folded in was replaced with the rest: the edge is there once.
  EXPECT_EQ(again->adjacency.edge_count(), 1u);
}

TEST_F(DirTest, PayloadFileReadsBeyondTheMapAndOutOfRange) {
  fs::create_directories(dir_);
  std::string file = (dir_ / "payloads.bin").string();
  std::ofstream(file) << "0123456789";
  PayloadStore store = map_file_readonly(file, 4);  // mapped: the first 4 bytes only
  EXPECT_EQ(store.read(2, 2), "23");
  EXPECT_EQ(store.read(6, 3), "678");  // beyond the map: a positional read
  EXPECT_EQ(store.read(8, 5), std::nullopt);
  EXPECT_EQ(store.read(1ull << 62, 0), "");
  PayloadLocation loc = store.append("abc");
  EXPECT_EQ(loc.offset, 4u);
  EXPECT_EQ(store.read(4, 3), "abc");
  store.flush();
  EXPECT_EQ(store.read(4, 3), "abc");

  PayloadStore ro = map_file_readonly(file, fs::file_size(file), /*writable=*/false);
  PayloadLocation mem = ro.append("zz");
  EXPECT_EQ(ro.read(mem.offset, 2), "zz");
  EXPECT_EQ(fs::file_size(file), 10u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(DirTest, CheckpointDeletesIndexFilesItDoesNotWrite) {
  auto db = Database::open(path(), OpenConfig::for_path());
  db->put("a", "{}");
  // Copies from another state: read beside the new snapshot they would be taken as current.
  for (const char* name : {"gin.bin", "search.bin", "spatialgrid.bin", "vecidx.bin", "bm25.bin"}) {
    std::ofstream(dir_ / name) << "stale";
  }
  db->checkpoint();
  for (const char* name : {"search.bin", "vecidx.bin", "bm25.bin"}) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  }
  // The spatial grid is written afresh: a grid of no entries.
  std::ifstream grid(dir_ / "spatialgrid.bin", std::ios::binary);
  std::string grid_bytes((std::istreambuf_iterator<char>(grid)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(grid_bytes.starts_with("QVGRID01")) << grid_bytes;
  // gin.bin is rewritten from memory: no store, no section.
  std::ifstream gin(dir_ / "gin.bin", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(gin)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string("QVGIN001\0\0\0\0", 12));
}

}  // namespace
}  // namespace qv
