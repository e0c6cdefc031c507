// ALTER TABLE: the five operations on one small table, refusals that log nothing, the text
// indexes after a column rename, paged documents, and the same state after reopen and COMPACT.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "exec/query_runner.h"
#include "sql/query_entry.h"
#include "statement_test_util.h"
#include "statements/alter_table.h"
#include "statements/statement_executor.h"
#include "statements/statement_replay_install.h"

namespace qv::test {
namespace {

// Returns the count the statement reports. For an ALTER TABLE the tests read it as the number of
// documents rewritten, so an ADD COLUMN gives 0.
uint64_t exec(Database& db, std::string_view sql) { return execute(db, sql); }

// Turns a refusal into its message so that a test can compare it whole. Success gives "no error",
// which lets one call serve both outcomes, and an exception not derived from std::exception passes
// through.
std::string exec_error(Database& db, std::string_view sql) {
  try {
    execute(db, sql);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Strings are put in single quotes, so the text '1' and the number 1 print differently. The switch
// has no default; a kind it does not list falls through to "?".
std::string key_text(const IndexKey& k) {
  switch (k.kind()) {
    case IndexKey::Kind::Null: return "null";
    case IndexKey::Kind::Bool: return k.as_bool() ? "true" : "false";
    case IndexKey::Kind::Number: return fmt::format("{}", k.as_number());
    case IndexKey::Kind::Str: return "'" + k.as_str() + "'";
  }
  return "?";
}

// key -> slugs, from the in-memory index or the mapped file; "absent" when neither has one.
std::string sorted_index_text(const Database& db, std::string_view table, std::string_view field) {
  // An index is identified by the hash of its table's name and the field's name, so after RENAME
  // TO the same index has to be found under another id.
  SortedIndexId id{seahash(table), std::string(field)};
  SortedIndex index;
  // The tree in memory is asked first and the mapped file only when there is no tree. Both are
  // turned into the same SortedIndex, so the text does not tell where the index came from.
  if (auto it = db.btree_indexes.find(id); it != db.btree_indexes.end()) {
    index = it->second;
  } else if (auto f = db.field_index_files.find(id); f != db.field_index_files.end()) {
    index = sorted_index_from_file(f->second);
  } else {
    return "absent";
  }
  std::vector<std::string> parts;
  for (const auto& [key, ids] : index) {
    std::vector<std::string> slugs;
    // An id without a node prints as "?", so an entry left behind for a missing document shows in
    // the compared text.
    for (uint64_t n : ids) slugs.push_back(db.node(n) ? db.node(n)->slug : "?");
    // Ids are hashes of slugs, so their order says nothing to a reader; sorting by slug gives a
    // text that can be written down as an expectation.
    std::sort(slugs.begin(), slugs.end());
    parts.push_back(fmt::format("{}:{}", key_text(key), fmt::join(slugs, ",")));
  }
  // Keys stay in index order, as in "null:t/2,t/4,t/5 1:t/1 3:t/3". An index that exists but holds
  // nothing gives an empty text, which is different from "absent".
  return fmt::format("{}", fmt::join(parts, " "));
}

// A collection the database does not know and one without members both give an empty text, because
// the missing list is replaced by an empty one.
std::string members_text(const Database& db, std::string_view collection) {
  std::vector<std::string> slugs;
  for (uint64_t id : db.collection_members(seahash(collection)).value_or(std::vector<uint64_t>{})) {
    slugs.push_back(db.node(id) ? db.node(id)->slug : "?");
  }
  std::sort(slugs.begin(), slugs.end());
  return fmt::format("{}", fmt::join(slugs, ","));
}

// An undeclared table gives "none", so a schema that vanished still compares as a plain text. The
// schema is copied because build_versions is cleared before printing and the database's own must
// stay as it is.
std::string schema_text(const Database& db, std::string_view table) {
  const TableSchema* s = find_table_schema(db, table);
  if (s == nullptr) return "none";
  TableSchema copy = *s;
  copy.indexes.build_versions.clear();  // a hash map: its order is not stable
  return schema_to_json(copy);
}

// Names come in the schema's own order, so the tests also pin positions: an added column goes
// last, after the time columns, and a renamed one keeps its place. The table must be declared,
// since it is looked up with at().
std::string column_names(const Database& db, std::string_view table) {
  std::vector<std::string> names;
  for (const FieldDef& f : db.schemas.at(std::string(table)).fields) names.push_back(f.name);
  return fmt::format("{}", fmt::join(names, ","));
}

// The slug must name a stored document, because the result is dereferenced without a check.
PayloadLocation location_of(const Database& db, std::string_view slug) {
  return *db.payload_location(seahash(slug));
}

// t declares a, b, c; its documents hold a, b and an undeclared d in different mixes, and t/5
// is stored as a JSON array (no put writes one; the file of an older writer may hold one).
void seed_table(Database& db) {
  exec(db, "CREATE TABLE t (a TEXT, b INTEGER, c TEXT)");
  exec(db, "INSERT INTO t (_key, a, b) VALUES ('1', 'x', 1)");
  exec(db, "INSERT INTO t (_key, a, d) VALUES ('2', 'y', 'w')");
  exec(db, "INSERT INTO t (_key, b) VALUES ('3', 3)");
  exec(db, "INSERT INTO t (_key, d) VALUES ('4', 'only')");
  exec(db, "INSERT INTO t (_key) VALUES ('5')");
  // The array is appended straight to the payload store and the node is pointed at it. The node
  // keeps its slug and collection, so t/5 is still a member of t while its text is no object.
  PayloadLocation array = db.payload_store.append("[5]");
  Node& five = db.nodes[seahash("t/5")];
  five.payload_offset = array.offset;
  five.payload_len = array.length;
  // The indexes are created after the rows, so each build reads all five documents. Those without
  // the field, t/5 included, are listed under null.
  exec(db, "CREATE INDEX ON t USING btree (a)");
  exec(db, "CREATE INDEX ON t USING btree (b)");
  // The hash index on c also has an entry in btree_indexes; the test loop empties it there through
  // the same kind of id.
  exec(db, "CREATE INDEX ON t USING hash (c)");
  exec(db, "CREATE TABLE other (x TEXT)");
  // No CREATE TABLE and no index for this one: loose has a document but no declaration. That is
  // enough to make its name taken for RENAME TO, and not enough for ALTER TABLE to accept it.
  exec(db, "INSERT INTO loose (_key) VALUES ('1')");
}

// One statement run on a freshly seeded database, with either the count it must report or the
// message it must be refused with.
struct Case {
  const char* sql;
  int64_t rows;         // -1: refused
  const char* message;  // the refusal
  // Runs after the statement, refused or not, and gets the payload locations from before it. It is
  // nullptr where the count or the message says enough.
  std::function<void(Database&, const std::map<std::string, PayloadLocation>&)> check;
};

// Tells whether a document was rewritten: a rewrite stores the text at a new place, so the same
// offset and length mean it was left alone. The slug must be among those recorded beforehand.
bool moved(const Database& db, const std::map<std::string, PayloadLocation>& before,
           std::string_view slug) {
  PayloadLocation now = location_of(db, slug);
  const PayloadLocation& was = before.at(std::string(slug));
  return now.offset != was.offset || now.length != was.length;
}

TEST(AlterTable, FiveOperations) {
  using Before = std::map<std::string, PayloadLocation>;
  const std::vector<Case> cases = {
      {"ALTER TABLE t ADD COLUMN e TEXT", 0, "",
       [](Database& db, const Before& before) {
         EXPECT_EQ(column_names(db, "t"), "_key,a,b,c,_created_unix,_updated_unix,e");
         // Adding a column changes the schema alone, which is why the count is 0 and no payload
         // may move.
         for (const char* s : {"t/1", "t/2", "t/3", "t/4", "t/5"}) EXPECT_FALSE(moved(db, before, s)) << s;
       }},
      {"ALTER TABLE t ADD a INTEGER", -1, "invalid value: column 'a' already exists in 't'", nullptr},
      {"ALTER TABLE t DROP COLUMN a", 2, "",
       [](Database& db, const Before& before) {
         // The count of 2 comes from t/1 and t/2, the two documents that hold a. The other three
         // must keep their very bytes, which the location checks below confirm.
         EXPECT_EQ(doc_without_times(db, "t/1"),
                   R"({"_collection":"t","_id":"t/1","_key":"1","b":1})");
         EXPECT_EQ(doc(db, "t/2").get("a"), nullptr);
         EXPECT_EQ(doc(db, "t/2").get("d")->as_string(), "w");
         for (const char* s : {"t/1", "t/2"}) EXPECT_TRUE(moved(db, before, s)) << s;
         for (const char* s : {"t/3", "t/4", "t/5"}) EXPECT_FALSE(moved(db, before, s)) << s;
         EXPECT_EQ(doc_text(db, "t/5"), "[5]");
         EXPECT_EQ(sorted_index_text(db, "t", "a"), "absent");
         EXPECT_EQ(db.schemas.at("t").indexes.range, std::vector<std::string>{"b"});
         EXPECT_EQ(column_names(db, "t"), "_key,b,c,_created_unix,_updated_unix");
         EXPECT_EQ(members_text(db, "t"), "t/1,t/2,t/3,t/4,t/5");
       }},
      {"ALTER TABLE t DROP COLUMN IF EXISTS zz", 0, "", nullptr},
      {"ALTER TABLE t DROP zz", -1, "invalid value: column 'zz' does not exist in 't'", nullptr},
      // d is held by documents but not declared.
      {"ALTER TABLE t DROP COLUMN d", -1, "invalid value: column 'd' does not exist in 't'",
       [](Database& db, const Before& before) {
         // What exists is decided by the schema, not by the documents: t/4 holds a d, and the
         // statement is refused all the same.
         EXPECT_FALSE(moved(db, before, "t/4"));
       }},
      {"ALTER TABLE t RENAME COLUMN a TO d", 2, "",
       [](Database& db, const Before& before) {
         // t/2 held both: one d with a's value.
         EXPECT_EQ(doc_without_times(db, "t/2"),
                   R"({"_collection":"t","_id":"t/2","_key":"2","d":"y"})");
         EXPECT_EQ(doc(db, "t/1").get("d")->as_string(), "x");
         // t/4 already had a d and never had an a, so there is nothing to rewrite in it.
         EXPECT_FALSE(moved(db, before, "t/4"));
         EXPECT_EQ(column_names(db, "t"), "_key,d,b,c,_created_unix,_updated_unix");
         EXPECT_EQ(db.schemas.at("t").indexes.range, (std::vector<std::string>{"d", "b"}));
         // The index moved; t/4, which held only d, is under its own value, not under null.
         EXPECT_EQ(sorted_index_text(db, "t", "a"), "absent");
         EXPECT_EQ(sorted_index_text(db, "t", "d"), "null:t/3,t/5 'only':t/4 'x':t/1 'y':t/2");
       }},
      {"ALTER TABLE t RENAME COLUMN a TO a", -1, "invalid value: column 'a' already exists in 't'", nullptr},
      {"ALTER TABLE t RENAME COLUMN a TO b", -1, "invalid value: column 'b' already exists in 't'",
       nullptr},
      {"ALTER TABLE t RENAME COLUMN q TO r", -1, "invalid value: column 'q' does not exist in 't'",
       nullptr},
      {"ALTER TABLE t RENAME TO n", 5, "",
       [](Database& db, const Before& before) {
         for (const char* s : {"t/1", "t/2", "t/3", "t/4"}) {
           EXPECT_EQ(doc(db, s).get("_collection")->as_string(), "n") << s;
           // Only _collection follows the rename. Slugs and _id keep the old prefix, so "t/1" is
           // then a row of n and is still looked up by the hash of "t/1".
           EXPECT_EQ(doc(db, s).get("_id")->as_string(), s);
           EXPECT_EQ(db.node(seahash(s))->collection, "n");
         }
         // Not an object: counted and moved with the others, its text as it was.
         EXPECT_EQ(doc_text(db, "t/5"), "[5]");
         EXPECT_EQ(db.node(seahash("t/5"))->collection, "n");
         (void)before;
         EXPECT_EQ(members_text(db, "n"), "t/1,t/2,t/3,t/4,t/5");
         EXPECT_EQ(members_text(db, "t"), "");
         EXPECT_EQ(find_table_schema(db, "t"), nullptr);
         EXPECT_EQ(db.schemas.at("n").collection, "n");
         EXPECT_EQ(sorted_index_text(db, "t", "b"), "absent");
         EXPECT_EQ(sorted_index_text(db, "n", "b"), "null:t/2,t/4,t/5 1:t/1 3:t/3");
         EXPECT_EQ(db.collection_name(seahash("n")), "n");
         // The renamed table's rows answer under the new name.
         EXPECT_EQ(run_query_plan(query(db, "SELECT * FROM n WHERE b = 3")).size(), 1u);
       }},
      {"ALTER TABLE t RENAME TO other", -1, "invalid value: table 'other' already exists", nullptr},
      {"ALTER TABLE t RENAME TO loose", -1, "invalid value: table 'loose' already exists", nullptr},
      {"ALTER TABLE t RENAME TO t", -1, "invalid value: table 't' already exists", nullptr},
      {"ALTER TABLE t ALTER COLUMN b TYPE REAL", 0, "",
       [](Database& db, const Before&) {
         // Index 2 is b, because _key comes first in the fields, before the declared a, b and c.
         EXPECT_EQ(db.schemas.at("t").fields[2].ty, ColumnType::Real);
         // Rebuilt: the entries emptied before the statement are back.
         EXPECT_EQ(sorted_index_text(db, "t", "b"), "null:t/2,t/4,t/5 1:t/1 3:t/3");
       }},
      {"ALTER TABLE t ALTER c TYPE JSON", 0, "",
       [](Database& db, const Before&) {
         // Hash-indexed only: not rebuilt, still as emptied.
         EXPECT_EQ(sorted_index_text(db, "t", "c"), "");
       }},
      // A stored value the new type would not take refuses the statement, naming it.
      {"ALTER TABLE t ALTER COLUMN b TYPE TEXT", -1, "invalid value: field 'b': expected Text, got 1",
       nullptr},
      // The keys the system fills stay in every document.
      {"ALTER TABLE t DROP COLUMN _key", -1,
       "invalid value: column '_key' is kept by the system and cannot be dropped or renamed",
       nullptr},
      {"ALTER TABLE t DROP COLUMN IF EXISTS _created_unix", -1,
       "invalid value: column '_created_unix' is kept by the system and cannot be dropped or "
       "renamed",
       nullptr},
      {"ALTER TABLE t RENAME COLUMN _updated_unix TO u", -1,
       "invalid value: column '_updated_unix' is kept by the system and cannot be dropped or "
       "renamed",
       nullptr},
      {"ALTER TABLE t ALTER COLUMN zz TYPE TEXT", -1,
       "invalid value: column 'zz' does not exist in 't'", nullptr},
      {"ALTER TABLE nope ADD COLUMN e TEXT", -1, "invalid value: table 'nope' does not exist", nullptr},
      {"ALTER TABLE loose DROP COLUMN a", -1, "invalid value: table 'loose' does not exist", nullptr},
  };
  // Each case starts from its own seeded database, so no case depends on what an earlier one
  // changed and their order does not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Database db;
    seed_table(db);
    // Emptied by hand, so that a rebuild shows.
    db.btree_indexes.at(SortedIndexId{seahash("t"), "b"}).clear();
    db.btree_indexes.at(SortedIndexId{seahash("t"), "c"}).clear();
    // The statements that change a type are recognised by the word TYPE in their text. For them
    // the index on b stays empty, so entries found later can come only from the statement. For the
    // others it is filled again here, because the RENAME TO case expects its entries under the new
    // name.
    bool alter_type = std::string_view(c.sql).find(" TYPE ") != std::string_view::npos;
    if (!alter_type) db.index_sorted_fields("t", "b");
    Before before;
    // Taken after seeding and after the index changes, so a difference found later is the
    // statement's doing. For t/5 this is the place of the appended array.
    for (const char* s : {"t/1", "t/2", "t/3", "t/4", "t/5"}) before[s] = location_of(db, s);
    std::string schema_before = schema_text(db, "t");
    if (c.rows >= 0) {
      EXPECT_EQ(exec(db, c.sql), static_cast<uint64_t>(c.rows));
    } else {
      EXPECT_EQ(exec_error(db, c.sql), c.message);
      // A refusal has to come before any change: the schema prints the same and none of the five
      // payloads has moved.
      EXPECT_EQ(schema_text(db, "t"), schema_before);
      for (const char* s : {"t/1", "t/2", "t/3", "t/4", "t/5"}) EXPECT_FALSE(moved(db, before, s));
    }
    if (c.check) c.check(db, before);
  }
}

class AlterDir : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    // Done before a test body opens a database, so that logged statements can be replayed when a
    // directory is opened again.
    install_statement_replay();
  }
};

TEST_F(AlterDir, OnlyAppliedOperationsAreLogged) {
  auto db = open();
  seed_table(*db);
  size_t base = entries().size();
  // Six of these are refused. The DROP COLUMN IF EXISTS succeeds with nothing to do, and it must
  // not reach the log either, which is why the outcome of each statement is ignored and only the
  // number of entries is compared.
  for (const char* sql : {"ALTER TABLE t ADD COLUMN a TEXT", "ALTER TABLE t DROP COLUMN zz",
                          "ALTER TABLE t DROP COLUMN IF EXISTS zz", "ALTER TABLE t RENAME COLUMN a TO b",
                          "ALTER TABLE t RENAME TO loose", "ALTER TABLE t ALTER zz TYPE TEXT",
                          "ALTER TABLE nope RENAME TO x"}) {
    exec_error(*db, sql);
    EXPECT_EQ(entries().size(), base) << sql;
  }
  EXPECT_EQ(exec(*db, "ALTER TABLE t RENAME COLUMN a TO z"), 2u);
  std::vector<WalEntry> all = entries();
  // One entry for the whole statement, although it rewrote two documents: the operation is logged,
  // not its effect on each row.
  ASSERT_EQ(all.size(), base + 1);
  const auto* e = std::get_if<WalEntry::AlterTable>(&all.back().kind);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->collection, "t");
  EXPECT_EQ(e->op_json, R"({"op":"rename_column","old_name":"a","new_name":"z"})");
}

