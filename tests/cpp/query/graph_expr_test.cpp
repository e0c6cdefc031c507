/*
 * Checks the expression trees that graph queries evaluate: output expressions over a group of
 * rows, numeric and string expressions over one row, and score expressions over a node with its
 * score tables. Much of it fixes what happens to missing values, which count as zero in some
 * evaluators, drop the row in others and remove the score in others again. Further tests cover
 * exact minimum and maximum of large integers and the queries that ask which names a tree
 * mentions. The final test builds trees up to the nesting limit and checks that one more level
 * throws.
 */
#include "query/graph_expr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "query/date_time.h"
#include "query/score_expr.h"
#include "query/step.h"

namespace qv {
namespace {

JsonValue J(std::string_view text) { return parse_json(text); }

// Builds a row that binds a single variable to the parsed JSON.
RowMap row(std::string_view var, std::string_view json) {
  RowMap r;
  r.emplace(std::string(var), J(json));
  return r;
}

// Goes through the writer so that number types stay visible: a double prints as 3.0 and an integer
// as 3.
std::string eval(const OutputExpr::Variant& e, const std::vector<RowMap>& group) {
  return write_json_value(eval_sql_expr(OutputExpr{e}, group));
}

NumExpr prop(const char* v, const char* p) { return NumExpr::Prop{v, p}; }

TEST(GraphExpr, Aggregates) {
  // The middle row holds the text "nan", not a number. It still counts as a row for Count.
  std::vector<RowMap> g = {row("n", R"({"x":3})"), row("n", R"({"x":"nan"})"),
                           row("n", R"({"x":1})")};
  std::vector<RowMap> empty;
  EXPECT_EQ(eval(OutputExpr::Count{}, g), "3");
  EXPECT_EQ(eval(OutputExpr::Count{}, empty), "0");
  EXPECT_EQ(eval(OutputExpr::Sum{prop("n", "x")}, g), "4.0");
  // Without rows a sum is 0.0, while average, minimum and maximum have no value and give null.
  EXPECT_EQ(eval(OutputExpr::Sum{prop("n", "x")}, empty), "0.0");
  EXPECT_EQ(eval(OutputExpr::Avg{prop("n", "x")}, empty), "null");
  EXPECT_EQ(eval(OutputExpr::Min{prop("n", "x")}, empty), "null");
  EXPECT_EQ(eval(OutputExpr::Max{prop("n", "x")}, empty), "null");
  // The string is no number: every value aggregate passes its row over.
  EXPECT_EQ(eval(OutputExpr::Avg{prop("n", "x")}, g), "2.0");
  EXPECT_EQ(eval(OutputExpr::Min{prop("n", "x")}, g), "1.0");
  EXPECT_EQ(eval(OutputExpr::CountValue{prop("n", "x")}, g), "2");
  EXPECT_EQ(eval(OutputExpr::CountValue{prop("n", "x")}, empty), "0");
  // A missing operand skips the row; a zero divisor of numbers still gives 0.
  NumExpr over_y = NumExpr::Div{prop("n", "x"), prop("n", "y")};
  // The rows give 4 / 2 = 2, nothing, 5 / 0 = 0 and nothing. The last is skipped although its
  // divisor is zero, because its x is missing.
  std::vector<RowMap> div = {row("n", R"({"x":4,"y":2})"), row("n", R"({"x":4})"),
                             row("n", R"({"x":5,"y":0})"), row("n", R"({"y":0})")};
  EXPECT_EQ(eval(OutputExpr::Sum{over_y}, div), "2.0");
  // The zero from the third row counts toward the average: (2 + 0) / 2 = 1.
  EXPECT_EQ(eval(OutputExpr::Avg{over_y}, div), "1.0");
  EXPECT_EQ(eval(OutputExpr::Sum{prop("n", "none")}, div), "0.0");
  EXPECT_EQ(eval(OutputExpr::Avg{prop("n", "none")}, div), "null");
  // NaN is passed over by MIN; an infinite result is null.
  std::vector<RowMap> mixed = {row("n", R"({"x":3})"), row("n", R"({"x":1})")};
  EXPECT_EQ(eval(OutputExpr::Min{prop("n", "x")}, mixed), "1.0");
  // 1 / 1e-320 exceeds the range of a double and becomes infinite, which JSON cannot express.
  EXPECT_EQ(eval(OutputExpr::Max{NumExpr::Div{NumExpr::Lit{1.0}, NumExpr::Lit{1e-320}}}, mixed),
            "null");
  // Rows evaluating to 3, NaN (inf - inf) and 1.
  NumExpr big_w = NumExpr::Mul{prop("n", "w"), NumExpr::Lit{1e308}};
  NumExpr with_nan = NumExpr::Add{prop("n", "x"), NumExpr::Sub{big_w, big_w}};
  std::vector<RowMap> nan_rows = {row("n", R"({"x":3,"w":1})"), row("n", R"({"x":0,"w":10})"),
                                  row("n", R"({"x":1,"w":1})")};
  EXPECT_EQ(eval(OutputExpr::Min{with_nan}, nan_rows), "1.0");
  EXPECT_EQ(eval(OutputExpr::Max{with_nan}, nan_rows), "3.0");
  // Unlike the extremes, a sum does not pass over NaN, so the total has no JSON number and is
  // written as null.
  EXPECT_EQ(eval(OutputExpr::Sum{with_nan}, nan_rows), "null");
  std::vector<RowMap> distinct = {row("n", R"({"p":1})"),   row("n", R"({"p":1.0})"),
                                  row("n", R"({"p":"1"})"), row("n", R"({"p":1})"),
                                  row("n", R"({"q":1})"),   row("m", R"({"p":7})"),
                                  row("n", R"({"p":null})")};
  EXPECT_EQ(eval(OutputExpr::CountDistinct{{"n", "p"}}, distinct), "3");
}

// The extreme answers the same whatever order the numbers come in: an integer beyond 2^53
// against doubles equal to its rounding, against its exact neighbours, and after being
// displaced and met again.
TEST(NumberExtreme, ExactWhateverTheOrder) {
  struct Case {
    std::vector<std::string_view> numbers;
    std::string_view min, max;
  };
  // 9007199254740993 is 2^53 + 1 and rounds to 9007199254740992 as a double, so comparing through
  // doubles would call the two equal and let arrival order decide. Small integers come back as
  // doubles, 5 as 5.0, whereas the integers beyond 2^53 in these rows keep their digits.
  const std::vector<Case> cases = {
      {{"9007199254740993", "9007199254740992.0"}, "9007199254740992.0", "9007199254740993"},
      {{"9007199254740993", "9007199254740994.0"}, "9007199254740993", "9007199254740994.0"},
      {{"9007199254740995", "9007199254740993", "9007199254740994"},
       "9007199254740993",
       "9007199254740995"},
      {{"-9007199254740993", "-9007199254740992", "5"}, "-9007199254740993", "5.0"},
      {{"18446744073709551615", "-9223372036854775808", "1.5"},
       "-9223372036854775808",
       "18446744073709551615"},
      {{"3", "-2", "2.5"}, "-2.0", "3.0"},
      {{}, "null", "null"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> order = c.numbers;
    // next_permutation visits every order only when it starts from the lowest one. The sort
    // compares text, not numeric value, and that is enough here.
    std::sort(order.begin(), order.end());
    // The body runs before the test for another order, so the empty list is checked once too.
    do {
      // The flag picks the direction: false keeps the smallest number, true the largest.
      NumberExtreme lo(false), hi(true);
      for (std::string_view n : order) {
        lo.add_value(J(n));
        hi.add_value(J(n));
      }
      EXPECT_EQ(write_json_value(lo.finish()), c.min) << order.size();
      EXPECT_EQ(write_json_value(hi.finish()), c.max) << order.size();
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(GraphExpr, PathFoldsAndReads) {
  std::vector<RowMap> g = {row("p", R"({"w":[1,"x",2.5],"e":[],"s":["a","b"],"two":[2,3],
                                        "length":2,"nodes":[{"id":1}]})")};
  // The string inside w is skipped by the folds: the sum is 1 + 2.5 = 3.5 and the average divides
  // by 2, not 3.
  EXPECT_EQ(eval(OutputExpr::PathSum{{"p", "w"}}, g), "3.5");
  EXPECT_EQ(eval(OutputExpr::PathAvg{{"p", "w"}}, g), "1.75");
  EXPECT_EQ(eval(OutputExpr::PathMin{{"p", "w"}}, g), "1.0");
  EXPECT_EQ(eval(OutputExpr::PathMax{{"p", "w"}}, g), "2.5");
  // An empty path sums to null, unlike Sum over no rows, which gives 0.0.
  EXPECT_EQ(eval(OutputExpr::PathSum{{"p", "e"}}, g), "null");
  EXPECT_EQ(eval(OutputExpr::PathProduct{{"p", "two"}}, g), "6.0");
  EXPECT_EQ(eval(OutputExpr::PathFirst{{"p", "e"}}, g), "null");
  EXPECT_EQ(eval(OutputExpr::PathFirst{{"p", "s"}}, g), R"("a")");
  EXPECT_EQ(eval(OutputExpr::PathLast{{"p", "s"}}, g), R"("b")");
  // The length counts all three elements, the string included.
  EXPECT_EQ(eval(OutputExpr::ArrayLength{{"p", "w"}}, g), "3");
  // The member called length holds a number, and something that is not an array has no array
  // length.
  EXPECT_EQ(eval(OutputExpr::ArrayLength{{"p", "length"}}, g), "null");
  EXPECT_EQ(eval(OutputExpr::PathAttr{"p", OutputExpr::PathAttribute::Length}, g), "2");
  EXPECT_EQ(eval(OutputExpr::PathAttr{"p", OutputExpr::PathAttribute::Nodes}, g), R"([{"id":1}])");
  // The value has no relationships member, so the attribute reads as null, not as an empty list.
  EXPECT_EQ(eval(OutputExpr::PathAttr{"p", OutputExpr::PathAttribute::Relationships}, g), "null");
  EXPECT_EQ(eval(OutputExpr::Prop{{"p", "length"}}, g), "2");
  EXPECT_EQ(eval(OutputExpr::Prop{{"q", "length"}}, g), "null");
  EXPECT_EQ(eval(OutputExpr::Var{"p"}, {}), "null");
}

TEST(GraphExpr, CaseAgesAndText) {
  OutputExpr::Case c;
  c.else_val = J(R"("else")");
  // The default JsonValue is null, so this branch asks whether m.age is null.
  c.branches.push_back({CaseCond{"m", "age", CmpOp::Eq, JsonValue()}, J(R"("no m")")});
  c.branches.push_back({CaseCond{"n", "age", CmpOp::Gte, J("18")}, J(R"("adult")")});
  std::vector<RowMap> g = {row("n", R"({"age":20})")};
  // Both branches hold for this row, so the result also shows that the first match wins.
  EXPECT_EQ(eval(c, g), R"("no m")");  // a variable that is not in the row compares null
  // With the first branch gone, evaluation reaches the age test, and 20 is at least 18.
  c.branches.erase(c.branches.begin());
  EXPECT_EQ(eval(c, g), R"("adult")");
  // With no rows n.age has nothing to read, the comparison fails and the else value is used.
  EXPECT_EQ(eval(c, {}), R"("else")");

  int64_t now = now_epoch_seconds();
  std::vector<RowMap> dates = {row("n", R"({"d":"2024-02-30","z":0,"t":true})")};
  // 2024-02-30 does not exist and runs over to 2024-03-01, which is 1709251200 seconds.
  // parse_date_time refuses such a day, so ages follow a looser reading.
  EXPECT_EQ(eval(OutputExpr::AgeDays{{"n", "d"}}, dates),
            std::to_string((now - 1709251200) / 86400));
  // A number is taken as seconds since 1970, so 0 gives the hours since then.
  EXPECT_EQ(eval(OutputExpr::AgeHours{{"n", "z"}}, dates), std::to_string(now / 3600));
  // A boolean is not a time, so the age is null.
  EXPECT_EQ(eval(OutputExpr::AgeDays{{"n", "t"}}, dates), "null");
  JsonValue n = eval_sql_expr(OutputExpr{OutputExpr::Now{}}, {});
  ASSERT_TRUE(n.is_u64());
  // The subtraction is unsigned: a clock value earlier than the saved one would wrap to a huge
  // number and fail, so this checks both directions with 5 seconds of slack.
  EXPECT_LE(*n.as_u64() - static_cast<uint64_t>(now), 5u);

  RowMap r = row("n", R"({"a":"x","e":"","o":{"b":[1,2],"a":null},"f":1.5,"nul":null})");
  auto str = [&](StrExpr e) { return eval_str_expr(e, r); };
  StrExpr a = StrExpr::Prop{"n", "a"}, e = StrExpr::Prop{"n", "e"}, b = StrExpr::Lit{"b"};
  // The empty string is left out together with its separator; otherwise the result would be x--b.
  EXPECT_EQ(str(StrExpr::ConcatWs{"-", {a, e, b}}), "x-b");
  EXPECT_EQ(str(StrExpr::Concat{{a, e, b}}), "xb");
  // Coalesce passes over empty text as well as null.
  EXPECT_EQ(str(StrExpr::Coalesce{{e, StrExpr::Prop{"n", "nul"}, StrExpr::Lit{"z"}}}), "z");
  EXPECT_EQ(str(StrExpr::Coalesce{{}}), "");
  EXPECT_EQ(str(StrExpr::Prop{"n", "f"}), "1.5");
  // An object turns into compact JSON with its members in key order, so a comes before b although
  // the source has b first.
  EXPECT_EQ(str(StrExpr::Prop{"n", "o"}), R"({"a":null,"b":[1,2]})");
  // Lowercasing has to handle letters outside ASCII.
  EXPECT_EQ(str(StrExpr::Lower{StrExpr::Lit{"ÄB"}}), "äb");
  EXPECT_EQ(eval(OutputExpr::Text{StrExpr::Prop{"n", "a"}}, {r}), R"("x")");
  // Without a row the output is null, not empty text.
  EXPECT_EQ(eval(OutputExpr::Text{StrExpr::Prop{"n", "a"}}, {}), "null");
}

TEST(GraphExpr, NumericExpressionsAndShapes) {
  RowMap r = row("n", R"({"x":4,"s":"5"})");
  // Besides the variable n, the row has a column that is a bare number, which Col reads by name.
  r.emplace("total", J("10"));
  auto num = [&](RowExpr e) { return write_json_value(eval_arith_expr(e, r)); };
  EXPECT_EQ(num(RowExpr::Div{RowExpr::Lit{1.0}, RowExpr::Lit{0.0}}), "0.0");
  // A missing property counts as 0 in arithmetic, so this is 4 * 0.
  EXPECT_EQ(num(RowExpr::Mul{RowExpr::Prop{"n", "x"}, RowExpr::Prop{"n", "gone"}}), "0.0");
  // The string "5" is not converted and counts as 0, leaving 10.
  EXPECT_EQ(num(RowExpr::Add{RowExpr::Col{"total"}, RowExpr::Prop{"n", "s"}}), "10.0");
  // A bare reference hands back the stored JSON as it is; operands turn into numbers only under an
  // operator.
  EXPECT_EQ(num(RowExpr::Col{"n"}), R"({"s":"5","x":4})");
  EXPECT_EQ(num(RowExpr::Prop{"n", "s"}), R"("5")");
  EXPECT_EQ(num(RowExpr::Col{"absent"}), "null");
  // NaN is not a zero divisor, so the division is carried out and its NaN result becomes null.
  EXPECT_EQ(num(RowExpr::Div{RowExpr::Lit{1.0}, RowExpr::Lit{std::nan("")}}), "null");

  NumExpr e = NumExpr::Sub{NumExpr::Mul{prop("n", "x"), NumExpr::Lit{2.0}}, prop("m", "y")};
  // The row has no m, so m.y counts as 0 and the result is 4 * 2 - 0 = 8. The counted form below
  // refuses to answer for the same row.
  EXPECT_EQ(eval_num_expr(e, r), 8.0);
  // The name x appears twice on purpose: the first entry must win, so 3 * 2 - 3 gives 3 and not 9.
  std::vector<std::pair<std::string, std::optional<double>>> props = {{"x", 3.0}, {"x", 9.0}};
  EXPECT_EQ(eval_num_counted(e, r), std::nullopt);  // m.y is missing
  NumExpr n_only = NumExpr::Sub{NumExpr::Mul{prop("n", "x"), NumExpr::Lit{2.0}}, prop("n", "x")};
  EXPECT_EQ(eval_score_node(n_only, PropertyRow{"n", props}), 3.0);
  // The property row stands for n alone, so the reference to m leaves no score.
  EXPECT_EQ(eval_score_node(e, PropertyRow{"n", props}), std::nullopt);
  // An empty first entry must end the search; falling through to the second x would give 9.
  props[0].second = std::nullopt;
  EXPECT_EQ(eval_score_node(n_only, PropertyRow{"n", props}), std::nullopt);
  // A variable leads to a place in ids, and the id found there leads to its payload. So n reads
  // node 7 and m reads node 8, giving 5 * 2 - 1 = 9.
  absl::flat_hash_map<std::string, size_t> positions = {{"n", 0}, {"m", 1}};
  absl::flat_hash_map<uint64_t, JsonValue> payloads = {{7, J(R"({"x":5})")}, {8, J(R"({"y":1})")}};
  std::vector<uint64_t> ids = {7, 8};
  IdRow id_row{ids, &positions, &payloads};
  EXPECT_EQ(eval_row_score(e, id_row), 9.0);
  EXPECT_EQ(lookup_row_value(id_row, "z", "x"), nullptr);

  // Fields are reported in the order in which they stand in the expression, left to right.
  EXPECT_EQ(collect_condition_fields(e),
            (std::vector<std::pair<std::string, std::string>>{{"n", "x"}, {"m", "y"}}));
  EXPECT_TRUE(condition_mentions_name(e, "m"));
  EXPECT_FALSE(condition_mentions_name(e, "q"));
  StrExpr s = StrExpr::Lower{StrExpr::Concat{{StrExpr::Lit{"a"}, StrExpr::Prop{"p", "k"}}}};
  EXPECT_TRUE(expr_tree_mentions_name(s, "p"));
  // The text of a literal is not a name, even when it looks like one.
  EXPECT_FALSE(expr_tree_mentions_name(s, "a"));
  OutputExpr::Case c;
  c.else_val = J(R"("n")");
  c.branches.push_back({CaseCond{"v", "f", CmpOp::Eq, JsonValue()}, JsonValue()});
  EXPECT_TRUE(expr_references_column(OutputExpr{c}, "v"));
  // The else value is the string "n", which is data and not a reference to a column.
  EXPECT_FALSE(expr_references_column(OutputExpr{c}, "n"));
  EXPECT_TRUE(expr_references_column(OutputExpr{OutputExpr::Sum{e}}, "m"));
  EXPECT_FALSE(expr_references_column(OutputExpr{OutputExpr::Count{}}, "n"));
  EXPECT_TRUE(expr_references_column(OutputExpr{OutputExpr::PathAttr{"p", {}}}, "p"));
  EXPECT_TRUE(expr_references_column(OutputExpr{OutputExpr::Text{s}}, "p"));
}

TEST(ScoreExprEval, Leaves) {
  Bm25Table bm25;
  // Node 1 has a score for this field and query text, and node 2 has an explicit 0.
  bm25[{"body", "graph"}] = {{1, 3.0}, {2, 0.0}};
  VectorScoreTable vectors;
  // The key combines metric, field and query vector, so two queries on the same field have
  // separate tables.
  vectors[VectorScoreKey(Metric::Cosine, "emb", {1.0f})] = {{1, 0.5f}};
  vectors[VectorScoreKey(Metric::Cosine, "emb", {-7.0f, 2.0f})] = {{1, 0.25f}};
  ScoreInputs in{&bm25, &vectors, [](uint64_t id, std::string_view q) {
                   return q == "x" ? static_cast<double>(id) : 0.0;
                 }};
  JsonValue doc = J(R"({"rank":2,"s":"5","a.b":7,"a":{"b":1},
                       "geometry":{"type":"Point","coordinates":[13.4,52.5]}})");
  auto score = [&](ScoreExpr e, uint64_t id = 1) { return e.evaluate(id, doc, in); };
  EXPECT_EQ(score(ScoreExpr::Field{"rank"}), 2.0);
  // A string member scores 0 and is not parsed as a number.
  EXPECT_EQ(score(ScoreExpr::Field{"s"}), 0.0);
  // The dotted name is one member holding 7; following it as a path would give 1.
  EXPECT_EQ(score(ScoreExpr::Field{"a.b"}), 7.0);
  EXPECT_EQ(score(ScoreExpr::Bm25{"body", "graph"}), 3.0);
  // A text query without a table scores 0, whereas a missing vector score below gives no value at
  // all.
  EXPECT_EQ(score(ScoreExpr::Bm25{"body", "other"}), 0.0);
  // With a score of 3 and a constant of 1 this is 3 / (3 + 1) = 0.75.
  EXPECT_EQ(score(ScoreExpr::Bm25Norm{"body", "graph", 1.0}), 0.75);
  EXPECT_EQ(score(ScoreExpr::Bm25Norm{"body", "graph", 1.0}, 2), 0.0);
  EXPECT_EQ(score(ScoreExpr::VectorCosine{"emb", {1.0f}}), 0.5);
  // The query vector is part of the key: each query reads its own scores.
  EXPECT_EQ(score(ScoreExpr::VectorCosine{"emb", {-7.0f, 2.0f}}), 0.25);
  // No vector for the node, no table for the query or metric, or no tables at all: no score,
  // and none for any arithmetic over it, a zero divisor included.
  EXPECT_EQ(score(ScoreExpr::VectorCosine{"emb", {1.0f}}, 2), std::nullopt);
  EXPECT_EQ(score(ScoreExpr::VectorCosine{"emb", {2.0f}}), std::nullopt);
  EXPECT_EQ(score(ScoreExpr::VectorL2{"emb", {1.0f}}), std::nullopt);
  EXPECT_EQ(ScoreExpr(ScoreExpr::VectorDot{"emb", {1.0f}}).evaluate(1, doc, ScoreInputs{}),
            std::nullopt);
  const ScoreExpr none = ScoreExpr::VectorL1{"emb", {1.0f}};
  const ScoreExpr one = ScoreExpr::Lit{1.0};
  // The missing operand appears on either side, under a multiplication by zero and above a zero
  // divisor, because a shortcut that returns 0 would hide the missing score.
  for (const ScoreExpr& e :
       {ScoreExpr(ScoreExpr::Add{none, one}), ScoreExpr(ScoreExpr::Sub{one, none}),
        ScoreExpr(ScoreExpr::Mul{none, ScoreExpr::Lit{0.0}}),
        ScoreExpr(ScoreExpr::Div{one, none}), ScoreExpr(ScoreExpr::Div{none, ScoreExpr::Lit{0.0}}),
        ScoreExpr(ScoreExpr::Neg{none})}) {
    EXPECT_EQ(score(e), std::nullopt);
  }
  EXPECT_EQ(score(ScoreExpr::Add{ScoreExpr::VectorCosine{"emb", {1.0f}}, one}), 1.5);
  EXPECT_EQ(score(ScoreExpr::SearchScore{"x"}, 9), 9.0);
  // Without a search callback the score is 0, not a missing value.
  EXPECT_EQ(ScoreExpr(ScoreExpr::SearchScore{"x"}).evaluate(9, doc, ScoreInputs{}), 0.0);
  EXPECT_EQ(score(ScoreExpr::StDistance{"nowhere", 0.0, 0.0}), std::nullopt);
  // The arguments are latitude, then longitude, while the stored point has longitude first.
  // Swapping them would break this near-zero distance.
  EXPECT_NEAR(score(ScoreExpr::StDistance{"geometry", 52.5, 13.4}).value(), 0.0, 1e-6);
  // A tenth of a degree of longitude is about 11.1 km at the equator and shrinks by the cosine of
  // 52.5 degrees, about 0.61, to near 6.8 km. The result is in metres.
  EXPECT_NEAR(score(ScoreExpr::StDistance{"geometry", 52.5, 13.5}).value(), 6780.0, 30.0);
  // Arithmetic: a zero divisor gives 0 without evaluating the dividend.
  ScoreExpr nan = ScoreExpr::Div{ScoreExpr::Lit{0.0}, ScoreExpr::Lit{std::nan("")}};
  // A NaN that comes from arithmetic stays a value; it is not treated as a missing score.
  EXPECT_TRUE(std::isnan(*score(nan)));
  EXPECT_EQ(score(ScoreExpr::Div{nan, ScoreExpr::Lit{0.0}}), 0.0);
  // Negative zero counts as zero, so the result is 0 and not minus infinity.
  EXPECT_EQ(score(ScoreExpr::Div{ScoreExpr::Lit{1.0}, ScoreExpr::Lit{-0.0}}), 0.0);
  EXPECT_EQ(score(ScoreExpr::Sub{ScoreExpr::Lit{1.0}, ScoreExpr::Neg{ScoreExpr::Field{"rank"}}}),
            3.0);
}

TEST(QueryNesting, BoundedAtConstruction) {
  Step s = Step::Leaves{};
  // A leaf has depth 1, so starting at 1 leaves s exactly at the limit, where any further wrapper
  // has to throw.
  for (uint32_t i = 1; i < kMaxQueryNesting; ++i) s = Step(Step::WhereNot{s});
  EXPECT_EQ(s.depth(), kMaxQueryNesting);
  EXPECT_THROW(Step(Step::WhereNot{s}), NestingError);
  EXPECT_THROW(Step(Step::Intersect{{s}}), NestingError);
  // The deep step sits in the second branch behind an empty one, so the depth must be the largest
  // over all branches.
  EXPECT_THROW(Step(Step::WhereOr{{{}, {Step::All{}, s}}}), NestingError);
  // Score expressions count toward the step that holds them.
  ScoreExpr e = ScoreExpr::Lit{1.0};
  for (uint32_t i = 1; i < kMaxQueryNesting; ++i) e = ScoreExpr(ScoreExpr::Neg{e});
  EXPECT_THROW(ScoreExpr(ScoreExpr::Add{e, ScoreExpr::Lit{0.0}}), NestingError);
  // The expression alone is within the limit, but the step around it adds a level.
  EXPECT_THROW(Step(Step::SortByExpr{e, true}), NestingError);
  NumExpr n = NumExpr::Lit{1.0};
  for (uint32_t i = 1; i < kMaxQueryNesting; ++i) n = NumExpr(NumExpr::Add{n, NumExpr::Lit{1.0}});
  EXPECT_THROW(NumExpr(NumExpr::Mul{n, n}), NestingError);
  StrExpr t = StrExpr::Lit{"a"};
  for (uint32_t i = 1; i < kMaxQueryNesting; ++i) t = StrExpr(StrExpr::Lower{t});
  EXPECT_THROW(StrExpr(StrExpr::Concat{{StrExpr::Lit{"b"}, t}}), NestingError);
  // The deepest allowed values copy, write and evaluate.
  Step copy = s;
  EXPECT_EQ(copy, s);
  std::string text;
  copy.write_json(text);
  // 127 wrappers surround the 8 characters of "Leaves" with its quotes, which ties this line to a
  // limit of 128. Changing the limit means changing this number.
  EXPECT_EQ(text.size(), 127 * std::string(R"({"WhereNot":})").size() + 8);
  RowMap empty;
  // The tree starts with 1 and adds 1 another 127 times.
  EXPECT_EQ(eval_num_expr(n, empty), 128.0);
}

}  // namespace
}  // namespace qv
