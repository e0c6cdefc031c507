// Document UPDATE: the byte splice of the fast path, index upkeep, the slow path, both log
// modes and the replay of a logical entry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "core/payload_store.h"
#include "statement_test_util.h"

namespace qv::test {
namespace {

// The SQL must be an UPDATE, as the result of get_if is dereferenced unchecked. Returning by value
// copies the statement out before the parsed temporary is destroyed.
Statement::Update parsed_update(std::string_view sql) {
  return *parse_statement(sql).get_if<Statement::Update>();
}

// Gives the payload as stored, not parsed and written again, so spacing and member order count in
// comparisons. A missing node or unreadable payload yields a marker word, which makes the
// comparison fail instead of crashing.
std::string stored_text(const Database& db, std::string_view slug) {
  NodeRef n = db.node(seahash(slug));
  if (!n) return "none";
  return payload_json(db.payload_store, n->payload_offset, n->payload_len).value_or("unreadable");
}

// Changes the first occurrence only. If there is none it records a failure and returns the text
// unchanged; ASSERT_NE cannot be used here because it needs a function returning void.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(UpdateFastPath, SplicesOnlyTheAssignedValue) {
  // (stored member, SET value, the member after the update)
  struct Case {
    const char* member;
    const char* set;
    const char* after;
  };
  // The values are chosen to mislead a scan for the end of a member: a string holding a comma, a
  // brace and an escaped "a" key, an array with a bracket inside a string, and an object with its
  // own "a". Whitespace between colon and value must survive, as the tab in the second case does,
  // and a string that looks like JSON stays a string.
  const Case cases[] = {
      {R"("a": 1)", "5", R"("a": 5)"},
      {R"("a":	 -2.5e3)", "'x'", R"("a":	 "x")"},
      {R"("a": "s,}\"a\":1")", "TRUE", R"("a": true)"},
      {R"("a": true)", "NULL", R"("a": null)"},
      {R"("a": false)", "[1, 2]", R"("a": [1,2])"},
      {R"("a": null)", "FALSE", R"("a": false)"},
      {R"("a": [1, [2, "]"]])", "'{\"k\": 1}'", R"("a": "{\"k\": 1}")"},
      {R"("a": {"a": {"b": "}"}})", "7", R"("a": 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Database db;
    db.now_override = 5;
    // Puts decoys on both sides of the member: a nested "a" before it and an escaped "a":3 inside
    // a string after it. The nested one has the value 0, which no case uses, so replaced() finds
    // the real member first.
    std::string text = fmt::format(R"({{"_collection":"t", "o": {{"a": 0}}, {}, "s": "\"a\":3"}})", c.member);
    db.put("t/x", text);
    std::string before = stored_text(db, "t/x");
    Statement::Update u = parsed_update(std::string("UPDATE t SET a = ") + c.set);
    // Called directly rather than through run_sql so that the test picks the update time. The
    // stamp goes from 5 to 7, and these two replacements are the only differences allowed in the
    // text.
    EXPECT_EQ(apply_update(db, u.steps, u.assignments, 7), 1u);
    std::string want = replaced(replaced(before, c.member, c.after), "\"_updated_unix\":5",
                                "\"_updated_unix\":7");
    EXPECT_EQ(stored_text(db, "t/x"), want);
  }
}

TEST(UpdateFastPath, AbsentKeyIsAppendedAndSystemKeysKeepTheSlug) {
  Database db;
  db.now_override = 5;
  db.put("t/x", R"({"_collection":"t","o":{"n":1},"s":"\"n\":2"})");
  // At the top level n is absent: it occurs only inside o and inside the string s, and neither may
  // be taken for it. Assigning _id changes that member alone; the node's slug, its _key and its
  // collection stay.
  Statement::Update u = parsed_update("UPDATE t SET n = 3, _id = 'u/y'");
  EXPECT_EQ(apply_update(db, u.steps, u.assignments, 9), 1u);
  JsonValue d = doc(db, "t/x");
  EXPECT_EQ(write_json_value(*d.get("o")), R"({"n":1})");
  EXPECT_EQ(d.get("s")->as_string(), "\"n\":2");
  EXPECT_EQ(d.get("n")->as_f64(), 3.0);
  EXPECT_EQ(d.get("_key")->as_string(), "x");
  EXPECT_EQ(d.get("_id")->as_string(), "u/y");
  EXPECT_EQ(d.get("_created_unix")->as_i64(), 5);
  EXPECT_EQ(d.get("_updated_unix")->as_i64(), 9);
  EXPECT_EQ(db.node(seahash("t/x"))->slug, "t/x");
  EXPECT_EQ(db.collection_members(seahash("t"))->size(), 1u);
}

