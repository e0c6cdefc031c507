/*
 * Runs statements as SQL text against small databases and checks what comes back: the row count,
 * the changed documents and edges, the change sets listeners hear, the log traffic and the error
 * text. State is compared through a fingerprint, taken either before the statement or from a twin
 * database brought to the same point by single removals. Inside BEGIN a statement is only buffered
 * and counts 0; COMMIT runs the buffer as one unit. The log tests put a writer with switchable
 * faults under a database in a temporary directory, after seeding it, so that only the tested
 * statements reach that writer.
 */
#include "statements/statement_executor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "exec/compiled_query.h"
#include "exec/query_runner.h"

#include "statement_test_support.h"
#include "storage/wal_test_support.h"

namespace qv {
namespace {

using stmttest::error_of;
using stmttest::fingerprint;
using stmttest::run;
using stmttest::seed;

TEST(StatementDispatch, CountsOfEachRunnableKind) {
  struct Case {
    const char* sql;
    // For a DELETE of edges this is the number of items listed, whether or not they match: the
    // seeded edge u/0 to u/1 has w 1, yet the item asking for w 2 still counts. An UPDATE of edges
    // counts edges found, so the pair u/3, u/4 gives 0.
    uint64_t rows;
  };
  const Case cases[] = {
      {"DELETE FROM u WHERE age >= 3", 2},
      {"DELETE FROM u", 5},
      {"DELETE FROM nothing", 0},
      {"INSERT ('u/0')-[:likes]->('u/3'), ('u/1')-[:likes {x: 1}]->('u/3')", 2},
      {"DELETE ('u/0')-[:knows]->('u/1')", 1},
      {"DELETE ('u/3')-[:knows]->('u/4')", 1},  // items, not edges removed
      {"DELETE ('u/0')-[:knows {w: 2}]->('u/1'), ('u/1')-[:knows]->('u/2')", 2},
      {"UPDATE ('u/0')-[:knows]->('u/1') SET w = 7", 1},
      {"UPDATE ('u/3')-[:knows]->('u/4') SET w = 7", 0},
      {"MATCH (p:u) WHERE p.age >= 1 INSERT (p)-[:likes]->('u/0')", 4},
      {"MATCH (p:u) WHERE p.age > 100 INSERT (p)-[:likes]->('u/0')", 0},
      {"BEGIN", 0},
      {"COMPACT", 0},
      {"SET WAL_FORMAT = binary", 0},
      {"SET wal_mode = LOGICAL", 0},
      {"SET WAL_SYNC = os", 0},
  };
  for (const Case& c : cases) {
    // A fresh database for each case, as an earlier DELETE would change the later counts. The seed
    // gives u/0 to u/4 the ages 0 to 4, hence 2 rows for age >= 3 and 4 for age >= 1.
    Database db;
    seed(db);
    EXPECT_EQ(run(db, c.sql), c.rows) << c.sql;
  }
}

// The selection of DELETE and MATCH … INSERT is the runner's rows, order included.
TEST(StatementDispatch, SelectionMatchesTheQueryRunner) {
  Database db;
  seed(db, 8);
  // The one document without an age: it gives the IS NULL case a row to find and the range case a
  // row to pass over.
  db.put("u/x", R"({"_collection":"u","name":"no age"})");
  for (const char* sql : {"DELETE FROM u", "DELETE FROM u WHERE age >= 3 AND age < 6",
                          "DELETE FROM u WHERE name = 'n2' OR age = 7", "DELETE FROM u WHERE age IS NULL",
                          "DELETE FROM nothing"}) {
    Statement stmt = parse_statement(sql);
    // steps points into stmt, so stmt has to live until the end of the loop body.
    const Pipeline& steps = stmt.get_if<Statement::Delete>()->steps;
    std::vector<std::string> expected;
    for (ResultRow& row : run_query_plan(CompiledQuery{steps, std::nullopt, &db})) {
      expected.push_back(row.slug);
    }
    EXPECT_EQ(selected_slugs(db, steps), expected) << sql;
    // The ids given beside the slugs are theirs: the removal takes them for the slugs' hashes.
    std::vector<uint64_t> ids;
    std::vector<std::string> slugs = selected_slugs(db, steps, &ids);
    // An ASSERT, since the loop below indexes ids by position and must not run when the two lists
    // differ in length.
    ASSERT_EQ(ids.size(), slugs.size()) << sql;
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], seahash(slugs[i])) << sql;
  }
}

