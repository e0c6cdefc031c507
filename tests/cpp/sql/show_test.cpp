// SHOW on a small database: the four forms, field inference, missing targets and the parse
// errors; the same database served from paged topology files gives the same rows. Also the
// CREATE TABLE text SHOW CREATE TABLE prints, which must read back as the same columns.
#include "sql/show.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/topology_export.h"
#include "sql/schema_ddl.h"
#include "sql/statement_parser.h"
#include "sql_test_util.h"
#include "storage/scratch_files.h"

namespace qv {
namespace {

struct Row {
  std::string sql;
  std::string expected;
};

// One line per row: the payload's compact JSON (the slug of SHOW rows is empty).
std::string rows_text(const std::vector<ResultRow>& rows) {
  std::string out;
  for (const ResultRow& r : rows) {
    if (!r.slug.empty()) out += "slug:" + r.slug + " ";
    out += r.payload ? write_json_value(*r.payload) : "-";
    out += "\n";
  }
  return out;
}

void declare(Database& db, std::string_view ddl) {
  Statement s = parse_statement(ddl);
  const auto& ct = *s.get_if<Statement::CreateTable>();
  db.schemas[ct.table] = ct.schema;
}

class ShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.now_override = 1700000000000;
    db_.put("people/ali",
            R"({"_collection":"people","_key":"ali","tags":[],"score":1.5,"n":-3,"meta":{"a":1},"note":null})");
    db_.put("people/bo",
            R"({"_collection":"people","_key":"bo","note":"x","mix":[1,"x"],"n":4.0})");
    db_.put("clubs/chess", R"({"_collection":"clubs","_key":"chess"})");
    db_.link("people/ali", "people/bo", "knows");
    db_.link("people/ali", "clubs/chess", "member");
    db_.link("people/bo", "clubs/chess", "member");
    // A target without a document; edges between nodes of no collection.
    db_.link("people/ali", "ghost/x", "haunts");
    db_.link("loose/1", "loose/2", "knows");
    declare(db_, "CREATE TABLE teams (name TEXT, size INTEGER, ok BOOL)");
  }

  uint64_t bytes_of(std::initializer_list<std::string_view> slugs) const {
    uint64_t n = 0;
    for (std::string_view s : slugs) {
      n += db_.payload_location(seahash(s))->length;
    }
    return n;
  }

  std::string show_text(std::string_view sql) const { return rows_text(show(db_, sql)); }

  Database db_;
};

