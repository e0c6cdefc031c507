// CREATE TABLE and the catalog: declaration, replacement, log entry and reopen.
#include <gtest/gtest.h>

#include "statement_test_util.h"

namespace qv::test {
namespace {

// The document exists before its collection is declared, and its text is compared after each
// declaration of t, so a CREATE TABLE that rewrote or dropped documents would show here.
TEST(CreateTable, DeclaresAndReplacesWithoutTouchingDocuments) {
  Database db;
  run_sql(db, "INSERT INTO t (_key, a) VALUES ('x', 1)");
  std::string before = doc_text(db, "t/x");
  EXPECT_EQ(run_sql(db, "CREATE TABLE t (a INTEGER)"), 1u);
  const TableSchema* t = find_table_schema(db, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->collection, "t");
  EXPECT_EQ(t->indexes, IndexHint::default_for_table());
  EXPECT_EQ(doc_text(db, "t/x"), before);

  run_sql(db, "CREATE INDEX ON t USING btree (a)");
  EXPECT_EQ(run_sql(db, "CREATE TABLE public.t (b TEXT)"), 1u);
  // Looked up again because the replacement may have invalidated the earlier pointer into the
  // catalog.
  t = find_table_schema(db, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->indexes, IndexHint::default_for_table());
  bool has_b = false;
  for (const FieldDef& f : t->fields) has_b = has_b || f.name == "b";
  EXPECT_TRUE(has_b);
  // The btree structure only the old declaration had is gone, as after a reopen.
  EXPECT_FALSE(db.btree_indexes.contains(SortedIndexId{seahash("t"), "a"}));
  EXPECT_EQ(doc_text(db, "t/x"), before);

  // Copied by value so it outlives further catalog changes. Table names keep their case, while the
  // schema prefix is dropped in either case: PUBLIC.T declares T and leaves t alone.
  std::vector<FieldDef> t_fields = t->fields;
  run_sql(db, "CREATE TABLE PUBLIC.T (c TEXT)");
  EXPECT_NE(find_table_schema(db, "T"), nullptr);
  EXPECT_EQ(find_table_schema(db, "t")->fields, t_fields);
  EXPECT_EQ(find_table_schema(db, "u"), nullptr);
}

TEST(CreateTable, SchemaJsonReadsBack) {
  Statement st = parse_statement(
      "CREATE TABLE p (name TEXT, id TEXT DEFAULT UUIDV5('ns', 'n'), "
      "full TEXT GENERATED AS (LOWER(name)))");
  const TableSchema& s = st.get_if<Statement::CreateTable>()->schema;
  EXPECT_EQ(deserialize_table_schema(schema_to_json(s)), s);
}

TEST(CreateTable, TooDeepGeneratedExpressionRefusedBeforeLogging) {
  Database db;
  Statement st = parse_statement("CREATE TABLE t (a TEXT GENERATED AS (LOWER(b)))");
  Statement::CreateTable ct = *st.get_if<Statement::CreateTable>();
  GenExpr deep = GenExpr::field("b");
  // Wraps field b in kMaxGenExprJsonDepth LOWER calls, with the field itself still below them. The
  // tree is put into an already parsed statement, so the refusal has to come from
  // run_create_table.
  for (int i = 0; i < kMaxGenExprJsonDepth; ++i) deep = GenExpr::lower(std::move(deep));
  // Found by name, since the parser may add a _key column of its own.
  for (FieldDef& f : ct.schema.fields) {
    if (f.name == "a") f.generated = deep;
  }
  try {
    run_create_table(db, ct);
    FAIL() << "accepted";
  } catch (const QueryError& e) {
    EXPECT_STREQ(e.what(), "invalid value: generated expression of column 'a' nests too deeply");
  }
  EXPECT_EQ(find_table_schema(db, "t"), nullptr);
}

class CreateTableDir : public DirTest {};

TEST_F(CreateTableDir, SurvivesReopenAndReplacesSnapshotSchema) {
  {
    auto db = open();
    run_sql(*db, "CREATE TABLE t (a INTEGER)");
    db->checkpoint();
    run_sql(*db, "CREATE TABLE t (b TEXT, c REAL)");
    // The checkpoint moved the first declaration into the snapshot, leaving only the second in the
    // log. The reopen therefore has to let the replayed entry replace the snapshot's schema.
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_TRUE(entries()[0].is<WalEntry::CreateTable>());
  }
  auto db = open();
  const TableSchema* t = find_table_schema(*db, "t");
  ASSERT_NE(t, nullptr);
  Statement st = parse_statement("CREATE TABLE t (b TEXT, c REAL)");
  EXPECT_EQ(*t, st.get_if<Statement::CreateTable>()->schema);
}

}  // namespace
}  // namespace qv::test