TEST(UpdateFastPath, KeepsSortedIndexesAndRefusesMismatchesBeforeChanging) {
  Database db;
  run_sql(db, "CREATE TABLE t (age INTEGER)");
  run_sql(db, "INSERT INTO t (_key, age) VALUES ('a', 30), ('b', 40), ('c', 30)");
  run_sql(db, "CREATE INDEX ON t USING btree (age)");
  EXPECT_EQ(run_sql(db, "UPDATE t SET age = 31 WHERE age = 30"), 2u);
  const SortedIndex& idx = db.btree_indexes.at(SortedIndexId{seahash("t"), "age"});
  std::vector<std::pair<double, size_t>> keys;
  for (const auto& [k, ids] : idx) keys.emplace_back(k.as_number(), ids.size());
  // Rows a and c move together from key 30 to 31, while b stays at 40. Key 30 must be gone
  // altogether, not left behind with an empty set of ids.
  EXPECT_EQ(keys, (std::vector<std::pair<double, size_t>>{{31.0, 2}, {40.0, 1}}));

  std::string before = stored_text(db, "t/b");
  EXPECT_EQ(sql_error(db, "UPDATE t SET age = 'old'"),
            "invalid value: field 'age': expected Integer, got \"old\"");
  EXPECT_EQ(stored_text(db, "t/b"), before);
  EXPECT_EQ(run_sql(db, "UPDATE t SET age = 1 WHERE age = 99"), 0u);
}

TEST(UpdateSlowPath, GeneratedColumnsAreRecomputedAndRefusalsChangeNothing) {
  Database db;
  run_sql(db, "CREATE TABLE t (name TEXT, n INTEGER, low TEXT GENERATED AS (LOWER(name)))");
  run_sql(db, "INSERT INTO t (_key, name, n) VALUES ('a', 'Ann', 1), ('b', 'Bob', 2)");
  // Only a matches, so its low is recomputed from the new name, giving "anna", and b keeps "bob".
  EXPECT_EQ(run_sql(db, "UPDATE t SET name = 'ANNA' WHERE n = 1"), 1u);
  EXPECT_EQ(doc(db, "t/a").get("low")->as_string(), "anna");
  EXPECT_EQ(doc(db, "t/b").get("low")->as_string(), "bob");

  std::string a = stored_text(db, "t/a"), b = stored_text(db, "t/b");
  EXPECT_EQ(sql_error(db, "UPDATE t SET n = 'x'"),
            "invalid value: field 'n': expected Integer, got \"x\"");
  EXPECT_EQ(stored_text(db, "t/a"), a);
  EXPECT_EQ(stored_text(db, "t/b"), b);
  // Both counters must be back at zero after the throw. A defer_index left raised would make later
  // updates queue their text index rebuilds instead of running them.
  EXPECT_EQ(db.bulk, 0);
  EXPECT_EQ(db.defer_index, 0);
}

TEST(UpdateSlowPath, NumericArrayOnGeoColumnStaysInTheDocument) {
  Database db;
  run_sql(db, "CREATE TABLE t (loc GEO)");
  run_sql(db, "INSERT INTO t (_key) VALUES ('a')");
  EXPECT_EQ(run_sql(db, "UPDATE t SET loc = [10, 60]"), 1u);
  EXPECT_EQ(write_json_value(*doc(db, "t/a").get("loc")), "[10,60]");
  // Anywhere else a numeric array is a vector besides the member: stored, and in the
  // rebuilt graph of a declared field.
  run_sql(db, "CREATE INDEX ON t USING hnsw (emb)");
  run_sql(db, "INSERT INTO t (_key) VALUES ('b')");
  // With no WHERE, both a and b get the vector, hence two nodes in the graph.
  EXPECT_EQ(run_sql(db, "UPDATE t SET emb = [1, 2], n = 1"), 2u);
  EXPECT_EQ(db.get_vector("t/b", "emb"), (std::vector<float>{1, 2}));
  EXPECT_EQ(write_json_value(*doc(db, "t/b").get("emb")), "[1,2]");
  EXPECT_EQ(doc(db, "t/b").get("n")->as_f64(), 1.0);
  EXPECT_EQ(db.hnsw_indexes.at("emb").nodes.size(), 2u);
  // A vector of the wrong length is refused before any document changes.
  std::string a = stored_text(db, "t/a");
  // The field already holds vectors of length 2, so length 3 is refused. The n = 2 in the same
  // statement must not be applied either, which the comparison of the whole text covers.
  EXPECT_EQ(sql_error(db, "UPDATE t SET emb = [1, 2, 3], n = 2"),
            "invalid value: vector has 3 components; this field's vectors have 2");
  EXPECT_EQ(stored_text(db, "t/a"), a);
}

