// The text indexes survive a crash at any step: a workload of index declarations, puts and
// removals on indexed fields, BM25 rebuilds between checkpoints and checkpoints runs in a
// child process (this binary again, with QV_TEXT_CRASH_DIR set) that QV_CRASH_AT ends at one
// step. The reopened directory must hold every acknowledged write, and its indexes must
// answer as indexes built afresh over the documents it holds: no file of one build is read
// beside another build's.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/seahash.h"
#include "core/database.h"
#include "storage/crash_point.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TableSchema notes_table() {
  TableSchema t;
  t.collection = "notes";
  t.indexes = IndexHint::default_for_table();
  t.indexes.bm25 = {"body"};
  t.indexes.fulltext = {"title"};
  t.indexes.search = {{"body"}};
  return t;
}

void declare(Database& db, const TableSchema& t) {
  std::string json;
  serialize_table_schema(t, json);
  db.wal_append(WalEntry{WalEntry::CreateTable{t.collection, json}});
  db.schemas.insert_or_assign(t.collection, t);
  for (const std::string& f : t.indexes.bm25) db.rebuild_bm25_index(f);
  for (const std::string& f : t.indexes.fulltext) db.rebuild_gin_index(f);
  db.rebuild_search_indexes();
}

std::string note(int i, std::string_view words) {
  return R"({"_collection":"notes","title":"title )" + std::to_string(i) + " " +
         std::string(words) + R"(","body":")" + std::string(words) + R"("})";
}

void remove_doc(Database& db, const std::string& slug) {
  db.wal_append(WalEntry{WalEntry::Remove{slug}});
  db.apply_remove(slug);
  db.after_write();
}

// The workload, one acknowledged step per line of the ack file.
void run_workload(const std::string& dir, const std::string& ack_path) {
  std::ofstream ack(ack_path, std::ios::app);
  auto done = [&](int step) { ack << step << std::endl; };
  auto db = Database::open(dir, OpenConfig::for_path());
  db->put("notes/0", note(0, "apple fox"));
  db->put("notes/1", note(1, "apple apple pie"));
  done(0);
  declare(*db, notes_table());
  done(1);
  db->put("notes/2", note(2, "fox hunt"));  // rebuilds BM25 and commits its files
  done(2);
  db->checkpoint();
  done(3);
  remove_doc(*db, "notes/0");
  done(4);
  db->defer_index = 1;
  db->bulk = 1;
  for (int i = 3; i < 6; ++i) db->put("notes/" + std::to_string(i), note(i, "red fox apple"));
  db->bulk = 0;
  db->sync_wal_or_panic();
  db->flush_deferred_indexes();
  done(5);
  db->rebuild_bm25_index("body");  // a rebuild between checkpoints, nothing changed
  done(6);
  db->checkpoint();
  done(7);
  db->put("notes/1", note(1, "pear"));
  remove_doc(*db, "notes/3");
  done(8);
}

struct Answers {
  std::vector<std::pair<std::string, double>> bm25;
  std::vector<std::string> gin;
  std::vector<std::string> search;
};

Answers answers(const Database& db) {
  Answers a;
  for (const auto& [id, score] : db.bm25_search("body", "apple fox pie pear", 10)) {
    a.bm25.emplace_back(db.node(id)->slug, score);
  }
  if (auto it = db.gin_indexes.find("title"); it != db.gin_indexes.end()) {
    for (uint64_t id : gin_like_candidates(it->second, "%title%").value_or(std::vector<uint64_t>{})) {
      if (db.has_node(id)) a.gin.push_back(db.node(id)->slug);
    }
  }
  if (auto it = db.search_indexes.find("notes"); it != db.search_indexes.end()) {
    for (uint32_t d : it->second.matching_documents("apple", std::nullopt)) {
      if (auto id = it->second.doc_ids.at(d); id && db.has_node(*id)) {
        a.search.push_back(db.node(*id)->slug);
      }
    }
  }
  std::sort(a.gin.begin(), a.gin.end());
  std::sort(a.search.begin(), a.search.end());
  return a;
}

// Indexes built afresh, in memory, over the documents the reopened database holds.
Answers fresh_answers(const Database& reopened) {
  Database mem;
  mem.now_override = 1;
  for (uint64_t id : reopened.all_node_ids()) {
    std::optional<PayloadLocation> loc = reopened.payload_location(id);
    mem.put(reopened.node(id)->slug,
            *payload_json(reopened.payload_store, loc->offset, loc->length));
  }
  if (reopened.schemas.contains("notes")) declare(mem, reopened.schemas.at("notes"));
  return answers(mem);
}