// The batch database runs the statement; its twin removes the same slugs one by one through
// apply_remove, and the two must end up alike.
TEST(StatementDelete, ManyRowsLeaveWhatRemovingEachAloneLeaves) {
  // A removal of many rows asks once what needs upkeep (edges, the sorted index, both or
  // neither here) and takes its ids from the selection: it must leave what the removal of
  // each document alone leaves, and nothing of the removed ones.
  struct Case {
    const char* sql;
    // The numbers i of the slugs u/i that must go. The size of the list is also the count the
    // statement must return.
    std::vector<int> gone;
  };
  const Case cases[] = {{"DELETE FROM u", {0, 1, 2, 3, 4, 5}},
                        {"DELETE FROM u WHERE age >= 1 AND age < 4", {1, 2, 3}},
                        {"DELETE FROM u WHERE name = 'n5' OR age = 1", {1, 5}}};
  for (bool graph : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", graph ? "edges and index" : "documents only", c.sql));
      Database batch;
      Database alone;
      for (Database* db : {&batch, &alone}) {
        // One clock for both: their documents' stamps are compared.
        db->now_override = 1'700'000'000'000;
        if (graph) {
          seed(*db, 6);
          // An edge from the last document back to the first. The third case removes u/5 and keeps
          // u/0, so an edge goes whose target stays.
          db->link("u/5", "u/0", "knows");
        } else {
          for (int i = 0; i < 6; ++i) {
            db->put(fmt::format("u/{}", i), fmt::format(R"({{"_collection":"u","age":{},"name":"n{}"}})", i, i));
          }
        }
        // A document outside u, which must survive. It also keeps u from being the whole database,
        // a situation the next test covers by itself.
        db->put("v/0", R"({"_collection":"v","age":1})");
      }
      EXPECT_EQ(run(batch, c.sql), c.gone.size());
      for (int i : c.gone) alone.apply_remove(fmt::format("u/{}", i));
      EXPECT_EQ(fingerprint(batch), fingerprint(alone));
      for (int i : c.gone) {
        const std::string slug = fmt::format("u/{}", i);
        EXPECT_FALSE(batch.has_node(seahash(slug))) << slug;
        // The key itself must be gone: an empty edge list left behind under a removed id would
        // fail here too.
        EXPECT_FALSE(batch.adjacency.forward.contains(seahash(slug))) << slug;
        EXPECT_FALSE(batch.adjacency.reverse.contains(seahash(slug))) << slug;
      }
      EXPECT_TRUE(batch.has_node(seahash("v/0")));
      // A removed slug can be put again, and joins its collection as a new member.
      batch.put("u/1", R"({"_collection":"u","age":1})");
      alone.put("u/1", R"({"_collection":"u","age":1})");
      EXPECT_EQ(fingerprint(batch), fingerprint(alone));
    }
  }
}

TEST(StatementDelete, AWholeDatabaseTableLeavesWhatRemovingEachAloneLeaves) {
  // A table that is every document of the database empties at once, its search index
  // (where declared) rebuilt once: it must leave what removing each document alone leaves.
  for (bool search : {false, true}) {
    SCOPED_TRACE(search ? "search index" : "documents only");
    Database batch;
    Database alone;
    for (Database* db : {&batch, &alone}) {
      db->now_override = 1'700'000'000'000;
      if (search) run(*db, "CREATE INDEX ON u USING search (name)");
      for (int i = 0; i < 6; ++i) {
        // Every name shares the word "common", which the search at the end looks for. Its two
        // expected hits are the rows put after the delete, so none of these six may come back.
        db->put(fmt::format("u/{}", i), fmt::format(R"({{"_collection":"u","age":{},"name":"n{} common"}})", i, i));
      }
    }
    const uint64_t version = batch.adjacency.version;
    EXPECT_EQ(run(batch, "DELETE FROM u"), 6u);
    for (int i = 0; i < 6; ++i) alone.apply_remove(fmt::format("u/{}", i));
    EXPECT_EQ(fingerprint(batch), fingerprint(alone));
    EXPECT_TRUE(batch.nodes.empty());
    EXPECT_EQ(batch.collection_names_by_id, alone.collection_names_by_id);
    // Emptying the table in one go must advance the version exactly as far as the six single
    // removals do. The next check rules out that both simply stood still.
    EXPECT_EQ(batch.adjacency.version, alone.adjacency.version);
    EXPECT_GT(batch.adjacency.version, version);
    EXPECT_TRUE(batch.deferred_search.empty());
    // The search index holds none of the removed documents.
    if (search) {
      EXPECT_FALSE(batch.search_indexes.at("u").document_number(seahash("u/1")));
    }
    // The table fills again, a removed slug among its rows, and its search finds them.
    for (Database* db : {&batch, &alone}) {
      db->put("u/1", R"({"_collection":"u","age":1,"name":"again common"})");
      db->put("u/9", R"({"_collection":"u","age":9,"name":"new common"})");
    }
    EXPECT_EQ(fingerprint(batch), fingerprint(alone));
    EXPECT_EQ(batch.nodes.size(), 2u);
    if (search) {
      const Pipeline steps{Step::Collection{seahash("u")},
                           Step::SearchFilter{"common", std::nullopt}};
      for (Database* db : {&batch, &alone}) {
        EXPECT_EQ(run_query_plan(CompiledQuery{steps, std::nullopt, db}).size(), 2u);
      }
    }
    // Emptying works a second time on the refilled table, and counts the two rows there now.
    EXPECT_EQ(run(batch, "DELETE FROM u"), 2u);
  }
}

