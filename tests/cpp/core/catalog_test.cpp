/*
 * Tests the JSON form of table schemas, column definitions, index hints, generated-column
 * expressions and schema changes, and the evaluation of those expressions against a document.
 * Small helpers wrap the writers and readers, and one turns a thrown JsonError into a message to
 * compare. Fixed strings pin the exact output, refusal cases pin what the readers turn down, and a
 * seeded generator sends random records through writer and reader to be compared for equality. The
 * depth tests tie the bound on expressions to the nesting the reader accepts.
 */
#include "core/catalog.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "core/catalog_alter_op.h"
#include "core/catalog_gen_expr.h"

namespace qv {
namespace {

// The column CREATE TABLE puts first when a table declares no _key.
FieldDef key_column() {
  FieldDef f;
  f.name = "_key";
  f.ty = ColumnType::Text;
  f.is_primary_key = true;
  f.default_uuid4 = true;
  return f;
}

// The serializers append to their output argument, so these helpers start from an empty string to
// return one value's text.
std::string field_def_json(const FieldDef& f) {
  std::string out;
  serialize_field_def(f, out);
  return out;
}

std::string schema_json(const TableSchema& s) {
  std::string out;
  serialize_table_schema(s, out);
  return out;
}

FieldDef read_def(std::string_view text) {
  JsonReader r(text);
  FieldDef f = read_field_def(r);
  r.finish();
  return f;
}

GenExpr read_expr(std::string_view text) {
  JsonReader r(text);
  GenExpr e = read_gen_expr(r);
  r.finish();
  return e;
}

// The refusal's message (without its position), or "" when the text was accepted.
template <typename F>
std::string refusal(F&& f) {
  // JsonError is the one type caught here; another exception escapes and fails the test. Since ""
  // means accepted, a check against "" with EXPECT_NE demands a refusal without fixing its
  // wording.
  try {
    f();
  } catch (const JsonError& e) {
    return e.message();
  }
  return "";
}

// Holds the five required members and leaves out default_uuid4, default_uuid5 and generated, so a
// test can see their defaults. The two flags set to true cannot be mistaken for defaulted ones.
constexpr const char* kMinimalDef =
    R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":true,"default_now":true})";

TEST(CatalogJson, KeyColumnAndDefaultTableAreWrittenExactly) {
  EXPECT_EQ(field_def_json(key_column()),
            R"({"name":"_key","ty":"Text","is_primary_key":true,"is_timestamptz":false,)"
            R"("default_now":false,"default_uuid4":true,"default_uuid5":null,"generated":null})");

  TableSchema s{"users", {key_column()}, IndexHint::default_for_table()};
  EXPECT_EQ(schema_json(s), R"({"collection":"users","fields":[)" + field_def_json(key_column()) +
                                R"(],"indexes":{"hash":["_key"],"range":[],"fulltext":[],)"
                                R"("bm25":[],"spatial":[]}})");
  EXPECT_EQ(deserialize_table_schema(schema_json(s)), s);

  // With nothing in the hint, the hash, range, fulltext, bm25 and spatial lists are still written
  // as empty arrays, while vector, search and build_versions are left out.
  TableSchema empty{"t", {}, IndexHint{}};
  EXPECT_EQ(schema_json(empty),
            R"({"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],)"
            R"("bm25":[],"spatial":[]}})");
}