TEST(Update, EitherPathStoresTheSameDocuments) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(20261213);
  const char* values[] = {"1", "-2.5", "'s'", "'quote\"d'", "TRUE", "NULL", "'[x'", "'{\"k\": [1]}'"};
  const char* fields[] = {"a", "b", "c", "_id"};
  Database fast, slow;
  // Any generated column anywhere sends every UPDATE down the slow path.
  run_sql(slow, "CREATE TABLE other (x TEXT, y TEXT GENERATED AS (LOWER(x)))");
  for (int i = 0; i < 40; ++i) {
    // Each statement is formatted once and run on both databases. Formatting it separately for
    // each would draw different random values.
    std::string row = fmt::format("INSERT INTO t (_key, a, b) VALUES ('k{}', {}, {})", i,
                                  values[rng() % 8], values[rng() % 8]);
    run_sql(fast, row);
    run_sql(slow, row);
  }
  uint64_t matched = 0;
  for (int round = 0; round < 30; ++round) {
    // The second field is drawn from the first three names, so only the first assignment can hit
    // _id. Both may name the same field, and then the two paths must agree on the outcome. The
    // WHERE value leaves out the last two strings.
    std::string sql = fmt::format("UPDATE t SET {} = {}, {} = {} WHERE b = {}", fields[rng() % 4],
                                  values[rng() % 8], fields[rng() % 3], values[rng() % 8],
                                  values[rng() % 6]);
    SCOPED_TRACE(sql);
    uint64_t n = run_sql(fast, sql);
    EXPECT_EQ(n, run_sql(slow, sql));
    matched += n;
  }
  // Guards against a vacuous pass: if no UPDATE matched a row, the two databases would agree
  // without either path having written anything.
  EXPECT_GT(matched, 0u);
  for (int i = 0; i < 40; ++i) {
    std::string slug = fmt::format("t/k{}", i);
    EXPECT_EQ(doc_without_times(fast, slug), doc_without_times(slow, slug));
  }
}

TEST(UpdateFastPath, QueuesTextIndexRebuildsInsideACommit) {
  Database db;
  run_sql(db, "INSERT INTO t (_key, bio) VALUES ('a', 'rust')");
  run_sql(db, "CREATE INDEX ON t USING bm25 (bio)");
  // Set by hand to imitate the inside of a commit. The UPDATE then only queues the field, and a
  // search misses the new word until the flush.
  db.defer_index = 1;
  run_sql(db, "UPDATE t SET bio = 'golang'");
  EXPECT_TRUE(db.deferred_bm25.contains("bio"));
  EXPECT_TRUE(db.bm25_search("bio", "golang", 5).empty());
  db.flush_deferred_indexes();
  EXPECT_EQ(db.bm25_search("bio", "golang", 5).size(), 1u);
  // No second flush is needed here, so the first one must also have ended the deferral.
  run_sql(db, "UPDATE t SET bio = 'zig'");
  EXPECT_EQ(db.bm25_search("bio", "zig", 5).size(), 1u);
}

class UpdateDir : public DirTest {};