TEST(StatementDispatch, StatementsChangeWhatTheySay) {
  // One database serves the whole test, so each step builds on the state the steps before it left.
  Database db;
  seed(db);
  run(db, "DELETE FROM u WHERE age >= 3");
  EXPECT_FALSE(db.has_node(seahash("u/3")));
  EXPECT_FALSE(db.has_node(seahash("u/4")));
  EXPECT_TRUE(db.has_node(seahash("u/2")));

  // A property filter removes only the matching edges.
  run(db, "DELETE ('u/0')-[:knows {w: 2}]->('u/1')");
  // The seeded edge has w 1, so the filter on w 2 leaves it in place; the next DELETE names w 1
  // and empties the list.
  EXPECT_EQ(db.adjacency.forward[seahash("u/0")].size(), 1u);
  run(db, "DELETE ('u/0')-[:knows {w: 1}]->('u/1')");
  EXPECT_TRUE(db.adjacency.forward[seahash("u/0")].empty());

  EXPECT_EQ(run(db, "INSERT ('u/0')-[:likes {x: 1}]->('u/1')"), 1u);
  EXPECT_EQ(run(db, "UPDATE ('u/0')-[:likes]->('u/1') SET x = 5, y = 'z'"), 1u);
  // Index 0 is the new edge because the deletes above emptied the list. The reference points into
  // that list, and the MATCH below adds another edge to it, so e must not be read after that.
  const Edge& e = db.adjacency.forward[seahash("u/0")].at(0);
  EXPECT_EQ(write_json_value(*db.edge_metadata(e)), R"({"x":5,"y":"z"})");

  // Ages 0 and 1 match, so u/0 and u/1 each get an edge to u/2.
  EXPECT_EQ(run(db, "MATCH (p:u) WHERE p.age <= 1 INSERT (p)-[:to]->('u/2')"), 2u);
  size_t to_u2 = 0;
  // Each comparison adds 0 or 1. Counting by type keeps incoming edges of other types at u/2 out
  // of the sum.
  for (const Edge& r : db.adjacency.reverse[seahash("u/2")]) to_u2 += r.type_hash == seahash("to");
  EXPECT_EQ(to_u2, 2u);
}

TEST(StatementDispatch, EveryBufferedKindReturnsZeroInsideATransaction) {
  Database db;
  seed(db);
  std::string before = fingerprint(db);
  run(db, "BEGIN");
  // DROP TABLE names a table that does not exist and still returns 0: such an error can only come
  // when the statement runs, and the ROLLBACK below means it never does.
  for (const char* sql : {"DELETE FROM u", "INSERT ('u/0')-[:x]->('u/1')", "DELETE ('u/0')-[:knows]->('u/1')",
                          "UPDATE ('u/0')-[:knows]->('u/1') SET w = 3",
                          "MATCH (p:u) INSERT (p)-[:y]->('u/0')", "DROP TABLE nope"}) {
    EXPECT_EQ(run(db, sql), 0u) << sql;
  }
  // COMPACT and SET run at once and leave the buffer alone.
  EXPECT_EQ(run(db, "COMPACT"), 0u);
  EXPECT_EQ(run(db, "SET WAL_MODE = logical"), 0u);
  EXPECT_EQ(db.wal_mode, 1);
  // Still the state from before BEGIN, so neither COMPACT nor SET made the buffered statements
  // run.
  EXPECT_EQ(fingerprint(db), before);
  EXPECT_EQ(run(db, "ROLLBACK"), 0u);
  EXPECT_EQ(fingerprint(db), before);
}

