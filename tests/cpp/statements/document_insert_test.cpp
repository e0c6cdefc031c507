// Document INSERT: row completion against the declared table, one row and many, and what a
// refused statement leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "query/uuid.h"
#include "statement_test_util.h"

namespace qv::test {
namespace {

struct RowCase {
  const char* ddl;     // "" for an undeclared collection
  const char* insert;
  const char* slug;
  const char* want;    // the stored document without its time keys, or the error message
};

TEST(Insert, RowCompletion) {
  const RowCase cases[] = {
      {"", "INSERT INTO t (_key, a) VALUES ('x', 1)", "t/x",
       R"({"_collection":"t","_id":"t/x","_key":"x","a":1})"},
      {"", "INSERT INTO t (a) VALUES (1)", "", "INSERT requires a `_key` field"},
      // The statement's collection and slug win over the row's own columns.
      {"", "INSERT INTO t (_key, _collection, _id) VALUES ('x', 'u', 'u/y')", "t/x",
       R"({"_collection":"t","_id":"t/x","_key":"x"})"},
      // A generated column replaces what the row gave and can provide the key.
      {"CREATE TABLE t (name TEXT, _key TEXT GENERATED AS (LOWER(name)))",
       "INSERT INTO t (name) VALUES ('Ann')", "t/ann",
       R"({"_collection":"t","_id":"t/ann","_key":"ann","name":"Ann"})"},
      {"CREATE TABLE t (a TEXT, b TEXT GENERATED AS (COALESCE(a, 'none')))",
       "INSERT INTO t (_key, b) VALUES ('x', 'given')", "t/x",
       R"({"_collection":"t","_id":"t/x","_key":"x","b":"none"})"},
      // A declared table without a key default still needs a string key.
      {"CREATE TABLE t (_key TEXT, a TEXT)", "INSERT INTO t (a) VALUES ('v')", "",
       "INSERT requires a `_key` field"},
      // Null counts as given: no default replaces it, and no type is checked against it.
      {"CREATE TABLE t (a INTEGER, u TEXT DEFAULT UUIDV4())",
       "INSERT INTO t (_key, a, u) VALUES ('x', NULL, NULL)", "t/x",
       R"({"_collection":"t","_id":"t/x","_key":"x","a":null,"u":null})"},
      // Geo keeps its numeric array in the document.
      {"CREATE TABLE t (loc GEO)", "INSERT INTO t (_key, loc) VALUES ('x', [10.5, 60])", "t/x",
       R"({"_collection":"t","_id":"t/x","_key":"x","loc":[10.5,60]})"},
      {"CREATE TABLE t (a INTEGER)", "INSERT INTO t (_key, a) VALUES ('x', 'one')", "",
       "invalid value: field 'a': expected Integer, got \"one\""},
      {"CREATE TABLE t (a BOOL)", "INSERT INTO t (_key, a) VALUES ('x', 1)", "",
       "invalid value: field 'a': expected Bool, got 1"},
      {"CREATE TABLE t (a TEXT)", "INSERT INTO t (_key, a) VALUES ('x', '{\"k\": [1]}')", "",
       "invalid value: field 'a': expected Text, got {\"k\":[1]}"},
      {"CREATE TABLE t (a GEO)", "INSERT INTO t (_key, a) VALUES ('x', 3)", "",
       "invalid value: field 'a': expected Geo, got 3"},
      {"CREATE TABLE t (a TIMESTAMPTZ, b JSON, c REAL)",
       "INSERT INTO t (_key, a, b, c) VALUES ('x', '2024-01-01', TRUE, 2.5)", "t/x",
       R"({"_collection":"t","_id":"t/x","_key":"x","a":"2024-01-01","b":true,"c":2.5})"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.insert);
    Database db;
    if (*c.ddl) run_sql(db, c.ddl);
    std::string err = sql_error(db, c.insert);
    if (*c.slug) {
      EXPECT_EQ(err, "no error");
      EXPECT_EQ(doc_without_times(db, c.slug), c.want);
    } else {
      EXPECT_EQ(err, c.want);
      EXPECT_TRUE(db.nodes.empty());
    }
  }
}

TEST(Insert, UuidDefaultsFillAbsentColumnsAndCanBeTheKey) {
  Database db;
  run_sql(db, "CREATE TABLE t (a TEXT)");  // the parser adds _key with a UUIDv4 default
  EXPECT_EQ(run_sql(db, "INSERT INTO t (a) VALUES ('v'), ('w')"), 2u);
  ASSERT_EQ(db.nodes.size(), 2u);
  for (const auto& [id, node] : db.nodes) {
    JsonValue d = doc(db, node.slug);
    const std::string& key = d.get("_key")->as_string();
    EXPECT_EQ(key.size(), 36u);
    EXPECT_EQ(key[14], '4');
    EXPECT_EQ(node.slug, "t/" + key);
  }
  run_sql(db, "CREATE TABLE u (v TEXT DEFAULT UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'n'))");
  run_sql(db, "INSERT INTO u (_key) VALUES ('x')");
  EXPECT_EQ(doc(db, "u/x").get("v")->as_string(),
            uuid_v5_text("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "n"));
}

TEST(Insert, UpsertKeepsCreatedTime) {
  Database db;
  db.now_override = 1000;
  run_sql(db, "INSERT INTO t (_key, a) VALUES ('x', 1)");
  run_sql(db, "INSERT INTO t (_key, a) VALUES ('y', 1)");
  db.now_override = 2000;
  run_sql(db, "INSERT INTO t (_key, a) VALUES ('x', 2)");
  run_sql(db, "INSERT INTO t (_key, a) VALUES ('y', 3), ('z', 4)");
  for (const auto& [slug, created, a] :
       {std::tuple{"t/x", 1000, 2}, std::tuple{"t/y", 1000, 3}, std::tuple{"t/z", 2000, 4}}) {
    JsonValue d = doc(db, slug);
    EXPECT_EQ(d.get("_created_unix")->as_i64(), created) << slug;
    EXPECT_EQ(d.get("_updated_unix")->as_i64(), 2000) << slug;
    EXPECT_EQ(d.get("a")->as_f64(), a) << slug;
  }
  EXPECT_EQ(db.collection_members(seahash("t"))->size(), 3u);
}

TEST(Insert, GeneratedColumnInEveryRowOfAMultiRowInsert) {
  Database db;
  run_sql(db, "CREATE TABLE t (a TEXT, b TEXT GENERATED AS (UPPER(a)))");
  EXPECT_EQ(run_sql(db, "INSERT INTO t (_key, a, b) VALUES ('1', 'x', 'no'), ('2', 'y', NULL)"), 2u);
  EXPECT_EQ(doc(db, "t/1").get("b")->as_string(), "X");
  EXPECT_EQ(doc(db, "t/2").get("b")->as_string(), "Y");
}

// Numeric arrays outside Geo columns are vectors: kept out of the document, stored, and in
// the graph of a declared field (one rebuild after a multi-row INSERT).
TEST(Insert, VectorColumnsAreStoredAndIndexed) {
  Database db;
  run_sql(db, "CREATE TABLE t (a INTEGER)");
  run_sql(db, "CREATE INDEX ON t USING hnsw (emb)");
  EXPECT_EQ(run_sql(db, "INSERT INTO t (_key, a, emb) VALUES ('x', 1, [1, 2])"), 1u);
  // emb is not a declared VECTOR column: the document keeps the array too.
  EXPECT_EQ(doc_without_times(db, "t/x"),
            R"({"_collection":"t","_id":"t/x","_key":"x","a":1,"emb":[1,2]})");
  EXPECT_EQ(db.get_vector("t/x", "emb"), (std::vector<float>{1, 2}));
  EXPECT_EQ(run_sql(db, "INSERT INTO t (_key, emb) VALUES ('y', [0, 1]), ('z', [1, 1])"), 2u);
  EXPECT_EQ(db.get_vector("t/z", "emb"), (std::vector<float>{1, 1}));
  EXPECT_EQ(db.hnsw_indexes.at("emb").nodes.size(), 3u);
  // An undeclared field's vectors are stored without a graph.
  run_sql(db, "INSERT INTO u (_key, v) VALUES ('p', [3]), ('q', [4])");
  EXPECT_EQ(db.get_vector("u/q", "v"), (std::vector<float>{4}));
  EXPECT_FALSE(db.hnsw_indexes.contains("v"));
}

// Every vector is checked before the first write: a refused one leaves no document.
TEST(Insert, RefusedVectorsLeaveNothing) {
  const std::pair<const char*, const char*> refused[] = {
      {"INSERT INTO t (_key, emb) VALUES ('w', [1, 2, 3])",
       "invalid value: vector has 3 components; this field's vectors have 2"},
      {"INSERT INTO t (_key, emb) VALUES ('p', [1, 1]), ('q', [1, 2, 3])",
       "invalid value: vector has 3 components; this field's vectors have 2"},
      {"INSERT INTO t (_key, fresh) VALUES ('p', [1, 1]), ('q', [1])",
       "invalid value: vector of field 'fresh' has 1 components, expected 2"},
  };
  for (const auto& [sql, message] : refused) {
    SCOPED_TRACE(sql);
    Database db;
    run_sql(db, "INSERT INTO t (_key, emb) VALUES ('x', [1, 2])");
    EXPECT_EQ(sql_error(db, sql), message);
    EXPECT_EQ(db.nodes.size(), 1u);
    EXPECT_FALSE(db.vector_stores.contains("fresh"));
    EXPECT_EQ(db.bulk, 0);
    EXPECT_EQ(db.defer_index, 0);
  }
}

class InsertDir : public DirTest {};

TEST_F(InsertDir, RefusedBatchLeavesNothingBehind) {
  auto db = open();
  run_sql(*db, "CREATE TABLE t (a INTEGER)");
  run_sql(*db, "INSERT INTO t (_key, a) VALUES ('old', 0)");
  size_t logged = entries().size();
  uint64_t bytes = std::filesystem::file_size(wal_path());
  const std::pair<const char*, const char*> refused[] = {
      {"INSERT INTO t (_key, a) VALUES ('p', 1), ('q', 'two'), ('r', 3)",
       "invalid value: field 'a': expected Integer, got \"two\""},
      {"INSERT INTO t (_key, a) VALUES ('p', 1), ('q', 2), ('p', 3)",
       "invalid value: key 't/p' appears more than once in one INSERT"},
      {"INSERT INTO t (_key, a) VALUES ('old', 1), ('old', 2)",
       "invalid value: key 't/old' appears more than once in one INSERT"},
  };
  for (const auto& [sql, message] : refused) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(sql_error(*db, sql), message);
    EXPECT_EQ(entries().size(), logged);
    EXPECT_EQ(std::filesystem::file_size(wal_path()), bytes);  // not even a statement frame
    EXPECT_EQ(db->nodes.size(), 1u);
    EXPECT_EQ(db->collection_members(seahash("t"))->size(), 1u);
    EXPECT_EQ(db->bulk, 0);
    EXPECT_EQ(db->defer_index, 0);
  }
}

// A statement's entries are replayed all or none: a crash that tears the end of its log
// frames loses the whole statement, not its last rows.
TEST_F(InsertDir, TornStatementIsReplayedWholeOrNotAtAll) {
  const char* statements[] = {
      "INSERT INTO t (_key, a) VALUES ('p', 1), ('q', 2), ('r', 3)",
      "UPDATE t SET a = 9",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    std::filesystem::remove_all(dir_);
    std::string before;
    uint64_t size = 0;
    {
      auto db = open();
      run_sql(*db, "INSERT INTO t (_key, a) VALUES ('p', 0)");
      run_sql(*db, "INSERT INTO t (_key, a) VALUES ('q', 0)");
      before = doc_without_times(*db, "t/p") + doc_without_times(*db, "t/q");
      size = test::logged_length(wal_path());
      run_sql(*db, sql);
    }
    // Every frame but the last byte: the statement's closing frame is torn.
    std::filesystem::resize_file(wal_path(), std::filesystem::file_size(wal_path()) - 1);
    auto db = open();
    EXPECT_EQ(doc_without_times(*db, "t/p") + doc_without_times(*db, "t/q"), before);
    EXPECT_EQ(doc(*db, "t/r"), JsonValue());
    EXPECT_EQ(std::filesystem::file_size(wal_path()), size);
  }
}

// A put entry carries the row as written, and the log the clock it was stamped with: replay
// gives the same documents, time keys included, whatever its own clock.
TEST_F(InsertDir, RowsSurviveReopenAndCompaction) {
  JsonValue x, y;
  {
    auto db = open();
    run_sql(*db, "CREATE TABLE t (a INTEGER, g TEXT GENERATED AS (CONCAT('k-', _key)))");
    run_sql(*db, "INSERT INTO t (_key, a) VALUES ('x', 1)");
    run_sql(*db, "INSERT INTO t (_key, a) VALUES ('y', 2), ('z', 3)");
    x = doc(*db, "t/x");
    y = doc(*db, "t/y");
    EXPECT_EQ(entries().size(), 4u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the replay's clock moves on
  {
    auto db = open();
    EXPECT_EQ(doc(*db, "t/x"), x);
    EXPECT_EQ(doc(*db, "t/y"), y);
    EXPECT_EQ(db->collection_members(seahash("t"))->size(), 3u);
    db->checkpoint();
  }
  auto db = open();
  EXPECT_EQ(doc(*db, "t/y"), y);
  EXPECT_EQ(doc(*db, "t/z").get("g")->as_string(), "k-z");
}

}  // namespace
}  // namespace qv::test
