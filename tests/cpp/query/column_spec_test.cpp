/*
 * Checks the text form of column specs by evaluating them on small JSON documents and by passing
 * them through encode and parse. A spec is a plain member name or marker text such as __FUNC__
 * with pieces joined by double underscores, optionally behind aliases that end in a 0x01 byte. The
 * evaluation tests go from text to value, while the round-trip tests build ColumnSpec values
 * directly and require parse to undo encode. The last tests cover the helpers that resolve a field
 * path and cut text into pieces.
 */
#include "query/column_spec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"

namespace qv {
namespace {

JsonValue J(std::string_view text) { return parse_json(text); }

// The value as compact JSON, or "absent".
std::string eval(std::string_view spec, std::string_view doc) {
  // An empty optional and a JSON null are different outcomes, and the tests rely on telling them
  // apart. The word absent cannot be confused with a string value, because a JSON string would
  // come back with its quotes.
  std::optional<JsonValue> v = eval_column_spec(spec, J(doc));
  return v ? write_json_value(*v) : "absent";
}

// Several members are traps for the lookup. "a.b" and "__AS__x" must be found by their whole name,
// while "__AGG__SUM__age" exists so that a fallback from an aggregate to a plain member would show
// up as "stored" where absent is expected.
const char* kDoc = R"({
  "name": "Ada", "age": 36, "a.b": "dotted", "tags": [1, 2], "nothing": null,
  "meta": {"city": "Paris", "list": [1, 2], "none": null, "inner": {"k": true}},
  "created": "2024-03-10T10:15:30+02:00", "letters": "abcdef",
  "__AS__x": "weird", "__AGG__SUM__age": "stored",
  "geometry": {"type": "Point", "coordinates": [2.5, 48.5]},
  "shape": {"type": "LineString", "coordinates": [[0, 0], [10, 10]]}
})";

