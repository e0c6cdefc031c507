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

// A fault of the log file inside a COMMIT large enough that its frames go to the file in
// several writes while its statements still run (the first of them, one in the middle, the
// last, or the closing sync) takes the whole commit back: memory as before it, the log's
// frames cut back to where it began, nothing of it in a later open. The writer stays usable.
TEST_F(Commit, LogFaultInsideALargeCommitLeavesNoTrace) {
  const std::string pad(3000, 'p');
  auto begin_large = [&](Database& db) {
    run(db, "BEGIN");
    run(db, "DELETE FROM u WHERE age = 4");
    for (int i = 0; i < 60; ++i) {
      run(db, "INSERT INTO big (_key, pad) VALUES ('k" + std::to_string(i) + "', '" + pad + "')");
      if (i == 30) run(db, "INSERT ('u/0')-[:x]->('u/1')");
    }
    run(db, "UPDATE u SET age = 10 WHERE age = 1");
  };
  auto frames_end = [](const std::string& dir) {
    WalReplayContext ctx;
    return std::move(WalReader::open(dir + "/wal.log")).replay(ctx).valid_end;
  };
  // How many writes the commit makes when nothing fails.
  int commit_writes = 0;
  {
    scratch::TempDir d;
    auto plan = std::make_shared<waltest::FaultPlan>();
    auto db = stmttest::open_dir(d.path());
    seed(*db);
    db->wal = Wal::create(d.path() + "/wal.log", true, waltest::faulty_opener(plan));
    begin_large(*db);
    int before = plan->writes;
    run(*db, "COMMIT");
    commit_writes = plan->writes - before;
  }
  ASSERT_GE(commit_writes, 3);

  struct Case {
    int write;  // the commit's write that fails, from 1; 0 for the closing sync
    const char* message;
  };
  const Case cases[] = {{1, "quorvel: WAL write failed — disk error: "},
                        {2, "quorvel: WAL write failed — disk error: "},
                        {commit_writes, "quorvel: WAL write failed — disk error: "},
                        {0, "quorvel: WAL fsync failed — disk error: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "failing write " << c.write);
    scratch::TempDir d;
    auto plan = std::make_shared<waltest::FaultPlan>();
    std::string expected;
    {
      auto db = stmttest::open_dir(d.path());
      seed(*db);
      db->wal = Wal::create(d.path() + "/wal.log", true, waltest::faulty_opener(plan));
      const std::string before = fingerprint(*db);
      const uint64_t size = frames_end(d.path());
      begin_large(*db);
      if (c.write > 0) {
        plan->fail_write_number = plan->writes + c.write;
      } else {
        plan->sync_failures = 1;
      }
      try {
        run(*db, "COMMIT");
        ADD_FAILURE() << "COMMIT succeeded";
      } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      }
      EXPECT_EQ(fingerprint(*db), before);
      EXPECT_EQ(frames_end(d.path()), size);
      EXPECT_EQ(db->commit_depth, 0u);
      EXPECT_EQ(db->txn_buffer, nullptr);
      EXPECT_EQ(db->bulk, 0);

      run(*db, "INSERT INTO big (_key, pad) VALUES ('after', 'a')");
      expected = fingerprint_no_index(*db);
    }
    auto db = stmttest::open_dir(d.path());
    EXPECT_EQ(fingerprint_no_index(*db), expected);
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