TEST(AlterTable, GeneratedColumnTooDeepForTheLogIsRefused) {
  Database db;
  exec(db, "CREATE TABLE t (a TEXT)");
  std::string expr = "a";
  // Each round wraps the expression once more, giving LOWER(LOWER(... a ...)) 200 calls deep.
  for (int i = 0; i < 200; ++i) expr = "LOWER(" + expr + ")";
  std::string sql = "ALTER TABLE t ADD COLUMN g TEXT GENERATED ALWAYS AS (" + expr + ") STORED";
  std::string err = exec_error(db, sql);
  if (err.find("nests too deeply") == std::string::npos) {
    // The parser's own nesting limit may refuse it first; either way nothing is declared.
    EXPECT_NE(err, "no error");
  }
  // Whichever check refused the expression, g must not have been declared.
  EXPECT_EQ(column_names(db, "t"), "_key,a,_created_unix,_updated_unix");
}

// After RENAME COLUMN the text indexes of both names answer as a fresh build does: the new
// name's built where the table declares it, the old name's removed where nothing declares
// it, or rebuilt without this table's documents where another table still does.
TEST(AlterTable, RenameColumnBringsTextIndexesInLine) {
  // Text indexes are kept by field name alone, so two tables with a body column share one index.
  // Both rounds are needed: without o the index on body must go, with o it must stay and hold only
  // o's documents.
  for (bool other_declares : {false, true}) {
    SCOPED_TRACE(other_declares);
    Database db;
    exec(db, "CREATE TABLE t (body TEXT)");
    exec(db, "INSERT INTO t (_key, body) VALUES ('1', 'quick brown fox'), ('2', 'lazy dog')");
    exec(db, "CREATE INDEX ON t USING gin (body)");
    exec(db, "CREATE INDEX ON t USING bm25 (body)");
    if (other_declares) {
      exec(db, "INSERT INTO o (_key, body) VALUES ('1', 'brown bear')");
      exec(db, "CREATE INDEX ON o USING gin (body)");
      exec(db, "CREATE INDEX ON o USING bm25 (body)");
    }
    EXPECT_EQ(exec(db, "ALTER TABLE t RENAME COLUMN body TO text"), 2u);
    // The schema's lists must name the new column as well as the index maps, since they are what
    // declares an index for the table.
    EXPECT_EQ(db.schemas.at("t").indexes.fulltext, std::vector<std::string>{"text"});
    EXPECT_EQ(db.schemas.at("t").indexes.bm25, std::vector<std::string>{"text"});
    ASSERT_TRUE(db.gin_indexes.contains("text"));
    ASSERT_TRUE(db.bm25_indexes.contains("text"));
    EXPECT_EQ(db.gin_indexes.contains("body"), other_declares);
    EXPECT_EQ(db.bm25_indexes.contains("body"), other_declares);

    auto like_rows = [&](const char* sql) {
      std::vector<std::string> slugs;
      for (const ResultRow& r : run_query_plan(query(db, sql))) slugs.push_back(r.slug);
      std::sort(slugs.begin(), slugs.end());
      return slugs;
    };
    // Both searches are made before the rebuilds below, so they show what the ALTER itself left in
    // the indexes.
    auto bm25 = db.bm25_search("text", "brown", 10);
    auto bm25_old = db.bm25_search("body", "brown", 10);
    auto like = like_rows("SELECT * FROM t WHERE text LIKE '%brown%'");
    EXPECT_EQ(like, std::vector<std::string>{"t/1"});
    ASSERT_EQ(bm25.size(), 1u);
    EXPECT_EQ(bm25[0].first, seahash("t/1"));
    // A fresh build answers the same.
    db.rebuild_gin_index("text");
    db.rebuild_bm25_index("text");
    // The results are pairs of id and score, so equality covers the scores too. An index with the
    // right documents but wrong counts behind its scores would differ from the fresh build.
    EXPECT_EQ(db.bm25_search("text", "brown", 10), bm25);
    EXPECT_EQ(like_rows("SELECT * FROM t WHERE text LIKE '%brown%'"), like);
    if (other_declares) {
      ASSERT_EQ(bm25_old.size(), 1u);
      // t/1 also had "brown" under body before the rename, so a single hit on o/1 shows that t's
      // documents were taken out of the shared index.
      EXPECT_EQ(bm25_old[0].first, seahash("o/1"));
      db.rebuild_bm25_index("body");
      EXPECT_EQ(db.bm25_search("body", "brown", 10), bm25_old);
    } else {
      EXPECT_TRUE(bm25_old.empty());
    }
  }
}

