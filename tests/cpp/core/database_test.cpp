/*
 * Exercises document writes and removals on a Database, then reads its nodes, collection tables,
 * stored text and counters directly. Nodes are keyed by the SeaHash of the slug and collections by
 * the SeaHash of their name, so expectations are built with seahash(). A put leads on to the work
 * of after_write(): telling listeners the pending names and, at intervals, comparing the size of
 * wal.log with a threshold to start a checkpoint. While bulk is set that work is held back, so a
 * batch ends by setting it to 0 and calling after_write(). Tests fix the clock through
 * now_override where stamps are compared, and replace the checkpoint with a lambda.
 */
#include "core/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/stored_text.h"

namespace qv {
namespace {

using testing_core::stored;

TEST(DatabasePut, StoresCallersTextWithSystemKeys) {
  Database db;
  db.now_override = -5;
  db.put("people/ann", R"({"_collection":"people", "n" : 1.50})");
  // The caller's bytes stay as they were, odd spacing and 1.50 included; only the system keys the
  // text lacks are added before the closing brace. "_key" is the part of the slug after the slash.
  EXPECT_EQ(stored(db, "people/ann"),
            R"({"_collection":"people", "n" : 1.50,"_updated_unix":-5,"_created_unix":-5,)"
            R"("_id":"people/ann","_key":"ann"})");
  NodeRef n = db.node(seahash("people/ann"));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->slug, "people/ann");
  EXPECT_EQ(n->collection, "people");
  EXPECT_EQ(db.collection_members(seahash("people")), std::vector{seahash("people/ann")});
  EXPECT_EQ(db.collection_name(seahash("people")), "people");
}

TEST(DatabasePut, CreatedSurvivesOnlyAsAnInteger) {
  Database db;
  db.now_override = 10;
  db.put("a", R"({"_id":"own","_key":"mine"})");
  db.now_override = 20;
  // The new text has no "_created_unix", so the 10 is carried over from the stored document while
  // "_updated_unix" takes the clock's 20. The "own" and "mine" of the replaced text are not
  // carried over.
  db.put("a", "{}");
  EXPECT_EQ(stored(db, "a"), R"({"_updated_unix":20,"_created_unix":10,"_id":"a","_key":"a"})");
  // A system key the caller supplies keeps its place and value, even a string, and is not added a
  // second time.
  db.put("a", R"({"_created_unix":"x"})");
  EXPECT_EQ(stored(db, "a"), R"({"_created_unix":"x","_updated_unix":20,"_id":"a","_key":"a"})");
  db.now_override = 30;
  db.put("a", "{}");  // the stored value is not an integer: the clock wins
  EXPECT_EQ(stored(db, "a"), R"({"_updated_unix":30,"_created_unix":30,"_id":"a","_key":"a"})");
}

TEST(DatabasePut, RefusalsChangeNothing) {
  Database db;
  db.put("c/a", R"({"_collection":"c","v":1})");
  const std::string before = stored(db, "c/a");
  // Taken before the refused puts, so that bytes appended ahead of a failed check would show as
  // growth.
  const uint64_t bytes = db.payload_store.size();
  struct Case {
    std::string slug, text, message;
  } cases[] = {
      {"c/a", "[1]", "payload must be a JSON object"},
      {"c/a", "7", "payload must be a JSON object"},
      {"c/a", "{", ""},
  };
  for (const Case& c : cases) {
    try {
      db.put(c.slug, c.text);
      ADD_FAILURE() << c.text;
    } catch (const JsonError& e) {
      // An empty message accepts whatever wording the parser uses: for the cut-off "{" only the
      // exception type counts.
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // A slug whose id another slug holds (staged: real SeaHash collisions are rare).
  Node other;
  other.slug = "someone-else";
  // Inserted straight into the map, since put() would file "someone-else" under its own hash
  // rather than under that of "victim".
  db.nodes.emplace(seahash("victim"), std::move(other));
  try {
    db.put("victim", "{}");
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("hash collision: 'victim' and existing 'someone-else' both hash to "
                          "{}; refusing to overwrite (rename one key)",
                          seahash("victim")));
  }
  EXPECT_EQ(stored(db, "c/a"), before);
  EXPECT_EQ(db.payload_store.size(), bytes);
  // These are "c/a" and the staged node; a third would mean a refused put had left an entry
  // behind.
  EXPECT_EQ(db.nodes.size(), 2u);
  EXPECT_EQ(db.node(seahash("victim"))->slug, "someone-else");
}

TEST(DatabasePut, CollectionMovesAndRemovalClearsEveryTrace) {
  Database db;
  db.put("x/1", R"({"_collection":"a"})");
  db.put("x/2", R"({"_collection":"a"})");
  db.put("x/1", R"({"_collection":"b"})");
  EXPECT_EQ(db.collection_members(seahash("a")), std::vector{seahash("x/2")});
  EXPECT_EQ(db.collection_members(seahash("b")), std::vector{seahash("x/1")});
  db.put("x/2", R"({"_collection":7})");  // not a string: in no collection
  EXPECT_EQ(db.node(seahash("x/2"))->collection, "");
  EXPECT_EQ(db.collection_members(seahash("a")), std::vector<uint64_t>{});
  // Its last member moved out, "a" loses its name as a removal would take it: a checkpoint
  // writes no collection without members, so the live table must not list one either.
  EXPECT_FALSE(db.collection_name(seahash("a")).has_value());

  db.apply_remove("x/1");
  db.apply_remove("x/1");  // unknown now: nothing happens
  db.apply_remove("never");
  EXPECT_EQ(db.node(seahash("x/1")), nullptr);
  EXPECT_EQ(db.collection_members(seahash("b")), std::vector<uint64_t>{});
  EXPECT_FALSE(db.collection_name(seahash("b")).has_value());
  // Only "x/2" is left: it belongs to no collection but is still a stored document.
  EXPECT_EQ(db.nodes.size(), 1u);

  // The freed slug starts over with a fresh "_created_unix".
  db.now_override = 77;
  db.put("x/1", "{}");
  EXPECT_EQ(stored(db, "x/1"), R"({"_updated_unix":77,"_created_unix":77,"_id":"x/1","_key":"1"})");
}

TEST(MemberList, KeepsPutOrderThroughManyMovesInALargeCollection) {
  Database db;
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    db.put("c/" + std::to_string(i), R"({"_collection":"c"})");
  }
  // Re-put every even document: they move to the end, in re-put order.
  for (int i = 0; i < n; i += 2) db.put("c/" + std::to_string(i), R"({"_collection":"c"})");
  // Takes 1, 7, 13 and so on up to 295: 50 of the 150 odd documents, all from the part of the list
  // that was not re-put.
  for (int i = 1; i < n; i += 6) db.apply_remove("c/" + std::to_string(i));
  std::vector<uint64_t> expected;
  for (int i = 1; i < n; i += 2) {
    // Odd numbers that were not removed, such as 3, 5, 9 and 11, keep their first order. With the
    // 150 even ones behind them the list has 250 ids.
    if ((i - 1) % 6 != 0) expected.push_back(seahash("c/" + std::to_string(i)));
  }
  for (int i = 0; i < n; i += 2) expected.push_back(seahash("c/" + std::to_string(i)));
  EXPECT_EQ(db.collection_members(seahash("c")), expected);
}

struct RecordingListener : ChangeListener {
  std::vector<ChangeSet> calls;
  // Keeps a copy of the set, so the test can look at it after the call has returned.
  void on_change(const ChangeSet& c) override { calls.push_back(c); }
};

TEST(AfterWrite, ListenersHearOnceWritesAreDone) {
  Database db;
  auto listener = std::make_shared<RecordingListener>();
  db.listeners.emplace_back(1, listener);
  db.bulk = 1;
  db.put("c/a", "{}");
  db.put("c/a", "{}");
  db.apply_remove("solo");
  EXPECT_TRUE(listener->calls.empty());
  db.bulk = 0;
  db.after_write();
  ASSERT_EQ(listener->calls.size(), 1u);
  EXPECT_EQ(listener->calls[0].slugs, (std::vector<std::string>{"c/a", "solo"}));
  // The document has no "_collection", so "c" comes from the slug's prefix; "solo" has no slash
  // and adds no collection.
  EXPECT_EQ(listener->calls[0].collections, std::vector<std::string>{"c"});
  EXPECT_TRUE(db.pending_slugs.empty());
  db.after_write();  // nothing pending: no call
  EXPECT_EQ(listener->calls.size(), 1u);
}

TEST(AfterWrite, ChecksTheLogSizeEvery64thWrite) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("qv_hook_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "wal.log") << std::string(100, 'x'); }

  Database db;
  db.checkpoint_mode = 2;
  // One byte under the 100-byte log written above, so a size check finds the log large enough.
  db.checkpoint_wal_bytes = 99;
  int runs = 0;
  db.checkpoint_runner = [&](Database& d) {
    // The flag is up only while the runner works; it is checked to be down again after the put
    // that triggered it.
    EXPECT_TRUE(d.checkpointing);
    ++runs;
  };
  // In memory: counts, never checkpoints.
  for (int i = 0; i < 64; ++i) db.after_write();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(db.write_count, 0u);

  db.dir = dir.string();
  for (int i = 0; i < 63; ++i) db.put("k", "{}");
  EXPECT_EQ(runs, 0);
  db.bulk = 1;
  for (int i = 0; i < 10; ++i) db.put("k", "{}");  // bulk writes neither count nor check
  EXPECT_EQ(db.write_count, 63u);
  db.bulk = 0;
  // Write 64 by the counter, as the ten bulk puts were left out: 63 + 1 reaches the check.
  db.put("k", "{}");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(db.checkpointing);

  // A failing checkpoint is dropped; a log below the threshold does not checkpoint.
  db.checkpoint_runner = [&](Database&) {
    ++runs;
    throw IoError(IoErrorKind::Other, "disk full");
  };
  for (int i = 0; i < 64; ++i) db.after_write();
  EXPECT_EQ(runs, 2);
  db.checkpoint_wal_bytes = 100;
  for (int i = 0; i < 64; ++i) db.after_write();
  EXPECT_EQ(runs, 2);
  fs::remove_all(dir);
}

TEST(AfterWrite, FailedCheckpointIsSaidOnceAndRetriedAfterTheLogGrowsAgain) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qv_hook_retry_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Opening the stream truncates the file, so the log ends up exactly n bytes long and can shrink
  // as well as grow.
  auto log_of = [&](size_t n) { std::ofstream(dir / "wal.log") << std::string(n, 'x'); };
  log_of(100);

