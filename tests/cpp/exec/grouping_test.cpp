/*
 * Pins down how grouped and ungrouped aggregate queries turn documents into output rows, from
 * decoding a column name to the finished value. Documents are parsed from JSON, fed one by one
 * into accumulators or a group table, or stored in a database and aggregated by id. Results are
 * mostly compared as JSON text, so 3 and 3.0 count as different outcomes and member order matters
 * too. The last tests cover removal of duplicate rows and scores computed over graph rows, where
 * text is read by different rules than in the accumulators.
 */
#include "exec/grouping.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"

namespace qv {
namespace {

std::string text(const std::optional<JsonValue>& v) { return v ? write_json_value(*v) : "<none>"; }
std::string text(const ResultRow& r) { return text(r.payload); }

std::vector<std::string> texts(const std::vector<ResultRow>& rows) {
  std::vector<std::string> out;
  for (const ResultRow& r : rows) out.push_back(text(r));
  return out;
}

TEST(ColumnNames, OutputNameTable) {
  // The byte 0x01 ends an alias: with it the alias is the name, without it everything after __AS__
  // is. Aggregate names come out in lower case, COUNTD shares the name "count" with COUNT, and a
  // name of no known form, such as __FUNC__, passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"price", "price"},
      {"a", "a"},
      {"__AS__total\x01__AGG__SUM__price", "total"},
      {"__AS__n\x01name", "n"},
      {"__AS__noend", "noend"},
      {"__AGG__SUM__price", "sum"},
      {"__AGG__Avg__x", "avg"},
      {"__AGG__countd__x", "count"},
      {"__AGG__COUNTD__x", "count"},
      {"__AGG__COUNT", "count"},
      {"__AGG____x", "agg"},
      {"__JP_TEXT__a__b__c", "c"},
      {"__JP_OBJ__a__b", "b"},
      {"__CASE__{}", "case"},
      {"__ST_AsGeoJSON__geom", "geom"},
      {"__FUNC__LOWER__name", "__FUNC__LOWER__name"},
      {"__ST_Centroid__geom", "__ST_Centroid__geom"},
  };
  for (const auto& [column, name] : cases) EXPECT_EQ(column_output_name(column), name) << column;
}

TEST(ColumnNames, AggregateColumnsAndFields) {
  // The alias is stripped before the aggregate is looked for, so an aliased and a bare aggregate
  // yield the same kind of spec.
  EXPECT_EQ(aggregate_spec_of("__AS__t\x01__AGG__SUM__p"), "__AGG__SUM__p");
  EXPECT_EQ(aggregate_spec_of("__AGG__COUNT__*"), "__AGG__COUNT__*");
  EXPECT_FALSE(aggregate_spec_of("__AS__t\x01price"));
  EXPECT_FALSE(aggregate_spec_of("__AS__t__AGG__SUM__p"));  // no 0x01: an ordinary column
  EXPECT_FALSE(aggregate_spec_of("price"));
  // Without a field part an aggregate counts rows; the field may itself hold "__".
  auto bare = parse_aggregate("__AGG__COUNT");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->field, "*");
  auto nested = parse_aggregate("__AGG__SUM__a__b");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->function, "SUM");
  EXPECT_EQ(nested->field, "a__b");
  // The literal is split after \x01 because c is a hex digit: written in one piece, the escape
  // would swallow it and the separator byte would be lost.
  const std::vector<std::string> cols = {"__AGG__COUNT__*", "__AS__c\x01" "city", "x"};
  // The aggregate in front is skipped, and the answer is the output name "c", not the underlying
  // column "city".
  EXPECT_EQ(first_plain_column_name(cols), "c");
}

// Runs one fresh accumulator over the documents in order. With an empty list nothing is added, so
// the result is what an untouched accumulator finishes to.
JsonValue finish_over(std::string_view fn, std::string field, std::vector<std::string> docs) {
  AggState a(fn, std::move(field));
  for (const std::string& d : docs) a.add(parse_json(d));
  return a.finish();
}