TEST_F(ShowTest, Forms) {
  const std::string tables = R"({"count":1,"name":"clubs","size_bytes":)" +
                             std::to_string(bytes_of({"clubs/chess"})) + "}\n" +
                             R"({"count":2,"name":"people","size_bytes":)" +
                             std::to_string(bytes_of({"people/ali", "people/bo"})) + "}\n" +
                             R"({"count":0,"name":"teams","size_bytes":0})" + "\n";
  const std::string ddl =
      R"j({"ddl":"CREATE TABLE teams (_key TEXT PRIMARY KEY, name TEXT, size INTEGER, ok BOOLEAN, _created_unix INTEGER, _updated_unix INTEGER)"})j"
      "\n";
  const Row rows[] = {
      {"SHOW TABLES", tables},
      {"show tables;", tables},
      {"SHOW Tables and more words", tables},
      {"SHOW TABLE", tables},
      {"SHOW TABLE 'teams'", tables},
      // Sorted by from, type and to; edges to a node without a document, or between nodes of
      // no collection, are not counted.
      {"SHOW EDGES",
       R"({"count":1,"from":"people","to":"people","type":"knows"})"
       "\n"
       R"({"count":2,"from":"people","to":"clubs","type":"member"})"
       "\n"},
      // FROM alone counts every edge of the source, whatever its target.
      {"SHOW EDGES FROM people",
       R"({"count":1,"from":"people","type":"haunts"})"
       "\n"
       R"({"count":1,"from":"people","type":"knows"})"
       "\n"
       R"({"count":2,"from":"people","type":"member"})"
       "\n"},
      {"SHOW EDGES FROM people b", "(same as above)"},
      {"SHOW EDGES FROM people TO clubs", R"({"count":2,"from":"people","to":"clubs","type":"member"})" "\n"},
      {"SHOW EDGES FROM clubs", ""},
      {"SHOW EDGES FROM nobody TO people", ""},
      // Inferred: first non-null value of each field; the system keys other than _key skipped.
      {"SHOW people",
       R"({"field":"_key","source":"inferred","type":"TEXT"})"
       "\n"
       R"({"field":"meta","source":"inferred","type":"JSON"})"
       "\n"
       R"({"field":"mix","source":"inferred","type":"JSON"})"
       "\n"
       R"({"field":"n","source":"inferred","type":"__N__"})"
       "\n"
       R"({"field":"note","source":"inferred","type":"TEXT"})"
       "\n"
       R"({"field":"score","source":"inferred","type":"REAL"})"
       "\n"
       R"({"field":"tags","source":"inferred","type":"VECTOR"})"
       "\n"},
      {"SHOW People", ""},
      {"SHOW nobody", ""},
      {"SHOW teams",
       R"({"field":"_key","primary_key":true,"source":"declared","type":"TEXT"})"
       "\n"
       R"({"field":"name","primary_key":false,"source":"declared","type":"TEXT"})"
       "\n"
       R"({"field":"size","primary_key":false,"source":"declared","type":"INTEGER"})"
       "\n"
       R"({"field":"ok","primary_key":false,"source":"declared","type":"BOOLEAN"})"
       "\n"
       R"({"field":"_created_unix","primary_key":false,"source":"declared","type":"INTEGER"})"
       "\n"
       R"({"field":"_updated_unix","primary_key":false,"source":"declared","type":"INTEGER"})"
       "\n"},
      {"SHOW CREATE TABLE teams", ddl},
      {"SHOW TABLE teams", ddl},
      {"SHOW CREATE TABLE 'x'", R"({"ddl":"-- no CREATE TABLE declared for 'x'"})" "\n"},
      {"SHOW CREATE TABLE select", R"({"ddl":"-- no CREATE TABLE declared for 'select'"})" "\n"},
  };
  for (const Row& r : rows) {
    if (r.expected == "(same as above)") {
      EXPECT_EQ(show_text(r.sql), show_text("SHOW EDGES FROM people")) << r.sql;
      continue;
    }
    const std::string out = show_text(r.sql);
    // n is -3 in one document and 4.0 in the other: the node table's order decides.
    if (r.sql == "SHOW people") {
      std::string want = r.expected;
      const bool first_real =
          out.find(R"("field":"n","source":"inferred","type":"REAL")") != std::string::npos;
      want.replace(want.find("__N__"), 5, first_real ? "REAL" : "INTEGER");
      EXPECT_EQ(out, want);
      continue;
    }
    EXPECT_EQ(out, r.expected) << r.sql;
  }
}

TEST(ShowParse, Errors) {
  const std::string phrase = "expected TABLES, CREATE TABLE, EDGES, or a collection name, got ";
  const Row rows[] = {
      {"", "unexpected end of input, expected SHOW"},
      {"/* nothing */", "unexpected end of input, expected SHOW"},
      {"TABLES", "expected SHOW, got `Ident(\"TABLES\")`"},
      {"SHOW", phrase + "`Eof`"},
      {"SHOW SELECT", phrase + "`Kw(Select)`"},
      {"SHOW 'people'", phrase + "`Str(\"people\")`"},
      {"SHOW $1", phrase + "`Param(1)`"},
      {"SHOW CREATE INDEX x", "expected TABLE, got `Kw(Index)`"},
      {"SHOW CREATE", "expected TABLE, got `Eof`"},
      {"SHOW CREATE TABLE", "unexpected end of input, expected identifier"},
      {"SHOW CREATE TABLE 5", "expected identifier, got `Num(5.0)`"},
      {"SHOW EDGES FROM", "unexpected end of input, expected identifier"},
      {"SHOW EDGES FROM a TO", "unexpected end of input, expected identifier"},
      {"SHOW EDGES FROM a TO (", "expected identifier, got `LParen`"},
      // A target alone would be ignored: the source is asked for.
      {"SHOW EDGES TO b", "expected FROM, got `Kw(To)`"},
      {"SHOW # x", "expected valid SQL token, got `#`"},
  };
  Database db;
  for (const Row& r : rows) {
    std::optional<test::Caught> c = test::query_error_of([&] { show(db, r.sql); });
    EXPECT_EQ(c ? c->message : "no error", r.expected) << r.sql;
  }
}

