// COMMIT is all or nothing, and what it commits survives reopening and compaction.
#include <gtest/gtest.h>

#include <filesystem>

#include "statement_test_support.h"
#include "statements/statement_replay_install.h"
#include "storage/wal_reader.h"
#include "storage/wal_test_support.h"

namespace qv {
namespace {

using stmttest::fingerprint;
using stmttest::run;
using stmttest::seed;

// Statements that change documents, edges and metadata, including a keyed edge.
const char* const kGoodStatements[] = {
    "DELETE FROM u WHERE age = 4",
    "INSERT ('u/0')-[:likes]->('u/3'), ('u/2')-[:likes {_key: 'k1', s: 1}]->('u/3')",
    "DELETE ('u/0')-[:knows]->('u/1')",
    "UPDATE ('u/1')-[:knows]->('u/2') SET w = 9",
    "MATCH (p:u) WHERE p.age <= 1 INSERT (p)-[:to]->('u/4')",
    "INSERT ('u/2')-[:likes {_key: 'k1', s: 2}]->('u/1')",
    "DELETE FROM u WHERE age = 0",
    // Documents written: new, replaced (upsert), spliced, rewritten with a vector.
    "INSERT INTO u (_key, age, name) VALUES ('9', 9, 'n9')",
    "INSERT INTO u (_key, age) VALUES ('1', 41), ('7', 7)",
    "UPDATE u SET age = 12, tag = 'x' WHERE age = 2",
    "UPDATE u SET emb = [1, 0] WHERE age >= 3",
    "INSERT INTO w (_key, v) VALUES ('a', 1)",
    "DELETE FROM u WHERE age = 7",
};

// Ways a statement fails at COMMIT: a kind not runnable yet, metadata that is not JSON, a
// refused edge-type name.
Statement failing_statement(int which) {
  switch (which) {
    case 0:
      return parse_statement("DROP TABLE nope");
    case 1:
      return Statement{Statement::InsertEdges{{{"u/1", "u/3", "t", std::nullopt}, {"u/1", "u/3", "t", "{bad"}}}};
    default:
      return Statement{Statement::InsertEdges{{{"u/1", "u/3", std::string(70000, 'x'), std::nullopt}}}};
  }
}

class Commit : public ::testing::Test {
 protected:
  void SetUp() override { install_statement_replay(); }
  scratch::TempDir dir;
  // The length of the log's frames, less the zeros an open writer keeps reserved past them.
  uint64_t wal_size() {
    WalReplayContext ctx;
    return std::move(WalReader::open(dir.path() + "/wal.log")).replay(ctx).valid_end;
  }
  std::string fingerprint_no_index(const Database& db) { return fingerprint(db, false); }
};

TEST_F(Commit, FailureAtAnyPositionLeavesNoTrace) {
  const int n = std::size(kGoodStatements);
  for (int which = 0; which < 3; ++which) {
    for (int k = 0; k <= n; ++k) {
      SCOPED_TRACE(::testing::Message() << "failure kind " << which << " at position " << k);
      scratch::TempDir d;
      std::string expected;
      {
        auto db = stmttest::open_dir(d.path());
        seed(*db);
        db->put("v/1", R"({"_collection":"v","t":"x"})");
        std::string before = fingerprint(*db);
        uint64_t size = std::filesystem::file_size(d.path() + "/wal.log");

        run(*db, "BEGIN");
        for (int i = 0; i < n; ++i) {
          if (i == k) {
            EXPECT_EQ(run_statement(*db, failing_statement(which)), 0u);
          }
          EXPECT_EQ(run(*db, kGoodStatements[i]), 0u);
        }
        if (k == n) run_statement(*db, failing_statement(which));
        EXPECT_ANY_THROW(run(*db, "COMMIT"));
        EXPECT_EQ(db->txn_buffer, nullptr);
        EXPECT_EQ(fingerprint(*db), before);
        EXPECT_EQ(std::filesystem::file_size(d.path() + "/wal.log"), size);
        EXPECT_EQ(db->bulk, 0);
        EXPECT_EQ(db->defer_index, 0);

        // Later writes land in the log as usual and survive the reopen.
        run(*db, "INSERT ('u/3')-[:after]->('u/4')");
        run(*db, "DELETE FROM v");
        expected = fingerprint_no_index(*db);
      }
      auto db = stmttest::open_dir(d.path());
      EXPECT_EQ(fingerprint_no_index(*db), expected);
    }
  }
}

TEST_F(Commit, CountsAddUpAndTheResultSurvivesReopenAndCompact) {
  std::string expected;
  {
    auto db = stmttest::open_dir(dir.path());
    seed(*db);
    run(*db, "BEGIN");
    run(*db, "DELETE FROM u WHERE age >= 2");              // 3
    run(*db, "INSERT ('u/0')-[:x]->('u/1'), ('u/1')-[:x]->('u/0')");  // 2
    EXPECT_EQ(run(*db, "COMMIT"), 5u);
    expected = fingerprint_no_index(*db);
  }
  {
    auto db = stmttest::open_dir(dir.path());
    EXPECT_EQ(fingerprint_no_index(*db), expected);
    run(*db, "COMPACT");
  }
  auto db = stmttest::open_dir(dir.path());
  EXPECT_EQ(fingerprint_no_index(*db), expected);
}

TEST_F(Commit, EachStatementAloneSurvivesReopenAndCompact) {
  for (const char* sql : kGoodStatements) {
    SCOPED_TRACE(sql);
    scratch::TempDir d;
    std::string expected;
    {
      auto db = stmttest::open_dir(d.path());
      seed(*db);
      run(*db, sql);
      expected = fingerprint_no_index(*db);
    }
    {
      auto db = stmttest::open_dir(d.path());
      EXPECT_EQ(fingerprint_no_index(*db), expected);
      run(*db, "COMPACT");
    }
    auto db = stmttest::open_dir(d.path());
    EXPECT_EQ(fingerprint_no_index(*db), expected);
  }
}

TEST_F(Commit, TransactionOpenAtCloseLeavesNoTrace) {
  std::string expected;
  uint64_t size = 0;
  {
    auto db = stmttest::open_dir(dir.path());
    seed(*db);
    expected = fingerprint_no_index(*db);
    size = wal_size();
    run(*db, "BEGIN");
    run(*db, "DELETE FROM u");
    run(*db, "INSERT ('u/0')-[:x]->('u/1')");
  }
  EXPECT_EQ(wal_size(), size);
  auto db = stmttest::open_dir(dir.path());
  EXPECT_EQ(fingerprint_no_index(*db), expected);
}

// A failed COMMIT leaves the vectors as they were: those its statements logged never reach
// their stores (nor the vector files, which cannot forget a record), those its removals
// took out come back, and the graph of the declared field is whole again.
TEST_F(Commit, FailedCommitTakesBackVectors) {
  {
    auto db = stmttest::open_dir(dir.path());
    run(*db, "CREATE TABLE t (a INTEGER)");
    run(*db, "CREATE INDEX ON t USING hnsw (emb)");
    run(*db, "INSERT INTO t (_key, emb) VALUES ('x', [1, 0]), ('y', [0, 1])");
    ASSERT_EQ(db->hnsw_indexes.at("emb").nodes.size(), 2u);
    std::string before = fingerprint(*db);

    run(*db, "BEGIN");
    run(*db, "INSERT INTO t (_key, emb) VALUES ('z', [1, 1])");
    run(*db, "INSERT INTO t (_key, emb) VALUES ('w', [2, 1]), ('x', [5, 5])");
    run(*db, "UPDATE t SET emb = [3, 3] WHERE _key = 'y'");
    run(*db, "DELETE FROM t WHERE _key = 'w'");
    run(*db, "DROP TABLE nope");
    EXPECT_ANY_THROW(run(*db, "COMMIT"));

    EXPECT_EQ(fingerprint(*db), before);
    EXPECT_EQ(db->get_vector("t/x", "emb"), (std::vector<float>{1, 0}));
    EXPECT_EQ(db->get_vector("t/y", "emb"), (std::vector<float>{0, 1}));
    EXPECT_EQ(db->get_vector("t/z", "emb"), std::nullopt);
    EXPECT_EQ(db->get_vector("t/w", "emb"), std::nullopt);
    EXPECT_EQ(db->hnsw_indexes.at("emb").nodes.size(), 2u);
    EXPECT_FALSE(db->nodes.contains(seahash("t/z")));
  }
  auto db = stmttest::open_dir(dir.path());
  EXPECT_EQ(db->get_vector("t/x", "emb"), (std::vector<float>{1, 0}));
  EXPECT_EQ(db->get_vector("t/z", "emb"), std::nullopt);
  EXPECT_EQ(db->get_vector("t/w", "emb"), std::nullopt);
  EXPECT_EQ(db->collection_members(seahash("t"))->size(), 2u);
}

// A fault inside a COMMIT large enough that its frames go to the log in several writes:
// one of its writes or syncs fails, or (rows only) a row is refused after the rows before it
// were logged. Either way the whole commit is taken back: memory as before it, the log's
// frames cut back to where it began, nothing of it in a later open; the writer stays usable.
// Two shapes: statements of every kind, whose frames are logged as they run, and single-row
// INSERTs alone, whose frames are all written before the rows are applied.
TEST_F(Commit, FaultInsideALargeCommitLeavesNoTrace) {
  const std::string pad(3000, 'p');
  auto begin_large = [&](Database& db, bool rows_only, bool refused_row) {
    run(db, "BEGIN");
    if (!rows_only) run(db, "DELETE FROM u WHERE age = 4");
    for (int i = 0; i < 60; ++i) {
      run(db, "INSERT INTO big (_key, pad) VALUES ('k" + std::to_string(i) + "', '" + pad + "')");
      if (i == 30 && !rows_only) run(db, "INSERT ('u/0')-[:x]->('u/1')");
      if (i == 40 && refused_row) {
        // A collection name one byte over the stored limit: refused as the row is applied.
        run(db, "INSERT INTO " + std::string(65536, 'n') + " (_key, a) VALUES ('k', 1)");
      }
    }
    if (!rows_only) run(db, "UPDATE u SET age = 10 WHERE age = 1");
  };
  auto frames_end = [](const std::string& dir) {
    WalReplayContext ctx;
    return std::move(WalReader::open(dir + "/wal.log")).replay(ctx).valid_end;
  };
  auto open_faulty = [](const std::string& dir, std::shared_ptr<waltest::FaultPlan> plan) {
    auto db = stmttest::open_dir(dir);
    seed(*db);
    db->wal = Wal::create(dir + "/wal.log", true, waltest::faulty_opener(plan));
    return db;
  };
  constexpr const char* kWriteFailed = "quorvel: WAL write failed — disk error: ";
  constexpr const char* kSyncFailed = "quorvel: WAL fsync failed — disk error: ";
  for (bool rows_only : {false, true}) {
    SCOPED_TRACE(rows_only ? "single-row INSERTs only" : "statements of every kind");
    // The writes and syncs the commit makes when nothing fails; what it commits is what a
    // later open finds.
    int commit_writes = 0;
    int commit_syncs = 0;
    {
      scratch::TempDir d;
      auto plan = std::make_shared<waltest::FaultPlan>();
      std::string expected;
      {
        auto db = open_faulty(d.path(), plan);
        begin_large(*db, rows_only, false);
        const int writes = plan->writes;
        const int syncs = plan->syncs;
        EXPECT_EQ(run(*db, "COMMIT"), rows_only ? 60u : 63u);
        commit_writes = plan->writes - writes;
        commit_syncs = plan->syncs - syncs;
        expected = fingerprint_no_index(*db);
      }
      EXPECT_EQ(fingerprint_no_index(*stmttest::open_dir(d.path())), expected);
    }
    // The rows alone go out ahead of their applying: their frames in one write, the TxnEnd
    // in another.
    if (rows_only) {
      ASSERT_EQ(commit_writes, 2);
    } else {
      ASSERT_GE(commit_writes, 3);
    }
    // One sync, also where the rows' frames went out before the rows were applied.
    ASSERT_EQ(commit_syncs, 1);

    struct Case {
      int write;  // the commit's write that fails, from 1 (0: none)
      int sync;   // the commit's sync that fails, from 1 (0: none)
      bool refused_row;
      const char* message;  // the start of the error
    };
    std::vector<Case> cases = {{1, 0, false, kWriteFailed},
                               {2, 0, false, kWriteFailed},
                               {commit_writes, 0, false, kWriteFailed},
                               {0, 1, false, kSyncFailed},
                               {0, commit_syncs, false, kSyncFailed}};
    if (rows_only) cases.push_back({0, 0, true, "invalid value: collection name of 65536 bytes"});
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "failing write " << c.write << ", sync " << c.sync << ", refused row "
                   << c.refused_row);
      scratch::TempDir d;
      auto plan = std::make_shared<waltest::FaultPlan>();
      std::string expected;
      {
        auto db = open_faulty(d.path(), plan);
        const std::string before = fingerprint(*db);
        const uint64_t size = frames_end(d.path());
        begin_large(*db, rows_only, c.refused_row);
        if (c.write > 0) plan->fail_write_number = plan->writes + c.write;
        if (c.sync > 0) plan->fail_sync_number = plan->syncs + c.sync;
        try {
          run(*db, "COMMIT");
          ADD_FAILURE() << "COMMIT succeeded";
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
          EXPECT_EQ(dynamic_cast<const FatalError*>(&e) != nullptr, !c.refused_row);
        }
        EXPECT_EQ(fingerprint(*db), before);
        EXPECT_EQ(frames_end(d.path()), size);
        EXPECT_EQ(db->commit_depth, 0u);
        EXPECT_EQ(db->txn_buffer, nullptr);
        EXPECT_EQ(db->bulk, 0);
        EXPECT_FALSE(db->wal->hold_flush);

        run(*db, "INSERT INTO big (_key, pad) VALUES ('after', 'a')");
        expected = fingerprint_no_index(*db);
      }
      EXPECT_EQ(fingerprint_no_index(*stmttest::open_dir(d.path())), expected);
    }
  }
}

