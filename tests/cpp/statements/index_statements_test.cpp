// CREATE INDEX, REINDEX and DROP INDEX: declarations, built structures and log entries.
#include <gtest/gtest.h>

#include <algorithm>

#include "statement_test_util.h"

namespace qv::test {
namespace {

// No CREATE TABLE comes first, so people has no declared columns. The word rust occurs in Ann's
// bio alone, which the bm25 case searches for.
void load_people(Database& db) {
  run_sql(db,
          "INSERT INTO people (_key, name, bio, age) VALUES ('a', 'Ann', 'likes rust', 30), "
          "('b', 'Bob', 'likes go', 40)");
}

// The table is fixed to people; a sorted index on the same field of another table has a different
// id and is not seen here.
bool has_sorted(const Database& db, const char* field) {
  return db.btree_indexes.contains(SortedIndexId{seahash("people"), field});
}

TEST(CreateIndex, DeclaresAndBuildsPerMethod) {
  struct Case {
    const char* sql;
    // The lambdas below spell out a reference return type. Without it they would return a copy of
    // the list, and the reference handed on by std::function would dangle.
    std::function<const std::vector<std::string>&(const IndexHint&)> list;
    std::vector<std::string> want;
    std::function<bool(const Database&)> built;
  };
  // The btree case names age twice and expects age, name: a repeated column is dropped and the
  // first order kept. The hash case expects _key in front of age, and its structure is a sorted
  // index, the same kind that btree builds. Its upper-case HASH shows that SQL accepts the method
  // in either case.
  const Case cases[] = {
      {"CREATE INDEX ix ON people USING btree (age, name, age)",
       [](const IndexHint& h) -> const auto& { return h.range; }, {"age", "name"},
       [](const Database& db) { return has_sorted(db, "age") && has_sorted(db, "name"); }},
      {"CREATE INDEX ON people USING HASH (age)",
       [](const IndexHint& h) -> const auto& { return h.hash; }, {"_key", "age"},
       [](const Database& db) { return has_sorted(db, "age"); }},
      {"CREATE INDEX ON people USING gin (bio)",
       [](const IndexHint& h) -> const auto& { return h.fulltext; }, {"bio"},
       [](const Database& db) { return db.gin_indexes.contains("bio"); }},
      {"CREATE INDEX ON people USING gist (bio)",
       [](const IndexHint& h) -> const auto& { return h.fulltext; }, {"bio"},
       [](const Database& db) { return db.gist_index_built && db.gist_index.contains("bio"); }},
      {"CREATE INDEX ON people USING bm25 (bio)",
       [](const IndexHint& h) -> const auto& { return h.bm25; }, {"bio"},
       [](const Database& db) {
         return db.bm25_indexes.contains("bio") && !db.bm25_search("bio", "rust", 10).empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each case gets its own database, so a structure built by one method cannot satisfy the check
    // of another.
    Database db;
    load_people(db);
    EXPECT_EQ(run_sql(db, c.sql), 1u);
    EXPECT_EQ(run_sql(db, c.sql), 1u);  // a repeat adds nothing and builds again
    const TableSchema* t = find_table_schema(db, "people");
    ASSERT_NE(t, nullptr);
    // CREATE INDEX made the table's declaration itself, and it carries indexes without declaring
    // any columns.
    EXPECT_TRUE(t->fields.empty());
    EXPECT_EQ(t->indexes.hash.front(), "_key");
    EXPECT_EQ(c.list(t->indexes), c.want);
    EXPECT_TRUE(c.built(db));
  }
}

// Both methods write to the fulltext list, so the second statement finds bio already there and the
// list keeps one element.
TEST(CreateIndex, GinAndGistShareOneDeclaration) {
  Database db;
  load_people(db);
  run_sql(db, "CREATE INDEX ON people USING gin (bio)");
  run_sql(db, "CREATE INDEX ON people USING gist (bio)");
  EXPECT_EQ(find_table_schema(db, "people")->indexes.fulltext, std::vector<std::string>{"bio"});
}

TEST(CreateIndex, SearchGroupsAreKeptByOrder) {
  Database db;
  load_people(db);
  run_sql(db, "CREATE INDEX ON people USING search (name, bio)");
  run_sql(db, "CREATE INDEX ON people USING search (name, bio)");
  run_sql(db, "CREATE INDEX ON people USING search (bio, name)");
  using Groups = std::vector<std::vector<std::string>>;
  // Groups are compared as ordered lists: the repeated (name, bio) adds nothing, while (bio, name)
  // counts as a second group.
  EXPECT_EQ(find_table_schema(db, "people")->indexes.search,
            (Groups{{"name", "bio"}, {"bio", "name"}}));
  EXPECT_TRUE(db.search_indexes.contains("people"));

  run_sql(db, "CREATE INDEX ON people USING search (age)");
  // Naming one field drops every group that contains it. Both groups with name go, (age) stays,
  // and the result is still 1, not the number of groups removed.
  EXPECT_EQ(run_sql(db, "DROP INDEX ON people USING search (name)"), 1u);
  EXPECT_EQ(find_table_schema(db, "people")->indexes.search, (Groups{{"age"}}));
}

TEST(DropIndex, EffectsPerMethod) {
  Database db;
  load_people(db);
  run_sql(db, "CREATE INDEX ON people USING hash (age)");
  run_sql(db, "CREATE INDEX ON people USING btree (name)");
  run_sql(db, "CREATE INDEX ON people USING gin (bio)");
  run_sql(db, "CREATE INDEX ON people USING bm25 (bio)");

  EXPECT_EQ(run_sql(db, "DROP INDEX ON people USING hash (age)"), 1u);
  EXPECT_TRUE(has_sorted(db, "age"));  // a hash declaration's structure stays
  EXPECT_EQ(run_sql(db, "DROP INDEX ON people USING btree (name)"), 1u);
  EXPECT_FALSE(has_sorted(db, "name"));
  EXPECT_EQ(run_sql(db, "DROP INDEX ON people USING gin (bio)"), 1u);
  EXPECT_FALSE(db.gin_indexes.contains("bio"));
  EXPECT_EQ(run_sql(db, "DROP INDEX ON people USING bm25 (bio)"), 1u);
  EXPECT_FALSE(db.bm25_indexes.contains("bio"));

  // A field another table still declares keeps its shared index.
  run_sql(db, "CREATE INDEX ON people USING gin (bio)");
  // The table others has no documents; its declaration alone is enough to keep the store on bio
  // alive.
  run_sql(db, "CREATE INDEX ON others USING gin (bio)");
  run_sql(db, "DROP INDEX ON people USING gin (bio)");
  EXPECT_TRUE(db.gin_indexes.contains("bio"));
}

// The graph's node ids, sorted.
std::vector<uint64_t> graph_nodes(const Database& db, const char* field) {
  // The ids are sorted so that comparisons do not depend on the order in which the graph holds its
  // nodes. The field must have a graph, since at() throws for a missing key; several callers
  // assert contains() first.
  std::vector<uint64_t> out;
  for (const auto& [id, levels] : db.hnsw_indexes.at(field).nodes) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HnswIndex, CreateReindexAndDropBuildOrRemoveTheGraph) {
  Database db;
  // No vectors yet: the declaration stands, nothing is built, and the statement succeeds.
  EXPECT_EQ(run_sql(db, "CREATE INDEX ON people USING hnsw (emb)"), 1u);
  EXPECT_EQ(find_table_schema(db, "people")->indexes.vector, std::vector<std::string>{"emb"});
  EXPECT_FALSE(db.hnsw_indexes.contains("emb"));
  // Puts into a declared field are inserted live.
  db.put_vector("people/a", "emb", std::vector<float>{1, 0});
  db.put_vector("people/b", "emb", std::vector<float>{0, 1});
  ASSERT_TRUE(db.hnsw_indexes.contains("emb"));
  EXPECT_EQ(graph_nodes(db, "emb").size(), 2u);
  // Every stored vector enters the build, whatever collection its document is in.
  db.put_vector("other/c", "vec", std::vector<float>{1, 1});
  db.put_vector("people/d", "vec", std::vector<float>{2, 1});
  EXPECT_EQ(run_sql(db, "CREATE INDEX ON people USING hnsw (vec)"), 1u);
  // The expected ids are hashes, whose order does not follow the document names, so they are
  // sorted the same way as graph_nodes sorts its result.
  std::vector<uint64_t> both = {seahash("other/c"), seahash("people/d")};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(graph_nodes(db, "vec"), both);
  // These are the values a field gets when no earlier build has set any; the first of the pair is
  // the graph's m.
  EXPECT_EQ(db.hnsw_params.at("vec"), (std::pair<uint64_t, uint64_t>{16, 200}));
  EXPECT_EQ(db.hnsw_metrics.at("vec"), Metric::Cosine);

  // A rebuild keeps the metric and parameters the field was built with.
  db.rebuild_hnsw_index("vec", 8, 40, Metric::Dot);
  // The values 8, 40 and Dot all differ from the 16, 200 and Cosine checked above, so a REINDEX
  // that fell back to those would fail here.
  EXPECT_EQ(run_sql(db, "REINDEX ON people USING hnsw (vec)"), 1u);
  EXPECT_EQ(db.hnsw_metrics.at("vec"), Metric::Dot);
  EXPECT_EQ(db.hnsw_params.at("vec"), (std::pair<uint64_t, uint64_t>{8, 40}));
  EXPECT_EQ(db.hnsw_indexes.at("vec").m, 8u);

  // Another table declaring the field keeps its graph through a drop on the first.
  run_sql(db, "CREATE INDEX ON other USING hnsw (vec)");
  EXPECT_EQ(run_sql(db, "DROP INDEX ON people USING hnsw (vec)"), 1u);
  ASSERT_TRUE(db.hnsw_indexes.contains("vec"));
  // Dropping the declaration of people does not thin out the graph: people/d stays in it beside
  // other/c, because other still declares the field.
  EXPECT_EQ(graph_nodes(db, "vec"), both);
  EXPECT_EQ(run_sql(db, "DROP INDEX ON other USING hnsw (vec)"), 1u);
  EXPECT_FALSE(db.hnsw_indexes.contains("vec"));
  // With no declaration left, puts no longer build a graph.
  db.put_vector("people/e", "vec", std::vector<float>{3, 1});
  EXPECT_FALSE(db.hnsw_indexes.contains("vec"));
}

TEST(HnswIndex, ReplacedDeclarationsAndDroppedTablesTakeTheGraphAlong) {
  Database db;
  load_people(db);
  db.put_vector("people/a", "emb", std::vector<float>{1, 0});
  db.put_vector("people/b", "emb", std::vector<float>{0, 1});
  run_sql(db, "CREATE INDEX ON people USING hnsw (emb)");
  ASSERT_TRUE(db.hnsw_indexes.contains("emb"));
  // A new declaration of the table without the field leaves no graph behind.
  run_sql(db, "CREATE TABLE people (name TEXT)");
  EXPECT_FALSE(db.hnsw_indexes.contains("emb"));

  // CREATE TABLE replaced the declaration that held emb, so people has to declare it again before
  // the drop below can show what happens to a shared graph.
  run_sql(db, "CREATE INDEX ON people USING hnsw (emb)");
  run_sql(db, "CREATE INDEX ON pets USING hnsw (emb)");
  // A dropped table's documents leave the graph; the graph stays while pets declare it.
  EXPECT_EQ(run_sql(db, "DROP TABLE people"), 2u);
  ASSERT_TRUE(db.hnsw_indexes.contains("emb"));
  EXPECT_TRUE(db.hnsw_indexes.at("emb").nodes.empty());
  db.put_vector("pets/x", "emb", std::vector<float>{1, 1});
  // The pets declaration makes this put enter the graph live, and the single id shows that the
  // vectors of people/a and people/b do not come back.
  EXPECT_EQ(graph_nodes(db, "emb"), std::vector<uint64_t>{seahash("pets/x")});
  // This removes the last declaration of emb, so the graph itself goes and not merely its nodes.
  run_sql(db, "DROP TABLE pets");
  EXPECT_FALSE(db.hnsw_indexes.contains("emb"));
}

class IndexDir : public DirTest {};

TEST_F(IndexDir, LogEntriesOfCreateReindexAndDrop) {
  auto db = open();
  load_people(*db);
  // Taken after load_people, so the entries of its INSERT are not counted.
  size_t base = entries().size();
  // The index name plays no part in finding the index again: the DROP INDEX further down
  // identifies it by table, method and field.
  run_sql(*db, "CREATE INDEX named ON people USING btree (age)");
  std::vector<WalEntry> logged = entries();  // kept: the checks below point into it
  ASSERT_EQ(logged.size(), base + 1);
  const auto* ci = std::get_if<WalEntry::CreateIndex>(&logged.back().kind);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->collection, "people");
  EXPECT_EQ(ci->method, "btree");
  EXPECT_EQ(ci->fields, std::vector<std::string>{"age"});

  // A rebuild of a declared index writes nothing; a REINDEX that declares one is logged.
  EXPECT_EQ(run_sql(*db, "REINDEX ON people USING btree (age)"), 1u);
  EXPECT_EQ(entries().size(), base + 1);
  EXPECT_EQ(run_sql(*db, "REINDEX ON people USING bm25 (bio)"), 1u);
  EXPECT_EQ(entries().size(), base + 2);
  EXPECT_EQ(find_table_schema(*db, "people")->indexes.bm25, std::vector<std::string>{"bio"});
  EXPECT_TRUE(db->bm25_indexes.contains("bio"));

  // An absent declaration: 0 with IF EXISTS, an error without; nothing logged either way.
  EXPECT_EQ(run_sql(*db, "DROP INDEX IF EXISTS ON people USING gin (bio)"), 0u);
  EXPECT_EQ(sql_error(*db, "DROP INDEX ON people USING gin (bio)"),
            "invalid value: index on 'bio' does not exist for table 'people'");
  EXPECT_EQ(sql_error(*db, "DROP INDEX ON nobody USING btree (x)"),
            "invalid value: index on 'x' does not exist for table 'nobody'");
  EXPECT_EQ(entries().size(), base + 2);

  EXPECT_EQ(run_sql(*db, "DROP INDEX ON people USING btree (age)"), 1u);
  // Assigning here replaces the entries that ci points into, so ci must not be read from this
  // point on.
  logged = entries();
  ASSERT_EQ(logged.size(), base + 3);
  const auto* di = std::get_if<WalEntry::DropIndex>(&logged.back().kind);
  ASSERT_NE(di, nullptr);
  EXPECT_EQ(di->method, "btree");
  // A drop entry carries a single field, where the create entry above carries a list.
  EXPECT_EQ(di->field, "age");
}

TEST(IndexReplay, ReplayRecreatesDeclarationAndBuildsOnlySortedWhileReplaying) {
  Database db;
  load_people(db);
  // Set by hand to the state of a log replay. While it is set, the gin entry leaves just a
  // declaration, whereas the btree entry also builds its index.
  db.replaying = 1;
  replay_create_index(db, WalEntry::CreateIndex{"people", "gin", {"bio"}});
  replay_create_index(db, WalEntry::CreateIndex{"people", "btree", {"age"}});
  replay_create_index(db, WalEntry::CreateIndex{"people", "BTREE", {"name"}});  // unknown name
  db.replaying = 0;
  const IndexHint& h = find_table_schema(db, "people")->indexes;
  EXPECT_EQ(h.fulltext, std::vector<std::string>{"bio"});
  // The entry with the upper-case method left no trace: name is missing from this list, and no
  // sorted index exists for it below. Replay matches method names exactly, unlike the SQL
  // statements.
  EXPECT_EQ(h.range, std::vector<std::string>{"age"});
  EXPECT_FALSE(db.gin_indexes.contains("bio"));
  EXPECT_TRUE(has_sorted(db, "age"));
  EXPECT_FALSE(has_sorted(db, "name"));

  // The flag is back at 0 here, and replaying the drop removes the declaration together with the
  // sorted index.
  replay_drop_index(db, WalEntry::DropIndex{"people", "btree", "age"});
  EXPECT_TRUE(find_table_schema(db, "people")->indexes.range.empty());
  EXPECT_FALSE(has_sorted(db, "age"));
}

}  // namespace
}  // namespace qv::test