TEST(ShowParse, EmptyDatabase) {
  Database db;
  EXPECT_EQ(rows_text(show(db, "SHOW TABLES")), "");
  EXPECT_EQ(rows_text(show(db, "SHOW EDGES")), "");
  EXPECT_EQ(rows_text(show(db, "SHOW x")), "");
  EXPECT_EQ(rows_text(show(db, "SHOW CREATE TABLE x")),
            "{\"ddl\":\"-- no CREATE TABLE declared for 'x'\"}\n");
}

// The same database served from its topology files answers the same.
TEST_F(ShowTest, PagedDatabaseAnswersAlike) {
  scratch::TempDir dir;
  write_topology_files(db_, dir.path());
  Database paged;
  const auto all = db_.payload_store.read(0, static_cast<uint32_t>(db_.payload_store.size()));
  ASSERT_TRUE(all);
  paged.payload_store.append(*all);
  paged.topology = Topology::open(dir.path());
  paged.schemas = db_.schemas;
  // Edges with an endpoint that holds no document are not in the topology files; an open
  // restores them into memory beside the mapped graph.
  for (const LooseEdge& e : collect_topology_input(db_).loose) {
    paged.adjacency.add_edge(e.from, e.to, seahash(e.edge_type), e.edge_type);
  }
  ASSERT_TRUE(paged.nodes.empty());
  for (const char* sql : {"SHOW TABLES", "SHOW EDGES", "SHOW EDGES FROM people",
                          "SHOW EDGES FROM people TO clubs", "SHOW people", "SHOW clubs",
                          "SHOW teams", "SHOW CREATE TABLE teams"}) {
    const std::string mem = show_text(sql);
    EXPECT_FALSE(mem.empty()) << sql;
    if (std::string_view(sql) == "SHOW people") {
      // The type of n follows the scan order; everything else must agree.
      auto without_n = [](std::string s) {
        const size_t at = s.find(R"({"field":"n")");
        return s.erase(at, s.find('\n', at) - at);
      };
      EXPECT_EQ(without_n(rows_text(show(paged, sql))), without_n(mem)) << sql;
      continue;
    }
    EXPECT_EQ(rows_text(show(paged, sql)), mem) << sql;
  }
}

TEST(SchemaDdl, NamesReadBackAsThemselves) {
  const Row names[] = {
      {"plain", "plain"},
      {"_x1", "_x1"},
      {"select", "select"},
      {"größe", "größe"},
      {"Select", "\"Select\""},
      {"a b", "\"a b\""},
      {"x INTEGER, y", "\"x INTEGER, y\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"1abc", "\"1abc\""},
      {"a;", "\"a;\""},
      {"", "\"\""},
      {"it's", "\"it's\""},
  };
  for (const Row& r : names) EXPECT_EQ(ddl_name(r.sql), r.expected) << r.sql;

  // Every name: declare, print, declare the printed text again, print again.
  for (const Row& r : names) {
    if (r.sql.empty()) continue;
    Database db;
    const std::string first = "CREATE TABLE " + ddl_name("t " + r.sql) + " (" + r.expected +
                              " TEXT, n INTEGER, _key TEXT PRIMARY KEY)";
    declare(db, first);
    const std::string printed = *schema_ddl(db, "t " + r.sql);
    Database again;
    declare(again, printed);
    EXPECT_EQ(again.schemas.begin()->second.fields, db.schemas.begin()->second.fields) << printed;
    EXPECT_EQ(*schema_ddl(again, "t " + r.sql), printed);
  }
  Database db;
  EXPECT_EQ(schema_ddl(db, "people"), std::nullopt);
  declare(db, "CREATE TABLE people (name TEXT, age INTEGER)");
  EXPECT_EQ(schema_ddl(db, "people"),
            "CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, _created_unix "
            "INTEGER, _updated_unix INTEGER)");
  EXPECT_EQ(schema_ddl(db, "People"), std::nullopt);
}

}  // namespace
}  // namespace qv