TEST(StatementDispatch, MisuseAndParserMessages) {
  Database db;
  const std::string kinds =
      "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";
  // SELECT is no statement for this entry point, and the message shows the token as the lexer
  // names it.
  EXPECT_EQ(error_of(db, "SELECT * FROM u"), "expected " + kinds + ", got `Kw(Select)`");
  EXPECT_EQ(error_of(db, ""), "unexpected end of input, expected " + kinds);
  EXPECT_EQ(error_of(db, "COMMIT"), "transaction error: COMMIT without an active transaction");
  EXPECT_EQ(error_of(db, "ROLLBACK"), "transaction error: ROLLBACK without an active transaction");
  run(db, "BEGIN");
  run(db, "DELETE FROM u");
  EXPECT_EQ(error_of(db, "BEGIN"),
            "transaction error: BEGIN inside an active transaction (nested BEGIN not supported)");
  EXPECT_EQ(db.txn_buffer->size(), 1u);  // the open transaction is untouched
  // The buffered DELETE does run, but this database is empty, so the count is 0.
  EXPECT_EQ(run(db, "COMMIT"), 0u);
  EXPECT_EQ(db.txn_buffer, nullptr);
}

TEST(StatementDispatch, RollbackEmptiesPendingChangesOnlyInsideATransaction) {
  Database db;
  db.pending_slugs.push("u/9");  // an unreported change of a begin_bulk scope
  // error_of gives "ok" when nothing was thrown, so this only asks for some error. The refused
  // ROLLBACK must leave the pending slug alone.
  EXPECT_NE(error_of(db, "ROLLBACK"), "ok");
  EXPECT_EQ(db.pending_slugs.size(), 1u);
  run(db, "BEGIN");
  run(db, "ROLLBACK");
  // The slug was pushed before BEGIN, and the rollback drops it all the same.
  EXPECT_TRUE(db.pending_slugs.empty());
}

struct RecordingListener : ChangeListener {
  std::vector<ChangeSet> calls;
  // Copies the change set, so it can be examined after the call; the length of calls is the number
  // of reports.
  void on_change(const ChangeSet& c) override { calls.push_back(c); }
};

// The statements of one transaction are heard as one change set: a slug updated twice, or
// deleted and inserted again, once, where it first appeared.
TEST(StatementDispatch, ACommitReportsItsStatementsChangesOnceInFirstSeenOrder) {
  Database db;
  seed(db, 40);
  auto listener = std::make_shared<RecordingListener>();
  db.listeners.emplace_back(1, listener);
  run(db, "BEGIN");
  run(db, "UPDATE u SET name = 'x' WHERE age >= 20");
  run(db, "DELETE FROM u WHERE age < 3");
  // u/1 was deleted by the statement before and is already in the list, so only u/40 is new to it.
  run(db, "INSERT INTO u (_key, age) VALUES ('1', 1), ('40', 40)");
  run(db, "UPDATE u SET name = 'y' WHERE age >= 25");
  EXPECT_TRUE(listener->calls.empty());
  run(db, "COMMIT");
  // The first UPDATE gives u/20 to u/39, the DELETE adds u/0 to u/2 and the INSERT adds u/40. The
  // last UPDATE, on ages from 25 up, touches only slugs already listed: 24 in all.
  std::vector<std::string> expected;
  for (int i = 20; i < 40; ++i) expected.push_back("u/" + std::to_string(i));
  for (const char* s : {"u/0", "u/1", "u/2", "u/40"}) expected.push_back(s);
  ASSERT_EQ(listener->calls.size(), 1u);
  EXPECT_EQ(listener->calls[0].slugs, expected);
  EXPECT_EQ(listener->calls[0].collections, std::vector<std::string>{"u"});
  EXPECT_TRUE(db.pending_slugs.empty());
}

