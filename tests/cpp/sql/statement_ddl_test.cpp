// CREATE TABLE, CREATE INDEX, REINDEX, ALTER TABLE and DROP: the catalog records they build
// (compared in their JSON forms) and the exact error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/catalog_alter_op.h"
#include "statement_test_util.h"

namespace qv {
namespace {

using namespace std::string_literals;
using test::error_of;
using test::parsed;

// One case of a table-driven test: the SQL text, and the exact string it must yield, which is a
// JSON form in some tables and an error text in others. Both members are std::string, not C
// strings, so a case can carry a NUL byte in its SQL and in its message.
struct Row {
  std::string sql;
  std::string expected;
};

// A plain column. Members not set here keep their FieldDef defaults, so a flag that the parser
// sets without cause shows up as a mismatch wherever the JSON form prints it.
FieldDef col(std::string name, ColumnType ty) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  return f;
}

// The key column expected in front of the declared ones when a CREATE TABLE text declares no _key
// of its own.
FieldDef generated_key() {
  FieldDef f = col("_key", ColumnType::Text);
  f.is_primary_key = true;
  f.default_uuid4 = true;
  return f;
}

// The form expected for a column whose name ends in _time or _at. Both flags follow from the name,
// so `start_time INTEGER` is built here with type Integer and still has is_timestamptz set.
FieldDef time_col(std::string name, ColumnType ty) {
  FieldDef f = col(std::move(name), ty);
  f.is_timestamptz = true;
  f.default_now = true;
  return f;
}

// Unlike time_col, this leaves is_timestamptz unset: _created_unix and _updated_unix are integers
// that default to the current time.
FieldDef system_time(std::string name) {
  FieldDef f = col(std::move(name), ColumnType::Integer);
  f.default_now = true;
  return f;
}

// Schemas are compared as text, so the order of the fields counts as well as their content, and a
// failed comparison prints both sides readably.
std::string schema_json(const TableSchema& s) {
  std::string out;
  serialize_table_schema(s, out);
  return out;
}

// The schema a CREATE TABLE text declares, in its JSON form.
std::string created(std::string_view sql, std::vector<JsonValue> params = {}) {
  // The parameters are handed over together with the text, so $1 and $2 are already replaced by
  // their values in the schema that comes back.
  Statement s = parse_statement(sql, std::move(params));
  const auto* ct = s.get_if<Statement::CreateTable>();
  // Returning a description instead of asserting keeps the null pointer from being dereferenced
  // and makes the caller's EXPECT_EQ fail with the statement that was parsed instead.
  if (!ct) return "not a CREATE TABLE: " + statement_debug_json(s);
  // The statement holds the table name twice, and the returned JSON is built from the schema
  // alone. Without this check a difference between the two would go unnoticed.
  EXPECT_EQ(ct->table, ct->schema.collection);
  return schema_json(ct->schema);
}

// The expected side of created(). The fields must be given in their final order, with the key and
// the system times written out, because nothing is added here except the default index hints.
std::string with_columns(std::string table, std::vector<FieldDef> fields) {
  TableSchema s;
  s.collection = std::move(table);
  s.fields = std::move(fields);
  s.indexes = IndexHint::default_for_table();
  return schema_json(s);
}

// The operation's JSON does not name the table, so the name is put in front, as in `people
// {"op":"rename_table",...}`. This also shows that `public.people` comes back as plain `people`.
std::string altered(std::string_view sql) {
  Statement s = parse_statement(sql);
  const auto* a = s.get_if<Statement::AlterTable>();
  if (!a) return "not an ALTER TABLE: " + statement_debug_json(s);
  return a->table + " " + alter_op_to_json(a->op);
}

// Taking AddColumn rather than AlterTableOp lets callers write op_json({nick}), where the braces
// build the AddColumn from a FieldDef.
std::string op_json(AlterTableOp::AddColumn op) {
  return alter_op_to_json(AlterTableOp{std::move(op)});
}

TEST(CreateTable, Columns) {
  EXPECT_EQ(created("CREATE TABLE people (name TEXT, created_at TIMESTAMPTZ)"),
            with_columns("people", {generated_key(), col("name", ColumnType::Text),
                                    time_col("created_at", ColumnType::Timestamptz),
                                    system_time("_created_unix"), system_time("_updated_unix")}));
  // A declared _key replaces the generated one and gets no UUID default, so generated_key() would
  // not match here.
  FieldDef key = col("_key", ColumnType::Text);
  key.is_primary_key = true;
  EXPECT_EQ(created("create table public.t (_key text primary key, n integer, ok bool, b BOOLEAN)"),
            with_columns("t", {key, col("n", ColumnType::Integer), col("ok", ColumnType::Bool),
                               col("b", ColumnType::Bool), system_time("_created_unix"),
                               system_time("_updated_unix")}));
  // The time naming rule: the suffix (case counts) may be the whole name; the type is not
  // looked at.
  EXPECT_EQ(created("CREATE TABLE t (start_time INTEGER, _at TEXT, START_AT REAL, attime GEO, "
                    "v VECTOR, j JSON)"),
            with_columns("t", {generated_key(), time_col("start_time", ColumnType::Integer),
                               time_col("_at", ColumnType::Text), col("START_AT", ColumnType::Real),
                               col("attime", ColumnType::Geo), col("v", ColumnType::Vector),
                               col("j", ColumnType::Json), system_time("_created_unix"),
                               system_time("_updated_unix")}));
  // A declared time column is the system's own: not appended again, so the printed DDL
  // reads back to the same schema.
  EXPECT_EQ(created("CREATE TABLE t (a TEXT, _updated_unix INTEGER)"),
            with_columns("t", {generated_key(), col("a", ColumnType::Text),
                               system_time("_updated_unix"), system_time("_created_unix")}));
}

TEST(CreateTable, DefaultsAndGeneratedColumns) {
  FieldDef id = col("id", ColumnType::Text);
  id.default_uuid4 = true;
  FieldDef ref = col("ref", ColumnType::Text);
  // The second half of the pair is written as $1 in the SQL. Parameters count from 1, so $1 is
  // "name" and $2, used by the sep column below, is "$".
  ref.default_uuid5 = std::make_pair(std::string("ns"), std::string("name"));
  FieldDef full = col("full", ColumnType::Text);
  // A chain of || becomes one flat concat: `first || ' ' || last` gives three parts, not a concat
  // inside another.
  full.generated =
      GenExpr::concat({GenExpr::field("first"), GenExpr::lit(" "), GenExpr::field("last")});
  FieldDef mail = col("mail", ColumnType::Text);
  mail.generated = GenExpr::lower(GenExpr::field("email"));
  FieldDef tag = col("tag", ColumnType::Text);
  tag.generated = GenExpr::concat_ws("-", {GenExpr::field("a"), GenExpr::field("b")});
  FieldDef nick = col("nick", ColumnType::Text);
  nick.generated = GenExpr::coalesce({GenExpr::field("nick"), GenExpr::field("name")});
  FieldDef up = col("up", ColumnType::Text);
  // An explicit CONCAT call is not merged into the surrounding || chain. `a || CONCAT('x')` stays
  // a concat of two parts, the second being a concat of one, and the extra parentheses leave no
  // trace.
  up.generated = GenExpr::upper(
      GenExpr::concat({GenExpr::field("a"), GenExpr::concat({GenExpr::lit("x")})}));
  FieldDef sep = col("sep", ColumnType::Text);
  // CONCAT_WS needs its separator but no parts, so the expected list is empty.
  sep.generated = GenExpr::concat_ws("$", {});
  EXPECT_EQ(created("CREATE TABLE t (id TEXT DEFAULT UUIDV4(), ref TEXT default uuidv5('ns', $1), "
                    "full TEXT GENERATED ALWAYS AS (first || ' ' || last) STORED, "
                    "mail TEXT generated as (lower(email)), "
                    "tag TEXT GENERATED AS (concat_ws('-', a, b)), "
                    "nick TEXT GENERATED AS (COALESCE(nick, name)), "
                    "up TEXT GENERATED AS (UPPER((a || CONCAT('x')))), "
                    "sep TEXT GENERATED AS (CONCAT_WS($2)))",
                    test::json_params(R"(["name", "$"])")),
            with_columns("t", {generated_key(), id, ref, full, mail, tag, nick, up, sep,
                               system_time("_created_unix"), system_time("_updated_unix")}));
}

TEST(CreateTable, Errors) {
  const std::string types = "TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON";
  const std::string gen =
      "generated expression (field, string, ||, concat_ws, lower, upper, coalesce)";
  // Many messages show where parsing stopped. PRIMARY KEY is taken after _key but not after id, so
  // the parser asks for the closing parenthesis. TRIM is read as a field name, which leaves its
  // `(` unexpected. Numbers print as doubles, 0 as `Num(0.0)`. The last row needs the s suffix on
  // both strings: a plain literal would end at the NUL byte.
  const Row rows[] = {
      {"CREATE TABLE t (id TEXT PRIMARY KEY)", "expected ), got `Kw(Primary)`"},
      {"CREATE TABLE t (a BIGINT)", "expected " + types + ", got `BIGINT`"},
      {"CREATE TABLE t (a)", "expected identifier, got `RParen`"},
      {"CREATE TABLE t ()", "expected identifier, got `RParen`"},
      {"CREATE TABLE t (a TEXT", "unexpected end of input, expected )"},
      {"CREATE TABLE t (a TEXT DEFAULT 0)", "expected ), got `Num(0.0)`"},
      {"CREATE TABLE t (a TEXT DEFAULT UUIDV5('ns'))", "expected ,, got `RParen`"},
      {"CREATE TABLE t (a TEXT DEFAULT UUIDV5(1, 'x'))", "expected string literal, got `Num(1.0)`"},
      {"CREATE TABLE t (a TEXT GENERATED AS (42))", "expected " + gen + ", got `Num(42.0)`"},
      {"CREATE TABLE t (a TEXT GENERATED AS (TRIM(x)))", "expected ), got `LParen`"},
      {"CREATE TABLE t (a TEXT GENERATED (x))", "expected AS, got `LParen`"},
      {"CREATE TABLE t (a TEXT GENERATED AS (x ||))", "expected " + gen + ", got `RParen`"},
      {"CREATE people (a TEXT)", "expected TABLE, got `Ident(\"people\")`"},
      {"CREATE TABLE other.t (a TEXT)", "schema \"other\" does not exist"},
      {"CREATE TABLE \"a/b\" (a TEXT)", "invalid value: invalid table name: a/b"},
      {"CREATE TABLE t (_id TEXT)", "invalid value: column _id is set by the system"},
      {"CREATE TABLE t (_collection TEXT)", "invalid value: column _collection is set by the system"},
      {"CREATE TABLE t (\"a\0b\" TEXT)"s, "invalid value: invalid name: a\0b"s},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
}

TEST(IndexStatements, CreateAndReindex) {
  // The first two rows expect the same JSON because the index name by_age is not kept in it.
  // Methods print in lower case however they were written, and a repeated field such as emb stays
  // in the list, in its place.
  const Row rows[] = {
      {"CREATE INDEX ON people USING btree (age)",
       R"({"CreateIndex":{"table":"people","fields":["age"],"method":"btree"}})"},
      {"CREATE INDEX by_age ON public.people USING BTREE (age)",
       R"({"CreateIndex":{"table":"people","fields":["age"],"method":"btree"}})"},
      {"CREATE INDEX ON people USING hnsw (emb, emb2, emb)",
       R"({"CreateIndex":{"table":"people","fields":["emb","emb2","emb"],"method":"hnsw"}})"},
      {"CREATE INDEX ON t USING BM25 (body)",
       R"({"CreateIndex":{"table":"t","fields":["body"],"method":"bm25"}})"},
      {"REINDEX ON docs USING search (body, title)",
       R"({"Reindex":{"table":"docs","fields":["body","title"],"method":"search"}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(parsed(r.sql), r.expected) << r.sql;
  // The method code is the position in this list.
  const char* methods[] = {"btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"};
  // With i = 4 the text is `CREATE INDEX ON t USING bm25 (f)` and the code must be 4. A method
  // inserted before the end of the enum shifts the later codes and fails here; one added at the
  // end needs an entry in the list and a higher bound.
  for (int i = 0; i < 8; ++i) {
    Statement s = parse_statement(std::string("CREATE INDEX ON t USING ") + methods[i] + " (f)");
    EXPECT_EQ(static_cast<int>(s.get_if<Statement::CreateIndex>()->method), i) << methods[i];
  }

  const std::string phrase = "btree, hash, gin, gist, bm25, spatial, hnsw, or search";
  // IVF is reported in lower case. In `CREATE INDEX people USING ...` the word people is taken as
  // the index name, so the error is the missing ON.
  const Row errors[] = {
      {"CREATE INDEX ON people USING ivf (emb)", "expected " + phrase + ", got `ivf`"},
      {"CREATE INDEX ON people USING IVF (emb)", "expected " + phrase + ", got `ivf`"},
      {"CREATE INDEX ON people USING gin ()", "expected identifier, got `RParen`"},
      {"CREATE INDEX ON people btree (a)", "expected USING, got `Ident(\"btree\")`"},
      {"CREATE INDEX people USING btree (a)", "expected ON, got `Kw(Using)`"},
      {"CREATE INDEX ON people USING btree a", "expected (, got `Ident(\"a\")`"},
      {"REINDEX docs", "expected ON, got `Ident(\"docs\")`"},
      {"REINDEX ON docs USING search", "unexpected end of input, expected ("},
  };
  for (const Row& r : errors) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
}

TEST(AlterTable, Operations) {
  FieldDef nick = col("nick", ColumnType::Text);
  // Shared by the next three checks: COLUMN is optional, and NOT NULL is read but leaves no mark
  // on the column.
  const std::string add_nick = "people " + op_json({nick});
  EXPECT_EQ(altered("ALTER TABLE people ADD COLUMN nick TEXT"), add_nick);
  EXPECT_EQ(altered("ALTER TABLE people ADD nick TEXT NOT NULL"), add_nick);
  EXPECT_EQ(altered("ALTER TABLE people ADD nick TEXT NOT"), add_nick);
  // The naming rule of CREATE TABLE holds for added columns too: seen_at is declared INTEGER and
  // still gets both time flags.
  EXPECT_EQ(altered("ALTER TABLE people ADD seen_at INTEGER"),
            "people " + op_json({time_col("seen_at", ColumnType::Integer)}));
  // A default and a generated expression may stand on the same column, and both are recorded.
  FieldDef low = col("low", ColumnType::Text);
  low.generated = GenExpr::lower(GenExpr::field("name"));
  low.default_uuid4 = true;
  EXPECT_EQ(altered("ALTER TABLE people ADD low TEXT DEFAULT UUIDV4() GENERATED AS (LOWER(name))"),
            "people " + op_json({low}));

  // COLUMN may be left out after DROP and ALTER. Types print under their own names, not as spelled
  // in the SQL: `boolean` becomes "Bool".
  const Row rows[] = {
      {"ALTER TABLE people DROP IF EXISTS nick", R"(people {"op":"drop_column","name":"nick","if_exists":true})"},
      {"ALTER TABLE people DROP COLUMN nick", R"(people {"op":"drop_column","name":"nick","if_exists":false})"},
      {"ALTER TABLE people RENAME COLUMN name TO full_name",
       R"(people {"op":"rename_column","old_name":"name","new_name":"full_name"})"},
      {"ALTER TABLE public.people RENAME TO persons", R"(people {"op":"rename_table","new_name":"persons"})"},
      {"ALTER TABLE people ALTER age TYPE REAL", R"(people {"op":"alter_column_type","name":"age","ty":"Real"})"},
      {"ALTER TABLE people ALTER COLUMN age type boolean",
       R"(people {"op":"alter_column_type","name":"age","ty":"Bool"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(altered(r.sql), r.expected) << r.sql;
}

TEST(AlterTable, Errors) {
  // Here PRIMARY KEY is parsed and then refused with a message naming the column, whereas CREATE
  // TABLE stops at the word PRIMARY. That is why a lone PRIMARY reports a missing KEY. The empty
  // name in the last row gets through the parser and fails the table name check, so nothing
  // follows the colon.
  const Row rows[] = {
      {"ALTER TABLE people", "expected ADD, DROP, RENAME, or ALTER, got `Eof`"},
      {"ALTER TABLE people SET x", "expected ADD, DROP, RENAME, or ALTER, got `Kw(Set)`"},
      {"ALTER people ADD x TEXT", "expected TABLE, got `Ident(\"people\")`"},
      {"ALTER TABLE people DROP IF nick", "expected EXISTS, got `Ident(\"nick\")`"},
      // COLUMN is required to rename a column.
      {"ALTER TABLE people RENAME name TO full_name", "expected COLUMN or TO, got `Ident(\"name\")`"},
      {"ALTER TABLE people RENAME", "expected COLUMN or TO, got `Eof`"},
      {"ALTER TABLE people RENAME COLUMN a b", "expected TO, got `Ident(\"b\")`"},
      {"ALTER TABLE people ALTER age SET REAL", "expected TYPE, got `set`"},
      {"ALTER TABLE people ALTER age TYPE BIGINT",
       "expected TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `BIGINT`"},
      {"ALTER TABLE people ADD x TEXT PRIMARY", "unexpected end of input, expected KEY"},
      {"ALTER TABLE people ADD id TEXT PRIMARY KEY NOT NULL",
       "invalid value: column 'id' cannot be a PRIMARY KEY: a table's key is _key"},
      {"ALTER TABLE people ADD _id TEXT", "invalid value: column _id is set by the system"},
      {"ALTER TABLE people RENAME COLUMN a TO _collection",
       "invalid value: column _collection is set by the system"},
      {"ALTER TABLE people RENAME TO \"a/b\"", "invalid value: invalid table name: a/b"},
      {"ALTER TABLE people RENAME TO ''", "invalid value: invalid table name: "},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
}

TEST(DropStatements, TablesAndIndexes) {
  // The "view" member appears in the JSON just for the view forms; a dropped table has no such
  // member, not a false one.
  const Row rows[] = {
      {"DROP TABLE IF EXISTS people", R"({"DropTable":{"name":"people","if_exists":true}})"},
      {"DROP TABLE public.people;", R"({"DropTable":{"name":"people","if_exists":false}})"},
      // A view is dropped as a table; the words MATERIALIZED and VIEW are no keywords.
      {"DROP VIEW v", R"({"DropTable":{"name":"v","if_exists":false,"view":true}})"},
      {"drop materialized view IF EXISTS v",
       R"({"DropTable":{"name":"v","if_exists":true,"view":true}})"},
      {"DROP INDEX ON people USING btree (age)",
       R"({"DropIndex":{"table":"people","field":"age","if_exists":false,"method":"btree"}})"},
      {"DROP INDEX IF EXISTS ON people USING Gin (body)",
       R"({"DropIndex":{"table":"people","field":"body","if_exists":true,"method":"gin"}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(parsed(r.sql), r.expected) << r.sql;
  // DROP INDEX reports methods in upper case, both in the list and for the refused word, so `ivf`
  // comes back as `IVF`, the reverse of CREATE INDEX. It also takes a single field, so a comma
  // after age is an error. MATERIALIZED without VIEW falls back to the general message.
  const Row errors[] = {
      {"DROP MATERIALIZED v", "expected TABLE or INDEX, got `Ident(\"MATERIALIZED\")`"},
      {"DROP VIEW", "unexpected end of input, expected identifier"},
      {"DROP", "expected TABLE or INDEX, got `Eof`"},
      {"DROP TABLE IF people", "expected EXISTS, got `Ident(\"people\")`"},
      {"DROP TABLE IF", "expected EXISTS, got `Eof`"},
      {"DROP INDEX ON people USING ivf (emb)",
       "expected BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH, got `IVF`"},
      {"DROP INDEX ON people USING btree (age, name)", "expected ), got `Comma`"},
      {"DROP TABLE main.people", "schema \"main\" does not exist"},
  };
  for (const Row& r : errors) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
}

}  // namespace
}  // namespace qv
