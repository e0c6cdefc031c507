// Opening a published database whose catalog declares BM25, GIN and search indexes: the
// answers equal the local open's with "gin.bin" and "search.bin" listed, unlisted, missing
// or damaged (rebuilt), and the remote database refuses writes.
#include "remote/remote_open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "core/catalog.h"
#include "core/database.h"
#include "persist/snapshot_file.h"
#include "remote/s3_client.h"
#include "test_servers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::MotoServer;

constexpr const char* kBucket = "qv-remote-open";

struct Answers {
  std::vector<std::pair<std::string, double>> bm25;
  std::vector<std::string> gin;
  std::vector<std::string> search;
  bool operator==(const Answers&) const = default;
};

std::vector<std::string> slugs(const Database& db, const std::vector<uint64_t>& ids) {
  std::vector<std::string> out;
  for (uint64_t id : ids) {
    NodeRef n = db.node(id);
    out.push_back(n ? n->slug : "<gone>");
  }
  std::sort(out.begin(), out.end());
  return out;
}

Answers answers(const Database& db) {
  Answers a;
  for (const auto& [id, score] : db.bm25_search("body", "fox apple", 3)) {
    NodeRef n = db.node(id);
    a.bm25.emplace_back(n ? n->slug : "<gone>", score);
  }
  if (auto it = db.gin_indexes.find("title"); it != db.gin_indexes.end()) {
    a.gin = slugs(db, gin_like_candidates(it->second, "%fox%").value_or(std::vector<uint64_t>{}));
  }
  if (auto it = db.search_indexes.find("notes"); it != db.search_indexes.end()) {
    std::vector<uint64_t> ids;
    for (uint32_t d : it->second.matching_documents("apples", std::nullopt)) {
      if (auto id = it->second.doc_ids.at(d)) ids.push_back(*id);
    }
    a.search = slugs(db, ids);
  }
  return a;
}

std::string note(int i, std::string_view title, std::string_view body) {
  // Padded so that the payloads span several 64 KiB blocks.
  return R"({"_collection":"notes","title":")" + std::string(title) + R"(","body":")" +
         std::string(body) + R"(","pad":")" + std::string(300 + i % 40, 'x') + R"("})";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RemoteOpenTest : public ::testing::Test {
 protected:
  // A directory of `count` notes with the three text indexes declared, checkpointed; the
  // answers it gave.
  static Answers build_dir(const fs::path& dir, int count) {
    fs::remove_all(dir);
    auto db = Database::open(dir.string(), OpenConfig::for_path());
    const char* titles[] = {"the quick fox", "lazy dog", "foxtrot", "apples and pears"};
    const char* bodies[] = {"a fox and an apple", "apple apple pie", "fox fox fox", "nothing"};
    for (int i = 0; i < count; ++i) {
      db->put("notes/n" + std::to_string(i), note(i, titles[i % 4], bodies[(i / 4) % 4]));
    }
    TableSchema t;
    t.collection = "notes";
    t.indexes = IndexHint::default_for_table();
    t.indexes.bm25 = {"body"};
    t.indexes.fulltext = {"title"};
    t.indexes.search = {{"title", "body"}};
    std::string json;
    serialize_table_schema(t, json);
    db->wal_append(WalEntry{WalEntry::CreateTable{t.collection, json}});
    db->schemas.insert_or_assign(t.collection, t);
    db->rebuild_bm25_index("body");
    db->rebuild_gin_index("title");
    db->rebuild_search_indexes();
    db->checkpoint();
    return answers(*db);
  }

  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qv_remote_open_" + std::to_string(::getpid()));
    expected_ = new Answers(build_dir(dir_, 400));
    // A smaller database's index files: served in place of the real ones, they show whether
    // the open loaded the listed bytes or rebuilt the indexes.
    fs::path other = dir_.string() + "_other";
    other_ = new Answers(build_dir(other, 6));
    other_gin_ = new std::string(read_file(other / "gin.bin"));
    other_search_ = new std::string(read_file(other / "search.bin"));
    fs::remove_all(other);
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir_);
    delete expected_;
    delete other_;
    delete other_gin_;
    delete other_search_;
  }

  // Uploads the directory under `prefix` with a manifest; `unlisted` names stay out of the
  // manifest, `skip` out of the store (still listed), `replace` swaps an object's bytes.
  static void publish(const std::string& prefix, const std::set<std::string>& unlisted = {},
                      const std::set<std::string>& skip = {},
                      const std::map<std::string, std::string>& replace = {}) {
    std::map<std::string, std::string> objects;
    std::string segments;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name == "db.lock" || name == "wal.log") continue;
      std::string bytes = replace.contains(name) ? replace.at(name) : read_file(e.path());
      if (!unlisted.contains(name)) {
        if (!segments.empty()) segments += ",";
        segments += R"({"name":")" + name + R"(","size":)" + std::to_string(bytes.size()) +
                    R"(,"crc32":0})";
      }
      if (!skip.contains(name)) objects[prefix + "/" + name] = std::move(bytes);
    }
    objects[prefix + "/manifest.json"] =
        R"({"version":1,"generation":1,"created_unix":0,"segments":[)" + segments + "]}";
    MotoServer::shared().put_objects(kBucket, objects);
  }

  static std::unique_ptr<Database> open(const std::string& prefix) {
    S3Settings s;
    s.bucket = kBucket;
    s.region = MotoServer::kRegion;
    s.access_key_id = MotoServer::kKeyId;
    s.secret_access_key = MotoServer::kSecret;
    s.endpoint = MotoServer::shared().endpoint();
    s.allow_http = true;
    RemoteStore store(make_s3_client(std::move(s)), prefix);
    return open_remote(store, 1 << 20, std::nullopt);
  }

  static inline fs::path dir_;
  static inline Answers* expected_ = nullptr;
  static inline Answers* other_ = nullptr;
  static inline std::string* other_gin_ = nullptr;
  static inline std::string* other_search_ = nullptr;
};