TEST(StatementDispatch, JsonErrorOfEdgeMetadataBecomesInvalidValue) {
  Database db;
  seed(db);
  // Built by hand with metadata as raw text. The first item is sound and the second is not JSON,
  // so the failure comes after one edge was added: u/0 ends with that edge and its seeded one.
  Statement s{Statement::InsertEdges{{{"u/0", "u/3", "t", std::nullopt}, {"u/0", "u/4", "t", "{bad"}}}};
  try {
    run_statement(db, std::move(s));
    FAIL() << "no error";
  } catch (const QueryError& e) {
    EXPECT_EQ(e.kind(), QueryError::Kind::InvalidValue);
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid value: ")) << e.what();
    // The JSON parser's own position survives inside the converted message.
    EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
  }
  // Outside a transaction nothing is undone: the first item stays; bulk mode is off again.
  EXPECT_EQ(db.adjacency.forward[seahash("u/0")].size(), 2u);
  EXPECT_EQ(db.bulk, 0);
}

TEST(StatementFlags, AloneUnderBulkAndAfterCommit) {
  for (const char* sql : {"DELETE FROM u WHERE age = 1", "INSERT ('u/0')-[:x]->('u/1')",
                          "MATCH (p:u) INSERT (p)-[:y]->('u/0')"}) {
    Database db;
    seed(db);
    run(db, sql);
    EXPECT_EQ(db.bulk, 0) << sql;
    EXPECT_EQ(db.defer_index, 0) << sql;

    // With bulk already on, the statement must put back the value it found, not just switch the
    // flag off.
    db.bulk = 1;  // begin_bulk
    run(db, sql);
    EXPECT_EQ(db.bulk, 1) << sql;
    EXPECT_EQ(db.defer_index, 0) << sql;
    db.bulk = 0;

    run(db, "BEGIN");
    run(db, sql);
    // The same statement twice in one commit, so the second run meets what the first left; the
    // DELETE, for example, then finds no row of age 1.
    run(db, sql);
    run(db, "COMMIT");
    EXPECT_EQ(db.bulk, 0) << sql;
    EXPECT_EQ(db.defer_index, 0) << sql;
    EXPECT_EQ(db.commit_depth, 0u) << sql;
  }
}

class StatementLog : public ::testing::Test {
 protected:
  scratch::TempDir dir;
  // Shared with the log writer, so a test can arm a fault or read the sync count while the writer
  // is in use.
  std::shared_ptr<waltest::FaultPlan> plan = std::make_shared<waltest::FaultPlan>();
  // Declared last and so destroyed first, while the directory and the fault plan still exist.
  std::unique_ptr<Database> db;

  void SetUp() override {
    db = stmttest::open_dir(dir.path());
    seed(*db);
    // Replaces the writer only after seeding, so the seed's own writes neither count in the plan
    // nor meet a fault.
    db->wal = Wal::create(dir.path() + "/wal.log", true, waltest::faulty_opener(plan));
  }
  uint64_t wal_size() { return std::filesystem::file_size(dir.path() + "/wal.log"); }
};

// One sync per statement, and one for a whole COMMIT however many statements it runs.
TEST_F(StatementLog, SyncsOncePerStatementAndOncePerCommit) {
  // Statements that match nothing are among these and still sync once; so do those that list two
  // items.
  for (const char* sql : {"DELETE FROM u WHERE age = 4", "DELETE FROM nothing",
                          "INSERT ('u/0')-[:x]->('u/1'), ('u/0')-[:x]->('u/2')",
                          "DELETE ('u/0')-[:x]->('u/1'), ('u/0')-[:x]->('u/2')",
                          "MATCH (p:u) INSERT (p)-[:y]->('u/0')",
                          "MATCH (p:u) WHERE p.age > 99 INSERT (p)-[:y]->('u/0')",
                          "UPDATE ('u/0')-[:knows]->('u/1') SET w = 2"}) {
    int before = plan->syncs;
    run(*db, sql);
    EXPECT_EQ(plan->syncs - before, 1) << sql;
  }
  int before = plan->syncs;
  run(*db, "BEGIN");
  run(*db, "DELETE FROM u WHERE age = 3");
  run(*db, "INSERT ('u/0')-[:x]->('u/1')");
  run(*db, "UPDATE ('u/0')-[:knows]->('u/1') SET w = 3");
  run(*db, "DELETE FROM u WHERE age = 2");
  EXPECT_EQ(plan->syncs, before);
  run(*db, "COMMIT");
  EXPECT_EQ(plan->syncs - before, 1);
}