TEST_F(UpdateDir, LogicalAndPhysicalEntries) {
  auto db = open();
  run_sql(*db, "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)");
  size_t base = entries().size();
  EXPECT_EQ(run_sql(*db, "UPDATE t SET m = 'p'"), 3u);
  std::vector<WalEntry> after = entries();
  // In the default mode each updated document logs its own Put, so three rows add three entries.
  // With wal_mode 1 the next statement adds a single Update entry although it changes two rows,
  // which makes base + 4.
  ASSERT_EQ(after.size(), base + 3);
  for (size_t i = base; i < after.size(); ++i) EXPECT_TRUE(after[i].is<WalEntry::Put>());

  db->wal_mode = 1;
  EXPECT_EQ(run_sql(*db, "UPDATE t SET m = 'l' WHERE n >= 2"), 2u);
  after = entries();
  ASSERT_EQ(after.size(), base + 4);
  // This points into after, which must not be reassigned or resized while up is in use, that is
  // until the end of the test.
  const auto* up = std::get_if<WalEntry::Update>(&after.back().kind);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->updates_json, R"([["m","l"]])");
  EXPECT_EQ(doc(*db, "t/b").get("_updated_unix")->as_i64(), up->now_ms);

  // The replayed entry writes the logged time, not the time of the replay.
  Database replica;
  // Brings the replica to the state before the logical entry. Such an entry carries the query
  // steps and not the documents, so it gives the same result only when run on the same rows.
  run_sql(replica, "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)");
  run_sql(replica, "UPDATE t SET m = 'p'");
  replica.replaying = 1;
  replay_update(replica, *up);
  replica.replaying = 0;
  for (const char* slug : {"t/a", "t/b", "t/c"}) {
    EXPECT_EQ(doc_without_times(replica, slug), doc_without_times(*db, slug)) << slug;
  }
  EXPECT_EQ(doc(replica, "t/c").get("_updated_unix")->as_i64(), up->now_ms);
  // An entry that does not read back is skipped.
  replay_update(replica, WalEntry::Update{"[", "[]", 1});
  // The steps are valid this time, but the assignments are an object instead of an array of pairs.
  // Both bad entries carry time 1, so applying either to t/c would show in its stamp.
  replay_update(replica, WalEntry::Update{up->steps_json, "{}", 1});
  EXPECT_EQ(doc(replica, "t/c").get("_updated_unix")->as_i64(), up->now_ms);
}

TEST_F(UpdateDir, PhysicalUpdatesSurviveReopenAndCompaction) {
  std::string a;
  {
    auto db = open();
    run_sql(*db, "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)");
    run_sql(*db, "UPDATE t SET n = 10, s = 'x' WHERE n = 1");
    a = doc_without_times(*db, "t/a");
  }
  {
    auto db = open();
    EXPECT_EQ(doc_without_times(*db, "t/a"), a);
    // After this the first update is in the snapshot and the next one only in the log, so the last
    // open has to combine the two.
    db->checkpoint();
    run_sql(*db, "UPDATE t SET s = 'y' WHERE n = 2");
  }
  auto db = open();
  EXPECT_EQ(doc_without_times(*db, "t/a"), a);
  EXPECT_EQ(doc(*db, "t/b").get("s")->as_string(), "y");
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// An object assigned on the fast path (replay, or a caller with values) moves the document
// in the spatial grid; no node keeps the old cells.
TEST(UpdateFastPath, GeometryFollowsTheAssignedValue) {
  Database db;
  db.put("t/a", R"({"_collection":"t","n":1})");
  // Built while the document has no geometry, so the grid can learn of the point only through the
  // update.
  db.rebuild_spatial_grid();
  Statement st = parse_statement("UPDATE t SET n = 2");
  const Pipeline& steps = std::get<Statement::Update>(st.value).steps;
  // The assignments are passed in directly, so geometry gets a real object; from the parsed
  // statement only the steps are used. GeoJSON puts longitude first while query_box takes latitude
  // first: the point [10,50] lies in the box of latitudes 49 to 51 and longitudes 9 to 11.
  Assignments at{{"geometry", parse_json(R"({"type":"Point","coordinates":[10,50]})")}};
  EXPECT_EQ(apply_update(db, steps, at, 5), 1u);
  EXPECT_EQ(db.spatial_grid->query_box(49, 9, 51, 11), std::vector<uint64_t>{seahash("t/a")});
  Assignments moved{{"geometry", parse_json(R"({"type":"Point","coordinates":[-70,-30]})")}};
  apply_update(db, steps, moved, 6);
  // The old box must be empty as well as the new one filled, or the document would be found in
  // both places.
  EXPECT_TRUE(db.spatial_grid->query_box(49, 9, 51, 11).empty());
  EXPECT_EQ(db.spatial_grid->query_box(-31, -71, -29, -69), std::vector<uint64_t>{seahash("t/a")});
}

}  // namespace
}  // namespace qv::test