TEST(AggState, FinishTable) {
  // One number, one numeric string, one null, one missing member and one document that is no
  // object. COUNT(p) takes just the number and gives 1, while COUNT(*) takes all five.
  const std::vector<std::string> mixed = {R"({"p":1})", R"({"p":"2"})", R"({"p":null})", "{}",
                                          "[1]"};
  struct Case {
    const char* fn;
    const char* field;
    std::vector<std::string> docs;
    const char* want;
  };
  // In the first COUNTD row 1 and "1" are two values, while the repeat, null and the missing
  // member add nothing, hence 2. In the second, 1 meets 1.0 and -0.0 meets 0, again 2. Numeric
  // strings are not converted, so SUM over "12" stays 0.0 and AVG has nothing to divide. An
  // unknown function finishes as null, as does a sum that overflows to infinity.
  const Case cases[] = {
      {"COUNT", "p", mixed, "1"},
      {"COUNT", "*", mixed, "5"},
      {"count", "*", {}, "0"},
      {"SUM", "p", {R"({"p":1})", R"({"p":2})"}, "3.0"},
      {"sum", "p", {R"({"p":1})", R"({"p":2})", R"({"p":3})"}, "6.0"},
      {"SUM", "p", {"{}", R"({"p":"12"})"}, "0.0"},
      {"AVG", "p", {R"({"p":"12"})"}, "null"},
      {"AVG", "p", {R"({"p":1})", R"({"p":2})"}, "1.5"},
      {"MIN", "p", {"{}"}, "null"},
      {"MIN", "p", {R"({"p":3})", R"({"p":-1.5})"}, "-1.5"},
      {"Max", "p", {R"({"p":3})", R"({"p":-1.5})"}, "3.0"},
      {"COUNTD", "p", {R"({"p":1})", R"({"p":1})", R"({"p":"1"})", R"({"p":null})", "{}"}, "2"},
      {"COUNTD", "p", {R"({"p":1})", R"({"p":1.0})", R"({"p":-0.0})", R"({"p":0})"}, "2"},
      {"MEDIAN", "p", {R"({"p":1})"}, "null"},
      {"SUM", "p", {R"({"p":1e308})", R"({"p":1e308})"}, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_json_value(finish_over(c.fn, c.field, c.docs)), c.want)
        << c.fn << "(" << c.field << ")";
  }
  // A sum over nothing is +0.0.
  JsonValue empty = finish_over("SUM", "p", {});
  ASSERT_TRUE(empty.is_f64());
  // The sign bit is tested directly because -0.0 == 0.0 holds, so a plain numeric comparison would
  // let a negative zero through.
  EXPECT_FALSE(std::signbit(empty.as_f64()));
}

std::vector<std::string> grouped(std::vector<std::string> keys, std::vector<std::string> columns,
                                 const std::vector<std::string>& docs,
                                 std::vector<Pipeline> havings = {}) {
  // The pointers refer to elements of havings, a by-value parameter that lives until the return,
  // so they stay valid while the table is filled and read.
  std::vector<const Pipeline*> hp;
  for (const Pipeline& p : havings) hp.push_back(&p);
  GroupTable t(std::move(keys), std::move(columns), hp);
  for (const std::string& d : docs) t.add(parse_json(d));
  return texts(t.rows());
}

TEST(GroupTable, KeysMeetByValueMergeNullWithMissingAndComeOutFirstSeen) {
  // 1 and 1.0, -0.0 and 0 are one value each, as `=` holds them; the group shows the first.
  const std::vector<std::string> docs = {R"({"c":"b"})",  R"({"c":1})", R"({"c":1.0})",
                                         "{}",            R"({"c":null})", R"({"c":1})",
                                         R"({"c":"b"})",  R"({"c":-0.0})", R"({"c":0})"};
  // Nine documents form four groups: "b" twice, 1 with 1.0 and 1 three times, {} with null twice,
  // -0.0 with 0 twice. The third group began with {}, so its row has no member c at all.
  EXPECT_EQ(grouped({"c"}, {"c", "__AGG__COUNT__*"}, docs),
            (std::vector<std::string>{R"({"c":"b","count":2})", R"({"c":1,"count":3})",
                                      R"({"count":2})", R"({"c":-0.0,"count":2})"}));
  // The merged group shows null when its first document had the member.
  EXPECT_EQ(grouped({"c"}, {"c", "__AGG__COUNT__*"}, {R"({"c":null})", "{}"}),
            (std::vector<std::string>{R"({"c":null,"count":2})"}));
  // Two keys; a column that is no key shows the first document's value.
  EXPECT_EQ(grouped({"a", "b"}, {"a", "b", "x"},
                    {R"({"a":1,"b":2,"x":"first"})", R"({"a":1,"b":3})", R"({"a":1,"b":2,"x":9})"}),
            (std::vector<std::string>{R"({"a":1,"b":2,"x":"first"})", R"({"a":1,"b":3})"}));
}

// An empty column list means no projection: the whole first document is the row, and the later one
// with n 2 leaves no trace.
TEST(GroupTable, WithoutColumnsEachGroupIsItsFirstDocument) {
  EXPECT_EQ(grouped({"c"}, {}, {R"({"c":1,"n":1})", R"({"c":2})", R"({"c":1,"n":2})"}),
            (std::vector<std::string>{R"({"c":1,"n":1})", R"({"c":2})"}));
}