// Dropping has the same two outcomes for the old name as renaming, but there is no new name to
// build an index for.
TEST(AlterTable, DropColumnRebuildsOrRemovesSharedTextIndexes) {
  for (bool other_declares : {false, true}) {
    SCOPED_TRACE(other_declares);
    Database db;
    exec(db, "CREATE TABLE t (body TEXT)");
    exec(db, "INSERT INTO t (_key, body) VALUES ('1', 'brown fox')");
    exec(db, "CREATE INDEX ON t USING gin (body)");
    exec(db, "CREATE INDEX ON t USING bm25 (body)");
    if (other_declares) {
      exec(db, "INSERT INTO o (_key, body) VALUES ('1', 'brown bear')");
      exec(db, "CREATE INDEX ON o USING gin (body)");
      exec(db, "CREATE INDEX ON o USING bm25 (body)");
    }
    EXPECT_EQ(exec(db, "ALTER TABLE t DROP COLUMN body"), 1u);
    EXPECT_TRUE(db.schemas.at("t").indexes.fulltext.empty());
    EXPECT_EQ(db.gin_indexes.contains("body"), other_declares);
    auto hits = db.bm25_search("body", "brown", 10);
    if (other_declares) {
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].first, seahash("o/1"));
    } else {
      EXPECT_FALSE(db.bm25_indexes.contains("body"));
    }
  }
}

