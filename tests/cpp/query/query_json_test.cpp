/*
 * Checks the JSON form of query steps in both directions: steps built in code are written and
 * compared with exact text, and text is read back and compared with steps. Malformed text must
 * raise a JsonError whose message and position match to the letter. The small helpers at the top
 * turn a write into a string and an error into its message, so the tests can be plain tables. The
 * last tests apply the same checks to CASE records, comparison operators and score expressions. No
 * state passes between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_value.h"
#include "query/case_expr.h"
#include "query/score_expr.h"
#include "query/step.h"

namespace qv {
namespace {

std::string write(const Pipeline& p) {
  std::string out;
  write_pipeline_json(p, out);
  return out;
}

// A Step argument picks this overload and gives the bare step, while a Pipeline gives its steps
// inside an array; an empty pipeline is therefore "[]".
std::string write(const Step& s) {
  std::string out;
  s.write_json(out);
  return out;
}

// Errors raised by the step reader and by the closing finish() call both leave as exceptions,
// which step_error turns into text.
Step read_step(std::string_view text) {
  JsonReader r(text);
  Step s = Step::read_json(r);
  r.finish();
  return s;
}

// The message of the error that reading `text` as a step (or pipeline) raises.
std::string step_error(std::string_view text) {
  // Success falls through to "no error", so a row whose text is wrongly accepted shows up as a
  // mismatch instead of passing. Only JsonError is caught; another exception type would end the
  // test as a failure.
  try {
    read_step(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "no error";
}

// Takes the text of a whole array of steps, which the nesting test needs because the outer array
// counts as a level too.
std::string pipeline_error(std::string_view text) {
  try {
    parse_pipeline_json(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "no error";
}

// Builds (2 * rank) + -(Bm25Norm), so that a written expression has binary and unary nodes with
// children of their own.
ScoreExpr sum_expr() {
  return ScoreExpr::Add{ScoreExpr::Mul{ScoreExpr::Lit{2.0}, ScoreExpr::Field{"rank"}},
                        ScoreExpr::Neg{ScoreExpr::Bm25Norm{"body", "graph db", 1.5}}};
}

// One step of every kind, in declared order.
Pipeline every_step() {
  // The position in this list must equal the step's variant index, which the round-trip test
  // checks. A new step kind therefore goes in at its declared place, and both tests that expect 48
  // names have to change with it.
  Pipeline p;
  p.push_back(Step::One{42});
  // The second id is the largest 64-bit unsigned value; it would change if ids passed through a
  // double on the way.
  p.push_back(Step::Many{{1, 18446744073709551615ull}});
  p.push_back(Step::Collection{7});
  p.push_back(Step::All{});
  p.push_back(Step::Forward{9});
  p.push_back(Step::Backward{10});
  p.push_back(Step::Hops{3});
  p.push_back(Step::HopsTyped{11, 2, 4294967295u});
  p.push_back(Step::Leaves{});
  p.push_back(Step::Roots{});
  // The quote inside the string has to be escaped when written, or the text could not be read
  // back.
  p.push_back(Step::WhereEq{"name", JsonValue::string("a\"b")});
  p.push_back(Step::WhereNeq{"n", JsonValue::from_i64(-3)});
  p.push_back(Step::WhereGt{"age", 30.0});
  p.push_back(Step::WhereLt{"age", -0.5});
  p.push_back(Step::WhereGte{"age", 1e300});
  p.push_back(Step::WhereLte{"age", 0.0});
  p.push_back(Step::WhereBetween{"x", 1.0, 2.5});
  p.push_back(Step::WhereIn{"k", {JsonValue(), JsonValue::boolean(true), JsonValue::from_u64(1)}});
  p.push_back(Step::ArrayContains{"tags", {JsonValue::string("x")}});
  p.push_back(Step::Like{"title", "%db%", true});
  p.push_back(Step::StDWithin{52.5, 13.4, 1000.0});
  p.push_back(Step::StContainsPoint{1.0, 2.0});
  p.push_back(Step::StWithin{{{0.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}});
  // Empty lists are kept on purpose here and in Union, since a reader or writer can easily go
  // wrong on zero elements.
  p.push_back(Step::StContains{{}});
  p.push_back(Step::StIntersects{{{-1.0, -2.0}}});
  p.push_back(Step::StDistance{"geometry", 1.0, 2.0, 500.0});
  p.push_back(Step::StLength{"route", 10.0});
  p.push_back(Step::StPerimeter{"area", 20.0});
  p.push_back(Step::StArea{"area", 30.0});
  p.push_back(Step::VectorNear{"emb", {0.1f, -2.0f}, 5});
  p.push_back(Step::SearchFilter{"graph", std::nullopt});
  p.push_back(Step::Bm25Filter{"body", "graph", 0.25});
  p.push_back(Step::ScoreProject{{{sum_expr(), "score"}, {ScoreExpr::SearchScore{"q"}, "s"}}});
  p.push_back(Step::WhereIsNull{"deleted", true});
  p.push_back(Step::WhereNot{Step::Leaves{}});
  // Holds two branches, one with a single step and one with none, so an empty branch must survive
  // as an empty array and not vanish.
  p.push_back(Step::WhereOr{{{Step::WhereEq{"a", JsonValue::from_u64(1)}}, {}}});
  p.push_back(Step::Intersect{{Step::Collection{3}, Step::Take{1}}});
  p.push_back(Step::Union{{}});
  p.push_back(Step::Subtract{{Step::All{}}});
  p.push_back(Step::GroupBy{{"city", "zip"}});
  p.push_back(Step::Having{{Step::WhereGt{"__AGG__COUNT__*", 1.0}}});
  p.push_back(Step::Distinct{});
  p.push_back(Step::Sort{{{"age", true}, {"name", false}}});
  p.push_back(Step::SortByVector{"emb", {1.0f}, Metric::L1});
  p.push_back(Step::SortByExpr{ScoreExpr::StDistance{"geo", 1.0, 2.0}, true});
  p.push_back(Step::Skip{0});
  p.push_back(Step::Take{10});
  // The hex escape ends before the n, which is no hex digit, so the string holds one control
  // character. JSON allows such a character inside a string only in escaped form.
  p.push_back(Step::Select{{"name", "__AS__n\x01name"}});
  return p;
}

TEST(QueryJson, EveryStepKindRoundTripsAndCopiesDeeply) {
  Pipeline p = every_step();
  ASSERT_EQ(p.size(), 48u);
  // Ties each list position to the variant index; together with the count above, this shows that
  // no kind is repeated or skipped within the 48.
  for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].index(), i) << p[i].name();
  std::string text = write(p);
  Pipeline back = parse_pipeline_json(text);
  EXPECT_EQ(back, p);
  // Writing the re-read steps again catches a difference that the equality operator might not look
  // at.
  EXPECT_EQ(write(back), text);
  Pipeline copy = p;
  p.clear();
  // The original is cleared first, so a copy that merely pointed at nested steps or expressions
  // owned by it would no longer write the same text.
  EXPECT_EQ(write(copy), text);
}

TEST(QueryJson, ExactShapes) {
  struct Case {
    Step step;
    std::string_view text;
  };
  // Text is compared character by character, so the order of fields and the form of numbers are
  // part of the contract. A bound of 30.0 keeps its decimal point, object members given as b, a
  // come out as a, b, and NaN or infinity becomes null. 9007199254740993 is 2^53 + 1, which a
  // double would round to 9007199254740992. For SearchFilter, a zero and an absent value stay
  // apart as 0 and null.
  const Case cases[] = {
      {Step::Distinct{}, R"("Distinct")"},
      {Step::One{42}, R"({"One":42})"},
      {Step::Many{{1, 2}}, R"({"Many":[1,2]})"},
      {Step::HopsTyped{11, 1, 3}, R"({"HopsTyped":{"type_hash":11,"min_depth":1,"max_depth":3}})"},
      {Step::WhereGt{"age", 30.0}, R"({"WhereGt":["age",30.0]})"},
      {Step::WhereEq{"o", JsonValue::object(JsonValue::Object::from_members(
                              {{"b", JsonValue::from_u64(1)}, {"a", JsonValue()}}))},
       R"({"WhereEq":["o",{"a":null,"b":1}]})"},
      {Step::StWithin{{{1.0, 2.0}}}, R"({"StWithin":[[1.0,2.0]]})"},
      {Step::SearchFilter{"q", 0u}, R"({"SearchFilter":["q",0]})"},
      {Step::SearchFilter{"q", std::nullopt}, R"({"SearchFilter":["q",null]})"},
      {Step::WhereNot{Step::Leaves{}}, R"({"WhereNot":"Leaves"})"},
      {Step::WhereOr{{}}, R"({"WhereOr":[]})"},
      {Step::WhereOr{{{}, {Step::All{}}}}, R"({"WhereOr":[[],["All"]]})"},
      {Step::Sort{{{"a", true}}}, R"({"Sort":[["a",true]]})"},
      {Step::SortByVector{"e", {0.1f}, Metric::Dot},
       R"({"SortByVector":{"field":"e","query":[0.1],"metric":"Dot"}})"},
      {Step::SortByExpr{ScoreExpr::Div{ScoreExpr::Lit{1.0}, ScoreExpr::Field{"x"}}, false},
       R"({"SortByExpr":{"expr":{"Div":[{"Lit":1.0},{"Field":"x"}]},"ascending":false}})"},
      {Step::ScoreProject{{{ScoreExpr::VectorCosine{"e", {1.0f}}, "sim"}}},
       R"({"ScoreProject":[[{"VectorCosine":{"field":"e","query":[1.0]}},"sim"]]})"},
      {Step::WhereGt{"x", std::nan("")}, R"({"WhereGt":["x",null]})"},
      // A bound no double holds keeps its digits; one a double holds is written as before.
      {Step::WhereBetween{"n", RangeNumber(JsonValue::from_u64(9007199254740993u)), 3},
       R"({"WhereBetween":["n",9007199254740993,3.0]})"},
      {Step::VectorNear{"e", {1.0f / 0.0f}, 1},
       R"({"VectorNear":{"field":"e","query":[null],"k":1}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(c.step), c.text);
  }
  EXPECT_EQ(write(Pipeline{}), "[]");
}

TEST(QueryJson, AlternativeReadings) {
  // A step without payload may be a bare name or an object holding null; both give the same step.
  EXPECT_EQ(read_step(R"("Leaves")"), Step(Step::Leaves{}));
  EXPECT_EQ(read_step(R"( { "Leaves" : null } )"), Step(Step::Leaves{}));
  EXPECT_EQ(read_step(R"({"WhereGt":["age",30]})"), Step(Step::WhereGt{"age", 30.0}));
  EXPECT_EQ(read_step(R"({"WhereGt":["n",9007199254740993]})"),
            Step(Step::WhereGt{"n", RangeNumber(JsonValue::from_u64(9007199254740993u))}));
  // Guards the exact bound from the other side: had the reader gone through a double,
  // 9007199254740993 would have become 9007199254740992 and these two would be equal.
  EXPECT_NE(read_step(R"({"WhereGt":["n",9007199254740993]})"),
            Step(Step::WhereGt{"n", 9007199254740992.0}));
  Step hops = Step::HopsTyped{5, 1, 2};
  // Steps with named fields can also be read from an array in declared order, so 5, 1, 2 become
  // type_hash, min_depth and max_depth. In the object form the order is free, and an unknown key
  // is skipped with its whole nested value.
  EXPECT_EQ(read_step(R"({"HopsTyped":[5,1,2]})"), hops);
  EXPECT_EQ(read_step(R"({"HopsTyped":{"max_depth":2,"type_hash":5,"min_depth":1}})"), hops);
  EXPECT_EQ(
      read_step(
          R"({"HopsTyped":{"x":{"deep":[1,{"y":null}]},"type_hash":5,"min_depth":1,"max_depth":2}})"),
      hops);
  EXPECT_EQ(read_step(R"({"SearchFilter":["q",null]})"), Step(Step::SearchFilter{"q", {}}));
  EXPECT_EQ(read_step(R"({"SearchFilter":["q",0]})"), Step(Step::SearchFilter{"q", 0u}));
  // The metric follows the same rule as a step without payload: its name alone or an object
  // holding null. The integer 1 in the query is read as a float.
  EXPECT_EQ(read_step(R"({"SortByVector":{"field":"e","query":[1],"metric":{"L2":null}}})"),
            Step(Step::SortByVector{"e", {1.0f}, Metric::L2}));
  // The largest 32-bit value is still accepted; the error table below refuses 4294967296, one
  // above it.
  EXPECT_EQ(read_step(R"({"Hops":4294967295})"), Step(Step::Hops{4294967295u}));
}

TEST(QueryJson, ErrorMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Columns count from 1 and mark how far reading had got. In {"Leaves":0} the 0 is character 11,
  // a missing field is reported at the closing brace, a duplicate at the end of the second key,
  // and empty text gives column 0. A step object holds exactly one key, so {"Take":1,"Skip":2}
  // already fails at the comma, column 10. Rewording a message or reading one character further
  // breaks these rows.
  const Case cases[] = {
      {R"({"Leaves":0})", "invalid type: integer `0`, expected unit at line 1 column 11"},
      {R"("One")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"("WhereEq")", "invalid type: unit variant, expected tuple variant at line 1 column 9"},
      {R"("HopsTyped")", "invalid type: unit variant, expected struct variant at line 1 column 11"},
      {R"({"WhereGt":["age"]})",
       "invalid length 1, expected tuple variant Step::WhereGt with 2 elements at line 1 column "
       "17"},
      {R"({"WhereGt":["age",1,2]})", "trailing characters at line 1 column 21"},
      {R"({"WhereGt":["age",1,]})", "trailing comma at line 1 column 21"},
      {R"({"WhereGt":"age"})",
       "invalid type: string \"age\", expected tuple variant Step::WhereGt at line 1 column 16"},
      {R"({"HopsTyped":{"type_hash":1,"min_depth":2}})",
       "missing field `max_depth` at line 1 column 42"},
      {R"({"HopsTyped":{"type_hash":1,"type_hash":2}})",
       "duplicate field `type_hash` at line 1 column 39"},
      {R"({"HopsTyped":[1,2]})",
       "invalid length 2, expected struct variant Step::HopsTyped with 3 elements at line 1 column "
       "17"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Take":1,"Skip":2})", "expected value at line 1 column 10"},
      {R"({"Hops":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {R"({"Hops":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"Take":1.0})", "invalid type: floating point `1.0`, expected usize at line 1 column 11"},
      {R"({"One":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"One":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"WhereGt":["x",null]})", "invalid type: null, expected f64 at line 1 column 20"},
      {R"({"VectorNear":{"field":"e","query":[null],"k":1}})",
       "invalid type: null, expected f32 at line 1 column 40"},
      {R"({"Like":["f","p",1]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {R"({"Sort":[["a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 13"},
      {R"({"StWithin":[[1.0]]})",
       "invalid length 1, expected an array of length 2 at line 1 column 17"},
      {R"({"GroupBy":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 14"},
      {R"({"SortByVector":{"field":"e","query":[],"metric":"Manhattan"}})",
       "unknown variant `Manhattan`, expected one of `Cosine`, `L2`, `Dot`, `L1` at line 1 column "
       "60"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
      {R"({"One")", "EOF while parsing an object at line 1 column 6"},
      {R"({"One":1)", "EOF while parsing an object at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"One" 1})", "expected `:` at line 1 column 8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_error(c.text), c.message) << c.text;
  }
}

TEST(QueryJson, UnknownVariantListsEveryNameInOrder) {
  std::string message = step_error(R"({"one":1})");
  // rfind with start 0 can match only at the beginning, which makes this a prefix test. It also
  // shows that names are case-sensitive, since "one" is not taken for "One".
  EXPECT_EQ(message.rfind(
                "unknown variant `one`, expected one of `One`, `Many`, `Collection`, `All`, ", 0),
            0u);
  EXPECT_NE(message.find("`Skip`, `Take`, `Select` at line 1 column 6"), std::string::npos);
  size_t names = 0;
  // Counts the separators between quoted names: 48 names have 47 of them, hence the added 1 below.
  // The comma after the unknown name is followed by the word "expected", so it is not counted.
  for (size_t pos = message.find("`, `"); pos != std::string::npos;
       pos = message.find("`, `", pos + 1)) {
    ++names;
  }
  EXPECT_EQ(names + 1, 48u);
  // The same kind of list for score expressions; the match stops at the word "at", which leaves
  // the column unchecked.
  std::string score = step_error(R"({"SortByExpr":{"expr":{"Pow":1},"ascending":true}})");
  EXPECT_NE(score.find("expected one of `Lit`, `Field`, `Bm25`, `Bm25Norm`, `SearchScore`, "
                       "`VectorCosine`, `VectorL2`, `VectorDot`, `VectorL1`, `StDistance`, `Add`, "
                       "`Sub`, `Mul`, `Div`, `Neg` at"),
            std::string::npos)
      << score;
}

TEST(QueryJson, NestingBudget) {
  // Wraps Leaves in n WhereNot steps inside an array; chain(1) is [{"WhereNot":"Leaves"}].
  auto chain = [](int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += R"({"WhereNot":)";
    text += R"("Leaves")";
    for (int i = 0; i < n; ++i) text += "}";
    return text + "]";
  };
  // The array opens one level and each WhereNot another, so chain(126) opens 127 levels and
  // passes, while chain(127) opens 128 and is refused. The depth of 127 below counts steps
  // instead: 126 WhereNot and the Leaves inside.
  Pipeline p = parse_pipeline_json(chain(126));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].depth(), 127u);
  EXPECT_EQ(write(p), chain(126));
  EXPECT_NE(pipeline_error(chain(127)).find("recursion limit exceeded"), std::string::npos);
  // A deep JSON value inside a step takes from the same budget.
  std::string deep = R"([{"WhereEq":["f",)" + std::string(125, '[') + std::string(125, ']') + "]}]";
  // Array, step object and WhereEq payload open three levels, and the value adds 125, which makes
  // 128 again.
  EXPECT_NE(pipeline_error(deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(QueryJson, CaseRecords) {
  PlainCase c;
  c.branches.push_back(
      {CaseCond{"v", "age", CmpOp::Gte, JsonValue::from_u64(18)}, JsonValue::string("adult")});
  c.else_val = JsonValue::string("minor");
  std::string text;
  c.write_json(text);
  EXPECT_EQ(
      text,
      R"({"branches":[[{"var":"v","field":"age","op":"Gte","val":18},"adult"]],"else_val":"minor"})");
  JsonReader r(text);
  EXPECT_EQ(PlainCase::read_json(r), c);
  // The array form works at both levels: the outer array holds the branches and then else_val, and
  // the condition is var, field, op and val in that order.
  JsonReader arr(R"([[[["v","age","Gte",18],"adult"]],"minor"])");
  EXPECT_EQ(PlainCase::read_json(arr), c);
  JsonReader bad(R"({"var":"v","field":"f","op":"Eq"})");
  try {
    CaseCond::read_json(bad);
    // Reached only if the read raised nothing; without it, wrongly accepted input would pass the
    // test unnoticed.
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "missing field `val` at line 1 column 33");
  }
  JsonReader short_arr(R"(["v","f"])");
  try {
    CaseCond::read_json(short_arr);
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid length 2, expected struct CaseCond with 4 elements at line 1 column 8");
  }
  // Like is a step kind but not a comparison operator, so it must be refused here with the seven
  // operator names.
  JsonReader op(R"("Like")");
  try {
    read_cmp_op_json(op);
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(),
                 "unknown variant `Like`, expected one of `Eq`, `Neq`, `Lt`, `Gt`, `Lte`, `Gte`, "
                 "`ILike` at line 1 column 6");
  }
}

// A variant with one field must say "1 element" in the singular, unlike the "2 elements" and "3
// elements" expected in the error table.
TEST(QueryJson, ScoreExprSingleFieldLengthText) {
  std::string msg = step_error(R"({"SortByExpr":{"expr":{"SearchScore":[]},"ascending":true}})");
  EXPECT_NE(
      msg.find(
          "invalid length 0, expected struct variant ScoreExpr::SearchScore with 1 element at"),
      std::string::npos)
      << msg;
}

}  // namespace
}  // namespace qv