TEST_F(RemoteOpenTest, TextIndexesAnswerAsLocallyWhetherLoadedOrRebuilt) {
  ASSERT_EQ(expected_->bm25.size(), 3u);
  ASSERT_FALSE(expected_->gin.empty());
  ASSERT_FALSE(expected_->search.empty());
  struct Case {
    std::string prefix;
    std::set<std::string> unlisted, skip;
    std::map<std::string, std::string> replace;
  };
  const std::string junk(64, '\x07');
  const std::vector<Case> cases = {
      {"listed", {}, {}, {}},
      {"unlisted", {"gin.bin", "search.bin"}, {}, {}},
      {"missing", {}, {"gin.bin", "search.bin"}, {}},
      {"damaged", {}, {}, {{"gin.bin", junk}, {"search.bin", junk}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    publish("text/" + c.prefix, c.unlisted, c.skip, c.replace);
    auto db = open("text/" + c.prefix);
    EXPECT_EQ(answers(*db), *expected_);
    EXPECT_TRUE(db->gin_indexes.contains("title"));
    EXPECT_TRUE(db->search_indexes.contains("notes"));
  }
}

TEST_F(RemoteOpenTest, IndexFilesOfAnotherCheckpointAreRefusedAndRebuilt) {
  ASSERT_NE(other_->gin, expected_->gin);
  ASSERT_NE(other_->search, expected_->search);
  // The snapshot records its own files by size and checksum: another database's are built anew.
  publish("text/other", {}, {}, {{"gin.bin", *other_gin_}, {"search.bin", *other_search_}});
  EXPECT_EQ(answers(*open("text/other")), *expected_);
}

TEST_F(RemoteOpenTest, ASnapshotWithoutFileRecordsLoadsListedTextFilesAsTheyAre) {
  // An older publisher's snapshot vouches for no file: listed GIN and search files are loaded
  // from the fetched bytes as they always were, whatever they hold.
  Snapshot snap = decode_snapshot_bytes(read_file(dir_ / "snapshot.json"));
  ASSERT_TRUE(snap.file_checks.has_value());
  snap.file_checks.reset();
  std::string legacy = encode_snapshot_file(snap);
  publish("text/legacy", {}, {},
          {{"snapshot.json", legacy}, {"gin.bin", *other_gin_}, {"search.bin", *other_search_}});
  Answers got = answers(*open("text/legacy"));
  EXPECT_EQ(got.gin, other_->gin);
  EXPECT_EQ(got.search, other_->search);
  EXPECT_EQ(got.bm25, expected_->bm25);
  // Unlisted, the same objects are not fetched: both indexes are built.
  publish("text/legacy-unlisted", {"gin.bin", "search.bin"}, {},
          {{"snapshot.json", legacy}, {"gin.bin", *other_gin_}, {"search.bin", *other_search_}});
  EXPECT_EQ(answers(*open("text/legacy-unlisted")), *expected_);
}

TEST_F(RemoteOpenTest, WritesAreRefusedBeforeAnythingChanges) {
  publish("writes");
  auto db = open("writes");
  size_t nodes = db->nodes.size();
  for (auto write : std::vector<std::function<void()>>{
           [&] { db->put("notes/new", note(1, "t", "b")); },
           [&] { db->link("notes/n1", "notes/n2", "knows"); },
           [&] { db->checkpoint(); },
           [&] { db->payload_store.append("x"); },
       }) {
    try {
      write();
      ADD_FAILURE() << "a write went through";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "database is read-only");
    }
  }
  EXPECT_EQ(db->nodes.size(), nodes);
  EXPECT_EQ(answers(*db), *expected_);
}

}  // namespace
}  // namespace qv