// A search index is kept by table name, unlike the gin and bm25 ones, so it is RENAME TO that has
// to move it. The table has no CREATE TABLE; the CREATE INDEX is enough for ALTER TABLE to accept
// it.
TEST(AlterTable, RenameTableMovesTheSearchIndex) {
  Database db;
  exec(db, "INSERT INTO t (_key, title) VALUES ('1', 'alpha'), ('2', 'beta')");
  exec(db, "CREATE INDEX ON t USING search (title)");
  ASSERT_TRUE(db.search_indexes.contains("t"));
  EXPECT_EQ(exec(db, "ALTER TABLE t RENAME TO n"), 2u);
  EXPECT_FALSE(db.search_indexes.contains("t"));
  EXPECT_TRUE(db.search_indexes.contains("n"));
  EXPECT_EQ(db.schemas.at("n").indexes.search,
            std::vector<std::vector<std::string>>{{"title"}});
}

TEST(AlterTable, ReplayRunsTheOperationAndDropsItsRefusal) {
  install_statement_replay();
  Database db;
  exec(db, "CREATE TABLE t (a TEXT)");
  exec(db, "INSERT INTO t (_key, a) VALUES ('1', 'x')");
  // Entries are applied by hand with the replaying mark set, in place of opening a directory that
  // holds a log.
  db.replaying = 1;
  db.apply_wal_entry(WalEntry{WalEntry::AlterTable{
      "t", R"({"op":"rename_column","old_name":"a","new_name":"b"})"}});
  db.apply_wal_entry(WalEntry{WalEntry::AlterTable{
      "t", R"({"op":"rename_column","old_name":"a","new_name":"b"})"}});  // refused, dropped
  db.replaying = 0;
  ASSERT_NE(doc(db, "t/1").get("b"), nullptr);
  // The second entry finds no a left to rename. It must neither throw out of apply_wal_entry nor
  // disturb the value that the first one moved to b.
  EXPECT_EQ(doc(db, "t/1").get("b")->as_string(), "x");
  EXPECT_EQ(column_names(db, "t"), "_key,b,_created_unix,_updated_unix");
}