// In a transaction, a statement that queries sees the statements before it.
TEST_F(Commit, LaterStatementsSeeEarlierOnes) {
  Database db;
  seed(db);
  run(db, "BEGIN");
  run(db, "DELETE FROM u WHERE age >= 3");
  run(db, "MATCH (p:u) INSERT (p)-[:m]->('u/0')");
  EXPECT_EQ(run(db, "COMMIT"), 2u + 3u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Text indexes follow a DELETE as soon as it returns, and a failed COMMIT gives them back.
TEST(CommitTextIndexes, DeleteUpdatesThemAndAFailedCommitRestoresThem) {
  Database db;
  db.put("n/a", R"({"_collection":"n","body":"fox apple"})");
  db.put("n/b", R"({"_collection":"n","body":"fox fox"})");
  db.put("n/c", R"({"_collection":"n","body":"pear"})");
  db.rebuild_bm25_index("body");
  db.rebuild_gin_index("body");
  auto ranking = [&] { return db.bm25_search("body", "fox", 10); };
  auto before = ranking();
  ASSERT_EQ(before.size(), 2u);

  run(db, "BEGIN");
  run(db, "DELETE FROM n WHERE body = 'fox fox'");
  run(db, "DROP TABLE nope");
  EXPECT_ANY_THROW(run(db, "COMMIT"));
  EXPECT_EQ(ranking(), before);
  EXPECT_EQ(db.gin_indexes.at("body").num_docs, 3u);

  EXPECT_EQ(run(db, "DELETE FROM n WHERE body = 'fox fox'"), 1u);
  ASSERT_EQ(ranking().size(), 1u);
  EXPECT_EQ(ranking()[0].first, seahash("n/a"));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The vectors a DELETE takes along come back with their documents when COMMIT fails, and
// the field's graph finds them again.
TEST(CommitVectors, AFailedCommitRestoresTheDeletedDocumentsVectors) {
  Database db;
  db.put("n/a", R"({"_collection":"n","k":1})");
  db.put("n/b", R"({"_collection":"n","k":2})");
  db.put_vector("n/a", "emb", std::vector<float>{1, 0});
  db.put_vector("n/b", "emb", std::vector<float>{0, 1});
  db.put_vector("n/a", "aux", std::vector<float>{3});
  run(db, "CREATE INDEX ON n USING hnsw (emb)");

  run(db, "BEGIN");
  run(db, "DELETE FROM n");
  run(db, "DROP TABLE nope");
  EXPECT_ANY_THROW(run(db, "COMMIT"));
  EXPECT_EQ(db.get_vector("n/a", "emb"), (std::vector<float>{1, 0}));
  EXPECT_EQ(db.get_vector("n/b", "emb"), (std::vector<float>{0, 1}));
  EXPECT_EQ(db.get_vector("n/a", "aux"), (std::vector<float>{3}));
  const HnswGraph& g = db.hnsw_indexes.at("emb");
  EXPECT_TRUE(g.nodes.contains(seahash("n/a")));
  EXPECT_TRUE(g.nodes.contains(seahash("n/b")));
}

}  // namespace
}  // namespace qv