TEST(GroupTable, OneAccumulatorPerColumnLaterNameWins) {
  // SUM(a), SUM(b): each column its own sum; the later column owns the name "sum".
  EXPECT_EQ(grouped({"g"}, {"__AGG__SUM__a", "__AGG__SUM__b"},
                    {R"({"g":1,"a":1,"b":10})", R"({"g":1,"a":2,"b":20})"}),
            (std::vector<std::string>{R"({"sum":30.0})"}));
  // COUNT(*) beside COUNT(DISTINCT x): the later, the distinct count, is shown.
  EXPECT_EQ(grouped({"g"}, {"__AGG__COUNT__*", "__AGG__COUNTD__x"},
                    {R"({"g":1,"x":1})", R"({"g":1,"x":1})", R"({"g":1,"x":2})"}),
            (std::vector<std::string>{R"({"count":2})"}));
}

TEST(GroupTable, Having) {
  // The expectations below rest on these groups: a has count 3, total 6, maximum 3 and average 2;
  // b has count 1 and 10 for the rest; c has count 2, total 11, maximum 6 and average 5.5.
  const std::vector<std::string> docs = {
      R"({"city":"a","price":1,"name":"alpha"})", R"({"city":"a","price":2,"name":"alpha"})",
      R"({"city":"a","price":3,"name":"alpha"})", R"({"city":"b","price":10,"name":"beta"})",
      R"({"city":"c","price":5,"name":"gamma"})", R"({"city":"c","price":6,"name":"gamma"})"};
  const std::vector<std::string> cols = {"city", "__AS__total\x01__AGG__SUM__price",
                                         "__AGG__COUNT__*"};
  // Returns the cities of the groups that pass, in first-seen order. Each Pipeline is one Having
  // step and a group must pass them all. An empty column list here selects cols, not the
  // projection-free mode.
  auto cities = [&](std::vector<Pipeline> havings, std::vector<std::string> columns = {}) {
    std::vector<std::string> out;
    std::vector<const Pipeline*> hp;
    for (const Pipeline& p : havings) hp.push_back(&p);
    GroupTable t({"city"}, columns.empty() ? cols : columns, hp);
    for (const std::string& d : docs) t.add(parse_json(d));
    for (const ResultRow& r : t.rows()) {
      const JsonValue* c = r.payload->as_object().find("city");
      out.push_back(c ? c->as_string() : "?");
    }
    return out;
  };
  using V = std::vector<std::string>;
  // By output name, by alias, and by the aggregate text without alias.
  EXPECT_EQ(cities({{Step::WhereGt{"count", 1}}}), (V{"a", "c"}));
  EXPECT_EQ(cities({{Step::WhereGte{"total", 10}}}), (V{"b", "c"}));
  // The column carries the alias total, yet HAVING may still name it by its aggregate text.
  EXPECT_EQ(cities({{Step::WhereGte{"__AGG__SUM__price", 10}}}), (V{"b", "c"}));
  // Function names match whatever their case.
  EXPECT_EQ(cities({{Step::WhereGte{"__AGG__sum__price", 10}}}), (V{"b", "c"}));
  // BETWEEN, IN and LIKE decide as on documents.
  EXPECT_EQ(cities({{Step::WhereBetween{"total", 6, 10}}}), (V{"a", "b"}));
  // Counts 1 and 3 belong to b and a; the order of the list does not matter, as rows keep the
  // order of the groups.
  EXPECT_EQ(cities({{Step::WhereIn{"count", {JsonValue::from_u64(1), JsonValue::from_u64(3)}}}}),
                   (V{"a", "b"}));
  EXPECT_EQ(cities({{Step::Like{"city", "b", false}}}), (V{"b"}));
  EXPECT_EQ(cities({{Step::WhereNot{Step::Like{"city", "B", true}}}}), (V{"a", "c"}));
  // Two NOTs cancel.
  EXPECT_EQ(cities({{Step::WhereNot{Step(Step::WhereNot{Step::WhereGt{"count", 1}})}}}), (V{"a", "c"}));
  // An aggregate only HAVING names is accumulated too.
  EXPECT_EQ(cities({{Step::WhereGt{"__AGG__MAX__price", 5}}}), (V{"b", "c"}));
  // AVG(price) is not in the column list, so it must be accumulated for the filter alone. Only a,
  // with 6 / 3 = 2, lies below 3.
  EXPECT_EQ(cities({{Step::WhereLt{"__AGG__AVG__price", 3}}}, {"city"}), (V{"a"}));
  // Several Having steps and an OR.
  EXPECT_EQ(cities({{Step::WhereGt{"count", 1}}, {Step::WhereLt{"total", 10}}}), (V{"a"}));
  // b enters through its name alone, since its total of 10 fails the strict comparison; c enters
  // through its total of 11.
  EXPECT_EQ(cities({{Step::WhereOr{{{Step::WhereEq{"city", JsonValue::string("b")}},
                                     {Step::WhereGt{"total", 10}}}}}}),
            (V{"b", "c"}));
  // A GROUP BY value wins over an aggregate of the same output name.
  EXPECT_EQ(cities({{Step::WhereEq{"city", JsonValue::string("c")}}},
                   {"__AS__city\x01__AGG__COUNT__*", "city"}),
            (V{"c"}));
}