// The log entry comes before the memory step: a write that cannot be logged changes nothing.
TEST_F(StatementLog, FailedLogWriteLeavesMemoryUnchanged) {
  std::string before = fingerprint(*db);
  // Set once for both statements: after the first failure the writer goes on failing.
  plan->fail_write_after = 0;
  for (const char* sql : {"DELETE FROM u WHERE age = 4", "INSERT ('u/0')-[:x]->('u/1')"}) {
    EXPECT_THROW(run(*db, sql), FatalError) << sql;
    EXPECT_EQ(fingerprint(*db), before) << sql;
    // The flag must be put back on the path of the exception too.
    EXPECT_EQ(db->bulk, 0) << sql;
  }
}

TEST_F(StatementLog, EmptyCommitAppendsTxnBeginAndTxnEnd) {
  uint64_t size = wal_size();
  run(*db, "BEGIN");
  run(*db, "COMMIT");
  // Two frames of a one-byte binary entry each.
  EXPECT_EQ(wal_size(), size + 2 * (kWalFrameHeaderLen + 1));
}

TEST_F(StatementLog, FatalSyncInsideCommitUndoesTheTransaction) {
  std::string before = fingerprint(*db);
  uint64_t size = wal_size();
  run(*db, "BEGIN");
  run(*db, "DELETE FROM u WHERE age >= 3");
  run(*db, "INSERT ('u/0')-[:x]->('u/4')");
  // Armed only now, though the buffered statements would not have reached a sync. The one that
  // fails is the single sync of COMMIT.
  plan->sync_failures = 1;
  EXPECT_THROW(run(*db, "COMMIT"), FatalError);
  EXPECT_EQ(fingerprint(*db), before);
  // The log is back to its old length as well, so a later open finds none of the transaction's
  // entries.
  EXPECT_EQ(wal_size(), size);
  EXPECT_EQ(db->commit_depth, 0u);
  EXPECT_EQ(db->txn_buffer, nullptr);
}

TEST(StatementReadOnly, WritingKindsAreRefusedBeforeBuffering) {
  scratch::TempDir dir;
  {
    // The inner scope closes the writing database before the directory is opened again read-only.
    auto db = stmttest::open_dir(dir.path());
    seed(*db);
  }
  auto db = Database::open(dir.path(), OpenConfig::for_read_only());
  std::string before = fingerprint(*db);
  // The log settings and BEGIN too: they only shape writes that cannot come.
  for (const char* sql : {"DELETE FROM u", "INSERT ('u/0')-[:x]->('u/1')", "DROP TABLE t", "COMPACT",
                          "SET WAL_FORMAT = json", "SET WAL_MODE = logical",
                          "SET WAL_SYNC = barrier", "BEGIN"}) {
    EXPECT_EQ(error_of(*db, sql), "database is read-only") << sql;
  }
  EXPECT_EQ(db->txn_buffer, nullptr);
  // COMMIT is not refused as a write: it fails because the refused BEGIN left no transaction open.
  EXPECT_EQ(error_of(*db, "COMMIT"), "transaction error: COMMIT without an active transaction");
  EXPECT_EQ(fingerprint(*db), before);
}

TEST(LogSettings, FormatChecksPointsAndSyncLevelReachesTheWriter) {
  scratch::TempDir dir;
  auto db = stmttest::open_dir(dir.path());
  seed(*db);
  // Lower-case keywords and an upper-case value: case does not matter in either.
  run(*db, "set wal_format = JSON");
  EXPECT_EQ(scratch::read_file(dir.path() + "/wal.log").substr(0, 4), "QVWJ");
  run(*db, "SET WAL_FORMAT = binary");
  std::string log = scratch::read_file(dir.path() + "/wal.log");
  // The length is given because the literal holds zero bytes; without it the string would end
  // after five characters.
  EXPECT_EQ(log.substr(0, 8), std::string("QVWB\x01\0\0\0", 8));
  run(*db, "SET WAL_SYNC = os");
  EXPECT_EQ(db->wal->sync_level, 2);
  run(*db, "COMPACT");
  EXPECT_EQ(db->wal->sync_level, 2);  // carried into the fresh writer

  // A database without a directory accepts the log settings too, and keeps the sync level in its
  // own field.
  Database mem;
  EXPECT_EQ(run(mem, "SET WAL_FORMAT = json"), 0u);
  EXPECT_EQ(run(mem, "SET WAL_SYNC = barrier"), 0u);
  EXPECT_EQ(mem.wal_sync, 1);
}

}  // namespace
}  // namespace qv