TEST(CatalogJson, FullIndexHintAndColumnAreWrittenInDeclaredOrder) {
  FieldDef f;
  f.name = "full \"name\"\t";
  // The type and the is_timestamptz flag are separate members: the expected text keeps the flag
  // false beside the type Timestamptz, so the writer does not derive one from the other.
  f.ty = ColumnType::Timestamptz;
  f.default_uuid5 = {{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "x/y"}};
  // Covers the three payload shapes: ConcatWs holds a two-element array of separator and items,
  // Upper holds its operand directly, and Coalesce holds an array that is written even when empty.
  f.generated = GenExpr::concat_ws(
      "-", {GenExpr::field("a"), GenExpr::upper(GenExpr::lit("é")), GenExpr::coalesce({})});
  // In these raw strings \" and \t are two characters, the JSON escapes for the quote and tab in
  // the name. The é passes through as plain UTF-8.
  EXPECT_EQ(field_def_json(f),
            R"({"name":"full \"name\"\t","ty":"Timestamptz","is_primary_key":false,)"
            R"("is_timestamptz":false,"default_now":false,"default_uuid4":false,)"
            R"("default_uuid5":["6ba7b810-9dad-11d1-80b4-00c04fd430c8","x/y"],)"
            R"("generated":{"ConcatWs":["-",[{"Field":"a"},{"Upper":{"Lit":"é"}},)"
            R"({"Coalesce":[]}]]}})");

  IndexHint h;
  h.hash = {"_key"};
  h.range = {"age", "name"};
  h.fulltext = {"bio"};
  h.bm25 = {"body"};
  h.spatial = {"geo"};
  // With vector, search and build_versions filled, they appear after the five lists that are
  // written even when empty.
  h.vector = {"emb"};
  h.search = {{"title", "body"}, {"body", "title"}};
  h.build_versions["btree:age"] = 1;
  TableSchema s{"docs", {f}, h};
  EXPECT_EQ(schema_json(s), R"({"collection":"docs","fields":[)" + field_def_json(f) +
                                R"(],"indexes":{"hash":["_key"],"range":["age","name"],)"
                                R"("fulltext":["bio"],"bm25":["body"],"spatial":["geo"],)"
                                R"("vector":["emb"],"search":[["title","body"],["body","title"]],)"
                                R"("build_versions":{"btree:age":1}}})");
  TableSchema back = deserialize_table_schema(schema_json(s));
  EXPECT_EQ(back, s);
  ASSERT_EQ(back.indexes.search.size(), 2u);  // groups with the same names in another order
}

TEST(CatalogJson, ReaderDefaultsSkipsAndAcceptedForms) {
  FieldDef f = read_def(kMinimalDef);
  EXPECT_EQ(f.name, "a");
  EXPECT_TRUE(f.is_timestamptz && f.default_now && !f.default_uuid4);
  EXPECT_FALSE(f.default_uuid5.has_value() || f.generated.has_value());
  // Writing back what was read spells out all eight members, so a short record does not come back
  // as the same text, though it stands for the same value.
  EXPECT_EQ(field_def_json(f),
            R"({"name":"a","ty":"Text","is_primary_key":false,"is_timestamptz":true,)"
            R"("default_now":true,"default_uuid4":false,"default_uuid5":null,"generated":null})");

  // Unknown members are skipped whatever they hold, even past the nesting bound.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  // The 300 nested arrays go far past the 127 levels allowed for kept values, and pass because no
  // field takes zz. The record also gives ty before name, and as a single-key object holding null.
  FieldDef g = read_def(R"({"comment":{"x":[1,{"y":null}]},"ty":{"Bool":null},"name":"b",)"
                        R"("is_primary_key":true,"is_timestamptz":false,"default_now":false,)"
                        R"("zz":)" +
                        deep + "}");
  EXPECT_EQ(g.ty, ColumnType::Bool);
  EXPECT_EQ(g.name, "b");

  // Array form: five values take the defaults; eight values give every field.
  FieldDef a5 = read_def(R"(["c","Real",false,false,false])");
  EXPECT_EQ(a5.ty, ColumnType::Real);
  // Array positions follow the order in which the writer puts out the members: the sixth value is
  // default_uuid4, the seventh the default_uuid5 pair and the eighth the generated expression.
  FieldDef a8 = read_def(R"(["c","Json",true,false,false,true,["ns","n"],{"Lit":"v"}])");
  EXPECT_TRUE(a8.default_uuid4);
  EXPECT_EQ(a8.default_uuid5->second, "n");
  EXPECT_EQ(*a8.generated, GenExpr::lit("v"));

  // Keys in any order; a repeated build_versions key keeps the later value; arrays of three
  // and of five values for the table and its hint.
  TableSchema s = deserialize_table_schema(
      R"( {"indexes":{"spatial":[],"bm25":[],"fulltext":[],"range":[],"hash":[],"gin":[1],)"
      R"("build_versions":{"gin:a":3,"gin:a":4294967295}},"extra":{"a":[]},)"
      R"("fields":[],"collection":"c"} )");
  // The later value is also the largest a u32 can hold. Map keys may repeat like this, while a
  // repeated struct member is refused as a duplicate.
  EXPECT_EQ(s.indexes.build_versions.at("gin:a"), 4294967295u);
  // The hint's five values fill hash to spatial; vector, search and build_versions stay empty,
  // which makes the result equal to the table default.
  TableSchema t = deserialize_table_schema(R"(["c",[)" + std::string(kMinimalDef) +
                                           R"(],[["_key"],[],[],[],[]]])");
  EXPECT_EQ(t.indexes, IndexHint::default_for_table());
  EXPECT_EQ(t.fields.size(), 1u);
}