  Database db;
  db.dir = dir.string();
  db.checkpoint_mode = 2;
  db.checkpoint_wal_bytes = 99;
  int runs = 0;
  bool fail = true;
  db.checkpoint_runner = [&](Database&) {
    ++runs;
    if (fail) throw IoError(IoErrorKind::InvalidInput, "name too long");
  };
  // Runs n size checks, as one falls on each 64th write, and returns what they printed to stderr.
  auto checks = [&](int n) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 64 * n; ++i) db.after_write();
    return testing::internal::GetCapturedStderr();
  };

  EXPECT_EQ(checks(1),
            "quorvel: automatic checkpoint failed: name too long; retrying once the log has "
            "grown by 99 bytes\n");
  EXPECT_EQ(runs, 1);
  // Not again while the log has not grown by the trigger size: no retry, no new line.
  log_of(198);
  EXPECT_EQ(checks(3), "");
  EXPECT_EQ(runs, 1);
  // The failure came at 100 bytes and the trigger is 99, so the retry is due at 100 + 99 = 199;
  // the 198 tried above is one byte short.
  log_of(199);
  EXPECT_NE(checks(1), "");
  EXPECT_EQ(runs, 2);
  // A log replaced meanwhile (by compact()) ends the wait.
  fail = false;
  log_of(150);
  // 150 is less than the 199 at the last failure, which ends the wait, yet still above the trigger
  // of 99, so this check runs the checkpoint.
  EXPECT_EQ(checks(1), "");
  EXPECT_EQ(runs, 3);
  // After a checkpoint that succeeds, no retry size is left to hold back later checks.
  EXPECT_EQ(db.checkpoint_retry_wal_bytes, 0u);
  fs::remove_all(dir);
}

TEST(DeferredIndexes, FlushDrainsTheSetsAndClearsDeferral) {
  Database db;
  TableSchema t;
  t.collection = "c";
  t.indexes.fulltext = {"body"};
  t.indexes.search = {{"title"}};
  db.schemas.emplace("c", t);
  db.defer_index = 1;
  db.put("c/a", R"({"_collection":"c","body":"hello"})");
  // While indexing is deferred, put() only notes what needs work: full text by field name, search
  // by collection name. The document has no "title", yet "c" is noted all the same.
  EXPECT_TRUE(db.deferred_gin.contains("body"));
  EXPECT_TRUE(db.deferred_search.contains("c"));
  db.flush_deferred_indexes();
  // The flush ends the deferral itself; the caller does not have to reset the flag.
  EXPECT_FALSE(db.defer_index);
  EXPECT_TRUE(db.deferred_gin.empty());
  EXPECT_TRUE(db.deferred_search.empty());
}

TEST(FormatI64, Extremes) {
  EXPECT_EQ(format_i64(0), "0");
  EXPECT_EQ(format_i64(-1), "-1");
  // The smallest value has no positive counterpart in int64_t, so formatting by negating first
  // would overflow.
  EXPECT_EQ(format_i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace qv