// Rewrites edit the stored text member by member: spacing, escaped keys, repeated keys (the
// last one is the value) and nested objects holding the key all come out as their parse says.
TEST(AlterTable, RewritesReadTextsAsTheParserDoes) {
  Database db;
  exec(db, "CREATE TABLE t (a TEXT, b TEXT)");
  // Holds a twice and also a z. The rename must take the last a and replace the old z, leaving one
  // member z with "last" and no trace of 1 or 0.
  db.put("t/1", "{ \"_collection\" : \"t\" ,\n \"a\" : 1 , \"a\":\"last\", \"z\":0 }");
  db.put("t/2", R"({"_collection":"t","\u0061":"escaped","n":{"a":"nested"}})");
  db.put("t/3", R"({"a":[1,{"a":2}],"_collection":"t"})");
  db.put("t/4", R"({"_collection":"t","n":{"a":"nested only"}})");
  // Three and not four: t/4 has an a only inside n, which is not the column.
  EXPECT_EQ(exec(db, "ALTER TABLE t RENAME COLUMN a TO z"), 3u);
  EXPECT_EQ(doc_without_times(db, "t/1"), R"({"_collection":"t","_id":"t/1","_key":"1","z":"last"})");
  EXPECT_EQ(doc_without_times(db, "t/2"),
            R"({"_collection":"t","_id":"t/2","_key":"2","n":{"a":"nested"},"z":"escaped"})");
  EXPECT_EQ(doc_without_times(db, "t/3"), R"({"_collection":"t","_id":"t/3","_key":"3","z":[1,{"a":2}]})");
  EXPECT_EQ(doc_without_times(db, "t/4"), R"({"_collection":"t","_id":"t/4","_key":"4","n":{"a":"nested only"}})");
  // b is declared but no document holds it, so the column goes and no document is rewritten.
  EXPECT_EQ(exec(db, "ALTER TABLE t DROP COLUMN b"), 0u);
  // Two documents already hold an n that the table never declared. DROP COLUMN accepts declared
  // columns only, so n is declared first and the drop then counts t/2 and t/4.
  exec(db, "ALTER TABLE t ADD COLUMN n JSON");
  EXPECT_EQ(exec(db, "ALTER TABLE t DROP COLUMN n"), 2u);
  EXPECT_EQ(doc_without_times(db, "t/2"), R"({"_collection":"t","_id":"t/2","_key":"2","z":"escaped"})");
  EXPECT_EQ(exec(db, "ALTER TABLE t RENAME TO u"), 4u);
  EXPECT_EQ(doc_without_times(db, "t/1"), R"({"_collection":"u","_id":"t/1","_key":"1","z":"last"})");
}