class WholeSet : public ::testing::Test {
 protected:
  // The body is spliced in after the _collection member, so it must be empty or start with a
  // comma. The new id is appended to ids, which makes insertion order the order of the aggregated
  // set.
  void put(const std::string& slug, const std::string& body) {
    ids.push_back(db.put(slug, R"({"_collection":"c")" + body + "}"));
  }
  std::string run(std::vector<std::string> columns, std::optional<uint64_t> collection = seahash("c")) {
    return write_json_value(whole_set_aggregate(db, WholeSetInput{ids, columns, collection}));
  }
  Database db;
  std::vector<uint64_t> ids;
};

TEST_F(WholeSet, OverNothingFinishesFreshAccumulators) {
  // Nothing has been put, so ids is empty. Ungrouped aggregates still give a result, whereas a
  // plain column such as name has no document to read and is left out.
  EXPECT_EQ(run({"__AGG__COUNT__*"}), R"({"count":0})");
  EXPECT_EQ(run({"__AGG__COUNT__*", "__AGG__SUM__x"}), R"({"count":0,"sum":0.0})");
  EXPECT_EQ(run({"__AGG__AVG__x", "__AGG__MIN__x", "__AGG__MAX__x", "name"}),
            R"({"avg":null,"max":null,"min":null})");
}

TEST_F(WholeSet, GeneralWayAndRepeatedIds) {
  put("c/1", R"(,"x":1,"name":"first")");
  put("c/2", R"(,"x":2.5)");
  put("c/3", R"(,"x":"no","name":"third")");
  ids.push_back(ids[0]);  // a repeated id counts again
  EXPECT_EQ(run({"__AGG__COUNT__*"}), R"({"count":4})");
  // The numbers are 1, 2.5 and the repeated 1: count 3, sum 4.5, average 1.5. The text "no" is
  // skipped, and name comes from the first document.
  EXPECT_EQ(run({"name", "__AGG__COUNT__x", "__AS__s\x01__AGG__SUM__x", "__AGG__AVG__x"}),
            R"({"avg":1.5,"count":3,"name":"first","s":4.5})");
}

TEST_F(WholeSet, IndexWayEqualsDocuments) {
  // Six of these are numbers; the others must be skipped on both ways. 0.1, 0.2 and 0.7 have no
  // exact binary form, so adding them in another order may change the last digits, which the text
  // comparison would reveal.
  const char* values[] = {"1", "2.5", "-3", "\"7\"", "null", "[4]", "{\"a\":1}", "true", "0.1",
                          "0.2", "0.7"};
  for (size_t i = 0; i < std::size(values); ++i) {
    put("c/" + std::to_string(i), std::string(R"(,"x":)") + values[i] + R"(,"y":)" +
                                      std::to_string(i));
  }
  put("c/none", "");
  // An id of another collection: the index of c does not file it.
  ids.push_back(db.put("d/1", R"({"_collection":"d","x":100})"));
  // Repeats c/1, which adds x 2.5 and y 1 a second time.
  ids.push_back(ids[1]);
  const std::vector<std::string> cols = {"__AGG__COUNT__*", "__AGG__COUNT__x", "__AGG__SUM__x",
                                         "__AGG__AVG__y", "__AS__lo\x01__AGG__MIN__x",
                                         "__AS__hi\x01__AGG__MAX__y"};
  // This run must come before either index exists, as it is the reference for the two later ones
  // over the same ids.
  std::string documents = run(cols);
  db.index_sorted_fields("c", "x");
  std::string half = run(cols);  // y has no index: documents still
  db.index_sorted_fields("c", "y");
  std::string indexed = run(cols);
  EXPECT_EQ(documents, half);
  EXPECT_EQ(documents, indexed);
  // "count" is COUNT(x), the later of two columns of that name: eight numbers, the repeat
  // and the other collection's included; y from 0 to 10 and the repeated 1.
  EXPECT_EQ(indexed, R"({"avg":4.666666666666667,"count":8,"hi":10.0,"lo":-3.0,"sum":104.0})");
}

