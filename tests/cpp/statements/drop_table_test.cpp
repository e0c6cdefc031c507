// DROP TABLE of declared, undeclared and absent tables, its log entry and its replay.
#include <gtest/gtest.h>

#include "statement_test_util.h"

namespace qv::test {
namespace {

class DropTableDir : public DirTest {};

TEST_F(DropTableDir, DeclaredUndeclaredAndAbsent) {
  auto db = open();
  run_sql(*db, "CREATE TABLE empty (a TEXT)");
  run_sql(*db, "INSERT INTO plain (_key, bio) VALUES ('1', 'one'), ('2', 'two'), ('3', 'three')");
  run_sql(*db, "INSERT INTO keep (_key, bio) VALUES ('1', 'kept')");
  run_sql(*db, "CREATE INDEX ON plain USING btree (bio)");
  run_sql(*db, "CREATE INDEX ON plain USING search (bio)");
  run_sql(*db, "CREATE INDEX ON keep USING gin (bio)");
  // The count is taken after the setup statements, so each later check measures just the log
  // entries that the drops themselves add.
  size_t base = entries().size();

  EXPECT_EQ(run_sql(*db, "DROP TABLE empty"), 0u);
  EXPECT_EQ(find_table_schema(*db, "empty"), nullptr);
  EXPECT_EQ(sql_error(*db, "DROP TABLE empty"), "invalid value: table 'empty' does not exist");
  EXPECT_EQ(run_sql(*db, "DROP TABLE IF EXISTS empty"), 0u);
  EXPECT_EQ(run_sql(*db, "DROP TABLE IF EXISTS never"), 0u);
  // Of the four drops so far, the first is the one that removed something, so the log grew by one:
  // the refused drop and both IF EXISTS drops of an absent table write nothing.
  EXPECT_EQ(entries().size(), base + 1);

  EXPECT_EQ(run_sql(*db, "DROP TABLE plain"), 3u);
  EXPECT_EQ(entries().size(), base + 2);
  EXPECT_TRUE(entries().back().is<WalEntry::DropTable>());
  EXPECT_EQ(doc_text(*db, "plain/1"), "none");
  EXPECT_FALSE(db->search_indexes.contains("plain"));
  // A sorted index is looked up by the hash of its table's name together with the field.
  EXPECT_FALSE(db->btree_indexes.contains(SortedIndexId{seahash("plain"), "bio"}));
  EXPECT_EQ(find_table_schema(*db, "plain"), nullptr);
  EXPECT_EQ(db->defer_index, 0);
  EXPECT_NE(doc_text(*db, "keep/1"), "none");
  // The GIN store is looked up by field alone, so dropping plain must not take away the store that
  // keep declares on bio.
  EXPECT_TRUE(db->gin_indexes.contains("bio"));

  // The name can be declared again.
  EXPECT_EQ(run_sql(*db, "CREATE TABLE plain (x TEXT)"), 1u);
}

TEST(DropTable, InsideCommitLeavesDeferralToTheCommit) {
  Database db;
  run_sql(db, "INSERT INTO t (_key) VALUES ('1'), ('2')");
  // Set by hand to the state inside a commit. The drop has to give back the depth it found, 1 and
  // not 0, because the flush belongs to the surrounding commit.
  db.defer_index = 1;
  EXPECT_EQ(run_sql(db, "DROP TABLE t"), 2u);
  EXPECT_EQ(db.defer_index, 1);
  db.flush_deferred_indexes();
  EXPECT_TRUE(db.nodes.empty());
}

TEST(DropTable, ReplayRemovesTheSameDocumentsAgain) {
  Database db;
  run_sql(db, "INSERT INTO t (_key) VALUES ('1'), ('2')");
  run_sql(db, "CREATE TABLE t (a TEXT)");
  // The rows and the declaration are still present here, so the replay has to remove both by
  // itself, from nothing but the table name in the entry.
  replay_drop_table(db, WalEntry::DropTable{"t"});
  EXPECT_TRUE(db.nodes.empty());
  EXPECT_EQ(find_table_schema(db, "t"), nullptr);
}

}  // namespace
}  // namespace qv::test