// A rewrite that takes a document's geometry away takes it out of the spatial grid; one that
// moves it under another key keeps it there.
TEST(AlterTable, RewrittenGeometryFollowsIntoTheSpatialGrid) {
  Database db;
  exec(db, "CREATE TABLE g (shape JSON, loc JSON)");
  db.put("g/1", R"({"_collection":"g","shape":{"type":"Point","coordinates":[2.35,48.85]}})");
  db.put("g/2", R"({"_collection":"g","loc":{"type":"Point","coordinates":[10.0,20.0]}})");
  // The grid is built once here, so every later difference in it has to come from the ALTER
  // statements.
  db.rebuild_spatial_grid();
  uint64_t one = seahash("g/1");
  uint64_t two = seahash("g/2");
  ASSERT_TRUE(db.spatial_grid->entry(one).has_value());
  ASSERT_TRUE(db.spatial_grid->entry(two).has_value());

  EXPECT_EQ(exec(db, "ALTER TABLE g DROP COLUMN shape"), 1u);
  // Both places must be cleared: the metadata on the node and the entry in the grid.
  EXPECT_EQ(db.node(one)->spatial_meta, nullptr);
  EXPECT_FALSE(db.spatial_grid->entry(one).has_value());

  EXPECT_EQ(exec(db, "ALTER TABLE g RENAME COLUMN loc TO place"), 1u);
  ASSERT_NE(db.node(two)->spatial_meta, nullptr);
  // GeoJSON writes longitude before latitude, so [10.0,20.0] has latitude 20.
  EXPECT_DOUBLE_EQ(db.node(two)->spatial_meta->centroid_lat, 20.0);
  EXPECT_TRUE(db.spatial_grid->entry(two).has_value());
}

