// The text indexes across close and open: files written by the checkpoint and by BM25
// rebuilds, loaded when the log changed no document, rebuilt otherwise or when damaged, and
// left untouched by read-only opens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/seahash.h"
#include "core/database.h"
#include "text/bm25_file.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// What the three indexes answer, by slug, comparable across opens.
struct Answers {
  // Kept in the order the search returned, unlike the two sorted lists below, so comparing two
  // Answers also compares the ranking.
  std::vector<std::pair<std::string, double>> bm25;
  std::vector<std::string> gin;
  std::vector<std::string> search;
  // Scores are compared as exact doubles, without a tolerance: an index loaded from files or
  // rebuilt has to give the very same numbers as the one before it.
  bool operator==(const Answers&) const = default;
};

// Sorted, so the order in which an index yields its ids doesn't matter. An id without a node
// becomes "<gone>" instead of being skipped, which makes a stale hit show up as a difference.
std::vector<std::string> slugs(const Database& db, std::vector<uint64_t> ids) {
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
  // A missing index leaves its list empty instead of throwing, so it surfaces as a failed
  // comparison with the expected answers.
  if (auto it = db.gin_indexes.find("title"); it != db.gin_indexes.end()) {
    auto ids = gin_like_candidates(it->second, "%fox%").value_or(std::vector<uint64_t>{});
    // Candidates whose node is gone are dropped, so a live index that still lists a removed
    // document compares equal to one rebuilt without it.
    std::erase_if(ids, [&](uint64_t id) { return !db.has_node(id); });
    a.gin = slugs(db, ids);
  }
  if (auto it = db.search_indexes.find("notes"); it != db.search_indexes.end()) {
    std::vector<uint64_t> ids;
    // The search index answers with its own document numbers. doc_ids maps each to a node id or to
    // nothing; numbers without an id, or whose node is gone, are skipped.
    for (uint32_t d : it->second.matching_documents("apples", std::nullopt)) {
      if (auto id = it->second.doc_ids.at(d); id && db.has_node(*id)) ids.push_back(*id);
    }
    a.search = slugs(db, ids);
  }
  return a;
}

// The strings are pasted into the JSON unescaped, so titles and bodies must not contain quotes or
// backslashes.
std::string note(std::string_view title, std::string_view body) {
  return R"({"_collection":"notes","title":")" + std::string(title) + R"(","body":")" +
         std::string(body) + R"("})";
}

class TextFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    // It is only cleared here, not created: the first Database::open of a test starts without one.
    dir_ = fs::temp_directory_path() /
           ("qv_textidx_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

  static TableSchema notes_table(bool with_bm25 = true) {
    TableSchema t;
    t.collection = "notes";
    t.indexes = IndexHint::default_for_table();
    if (with_bm25) t.indexes.bm25 = {"body"};
    t.indexes.fulltext = {"title"};
    t.indexes.search = {{"title", "body"}};
    return t;
  }

  // A declaration as CREATE TABLE logs it, then the builds CREATE INDEX runs.
  static void declare(Database& db, const TableSchema& t) {
    std::string json;
    serialize_table_schema(t, json);
    // The log entry is what a later open replays; the insert into schemas below makes the
    // declaration visible to this open database. Both are needed for the two to agree.
    db.wal_append(WalEntry{WalEntry::CreateTable{t.collection, json}});
    db.schemas.insert_or_assign(t.collection, t);
    for (const std::string& f : t.indexes.bm25) db.rebuild_bm25_index(f);
    for (const std::string& f : t.indexes.fulltext) db.rebuild_gin_index(f);
    db.rebuild_search_indexes();
  }

  // Indexed, checkpointed and closed; the answers it gave.
  Answers populate() {
    auto db = Database::open(path(), OpenConfig::for_path());
    db->now_override = 1000;
    db->put("notes/a", note("the quick fox", "a fox and an apple"));
    db->put("notes/b", note("lazy dog", "apple apple pie"));
    // Lies in another collection but has the same field names. The BM25 and title indexes cover
    // it, while the search index of "notes" must leave it out.
    db->put("misc/c", R"({"_collection":"misc","body":"fox fox fox","title":"foxglove"})");
    declare(*db, notes_table());
    // Put after the builds, so it reaches indexes that already exist. "foxtrot" matches %fox% but
    // the body holds neither query word, so this document appears in the title answers alone.
    db->put("notes/d", note("foxtrot", "nothing here"));
    db->checkpoint();
    return answers(*db);
  }

  // Size and write time by file name: a file rewritten with identical bytes still differs through
  // its time.
  std::map<std::string, std::pair<uint64_t, fs::file_time_type>> listing() const {
    std::map<std::string, std::pair<uint64_t, fs::file_time_type>> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      out[e.path().filename()] = {fs::file_size(e.path()), fs::last_write_time(e.path())};
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(TextFilesTest, ReopenLoadsTheFilesAndRebuildsAfterLoggedChanges) {
  Answers before = populate();
  // notes/a, notes/b and misc/c hold "fox" or "apple" in the body, notes/d neither. The assertion
  // also guards the access to the first element further down.
  ASSERT_EQ(before.bm25.size(), 3u);
  EXPECT_EQ(before.gin, (std::vector<std::string>{"misc/c", "notes/a", "notes/d"}));
  EXPECT_EQ(before.search, (std::vector<std::string>{"notes/a", "notes/b"}));
  EXPECT_TRUE(fs::exists(dir_ / "bm25_body.postings"));
  {
    // Taken before the open, so that a write done by the open itself would show.
    auto files = listing();
    auto db = Database::open(path(), OpenConfig::for_path());
    EXPECT_EQ(answers(*db), before);
    // Loaded, not rebuilt: file-backed, and nothing was rewritten.
    const Bm25Index& idx = db->bm25_indexes.at("body");
    EXPECT_TRUE(std::holds_alternative<Bm25DocSlots::Mapped>(idx.doc_slots.form));
    EXPECT_TRUE(std::holds_alternative<Bm25Postings::File>(idx.postings.form));
    for (const char* name : {"bm25.bin", "bm25_body.postings", "gin.bin", "search.bin"}) {
      EXPECT_EQ(listing()[name], files[name]) << name;
    }
    // A logged change, not checkpointed: the next open rebuilds from the log.
    db->put("notes/e", note("fox den", "fox"));
    // The removal is applied in memory and logged as two separate steps; without the Remove entry
    // the replay at the next open would not learn of it.
    db->apply_remove("notes/a");
    db->wal_append(WalEntry{WalEntry::Remove{"notes/a"}});
    before = answers(*db);
  }
  EXPECT_NE(before.bm25[0].first, "notes/a");
  auto db = Database::open(path(), OpenConfig::for_path());
  EXPECT_EQ(answers(*db), before);
  // The in-memory form tells a rebuild from a load, which would have given the mapped form checked
  // above.
  EXPECT_TRUE(std::holds_alternative<Bm25DocSlots::InMemory>(db->bm25_indexes.at("body").doc_slots.form));
  db->checkpoint();
  // Closes the database first. With the assignment alone, the right-hand side would open the
  // directory while the old object was still alive.
  db.reset();
  db = Database::open(path(), OpenConfig::for_path());
  EXPECT_EQ(answers(*db), before);
}

TEST_F(TextFilesTest, ReadOnlyOpensAnswerAlikeAndWriteNothing) {
  Answers before = populate();
  {
    auto db = Database::open(path(), OpenConfig::for_path());
    db->put("notes/f", note("fox", "fox apple"));  // logged: the read-only open rebuilds
    before = answers(*db);
  }
  // Listed once the writer is closed, so that only the read-only open can account for a
  // difference. The comparison covers the whole map: no file may be added, removed, resized or
  // touched.
  auto files = listing();
  auto ro = Database::open(path(), OpenConfig::for_read_only());
  EXPECT_EQ(answers(*ro), before);
  EXPECT_EQ(listing(), files);
}

TEST_F(TextFilesTest, PagedOpensAndPagedCheckpointsKeepEveryDocument) {
  Answers before = populate();
  {
    auto db = Database::open(path(), OpenConfig::for_paged());
    ASSERT_TRUE(db->has_topology());
    EXPECT_EQ(answers(*db), before);
    ASSERT_TRUE(db->gin_indexes.at("title").file.has_value());  // mapped
    // One put in a paged database rebuilds over the file-only documents too.
    db->put("notes/g", note("grey fox", "apple"));
    before = answers(*db);
    // misc/c, notes/a and notes/d come from the checkpointed files, notes/g from the put. A
    // rebuild that saw only the documents in memory would lose the first three.
    EXPECT_EQ(before.gin.size(), 4u);
    db->checkpoint();
    EXPECT_EQ(answers(*db), before);
  }
  auto db = Database::open(path(), OpenConfig::for_paged());
  EXPECT_EQ(answers(*db), before);
  EXPECT_TRUE(db->search_indexes.at("notes").term_dict.is_mapped());
  db->put("notes/h", note("fox", "apple apple"));
  before = answers(*db);
  db.reset();
  // The log changed documents: rebuilt, and the search indexes read back from the new file.
  db = Database::open(path(), OpenConfig::for_paged());
  EXPECT_EQ(answers(*db), before);
  EXPECT_TRUE(db->search_indexes.at("notes").term_dict.is_mapped());
  db.reset();
  // The same directory must also open unpaged with equal answers, after paged opens have written
  // its files.
  db = Database::open(path(), OpenConfig::for_path());
  EXPECT_EQ(answers(*db), before);
}

TEST_F(TextFilesTest, DamagedOrMissingFilesAreRebuilt) {
  const Answers before = populate();
  auto truncate = [&](const char* name) { fs::resize_file(dir_ / name, fs::file_size(dir_ / name) / 2); };
  // Each case damages the closed directory that the previous round left whole; no document
  // changes, so one set of expected answers serves them all.
  const std::vector<std::function<void()>> damage = {
      [&] { fs::remove(dir_ / "bm25_body.postings"); },
      [&] { truncate("bm25.bin"); },
      [&] { truncate("gin.bin"); },
      [&] { truncate("search.bin"); },
      [&] {
        // Opening for both input and output keeps the existing contents, so a single byte is
        // overwritten in place at offset 12 + 2 + 5 = 19. The stream closes at the end of the
        // lambda, before the database is opened.
        std::fstream f(dir_ / "gin.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(12 + 2 + 5);
        f.put('\x02');  // version 2
      },
  };
  for (size_t i = 0; i < damage.size(); ++i) {
    damage[i]();
    auto db = Database::open(path(), OpenConfig::for_path());
    EXPECT_EQ(answers(*db), before) << i;
    db->checkpoint();  // the files are whole again for the next case
  }
}

TEST_F(TextFilesTest, OnlyWhatTheCatalogDeclaresIsLoaded) {
  populate();
  {
    auto db = Database::open(path(), OpenConfig::for_path());
    // The table is declared again without its BM25 index; no document changes.
    TableSchema t = notes_table(/*with_bm25=*/false);
    std::string json;
    serialize_table_schema(t, json);
    // Only the log gets the new declaration; schemas of this open database stays as it was. The
    // change takes effect through the replay at the next open.
    db->wal_append(WalEntry{WalEntry::CreateTable{t.collection, json}});
  }
  auto db = Database::open(path(), OpenConfig::for_path());
  EXPECT_FALSE(db->bm25_indexes.contains("body"));
  // Searching a field that has no index gives an empty result, not an error.
  EXPECT_TRUE(db->bm25_search("body", "fox", 5).empty());
  EXPECT_TRUE(db->gin_indexes.contains("title"));
  // The next commit of the BM25 files deletes the dropped index's postings.
  db->checkpoint();
  EXPECT_FALSE(fs::exists(dir_ / "bm25_body.postings"));
  // "body" was the only BM25 field, so the shared file goes along with the postings.
  EXPECT_FALSE(fs::exists(dir_ / "bm25.bin"));
}

TEST_F(TextFilesTest, Bm25RebuildCommitsItsFilesAsOneSet) {
  auto db = Database::open(path(), OpenConfig::for_path());
  TableSchema t = notes_table();
  // A field name that would climb out of the directory if it were used as a path.
  t.indexes.bm25 = {"body", "../../escape"};
  db->put("notes/a", R"({"_collection":"notes","body":"apple","../../escape":"apple pie"})");
  declare(*db, t);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
  EXPECT_TRUE(names.contains("bm25.bin"));
  EXPECT_TRUE(names.contains("bm25_body.postings"));
  // Directory entries are bare names, so finding the postings here shows that the field name was
  // turned into a single file name inside the directory.
  EXPECT_TRUE(names.contains(*bm25_postings_file_name("../../escape")));
  for (const std::string& n : names) {
    // The commit must leave neither temporary files nor its commit marker behind.
    EXPECT_FALSE(n.ends_with(".tmp")) << n;
    EXPECT_NE(n, "checkpoint.commit");
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path().parent_path() / "x"));
  // The rebuilt indexes read their postings from the committed files.
  for (const auto& [field, idx] : db->bm25_indexes) {
    EXPECT_TRUE(std::holds_alternative<Bm25Postings::File>(idx.postings.form)) << field;
  }
  auto ranked = db->bm25_search("../../escape", "pie", 5);
  // Only this field contains "pie", in one document. The pairs are compared again after the
  // reopen, scores included.
  ASSERT_EQ(ranked.size(), 1u);
  db.reset();
  db = Database::open(path(), OpenConfig::for_path());
  EXPECT_EQ(db->bm25_search("../../escape", "pie", 5), ranked);
}

}  // namespace
}  // namespace qv