TEST(CatalogJson, RefusalsNameTheKeyOrExpectation) {
  auto def = [](std::string text) { return refusal([&] { read_def(text); }); };
  auto schema = [](std::string text) { return refusal([&] { deserialize_table_schema(text); }); };
  auto hint = [&](std::string members) {
    // Wraps the given members in a table that is otherwise complete, so a refusal comes from the
    // index hint.
    return schema(R"({"collection":"c","fields":[],"indexes":{)" + members + "}}");
  };
  // Leaves out hash on purpose: the cases below add a missing, null, repeated or valid one.
  const std::string lists = R"("range":[],"fulltext":[],"bm25":[],"spatial":[])";

  EXPECT_EQ(def(R"({"name":"a","is_primary_key":true,"is_timestamptz":true,"default_now":true})"),
            "missing field `ty`");
  // Both name and ty are absent here, and name is reported: missing members are named in declared
  // order, not all together. The hint with hash alone behaves the same way and names range.
  EXPECT_EQ(def(R"({"is_primary_key":true,"is_timestamptz":true,"default_now":true})"),
            "missing field `name`");
  // The required members are absent too, yet the duplicate is what gets reported, because the
  // repeat is refused before the reader checks for missing ones.
  EXPECT_EQ(def(R"({"name":"a","name":"b"})"), "duplicate field `name`");
  // Four values fall one short of the required five, but the message gives the full count of
  // eight.
  EXPECT_EQ(def(R"(["a","Text",true,true])"),
            "invalid length 4, expected struct FieldDef with 8 elements");
  EXPECT_EQ(def(R"(["a","Text",true,true,true,false,null,null,1])"),
            "invalid length 9, expected struct FieldDef with 8 elements");
  EXPECT_EQ(def(R"("a")"), R"(invalid type: string "a", expected struct FieldDef)");
  // Booleans are not coerced: the number 1 and the string "true" are both refused.
  EXPECT_EQ(def(R"(["a","Text",1,true,true])"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(def(R"(["a","Text","true",true,true])"),
            R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(def(R"(["a","BOOLEAN",true,true,true])"),
            "unknown variant `BOOLEAN`, expected one of `Text`, `Integer`, `Real`, `Bool`, "
            "`Timestamptz`, `Geo`, `Vector`, `Json`");
  // Type names are case-sensitive, so the lower-case form of Bool is refused.
  EXPECT_NE(def(R"(["a","bool",true,true,true])"), "");
  EXPECT_NE(def(R"(["a",{"Text":{}},true,true,true])"), "");  // {} only in schema changes
  // default_uuid5 takes exactly two strings; one is too few and three are too many.
  EXPECT_EQ(def(R"(["a","Text",true,true,true,false,["ns"]])"),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_NE(def(R"(["a","Text",true,true,true,false,["ns","n","x"]])"), "");

  EXPECT_EQ(hint(lists), "missing field `hash`");
  EXPECT_EQ(hint(R"("hash":[])"), "missing field `range`");
  // An explicit null does not stand for an empty list.
  EXPECT_NE(hint(R"("hash":null,)" + lists), "");
  EXPECT_EQ(hint(R"("hash":[],"hash":[],)" + lists), "duplicate field `hash`");
  EXPECT_EQ(hint(R"("hash":[],)" + lists), "");
  // In turn: below zero, one past the u32 maximum, a number written with a fraction, and a string.
  for (const char* bad : {"-1", "4294967296", "3.0", "\"3\""}) {
    EXPECT_NE(hint(R"("hash":[],)" + lists + R"(,"build_versions":{"gin:a":)" + bad + "}}"), "")
        << bad;
  }
  // -1 is an integer outside the range, hence "invalid value", whereas 3.0 counts as floating
  // point and so has the wrong type, even though its fraction is zero.
  EXPECT_EQ(hint(R"("hash":[],)" + lists + R"(,"build_versions":{"gin:a":-1})"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(hint(R"("hash":[],)" + lists + R"(,"build_versions":{"gin:a":3.0})"),
            "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(schema(R"(["c",[],[[],[],[],[]]])"),
            "invalid length 4, expected struct IndexHint with 8 elements");
  // The table itself has no defaults: all three values must be given, unlike the hint, where five
  // of eight are enough.
  EXPECT_EQ(schema(R"(["c",[]])"), "invalid length 2, expected struct TableSchema with 3 elements");
  EXPECT_EQ(schema("7"), "invalid type: integer `7`, expected struct TableSchema");
  // The schema before the x is complete and valid, so the refusal is due to the leftover text
  // alone.
  EXPECT_EQ(schema(R"({"collection":"c","fields":[],"indexes":[[],[],[],[],[]]} x)"),
            "trailing characters");
  EXPECT_EQ(schema(R"({"fields":[],"indexes":[[],[],[],[],[]]})"), "missing field `collection`");
}

TEST(GenExprJson, ReadsAndRefusesItsForms) {
  EXPECT_EQ(read_expr(R"({"Concat":[]})"), GenExpr::concat({}));
  EXPECT_EQ(read_expr(R"({"Lower":{"Field":"x"}})"), GenExpr::lower(GenExpr::field("x")));
  auto refused = [](std::string text) { return refusal([&] { read_expr(text); }); };
  // A bare variant name carries no operand, and an object with two variant keys is ambiguous; both
  // are refused.
  EXPECT_NE(refused(R"("Field")"), "");
  EXPECT_NE(refused(R"({"Field":"a","Lit":"b"})"), "");
  EXPECT_EQ(refused(R"({"ConcatWs":["-"]})"),
            "invalid length 1, expected tuple variant GenExpr::ConcatWs with 2 elements");
  EXPECT_NE(refused(R"({"ConcatWs":["-",[],[]]})"), "");
  EXPECT_EQ(refused(R"({"Lit":5})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(refused(R"({"Trim":"a"})"),
            "unknown variant `Trim`, expected one of `Field`, `Lit`, `Concat`, `ConcatWs`, "
            "`Lower`, `Upper`, `Coalesce`");
}

TEST(GenExprEval, FollowsTheEvaluationRules) {
  // b is present but null and c is absent; field gives no value for either.
  JsonValue doc =
      parse_json(R"({"a":"x","b":null,"n":5,"t":true,"o":{"k":[1]},"s":"ΟΔΟΣ straße"})");
  struct Case {
    GenExpr expr;
    // An empty optional means SQL null, which the cases keep apart from the empty string.
    std::optional<std::string> want;
  };
  // Nulls count as empty text in concat and are skipped by concat_ws, so a, b and "y" join to
  // "x-y" and not "x--y". A coalesce whose items are all null gives null, but one without items
  // gives "". Numbers, booleans and objects turn into their JSON text.
  const std::vector<Case> cases = {
      {GenExpr::field("a"), "x"},
      {GenExpr::field("b"), std::nullopt},
      {GenExpr::field("c"), std::nullopt},
      // Null stays null through case mapping and a COALESCE of nulls, as in SQL.
      {GenExpr::upper(GenExpr::field("b")), std::nullopt},
      {GenExpr::lower(GenExpr::field("c")), std::nullopt},
      {GenExpr::coalesce({GenExpr::field("b"), GenExpr::field("c")}), std::nullopt},
      {GenExpr::coalesce({GenExpr::field("b"), GenExpr::lit("")}), ""},
      {GenExpr::concat({GenExpr::field("b")}), ""},
      {GenExpr::field("n"), "5"},
      {GenExpr::field("t"), "true"},
      {GenExpr::field("o"), R"({"k":[1]})"},
      {GenExpr::concat_ws("-", {GenExpr::field("a"), GenExpr::field("b"), GenExpr::lit("y")}),
       "x-y"},
      {GenExpr::concat_ws("-", {GenExpr::field("b")}), ""},
      {GenExpr::coalesce({GenExpr::field("b"), GenExpr::field("a")}), "x"},
      {GenExpr::coalesce({}), ""},
      {GenExpr::upper(GenExpr::field("a")), "X"},
      {GenExpr::concat({GenExpr::field("b"), GenExpr::field("a")}), "x"},
      {GenExpr::concat({}), ""},
      // Full case mappings: a final capital sigma lowers to ς, ß uppers to SS.
      {GenExpr::lower(GenExpr::field("s")), "οδος straße"},
      {GenExpr::upper(GenExpr::field("s")), "ΟΔΟΣ STRASSE"},
  };
  for (const Case& c : cases) {
    std::string json;
    serialize_gen_expr(c.expr, json);
    EXPECT_EQ(eval_gen_expr(c.expr, doc), c.want) << json;
  }
}

// A chain of Lower around a Field: JSON depth equals the chain length.
GenExpr lower_chain(int depth) {
  // The field object is level one, so the loop starts at 1 and adds depth - 1 wrappers; a depth of
  // 3 gives Lower(Lower(Field)).
  GenExpr e = GenExpr::field("a");
  for (int i = 1; i < depth; ++i) e = GenExpr::lower(std::move(e));
  return e;
}

TEST(GenExprDepth, BoundMatchesWhatReadersAccept) {
  EXPECT_TRUE(gen_expr_within_json_depth(lower_chain(kMaxGenExprJsonDepth)));
  EXPECT_FALSE(gen_expr_within_json_depth(lower_chain(kMaxGenExprJsonDepth + 1)));
  // Concat adds an array level, ConcatWs two.
  EXPECT_TRUE(gen_expr_within_json_depth(GenExpr::concat({GenExpr::lit("x")}), 3));
  // The levels are the Concat object, its array and the Lit object, three in all, so a bound of 2
  // is too small.
  EXPECT_FALSE(gen_expr_within_json_depth(GenExpr::concat({GenExpr::lit("x")}), 2));
  EXPECT_TRUE(gen_expr_within_json_depth(GenExpr::concat_ws("-", {GenExpr::lit("x")}), 4));
  // Here the levels are the object, the pair array, the items array and the Lit object, which
  // makes four.
  EXPECT_FALSE(gen_expr_within_json_depth(GenExpr::concat_ws("-", {GenExpr::lit("x")}), 3));
  // An empty items array still counts as a level, so three are needed even without items.
  EXPECT_TRUE(gen_expr_within_json_depth(GenExpr::concat_ws("-", {}), 3));

  // Read through the readers: a reader stops at 127 levels.
  std::string json;
  serialize_gen_expr(lower_chain(127), json);
  EXPECT_EQ(read_expr(json), lower_chain(127));
  json.clear();
  // The writer puts out 128 levels without complaint; the limit shows when the text is read back.
  serialize_gen_expr(lower_chain(128), json);
  EXPECT_EQ(refusal([&] { read_expr(json); }), "recursion limit exceeded");
}

// ---- schema changes ----

AlterTableOp from_json(std::string_view text) { return AlterTableOp::from_json(text); }
std::string alter_refusal(std::string text) {
  return refusal([&] { from_json(text); });
}

TEST(AlterTableOpJson, WritesEveryVariantExactly) {
  FieldDef f;
  f.name = "c";
  f.ty = ColumnType::Integer;
  struct Case {
    AlterTableOp op;
    std::string json;
  };
  // The expected text puts the op tag first and the variant's members after it in declared order.
  // The loop below uses the same strings as reader input.
  const std::vector<Case> cases = {
      {{AlterTableOp::AddColumn{f}}, R"({"op":"add_column","def":)" + field_def_json(f) + "}"},
      {{AlterTableOp::DropColumn{"c", true}},
       R"({"op":"drop_column","name":"c","if_exists":true})"},
      {{AlterTableOp::RenameColumn{"a", "b"}},
       R"({"op":"rename_column","old_name":"a","new_name":"b"})"},
      {{AlterTableOp::RenameTable{"t2"}}, R"({"op":"rename_table","new_name":"t2"})"},
      {{AlterTableOp::AlterColumnType{"c", ColumnType::Vector}},
       R"({"op":"alter_column_type","name":"c","ty":"Vector"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alter_op_to_json(c.op), c.json);
    EXPECT_EQ(from_json(c.json), c.op) << c.json;
  }
}

TEST(AlterTableOpJson, ReaderAcceptsTagAnywhereAndBothForms) {
  EXPECT_EQ(from_json(R"( {"new_name":"b","old_name":"a","op":"rename_column"} )"),
            (AlterTableOp{AlterTableOp::RenameColumn{"a", "b"}}));
  // name and def belong to other variants and are skipped for rename_table, even though 7 could
  // not be read as a column definition.
  EXPECT_EQ(from_json(R"({"op":"rename_table","name":"x","new_name":"t","def":7})"),
            (AlterTableOp{AlterTableOp::RenameTable{"t"}}));
  // In array form the tag comes first and the variant's members follow by position.
  EXPECT_EQ(from_json(R"(["rename_column","a","b"])"),
            (AlterTableOp{AlterTableOp::RenameColumn{"a", "b"}}));
  // The {} form is accepted here, in a schema change, but refused when a column definition is read
  // on its own.
  for (const char* ty : {R"({"Integer":{}})", R"({"Integer":null})", R"("Integer")"}) {
    EXPECT_EQ(from_json(std::string(R"({"op":"alter_column_type","name":"c","ty":)") + ty + "}"),
              (AlterTableOp{AlterTableOp::AlterColumnType{"c", ColumnType::Integer}}))
        << ty;
  }
  // Inside def, a single-key ColumnType object may hold {} as well.
  AlterTableOp add = from_json(
      R"({"def":{"name":"c","ty":{"Geo":{}},"is_primary_key":false,"is_timestamptz":false,)"
      R"("default_now":false},"op":"add_column"})");
  EXPECT_EQ(std::get<AlterTableOp::AddColumn>(add.op).def.ty, ColumnType::Geo);
}

TEST(AlterTableOpJson, RefusesMalformedRecords) {
  // if_exists has no default: leaving it out is an error, not a false.
  EXPECT_EQ(alter_refusal(R"({"op":"drop_column","name":"c"})"), "missing field `if_exists`");
  EXPECT_NE(alter_refusal(R"({"op":"drop_column","name":"c","if_exists":1})"), "");
  EXPECT_NE(alter_refusal(R"({"op":"drop_column","name":"c","if_exists":"true"})"), "");
  EXPECT_EQ(alter_refusal(R"({"op":"drop_column","name":"c","name":"d","if_exists":true})"),
            "duplicate field `name`");
  EXPECT_EQ(alter_refusal(R"({"op":"rename_table","op":"rename_table","new_name":"t"})"),
            "duplicate field `op`");
  EXPECT_EQ(alter_refusal(R"({"new_name":"t"})"), "missing field `op`");
  // An empty array has no first value to serve as the tag, so it gets the same message as an
  // object without op.
  EXPECT_EQ(alter_refusal("[]"), "missing field `op`");
  // The array form needs exactly two values after the rename_column tag: one is too few and three
  // are too many.
  EXPECT_NE(alter_refusal(R"(["rename_column","a"])"), "");
  EXPECT_NE(alter_refusal(R"(["rename_column","a","b","c"])"), "");
  EXPECT_NE(alter_refusal(R"({"op":"Add_Column","def":null})"), "");
  EXPECT_NE(alter_refusal(R"({"op":"alter_table"})"), "");
  EXPECT_NE(alter_refusal(R"({"op":5,"new_name":"t"})"), "");
  EXPECT_EQ(alter_refusal(R"({"op":"rename_table","new_name":"t"} x)"), "trailing characters");
  // A single-key type object may hold null or {}, but not 0.
  EXPECT_NE(alter_refusal(R"({"op":"alter_column_type","name":"c","ty":{"Integer":0}})"), "");
  EXPECT_NE(alter_refusal(R"("rename_table")"), "");

  // def nested past the reader's bound: every kept value counts its levels.
  std::string deep_def = R"({"op":"add_column","def":{"name":"c","ty":"Text",)"
                         R"("is_primary_key":false,"is_timestamptz":false,"default_now":false,)"
                         R"("generated":)";
  std::string expr;
  serialize_gen_expr(lower_chain(125), expr);
  EXPECT_EQ(alter_refusal(deep_def + expr + "}}"), "");  // 2 + 125 levels
  expr.clear();
  // The operation object and def take two levels, so 126 more make 128, one past the 127 the
  // reader accepts.
  serialize_gen_expr(lower_chain(126), expr);
  EXPECT_EQ(alter_refusal(deep_def + expr + "}}"), "recursion limit exceeded");
}

// ---- randomized round trips ----

class Gen {
 public:
  // One seed gives the same engine output everywhere, but the standard leaves
  // uniform_int_distribution's algorithm open, so the generated records may differ between
  // standard libraries.
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // Returns 0 to n - 1. n must be at least 1, since for 0 the subtraction wraps to the largest
  // size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

  std::string text() {
    // The pieces mix characters that need JSON escapes (quote, backslash, tab, \x01) with UTF-8
    // sequences of two, three and four bytes, and with ones that need no escape, such as the
    // slash.
    static const std::vector<std::string> pieces = {"a",    "Z", "_", " ", "\"", "\\",   "/", "\t",
                                                    "\x01", "é", "ß", "€", "😀",  "\x7f", "0"};
    std::string s;
    // Draws up to five pieces, so empty and repeated names turn up as well.
    for (size_t n = below(6); n > 0; --n) s += pieces[below(pieces.size())];
    return s;
  }
  std::vector<std::string> names() {
    std::vector<std::string> v(below(4));
    for (auto& s : v) s = text();
    return v;
  }
  GenExpr expr(int depth) {
    // At depth 1 or less the choice narrows to field and lit, which ends the recursion, as nested
    // calls pass depth - 1.
    size_t kind = depth <= 1 ? below(2) : below(7);
    std::vector<GenExpr> items;
    // Kinds 2, 3 and 6 take a list of up to two items, possibly empty; Lower and Upper draw their
    // one operand in the switch.
    if (kind == 2 || kind == 3 || kind == 6) {
      for (size_t n = below(3); n > 0; --n) items.push_back(expr(depth - 1));
    }
    switch (kind) {
      case 0:
        return GenExpr::field(text());
      case 1:
        return GenExpr::lit(text());
      case 2:
        return GenExpr::concat(std::move(items));
      case 3:
        return GenExpr::concat_ws(text(), std::move(items));
      case 4:
        return GenExpr::lower(expr(depth - 1));
      case 5:
        return GenExpr::upper(expr(depth - 1));
      default:
        return GenExpr::coalesce(std::move(items));
    }
  }
  FieldDef field_def() {
    FieldDef f;
    f.name = text();
    // Relies on the eight column types being numbered 0 to 7; a type added to the enum needs a
    // larger bound here and in the round-trip test.
    f.ty = static_cast<ColumnType>(below(8));
    f.is_primary_key = coin();
    f.is_timestamptz = coin();
    f.default_now = coin();
    f.default_uuid4 = coin();
    if (coin()) f.default_uuid5 = {{text(), text()}};
    // Depth 5 stays far from the reader's limit: four nested ConcatWs add three JSON levels apiece
    // above one leaf, 13 in all, and the enclosing table, fields array and column make 16.
    if (coin()) f.generated = expr(5);
    return f;
  }
  TableSchema schema() {
    TableSchema s;
    s.collection = text();
    for (size_t n = below(4); n > 0; --n) s.fields.push_back(field_def());
    IndexHint& h = s.indexes;
    h.hash = names();
    h.range = names();
    h.fulltext = names();
    h.bm25 = names();
    h.spatial = names();
    h.vector = names();
    for (size_t n = below(3); n > 0; --n) h.search.push_back(names());
    for (size_t n = below(4); n > 0; --n) {
      // A key drawn twice overwrites the earlier entry, so the map can end up with fewer entries
      // than draws. The engine's 32-bit output covers the whole u32 range.
      h.build_versions[text()] = static_cast<uint32_t>(rng_());
    }
    return s;
  }

 private:
  // All draws share this engine, so adding or reordering one changes the records generated after
  // it.
  std::mt19937 rng_;
};

TEST(CatalogJson, RandomRecordsRoundTrip) {
  Gen g(20240611);
  for (int i = 0; i < 300; ++i) {
    TableSchema s = g.schema();
    std::string json = schema_json(s);
    TableSchema back = deserialize_table_schema(json);
    ASSERT_EQ(back, s) << json;

    // Braced initializers are evaluated left to right, which keeps the order of these draws fixed.
    AlterTableOp ops[] = {
        {AlterTableOp::AddColumn{g.field_def()}},
        {AlterTableOp::DropColumn{g.text(), g.coin()}},
        {AlterTableOp::RenameColumn{g.text(), g.text()}},
        {AlterTableOp::RenameTable{g.text()}},
        {AlterTableOp::AlterColumnType{g.text(), static_cast<ColumnType>(g.below(8))}},
    };
    for (const AlterTableOp& op : ops) {
      std::string text = alter_op_to_json(op);
      ASSERT_EQ(AlterTableOp::from_json(text), op) << text;
    }
  }
}

}  // namespace
}  // namespace qv