// The whole observable state of the tables these tests alter, without times (a replayed put
// stamps its own) and without build versions.
std::string state_text(const Database& db) {
  std::vector<std::string> lines;
  // Ids come from all_node_ids and not from db.nodes, which is empty right after a paged open, so
  // both modes list the same documents.
  for (uint64_t id : db.all_node_ids()) {
    NodeRef n = db.node(id);
    lines.push_back(fmt::format("N {} [{}] {}", n->slug, n->collection, doc_without_times(db, n->slug)));
  }
  for (const auto& [name, schema] : db.schemas) {
    lines.push_back(fmt::format("S {} {}", name, schema_text(db, name)));
    lines.push_back(fmt::format("M {} {}", name, members_text(db, name)));
    for (const std::string& f : schema.indexes.range) {
      lines.push_back(fmt::format("I {}.{} {}", name, f, sorted_index_text(db, name, f)));
    }
    for (const std::string& f : schema.indexes.bm25) {
      std::vector<std::string> hits;
      // Slugs are listed in the order of the search, without their scores, so a change of ranking
      // shows and a change of score alone does not.
      for (const auto& [id, score] : db.bm25_search(f, "brown", 10)) hits.push_back(db.node(id)->slug);
      lines.push_back(fmt::format("B {} {}", f, fmt::join(hits, ",")));
    }
    for (const std::string& f : schema.indexes.fulltext) {
      std::vector<std::string> candidates;
      if (auto it = db.gin_indexes.find(f); it != db.gin_indexes.end()) {
        for (uint64_t id : gin_like_candidates(it->second, "%brown%").value_or(std::vector<uint64_t>{})) {
          // A candidate whose node no longer exists is printed as "gone", so a stale entry in the
          // index makes two states differ.
          candidates.push_back(db.node(id) ? db.node(id)->slug : "gone");
        }
      }
      std::sort(candidates.begin(), candidates.end());
      // The flag tells an index without candidates from one that is missing; the list alone would
      // be empty for both.
      lines.push_back(fmt::format("G {} {} {}", f, db.gin_indexes.contains(f), fmt::join(candidates, ",")));
    }
  }
  // Sorting the lines makes the text independent of the order in which ids and schemas are walked.
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// A COMMIT that fails after its ALTER TABLE ran leaves no trace of it: catalog, documents
// (one of them deleted after the ALTER rewrote it), members and indexes as before the
// transaction, and the log as before it.
TEST_F(AlterDir, FailedCommitTakesTheAlterBack) {
  const char* ops[] = {
      "ALTER TABLE t ADD COLUMN e TEXT",        "ALTER TABLE t DROP COLUMN a",
      "ALTER TABLE t RENAME COLUMN a TO d",     "ALTER TABLE t RENAME TO n",
      "ALTER TABLE t ALTER COLUMN b TYPE REAL", "ALTER TABLE t RENAME COLUMN c TO body",
      "ALTER TABLE t DROP COLUMN c",
  };
  for (bool paged : {false, true}) {
    for (const char* sql : ops) {
      SCOPED_TRACE(fmt::format("{} paged={}", sql, paged));
      // Each round starts from an empty directory, or the tables and log of the round before would
      // still be there.
      std::filesystem::remove_all(dir_);
      {
        auto db = open();
        exec(*db, "CREATE TABLE t (a TEXT, b INTEGER, c TEXT)");
        // The texts in c contain "brown" because state_text probes the text indexes with that
        // word; rows without it would not show there.
        exec(*db, "INSERT INTO t (_key, a, b, c) VALUES ('1', 'x', 1, 'brown fox')");
        exec(*db, "INSERT INTO t (_key, a, d) VALUES ('2', 'y', 'w')");
        exec(*db, "INSERT INTO t (_key, b, d, c) VALUES ('3', 3, 'only', 'brown cow')");
        exec(*db, "CREATE INDEX ON t USING btree (a)");
        exec(*db, "CREATE INDEX ON t USING btree (b)");
        exec(*db, "CREATE INDEX ON t USING bm25 (c)");
        exec(*db, "CREATE INDEX ON t USING gin (c)");
        exec(*db, "CREATE INDEX ON t USING search (c)");
        // With a checkpoint and a reopen, the ALTER meets data read back from files, and in the
        // paged round documents that are not yet in memory.
        db->checkpoint();
      }
      std::unique_ptr<Database> db = paged ? Database::open(path(), OpenConfig::for_paged()) : open();
      std::string before = state_text(*db);
      uint64_t log_size = test::logged_length(wal_path());
      exec(*db, "BEGIN");
      exec(*db, sql);
      // One of the two deletes hits t/3: the first normally, the second when the statement renamed
      // t to n. The document is thus removed in the same transaction that may have rewritten it.
      exec(*db, "DELETE FROM t WHERE b = 3");
      exec(*db, "DELETE FROM n WHERE b = 3");
      // There is no table nope. The statement is accepted inside the transaction and fails only at
      // COMMIT, by which time the ALTER has run and must be undone.
      exec(*db, "DROP TABLE nope");
      EXPECT_NE(exec_error(*db, "COMMIT"), "no error");
      EXPECT_EQ(state_text(*db), before);
      EXPECT_EQ(test::logged_length(wal_path()), log_size);
      // state_text does not probe the search indexes, so their place under the old name is checked
      // separately.
      EXPECT_EQ(db->search_indexes.contains("t"), true);
      EXPECT_EQ(db->search_indexes.contains("n"), false);
    }
  }
}

TEST_F(AlterDir, EachOperationSurvivesReopenAndCompact) {
  const char* ops[] = {
      "ALTER TABLE t ADD COLUMN e TEXT",         "ALTER TABLE t DROP COLUMN a",
      "ALTER TABLE t RENAME COLUMN a TO d",      "ALTER TABLE t RENAME TO n",
      "ALTER TABLE t ALTER COLUMN b TYPE REAL",  "ALTER TABLE t RENAME COLUMN c TO body",
      "ALTER TABLE t DROP COLUMN c",
  };
  for (bool paged : {false, true}) {
    for (const char* sql : ops) {
      SCOPED_TRACE(fmt::format("{} paged={}", sql, paged));
      std::filesystem::remove_all(dir_);
      std::string expected;
      {
        auto db = open();
        exec(*db, "CREATE TABLE t (a TEXT, b INTEGER, c TEXT)");
        exec(*db, "INSERT INTO t (_key, a, b, c) VALUES ('1', 'x', 1, 'brown fox')");
        exec(*db, "INSERT INTO t (_key, a, d) VALUES ('2', 'y', 'w')");
        exec(*db, "INSERT INTO t (_key, b, d, c) VALUES ('3', 3, 'only', 'brown cow')");
        exec(*db, "CREATE INDEX ON t USING btree (a)");
        exec(*db, "CREATE INDEX ON t USING btree (b)");
        exec(*db, "CREATE INDEX ON t USING bm25 (c)");
        exec(*db, "CREATE INDEX ON t USING gin (c)");
        // Another table shares the text indexes of c: what they hold of t must follow t.
        exec(*db, "CREATE TABLE o (c TEXT)");
        exec(*db, "INSERT INTO o (_key, c) VALUES ('1', 'brown bear')");
        exec(*db, "CREATE INDEX ON o USING bm25 (c)");
        exec(*db, "CREATE INDEX ON o USING gin (c)");
        // The index files then describe the documents before the ALTER.
        db->checkpoint();
      }
      {
        std::unique_ptr<Database> db =
            paged ? Database::open(path(), OpenConfig::for_paged()) : open();
        if (paged) {
          // Makes sure the paged round is what it claims to be: no node is in memory when the
          // ALTER starts.
          ASSERT_TRUE(db->nodes.empty());
        }
        exec(*db, sql);
        // Taken from the database that ran the statement, after it ran. Both later opens are
        // measured against this text, so the test compares states and needs no expectation written
        // for each operation.
        expected = state_text(*db);
      }
      {
        // This open is not paged in either round, so what a paged database wrote is also read in
        // the other mode.
        auto db = open();
        EXPECT_EQ(state_text(*db), expected);
        exec(*db, "COMPACT");
      }
      // Opened once more after COMPACT, in the round's own mode, to show that the compacted files
      // alone give the same state.
      auto db = paged ? Database::open(path(), OpenConfig::for_paged()) : open();
      EXPECT_EQ(state_text(*db), expected);
    }
  }
}

}  // namespace
}  // namespace qv::test