TEST(TextIndexCrash, Workload) {
  const char* dir = std::getenv("QV_TEXT_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "the child side of TextIndexCrash.EveryCrashPoint";
  run_workload(dir, std::string(dir) + ".ack");
}

// Starts the workload in a child process.
pid_t start_child(const fs::path& dir, const std::map<std::string, std::string>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QV_TEXT_CRASH_DIR", dir.c_str(), 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl("/proc/self/exe", "persist_tests", "--gtest_filter=TextIndexCrash.Workload",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_child(const fs::path& dir, const std::map<std::string, std::string>& env) {
  return wait_child(start_child(dir, env));
}

int acknowledged(const fs::path& dir) {
  std::ifstream in(dir.string() + ".ack");
  int last = -1, step = 0;
  while (in >> step) last = step;
  return last;
}

TEST(TextIndexCrash, EveryCrashPoint) {
  const fs::path base = fs::temp_directory_path() / ("qv_textcrash_" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  const fs::path trace = base / "trace";
  ASSERT_EQ(run_child(base / "traced", {{"QV_CRASH_TRACE", trace.string()}}), 0);
  ASSERT_EQ(acknowledged(base / "traced"), 8);

  std::map<std::string, int> reached;
  std::vector<std::string> points;
  {
    std::ifstream in(trace);
    for (std::string step; std::getline(in, step);) {
      points.push_back(step + ":" + std::to_string(++reached[step]));
    }
  }
  ASSERT_TRUE(reached.contains("commit.marker"));
  // The children spend their time waiting for syncs: several run at once.
  constexpr size_t kParallel = 6;
  std::vector<int> status(points.size());
  for (size_t first = 0; first < points.size(); first += kParallel) {
    std::vector<pid_t> pids;
    for (size_t i = first; i < std::min(points.size(), first + kParallel); ++i) {
      pids.push_back(start_child(base / ("run" + std::to_string(i)), {{"QV_CRASH_AT", points[i]}}));
    }
    for (size_t k = 0; k < pids.size(); ++k) status[first + k] = wait_child(pids[k]);
  }
  for (size_t i = 0; i < points.size(); ++i) {
    const fs::path dir = base / ("run" + std::to_string(i));
    ASSERT_EQ(status[i], kCrashExitCode) << points[i];
    const int acked = acknowledged(dir);
    auto db = Database::open(dir.string(), OpenConfig::for_path());
    // Acknowledged writes are there, whatever the indexes did.
    if (acked >= 0) {
      EXPECT_TRUE(db->has_node(seahash("notes/1"))) << points[i];
    }
    if (acked >= 1) {
      EXPECT_TRUE(db->schemas.contains("notes")) << points[i];
    }
    if (acked >= 4) {
      EXPECT_FALSE(db->has_node(seahash("notes/0"))) << points[i];
    }
    if (acked >= 5) {
      EXPECT_TRUE(db->has_node(seahash("notes/5"))) << points[i];
    }
    Answers got = answers(*db);
    Answers want = fresh_answers(*db);
    EXPECT_EQ(got.gin, want.gin) << points[i];
    EXPECT_EQ(got.search, want.search) << points[i];
    ASSERT_EQ(got.bm25.size(), want.bm25.size()) << points[i];
    for (size_t k = 0; k < got.bm25.size(); ++k) {
      EXPECT_EQ(got.bm25[k].first, want.bm25[k].first) << points[i];
      EXPECT_NEAR(got.bm25[k].second, want.bm25[k].second, 1e-9) << points[i];
    }
    // Every few points, once more after a checkpoint, through a read-only open that loads.
    if (i % 4 != 0) {
      fs::remove_all(dir);
      continue;
    }
    db.reset();
    db = Database::open(dir.string(), OpenConfig::for_path());
    db->checkpoint();
    db.reset();
    db = Database::open(dir.string(), OpenConfig::for_read_only());
    Answers again = answers(*db);
    EXPECT_EQ(again.gin, want.gin) << points[i];
    ASSERT_EQ(again.bm25.size(), want.bm25.size()) << points[i];
    for (size_t k = 0; k < again.bm25.size(); ++k) {
      EXPECT_EQ(again.bm25[k].first, want.bm25[k].first) << points[i];
    }
    fs::remove_all(dir);
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace qv
