// The trigram signature index through the statements that build it and change documents:
// after random INSERTs, UPDATEs, DELETEs, ALTER TABLEs, DROP TABLEs and failed COMMITs it
// equals a fresh build; it covers documents only the paged topology holds; a reopen leaves it unbuilt.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include <random>

#include "statement_test_support.h"
#include "statement_test_util.h"
#include "exec/query_runner.h"
#include "sql/query_entry.h"
#include "statements/statement_replay_install.h"

namespace qv {
namespace {

using stmttest::error_of;
using stmttest::run;

// path id signature text, for every entry, sorted.
std::vector<std::string> index_entries(const GistIndex& index) {
  std::vector<std::string> out;
  index.for_each_entry([&](const GistPathIndex& p, const GistEntry& e) {
    out.push_back(fmt::format("{} {} {:x}:{:x} {}", p.path, e.id, e.sig.lo, e.sig.hi, p.text(e)));
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> fresh(Database& db) {
  GistIndex kept = db.gist_index;
  db.build_gist_index();
  std::vector<std::string> out = index_entries(db.gist_index);
  db.gist_index = std::move(kept);
  return out;
}

class GistStatements : public test::DirTest {
 protected:
  void SetUp() override {
    test::DirTest::SetUp();
    install_statement_replay();
  }
};

TEST_F(GistStatements, CreateIndexBuildsOverEveryCollection) {
  Database db;
  db.put("a/1", R"({"_collection":"a","title":"alpha"})");
  db.put("b/2", R"({"_collection":"b","body":{"text":"bravo"}})");
  EXPECT_EQ(run(db, "CREATE INDEX ON a USING gist (title)"), 1u);
  EXPECT_TRUE(db.gist_index.contains("title"));
  EXPECT_TRUE(db.gist_index.contains("body.text"));  // another table, another field
  EXPECT_EQ(find_table_schema(db, "a")->indexes.fulltext, std::vector<std::string>{"title"});
  db.put("c/3", R"({"_collection":"c","title":"charlie"})");
  EXPECT_EQ(index_entries(db.gist_index), fresh(db));
  EXPECT_TRUE(db.gist_index.text("title", seahash("c/3")).has_value());
  // DROP INDEX takes the declaration and the index with it: LIKE reads the documents again.
  run(db, "DROP INDEX ON a USING gist (title)");
  EXPECT_EQ(db.gist_index_built, 0);
  EXPECT_TRUE(db.gist_index.empty());
}

TEST_F(GistStatements, StatementWritesKeepItEqualToAFreshBuild) {
  Database db;
  std::mt19937 rng(31);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* kWords[] = {"ab", "Hello", "ÉCOLE", "wörld", "xyz", "Σίσυφος", "cat"};
  auto word = [&] { return std::string(kWords[pick(std::size(kWords))]); };
  run(db, "CREATE TABLE t (name TEXT, n INTEGER)");
  for (int i = 0; i < 20; ++i) {
    run(db, fmt::format("INSERT INTO t (_key, name, n) VALUES ('k{}', '{}', {})", i, word(), i));
    db.put(fmt::format("u/{}", i),
           fmt::format(R"({{"_collection":"u","tags":["{}","{}"],"o":{{"p":"{}"}}}})", word(),
                       word(), word()));
  }
  run(db, "CREATE INDEX ON t USING gist (name)");
  bool renamed = false;
  for (int step = 0; step < 120; ++step) {
    std::string sql;
    switch (pick(8)) {
      case 0:
        sql = fmt::format("UPDATE t SET name = '{}' WHERE n < {}", word(), pick(20));
        break;
      case 1:
        sql = fmt::format("DELETE FROM t WHERE n = {}", pick(20));
        break;
      case 2:
        sql = fmt::format("INSERT INTO t (_key, name, n) VALUES ('k{}', '{}', {})", pick(30),
                          word(), pick(20));
        break;
      case 3:
        sql = pick(4) == 0 ? "DROP TABLE u" : "DELETE FROM u WHERE _key = 'nothing'";
        break;
      case 5:
        // Column rewrites replace payloads outside put; renaming back and forth keeps the
        // other statements' column name half of the time.
        sql = renamed ? "ALTER TABLE t RENAME COLUMN title TO name"
                      : "ALTER TABLE t RENAME COLUMN name TO title";
        renamed = !renamed;
        break;
      case 4: {
        // A COMMIT that fails at its last statement puts everything back.
        run(db, "BEGIN");
        run(db, fmt::format("DELETE FROM t WHERE n = {}", pick(20)));
        run(db, fmt::format("UPDATE t SET name = '{}'", word()));
        run(db, "DROP TABLE nope");
        EXPECT_NE(error_of(db, "COMMIT"), "ok");
        break;
      }
      default: {
        int i = static_cast<int>(pick(30));
        db.put(fmt::format("u/{}", i),
               fmt::format(R"({{"_collection":"u","tags":["{}"],"o":{{"p":"{}","q":"{}"}}}})",
                           word(), word(), word()));
      }
    }
    if (!sql.empty()) error_of(db, sql);  // an INSERT of a taken key may be refused
    ASSERT_EQ(index_entries(db.gist_index), fresh(db)) << "step " << step << ": " << sql;
  }
  EXPECT_FALSE(db.gist_index.empty());
}

TEST_F(GistStatements, PagedDocumentsAreBuiltAndKept) {
  {
    auto db = open();
    run(*db, "INSERT INTO t (_key, name) VALUES ('a', 'paged one'), ('b', 'paged two')");
    db->checkpoint();
  }
  auto db = Database::open(path(), OpenConfig::for_paged());
  ASSERT_TRUE(db->has_topology());
  EXPECT_FALSE(db->gist_index_built);  // nothing of it outlives the session
  run(*db, "REINDEX ON t USING gist (name)");
  ASSERT_TRUE(db->gist_index.contains("name"));
  EXPECT_EQ(db->gist_index.find("name")->count, 2u);
  run(*db, "DELETE FROM t WHERE _key = 'a'");
  run(*db, "UPDATE t SET name = 'changed' WHERE _key = 'b'");
  EXPECT_EQ(index_entries(db->gist_index), fresh(*db));
  EXPECT_EQ(db->gist_index.text("name", seahash("t/b")), "changed");
}

TEST_F(GistStatements, UnbuiltAfterReopenSoLikeReadsTheDocuments) {
  {
    auto db = open();
    run(*db, "INSERT INTO t (_key, name) VALUES ('a', 'Joanne')");
    run(*db, "CREATE INDEX ON t USING gist (name)");
  }
  auto db = open();
  EXPECT_FALSE(db->gist_index_built);
  EXPECT_TRUE(db->gist_index.empty());
  // The declaration stays and is served by the GIN store the open builds for it, and a
  // document put since is found.
  run(*db, "INSERT INTO t (_key, name) VALUES ('b', 'Joanna')");
  EXPECT_EQ(run_query_plan(query(*db, "SELECT * FROM t WHERE name LIKE '%oann%'")).size(), 2u);
}

}  // namespace
}  // namespace qv
