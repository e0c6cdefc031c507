// Materialized views: CREATE fills the view's collection, REFRESH replaces its contents, and
// a refresh that cannot complete (a failing query, a row without a key, a key twice) leaves
// the old contents and the log as they were. A CREATE of a defined name replaces the view as
// a refresh of its new query would. A cut anywhere in a refresh's or a redefinition's log
// entries gives the old or the new view at the next open.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "statement_test_support.h"
#include "statement_test_util.h"
#include "exec/query_runner.h"
#include "sql/query_entry.h"
#include "statements/match_select_runner.h"
#include "statements/materialized_views.h"
#include "statements/statement_replay_install.h"

namespace qv {
namespace {

using stmttest::error_of;
using stmttest::run;

// key -> payload without the time keys, of every document of the collection, sorted.
std::string contents(const Database& db, std::string_view collection) {
  std::vector<std::string> lines;
  if (auto members = db.collection_members(seahash(collection))) {
    for (uint64_t id : *members) {
      std::optional<JsonValue> v = db.node_payload(id);
      if (v && v->is_object()) {
        v->as_object().erase("_created_unix");
        v->as_object().erase("_updated_unix");
      }
      lines.push_back(fmt::format("{} {}", db.node(id)->slug, v ? write_json_value(*v) : "-"));
    }
  }
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

void put_src(Database& db, std::string_view key, int n, std::string_view name) {
  db.put(fmt::format("src/{}", key),
         fmt::format(R"({{"_collection":"src","n":{},"name":"{}"}})", n, name));
}

void seed_src(Database& db) {
  put_src(db, "a", 1, "ann");
  put_src(db, "b", 2, "bob");
  put_src(db, "c", 3, "cyd");
}

class Views : public test::DirTest {
 protected:
  void SetUp() override {
    test::DirTest::SetUp();
    install_statement_replay();
    install_match_select_runner();
  }
  uint64_t wal_size() const { return test::logged_length(wal_path()); }
};

TEST_F(Views, CreateAndRefreshCountAndReplaceTheContents) {
  Database db;
  seed_src(db);
  EXPECT_EQ(run(db, "CREATE MATERIALIZED VIEW v AS SELECT * FROM src WHERE n >= 2"), 2u);
  // Keyed like the source; "_id" stays as the query gave it.
  EXPECT_EQ(contents(db, "v"),
            "v/b {\"_collection\":\"v\",\"_id\":\"src/b\",\"_key\":\"b\",\"n\":2,\"name\":\"bob\"}\n"
            "v/c {\"_collection\":\"v\",\"_id\":\"src/c\",\"_key\":\"c\",\"n\":3,\"name\":\"cyd\"}");
  EXPECT_EQ(run_query_plan(query(db, "SELECT * FROM v WHERE n = 3")).size(), 1u);

  db.apply_remove("src/c");
  put_src(db, "d", 4, "dee");
  EXPECT_EQ(run(db, "REFRESH MATERIALIZED VIEW v"), 2u);
  EXPECT_EQ(db.collection_members(seahash("v"))->size(), 2u);
  EXPECT_FALSE(db.has_node(seahash("v/c")));  // its source row is gone
  EXPECT_TRUE(db.has_node(seahash("v/d")));

  // "id" wins over "_key"; a CREATE of a defined name replaces the definition and the
  // documents, as a refresh of the new query would.
  EXPECT_EQ(run(db, "CREATE MATERIALIZED VIEW v AS SELECT name AS id, n FROM src WHERE n = 1"),
            1u);
  EXPECT_EQ(contents(db, "v"),
            "v/ann {\"_collection\":\"v\",\"_id\":\"v/ann\",\"_key\":\"ann\",\"id\":\"ann\",\"n\":1}");
  EXPECT_EQ(run(db, "REFRESH VIEW v"), 1u);
  EXPECT_EQ(db.collection_members(seahash("v"))->size(), 1u);

  EXPECT_EQ(error_of(db, "REFRESH VIEW nope"), "invalid value: no materialized view named 'nope'");
}

TEST_F(Views, RowsWithoutAnObjectAreSkipped) {
  Database db;
  seed_src(db);
  // A member of src whose payload cannot be read: its row has none.
  uint64_t id = seahash("src/z");
  PayloadLocation loc = db.payload_store.append(std::string(1, '\x01'));
  Node& rec = db.nodes[id];
  rec.slug = "src/z";
  rec.collection = "src";
  rec.payload_offset = loc.offset;
  rec.payload_len = loc.length;
  db.collections[seahash("src")].append(id);
  EXPECT_EQ(run(db, "CREATE MATERIALIZED VIEW v AS SELECT * FROM src"), 3u);
  EXPECT_FALSE(db.has_node(seahash("v/z")));
}

// Each way a refresh can fail leaves the view's documents and the log as they were.
TEST_F(Views, AFailedRefreshLeavesTheOldContents) {
  struct Case {
    const char* what;
    std::function<void(Database&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"query fails", [](Database& db) { db.views["v"].query_text = "SELECT FROM WHERE"; },
       nullptr},
      {"row without a key",
       [](Database& db) { db.put("src/x", R"({"_collection":"src","n":9})"); },
       "invalid value: materialized view 'v' projection must include an 'id' (or '_key') column"},
      {"key that is not a string",
       [](Database& db) { db.put("src/x", R"({"_collection":"src","n":9,"name":7})"); },
       "invalid value: materialized view 'v' projection must include an 'id' (or '_key') column"},
      {"key twice", [](Database& db) { put_src(db, "x", 9, "bob"); },
       "invalid value: materialized view 'v' has the key 'bob' in more than one row"},
      {"hash collision",
       [](Database& db) {
         // Another slug under the id of the new row's slug, as a 64-bit collision would put
         // it there.
         put_src(db, "x", 9, "eve");
         PayloadLocation loc = db.payload_store.append(R"({"_collection":"other"})");
         Node& rec = db.nodes[seahash("v/eve")];
         rec.slug = "other/q";
         rec.collection = "other";
         rec.payload_offset = loc.offset;
         rec.payload_len = loc.length;
       },
       "invalid value: hash collision: 'v/eve' and existing 'other/q' both hash to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path());
    auto db = open();
    seed_src(*db);
    EXPECT_EQ(run(*db, "CREATE MATERIALIZED VIEW v AS SELECT name AS id, n FROM src"), 3u);
    c.change(*db);
    std::string before = contents(*db, "v");
    uint64_t size = wal_size();
    std::string err = error_of(*db, "REFRESH VIEW v");
    if (c.message != nullptr) {
      EXPECT_TRUE(err.starts_with(c.message)) << err;
    } else {
      EXPECT_NE(err, "ok");
    }
    EXPECT_EQ(contents(*db, "v"), before);
    EXPECT_EQ(wal_size(), size);
  }
}

TEST_F(Views, NamesThatAreTakenAreRefused) {
  Database db;
  seed_src(db);
  run(db, "CREATE TABLE t (x TEXT)");
  for (const char* name : {"src", "t"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(db, fmt::format("CREATE MATERIALIZED VIEW {} AS SELECT * FROM src", name)),
              fmt::format("invalid value: materialized view name '{}' is already a table or "
                          "collection",
                          name));
    EXPECT_EQ(db.views.size(), 0u);
  }
  // A name holding "/" or the empty name would make slugs of another collection.
  for (const char* name : {"", "a/b"}) {
    Statement::CreateMaterializedView s{name, "SELECT * FROM src", false};
    EXPECT_THROW(run_create_materialized_view(db, s), QueryError) << name;
  }
  // A collection that holds no document any more is free.
  db.apply_remove("src/a");
  db.apply_remove("src/b");
  db.apply_remove("src/c");
  EXPECT_EQ(run(db, "CREATE MATERIALIZED VIEW src AS SELECT * FROM src"), 0u);
}

TEST_F(Views, AfterReopenTheDocumentsIndexesAndDefinitionRemain) {
  std::string expected;
  {
    auto db = open();
    seed_src(*db);
    db->put("geo/g", R"({"_collection":"geo","title":"x","place":{"type":"Point","coordinates":[1,2]}})");
    EXPECT_EQ(run(*db,
                  "CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT _key, title, place, n FROM geo"),
              1u);
    const TableSchema* s = find_table_schema(*db, "v");
    ASSERT_NE(s, nullptr);
    // Keys that begin with "_" and the key "id" get no index; "n" is not text.
    EXPECT_EQ(s->indexes.bm25, std::vector<std::string>{"title"});
    EXPECT_EQ(s->indexes.spatial, std::vector<std::string>{"place"});
    expected = contents(*db, "v");
  }
  // From the log, then from the checkpoint the first round's COMPACT wrote.
  for (bool after_compact : {false, true}) {
    SCOPED_TRACE(after_compact);
    auto db = open();
    EXPECT_EQ(contents(*db, "v"), expected);
    const MaterializedView* view = find_materialized_view(*db, "v");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->query_text, "SELECT _key, title, place, n FROM geo");
    EXPECT_TRUE(view->autoindex);
    EXPECT_EQ(view->match_head, "");
    const TableSchema* s = find_table_schema(*db, "v");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->indexes.bm25, std::vector<std::string>{"title"});
    EXPECT_EQ(s->indexes.spatial, std::vector<std::string>{"place"});
    // The refresh fills it again and indexes nothing anew.
    EXPECT_EQ(run(*db, "REFRESH VIEW v"), 1u);
    EXPECT_EQ(contents(*db, "v"), expected);
    EXPECT_EQ(find_table_schema(*db, "v")->indexes.bm25, std::vector<std::string>{"title"});
    if (!after_compact) run(*db, "COMPACT");
  }
}

TEST_F(Views, VectorsOfTheMatchHeadAreCopied) {
  Database db;
  run(db, "CREATE TABLE items (name TEXT, emb VECTOR)");
  run(db, "INSERT INTO items (_key, name) VALUES ('k0', 'zero'), ('k1', 'one')");
  db.put_vector("items/k1", "emb", std::vector<float>{1.0f, 2.0f});
  EXPECT_EQ(run(db, "CREATE MATERIALIZED VIEW v AS "
                    "SELECT a._key AS id, a.name AS title FROM MATCH (a:items)"),
            2u);
  EXPECT_EQ(db.get_vector("v/k1", "emb"), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_FALSE(db.get_vector("v/k0", "emb"));
  // A collection SELECT's rows show the vectors they carry: those are copied.
  EXPECT_EQ(run(db, "CREATE MATERIALIZED VIEW w AS SELECT * FROM items"), 2u);
  EXPECT_EQ(db.get_vector("w/k1", "emb"), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_FALSE(db.get_vector("w/k0", "emb"));
  // A select that does not show the column copies nothing.
  EXPECT_EQ(run(db, "CREATE MATERIALIZED VIEW x AS SELECT _key, name FROM items"), 2u);
  EXPECT_FALSE(db.get_vector("x/k1", "emb"));
}

TEST_F(Views, InsideACommit) {
  Database db;
  seed_src(db);
  run(db, "CREATE MATERIALIZED VIEW v AS SELECT * FROM src");
  run(db, "BEGIN");
  run(db, "DELETE FROM src WHERE n = 1");
  EXPECT_EQ(run(db, "REFRESH VIEW v"), 0u);  // buffered
  EXPECT_EQ(db.collection_members(seahash("v"))->size(), 3u);
  EXPECT_EQ(run(db, "COMMIT"), 3u);  // the DELETE's 1, the REFRESH's 2
  EXPECT_EQ(db.collection_members(seahash("v"))->size(), 2u);
}

// The log cut anywhere inside a REFRESH's entries, or a redefining CREATE's, opens to the old
// view or the new: contents and definition together.
TEST_F(Views, ARefreshOrRedefinitionCutShortOpensToTheOldOrTheNewView) {
  constexpr std::string_view kOldQuery = "SELECT * FROM src WHERE n < 4";
  const std::string kNewQuery = "SELECT * FROM src WHERE n >= 3";
  const std::string redefine = "CREATE MATERIALIZED VIEW v AS " + kNewQuery;
  for (const std::string& statement : {std::string("REFRESH VIEW v"), redefine}) {
    SCOPED_TRACE(statement);
    std::filesystem::remove_all(path());
    std::string old_contents;
    std::string new_contents;
    uint64_t start = 0;
    uint64_t end = 0;
    {
      auto db = open();
      for (int i = 0; i < 6; ++i) put_src(*db, fmt::format("k{}", i), i, fmt::format("n{}", i));
      run(*db, fmt::format("CREATE MATERIALIZED VIEW v AS {}", kOldQuery));
      old_contents = contents(*db, "v");
      run(*db, "DELETE FROM src WHERE n = 0");
      start = wal_size();
      run(*db, statement);
      end = wal_size();
      new_contents = contents(*db, "v");
    }
    ASSERT_NE(old_contents, new_contents);
    const std::string new_query = statement == redefine ? kNewQuery : std::string(kOldQuery);
    const std::filesystem::path copy = dir_.string() + "_cut";
    std::vector<uint64_t> cuts;
    for (uint64_t cut = start; cut < end; cut += std::max<uint64_t>(1, (end - start) / 25)) {
      cuts.push_back(cut);
    }
    cuts.push_back(end - 1);
    cuts.push_back(end);
    for (uint64_t cut : cuts) {
      SCOPED_TRACE(cut);
      std::filesystem::remove_all(copy);
      std::filesystem::copy(dir_, copy);
      std::filesystem::resize_file(copy / "wal.log", cut);
      auto db = Database::open(copy.string(), OpenConfig::for_path());
      std::string got = contents(*db, "v");
      EXPECT_TRUE(got == (cut == end ? new_contents : old_contents)) << got;
      const MaterializedView* view = find_materialized_view(*db, "v");
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view->query_text, cut == end ? new_query : std::string(kOldQuery));
    }
    std::filesystem::remove_all(copy);
  }
}

}  // namespace
}  // namespace qv