TEST(ColumnSpec, Evaluation) {
  struct Case {
    std::string spec;
    const char* want;
  };
  // In function arguments a leading quote marks literal text, # a JSON literal, and a bare piece a
  // field. The piece 2_3 carries two numbers: SUBSTRING starts at position 2, counted from 1, and
  // takes 3 characters, so abcdef gives bcd. The created time 10:15:30+02:00 is 08:15:30 in UTC,
  // hence hour 8. The string literal is closed after \x01 before age because a hex escape would
  // otherwise swallow the letter a.
  const Case cases[] = {
      {"name", R"("Ada")"},
      {"missing", "absent"},
      {"nothing", "null"},
      {"a.b", R"("dotted")"},
      {"meta.city", "absent"},  // no dotted paths
      {"__AS__n\x01name", R"("Ada")"},
      {"__AS__outer\x01__AS__inner\x01"
       "age",
       "36"},
      {"__AS__x", R"("weird")"},  // no 0x01: the whole text is a member name
      {"__AS__name", "absent"},
      {"__AGG__SUM__age", "absent"},  // aggregates have no per-document value
      {"__AGG__COUNT__*", "absent"},
      {"__JP_OBJ__meta__city", R"("Paris")"},
      {"__JP_OBJ__meta__inner", R"({"k":true})"},
      {"__JP_OBJ__meta__none", "null"},
      {"__JP_OBJ__meta__list__0", "absent"},  // arrays are never entered
      {"__JP_OBJ__nope__city", "absent"},
      {"__JP_TEXT__meta__list", R"("[1,2]")"},
      {"__JP_TEXT__meta__none", R"("null")"},
      {"__JP_TEXT__meta__city", R"("Paris")"},
      {"__JP_TEXT__meta__inner", R"("{\"k\":true}")"},
      {"__JP_TEXT__missing__x", "absent"},
      {"__ST_AsGeoJSON__geometry", R"("{\"coordinates\":[2.5,48.5],\"type\":\"Point\"}")"},
      {"__ST_AsGeoJSON__tags", R"("[1,2]")"},
      {"__ST_AsGeoJSON__missing", "absent"},
      {"__ST_Centroid__shape", R"({"coordinates":[2.5,48.5],"type":"Point"})"},
      {"__FUNC__UPPER", "absent"},  // no separator
      {"__FUNC__UPPER__name", R"("ADA")"},
      {"__FUNC__lower__name", R"("ada")"},
      {"__FUNC__LEN__missing", "null"},  // a field reference to nothing is null
      {"__FUNC__LOWER__'LIT", R"("lit")"},
      {"__FUNC__LOWER__'name", R"("name")"},  // a literal is never read as a member
      {"__FUNC__CONCAT__name__'-__#5", R"("Ada-")"},
      {"__FUNC__SUBSTRING__letters__2_3", R"("bcd")"},
      {"__FUNC__HOUR__created", "8"},
      {"__FUNC__DATE_TRUNC__'day__created", R"("2024-03-10T00:00:00+00:00")"},
      {"__FUNC__JSON_ARRAY_LENGTH__tags", "2"},
      {"__FUNC__UNKNOWN__name", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.spec, kDoc), c.want) << c.spec;
  // NOW reaches the dispatcher without arguments.
  std::optional<JsonValue> now = eval_column_spec("__FUNC__NOW__", J(kDoc));
  // This must stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(now && now->is_string());
  EXPECT_TRUE(now->as_string().ends_with("+00:00"));
  // Member lookups, paths and functions on a document that is not an object.
  for (const char* spec : {"name", "__JP_OBJ__a__b", "__FUNC__UPPER__'x", "__ST_Centroid__g"}) {
    // Even UPPER of a literal, which reads no member, gives no value here, so the document's shape
    // decides before the arguments matter.
    EXPECT_EQ(eval(spec, "[1]"), "absent") << spec;
  }
  // A geometry object without coordinates yields no value, not a null.
  EXPECT_EQ(eval("__ST_Centroid__shape", R"({"shape":{"type":"Point"}})"), "absent");
}

TEST(ColumnSpec, FieldValuesAreNeverReadAsStructure) {
  // A stored value equal to a member name stays a value.
  EXPECT_EQ(eval("__FUNC__UPPER__name", R"({"name":"age","age":5})"), R"("AGE")");
  // A literal equal to a member name stays a literal.
  ColumnSpec spec;
  // The spec is built as a value, so no parsing is involved. If the literal age were looked up,
  // the result would start with 5 and not with age.
  spec.body = ColumnSpec::Function{
      "CONCAT", {ColumnArg::literal(JsonValue::string("age")), ColumnArg::field_ref("name")}};
  EXPECT_EQ(write_json_value(*eval_column_spec(spec, J(R"({"name":"x","age":5})"))), R"("agex")");
  // Literal text holding separators and markers cannot add arguments.
  spec.body = ColumnSpec::Function{"CONCAT",
                                   {ColumnArg::literal(JsonValue::string("a__name__\x01__FUNC__")),
                                    ColumnArg::field_ref("we__ird_")}};
  // The literal contains the piece separator, a member name, the 0x01 byte and a marker. Encoding
  // has to escape them, or parsing would cut the literal into further arguments and the value N
  // could leak into the result.
  std::string text = spec.encode();
  ColumnSpec back = ColumnSpec::parse(text);
  EXPECT_EQ(back, spec) << text;
  EXPECT_EQ(eval_column_spec(back, J(R"({"we__ird_":"!","name":"N"})"))->as_string(),
            "a__name__\x01__FUNC__!");
}

TEST(ColumnSpec, EncodeParseRoundTrip) {
  PlainCase pc;
  pc.branches.push_back({CaseCond{"", "age", CmpOp::Gte, J("18")}, J(R"("adult")")});
  pc.else_val = J(R"("minor")");
  std::vector<ColumnSpec> specs;
  // Specs are checked below by index (0, 3, 12 and 14), so a new entry belongs at the end of the
  // list or those indexes must move with it.
  auto add = [&](std::vector<std::string> aliases, ColumnSpec::Body body) {
    specs.push_back(ColumnSpec{std::move(aliases), std::move(body)});
  };
  add({}, ColumnSpec::Member{"name"});
  // A member whose name looks like a function call has to come back as a member, so its encoding
  // must differ from the bare name.
  add({}, ColumnSpec::Member{"__FUNC__LOWER__x"});
  // The name starts with one backslash, which must survive the escaping.
  add({}, ColumnSpec::Member{"\\lead"});
  add({}, ColumnSpec::Member{"a__b"});
  add({}, ColumnSpec::Member{""});
  // The first alias contains the very byte that ends an alias, and the second contains a
  // backslash. Both need escaping for the alias list to keep its two entries.
  add({"al\x01ias", "in\\ner"}, ColumnSpec::Member{"x"});
  add({}, ColumnSpec::Aggregate{"COUNTD", "my__field"});
  add({}, ColumnSpec::Case{pc, ""});
  // Joining a_ and _b plainly would give a_____b, which splits into a, an empty piece and _b.
  // Underscores at the edge of a piece therefore need protection, as does the leading quote of the
  // last one.
  add({}, ColumnSpec::JsonPath{{"meta", "a_", "_b", "", "'q"}, true});
  // The name #k starts like a JSON literal argument but must stay a path step.
  add({}, ColumnSpec::JsonPath{{"meta", "#k"}, false});
  add({}, ColumnSpec::Centroid{"geometry"});
  add({}, ColumnSpec::AsGeoJson{"geo__x"});
  add({"s"},
      ColumnSpec::Function{"SUBSTRING",
                           {ColumnArg::field_ref("t"), ColumnArg::literal(JsonValue::from_u64(2)),
                            ColumnArg::literal(JsonValue::from_u64(3))}});
  // The field named 2_3 must not be taken for the number pair 2 and 3, which the previous spec
  // writes in that same form.
  add({},
      ColumnSpec::Function{"SUBSTRING",
                           {ColumnArg::field_ref("t"), ColumnArg::literal(JsonValue::from_i64(-1)),
                            ColumnArg::field_ref("2_3")}});
  // An empty argument list and a single reference to an empty name must remain distinct after
  // parsing.
  add({}, ColumnSpec::Function{"NOW", {}});
  add({}, ColumnSpec::Function{"F", {ColumnArg::field_ref("")}});
  // Literals of other kinds must keep their type: an object with an escaped backslash, an empty
  // string and null.
  add({}, ColumnSpec::Function{
              "F",
              {ColumnArg::literal(J(R"({"a":[1,"x\\y"]})")),
               ColumnArg::literal(JsonValue::string("")), ColumnArg::literal(J("null"))}});
  // Comparing the parsed value with the original, not two texts, is what catches a spec that
  // encodes to something stable but with another meaning.
  for (const ColumnSpec& s : specs) {
    std::string text = s.encode();
    EXPECT_EQ(ColumnSpec::parse(text), s) << text;
  }
  // Ordinary names keep the marker form written by the front end.
  EXPECT_EQ(specs[0].encode(), "name");
  // A double underscore inside a name needs no escape when the text does not begin with a marker.
  EXPECT_EQ(specs[3].encode(), "a__b");
  EXPECT_EQ(specs[12].encode(), "__AS__s\x01__FUNC__SUBSTRING__t__2_3");
  // The trailing separator stays even though no argument follows it.
  EXPECT_EQ(specs[14].encode(), "__FUNC__NOW__");
  ColumnSpec upper{{}, ColumnSpec::Function{"UPPER", {ColumnArg::field_ref("first_name")}}};
  // A single underscore is no separator, so first_name remains one argument.
  EXPECT_EQ(upper.encode(), "__FUNC__UPPER__first_name");
  ColumnSpec path{{}, ColumnSpec::JsonPath{{"a", "b"}, false}};
  EXPECT_EQ(path.encode(), "__JP_OBJ__a__b");
}

TEST(ColumnSpec, CaseColumns) {
  std::string doc = R"({"age":20,"score":1.0,"name":"Bo"})";
  auto case_spec = [](std::string_view json) { return "__CASE__" + std::string(json); };
  EXPECT_EQ(
      eval(
          case_spec(
              R"({"branches":[[{"var":"","field":"age","op":"Gte","val":18},"adult"]],"else_val":"minor"})"),
          doc),
      R"("adult")");
  // The same structures are accepted as positional arrays with space around them: the list of
  // branches, then the else value. Age 20 is not below 18, so the else value adult is the answer.
  EXPECT_EQ(eval(case_spec(R"( [[[["","age","Lt",18],"minor"]],"adult"] )"), doc), R"("adult")");
  // 1.0 = 1 under the coercing comparison.
  EXPECT_EQ(
      eval(
          case_spec(
              R"({"branches":[[{"var":"","field":"score","op":"Eq","val":1},"one"]],"else_val":null})"),
          doc),
      R"("one")");
  // A missing member compares as null.
  EXPECT_EQ(
      eval(
          case_spec(
              R"({"branches":[[{"var":"","field":"gone","op":"Eq","val":null},"was null"]],"else_val":0})"),
          doc),
      R"("was null")");
  // Null differs from 3 here, so the branch is taken; SQL's rule that a comparison with null is
  // unknown does not apply.
  EXPECT_EQ(
      eval(
          case_spec(
              R"({"branches":[[{"var":"","field":"gone","op":"Neq","val":3},"differs"]],"else_val":0})"),
          doc),
      R"("differs")");
  // ILike ignores case, so %b% matches the capital B of Bo.
  EXPECT_EQ(
      eval(
          case_spec(
              R"({"branches":[[{"var":"","field":"name","op":"ILike","val":"%b%"},"b"]],"else_val":0})"),
          doc),
      R"("b")");
  EXPECT_EQ(eval(case_spec(R"({"branches":[],"else_val":{"x":1}})"), doc), R"({"x":1})");
  // Text that is not a CASE is null for every row, never an error.
  for (const char* bad : {"", "{", "[1]", R"({"branches":[],"else_val":1} x)", "nonsense"}) {
    // One of the inputs is a complete CASE followed by a stray x, so the reader must refuse
    // leftover text and not stop at the closing brace.
    EXPECT_EQ(eval(case_spec(bad), doc), "null") << bad;
  }
}

TEST(ColumnSpec, ResolveFieldPath) {
  JsonValue doc = J(kDoc);
  EXPECT_EQ(write_json_value(*resolve_field_path("__JP_OBJ__meta__city", doc)), R"("Paris")");
  // The text form turns the number 36 into a string, while the plain name below returns the number
  // itself.
  EXPECT_EQ(write_json_value(*resolve_field_path("__JP_TEXT__age", doc)), R"("36")");
  EXPECT_EQ(write_json_value(*resolve_field_path("age", doc)), "36");
  // Any other marker text names a member of that exact name.
  EXPECT_EQ(write_json_value(*resolve_field_path("__AGG__SUM__age", doc)), R"("stored")");
  // The marker text is looked up as a name and the document has no such member, so the function is
  // not run.
  EXPECT_FALSE(resolve_field_path("__FUNC__UPPER__name", doc).has_value());
}

TEST(ColumnSpec, SplitPieces) {
  auto split = [](std::string_view s) {
    std::vector<std::string> out;
    for (std::string_view p : split_pieces(s)) out.emplace_back(p);
    return out;
  };
  // The scan takes the leftmost pair of underscores, so the third one belongs to the following
  // piece.
  EXPECT_EQ(split("a___b"), (std::vector<std::string>{"a", "_b"}));
  EXPECT_EQ(split("a____b"), (std::vector<std::string>{"a", "", "b"}));
  // A separator at the end still opens a last, empty piece.
  EXPECT_EQ(split("a__"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(split(""), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace qv
