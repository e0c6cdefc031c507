// Statements over documents that only the paged topology files hold.
#include <gtest/gtest.h>

#include "statement_test_util.h"

namespace qv::test {
namespace {

class PagedDir : public DirTest {
 protected:
  // Three documents of t written out by a checkpoint, then a paged open: the node table
  // starts empty and the topology files serve them.
  std::unique_ptr<Database> paged_with_documents() {
    {
      auto db = open();
      run_sql(*db, "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)");
      db->checkpoint();
    }
    auto db = Database::open(path(), OpenConfig::for_paged());
    EXPECT_TRUE(db->has_topology());
    return db;
  }
};

TEST_F(PagedDir, UpdateMatchesAndUpdatesPagedDocumentsOnBothPaths) {
  auto db = paged_with_documents();
  EXPECT_EQ(run_sql(*db, "UPDATE t SET m = 'fast' WHERE n >= 2"), 2u);
  EXPECT_EQ(doc(*db, "t/b").get("m")->as_string(), "fast");
  EXPECT_EQ(doc(*db, "t/a").get("m"), nullptr);
  run_sql(*db, "CREATE TABLE g (x TEXT, y TEXT GENERATED AS (LOWER(x)))");
  EXPECT_EQ(run_sql(*db, "UPDATE t SET m = 'slow' WHERE n = 1"), 1u);
  EXPECT_EQ(doc(*db, "t/a").get("m")->as_string(), "slow");
  EXPECT_EQ(db->collection_members(seahash("t"))->size(), 3u);
}

TEST_F(PagedDir, DropTableRemovesPagedMembers) {
  auto db = paged_with_documents();
  EXPECT_EQ(run_sql(*db, "DROP TABLE t"), 3u);
  EXPECT_EQ(doc_text(*db, "t/a"), "none");
  std::optional<std::vector<uint64_t>> members = db->collection_members(seahash("t"));
  EXPECT_TRUE(!members || members->empty());
  EXPECT_EQ(sql_error(*db, "DROP TABLE t"), "invalid value: table 't' does not exist");
}

}  // namespace
}  // namespace qv::test