TEST(DistinctRows, ComparesPayloadValuesOnly) {
  // Member values meet as `=` holds them (1 and 1.0); inside an array numbers keep their text.
  std::vector<ResultRow> rows = {
      {"a", parse_json(R"({"x":1})"), 1},     {"b", parse_json(R"({"x":1})"), 2},
      {"c", parse_json(R"({"x":1.0})"), 3},   {"d", std::nullopt, 4},
      {"e", JsonValue(), 5},                  {"f", std::nullopt, 6},
      {"g", parse_json(R"({"x":[1]})"), 7},   {"h", parse_json(R"({"x":[1.0]})"), 8}};
  // Slugs and the trailing numbers differ in every row and must not matter. b and c fall to a, e
  // and f fall to d because an absent payload equals null, and the first of each set stays in
  // place.
  distinct_rows(rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].slug, "a");
  EXPECT_EQ(rows[1].slug, "d");
  EXPECT_EQ(rows[2].slug, "g");
  EXPECT_EQ(rows[3].slug, "h");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(GraphGroupValues, EvalOrderByScore) {
  auto row = [](const char* var, const char* json) {
    RowMap r;
    r[var] = parse_json(json);
    return r;
  };
  // Text counts as 0 here instead of being skipped: the sum is 2 + 5 + 0 = 7, and the average
  // divides by all three rows, giving 7 / 3.
  const std::vector<RowMap> group = {row("a", R"({"x":2,"name":"n1"})"), row("a", R"({"x":5})"),
                                     row("a", R"({"x":"s"})")};
  const std::vector<RowMap> numbers = {row("v", "3"), row("v", "-1"), row("v", "\"t\"")};
  const std::vector<RowMap> none;
  const NumExpr x = NumExpr::Prop{"a", "x"};
  const NumExpr self = NumExpr::Prop{"v", "*"};
  auto eval = [](OutputExpr::Variant e, const std::vector<RowMap>& g) {
    return write_json_value(eval_order_by_score(OutputExpr{std::move(e)}, g));
  };
  EXPECT_EQ(eval(OutputExpr::Sum{x}, group), "7.0");
  EXPECT_EQ(eval(OutputExpr::Avg{x}, group), "2.3333333333333335");
  EXPECT_EQ(eval(OutputExpr::Min{x}, group), "0.0");  // "s" reads 0
  EXPECT_EQ(eval(OutputExpr::Max{self}, numbers), "3.0");
  EXPECT_EQ(eval(OutputExpr::Min{self}, numbers), "-1.0");
  EXPECT_EQ(eval(OutputExpr::Count{}, group), "3");
  EXPECT_EQ(eval(OutputExpr::Sum{x}, none), "0.0");
  EXPECT_FALSE(std::signbit(eval_order_by_score(OutputExpr{OutputExpr::Sum{x}}, none).as_f64()));
  EXPECT_EQ(eval(OutputExpr::Avg{x}, none), "null");
  EXPECT_EQ(eval(OutputExpr::Min{x}, none), "null");
  // 1e308 times 10 is already infinite in a single row, and a result that is not finite is written
  // as null.
  EXPECT_EQ(eval(OutputExpr::Sum{NumExpr::Mul{NumExpr::Lit{1e308}, NumExpr::Lit{10}}}, group),
            "null");
  // Prop: the member, else the variable's own value; "*" the value itself.
  EXPECT_EQ(eval(OutputExpr::Prop{{"a", "name"}}, group), R"("n1")");
  EXPECT_EQ(eval(OutputExpr::Prop{{"a", "zz"}}, group), R"({"name":"n1","x":2})");
  EXPECT_EQ(eval(OutputExpr::Prop{{"v", "zz"}}, numbers), "3");
  EXPECT_EQ(eval(OutputExpr::Prop{{"a", "*"}}, group), R"({"name":"n1","x":2})");
  // A variable that the row does not bind gives null, and so does a property read when there is no
  // row at all.
  EXPECT_EQ(eval(OutputExpr::Prop{{"q", "x"}}, group), "null");
  EXPECT_EQ(eval(OutputExpr::Prop{{"a", "x"}}, none), "null");
  // Other expressions are the shared evaluator's.
  EXPECT_EQ(eval(OutputExpr::ArrayLength{{"a", "x"}}, group),
            write_json_value(eval_sql_expr(OutputExpr{OutputExpr::ArrayLength{{"a", "x"}}}, group)));
}

}  // namespace
}  // namespace qv
