#include "exec/query_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "exec/grouping.h"
#include "exec/query_budget.h"
#include "exec/step_executor.h"
#include "query/query_error.h"

namespace qv {
namespace {

using Texts = std::vector<std::string>;

Texts texts(const std::vector<ResultRow>& rows) {
  Texts out;
  for (const ResultRow& r : rows) out.push_back(r.payload ? write_json_value(*r.payload) : "<none>");
  return out;
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* rows[] = {
        R"("city":"b","n":3)", R"("city":"a","n":1)", R"("city":"b","n":30)",
        R"("city":"c")",       R"("city":"a","n":2.5)", R"("city":"b","n":-4)",
    };
    int i = 0;
    for (const char* r : rows) put(db, "t/" + std::to_string(i++), r);
  }
  static void put(Database& d, const std::string& slug, const std::string& body) {
    d.put(slug, R"({"_collection":"t",)" + body + "}");
  }
  Texts run(Pipeline steps, const Database* on = nullptr) {
    CompiledQuery q;
    q.steps = std::move(steps);
    q.database = on ? on : &db;
    return texts(run_query_plan(std::move(q)));
  }
  static Step coll() { return Step::Collection{seahash("t")}; }
  Database db;
};

TEST_F(Runner, PrecomputedRowsComeBackUnchanged) {
  CompiledQuery q;
  q.steps = {coll()};
  q.database = &db;
  q.rows = std::vector<ResultRow>{{"x", std::nullopt, 9}};
  std::vector<ResultRow> rows = run_query_plan(std::move(q));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].slug, "x");
  EXPECT_EQ(rows[0].id, 9u);
}

TEST_F(Runner, GroupsCountRowsForSortSkipTakeAndDistinct) {
  const Step select = Step::Select{{"city", "__AGG__COUNT__*", "__AS__total\x01__AGG__SUM__n"}};
  EXPECT_EQ(run({coll(), Step::GroupBy{{"city"}}, select}),
            (Texts{R"({"city":"b","count":3,"total":29.0})", R"({"city":"a","count":2,"total":3.5})",
                   R"({"city":"c","count":1,"total":0.0})"}));
  // LIMIT 1 keeps one whole group; ORDER BY and OFFSET work on the group rows.
  EXPECT_EQ(run({coll(), Step::GroupBy{{"city"}}, Step::Take{1}, select}),
            (Texts{R"({"city":"b","count":3,"total":29.0})"}));
  EXPECT_EQ(run({coll(), Step::GroupBy{{"city"}}, Step::Sort{{{"total", true}}}, Step::Skip{1},
                 Step::Take{1}, select}),
            (Texts{R"({"city":"a","count":2,"total":3.5})"}));
  EXPECT_EQ(run({coll(), Step::GroupBy{{"city"}},
                 Step::Having{{Step::WhereGte{"__AGG__COUNT__*", 2}}}, select}),
            (Texts{R"({"city":"b","count":3,"total":29.0})", R"({"city":"a","count":2,"total":3.5})"}));
  // DISTINCT before the cut: two distinct counts remain of three groups.
  EXPECT_EQ(run({coll(), Step::GroupBy{{"city"}}, Step::Distinct{}, Step::Skip{1},
                 Step::Select{{"__AGG__MIN__missing"}}}),
            Texts{});
}

TEST_F(Runner, IdsWithoutDocumentsAreLeftOut) {
  const std::vector<uint64_t> ids = {seahash("t/0"), seahash("t/none"), seahash("t/3"),
                                     seahash("t/0")};
  EXPECT_EQ(run({Step::Many{ids}, Step::GroupBy{{"zz"}}, Step::Select{{"__AGG__COUNT__*"}}}),
            (Texts{R"({"count":3})"}));
  EXPECT_EQ(run({Step::Many{ids}, Step::Select{{"__AS__n\x01__AGG__COUNT__*", "__AGG__SUM__zz"}}}),
            (Texts{R"({"n":3,"sum":0.0})"}));
  EXPECT_EQ(run({Step::Many{ids}, Step::Select{{"__AS__n\x01__AGG__COUNT__*"}}}),
            (Texts{R"({"n":3})"}));
}

TEST_F(Runner, DistinctCutsAfterDeduplication) {
  EXPECT_EQ(run({coll(), Step::Distinct{}, Step::Take{2}, Step::Select{{"city"}}}),
            (Texts{R"({"city":"b"})", R"({"city":"a"})"}));
  EXPECT_EQ(run({coll(), Step::Distinct{}, Step::Skip{2}, Step::Select{{"city"}}}),
            (Texts{R"({"city":"c"})"}));
}

TEST_F(Runner, WholeSetAggregateMakesItsRowFirst) {
  EXPECT_EQ(run({coll(), Step::Take{1}, Step::Select{{"__AGG__COUNT__*"}}}),
            (Texts{R"({"count":6})"}));
  EXPECT_EQ(run({coll(), Step::Take{0}, Step::Select{{"__AGG__COUNT__*"}}}), Texts{});
  EXPECT_EQ(run({coll(), Step::Skip{1}, Step::Select{{"__AGG__COUNT__*"}}}), Texts{});
  EXPECT_EQ(run({coll(), Step::WhereGt{"n", 100}, Step::Select{{"__AGG__COUNT__*", "__AGG__SUM__n"}}}),
            (Texts{R"({"count":0,"sum":0.0})"}));
  // With an index the same answer.
  std::string before = run({coll(), Step::WhereGt{"n", 0},
                            Step::Select{{"__AGG__AVG__n", "__AGG__MAX__n"}}})[0];
  db.index_sorted_fields("t", "n");
  EXPECT_EQ(run({coll(), Step::WhereGt{"n", 0}, Step::Select{{"__AGG__AVG__n", "__AGG__MAX__n"}}})[0],
            before);
  EXPECT_EQ(before, R"({"avg":9.125,"max":30.0})");
}

TEST_F(Runner, TopNByIndexEqualsTheGeneralWay) {
  Database plain;
  const char* bodies[] = {R"("f":30)", R"("f":2.5)", R"("g":1)", R"("f":null)", R"("f":-1)",
                          R"("f":"s")", R"("f":true)", R"("f":30)", R"("f":0)"};
  int i = 0;
  Database indexed;
  for (const char* b : bodies) {
    put(plain, "t/" + std::to_string(i), b);
    put(indexed, "t/" + std::to_string(i), b);
    ++i;
  }
  indexed.index_sorted_fields("t", "f");
  for (bool asc : {true, false}) {
    for (uint64_t n : {0u, 1u, 3u, 5u, 20u}) {
      Pipeline p = {coll(), Step::Sort{{{"f", asc}}}, Step::Take{n},
                    Step::Select{{"_id", "f", "__AS__k\x01_key"}}};
      EXPECT_EQ(run(p, &indexed), run(p, &plain)) << asc << " " << n;
    }
  }
  Pipeline p = {coll(), Step::Sort{{{"f", false}}}, Step::Take{3}, Step::Select{{"_key", "f"}}};
  EXPECT_EQ(run(p, &indexed), (Texts{R"({"_key":"5","f":"s"})", R"({"_key":"0","f":30})",
                                     R"({"_key":"7","f":30})"}));
}

TEST_F(Runner, PlainAndGeneralProjection) {
  EXPECT_EQ(run({coll(), Step::WhereEq{"city", JsonValue::string("a")}, Step::Select{{"n", "zz"}}}),
            (Texts{R"({"n":1})", R"({"n":2.5})"}));
  EXPECT_EQ(run({coll(), Step::WhereEq{"city", JsonValue::string("c")},
                 Step::Select{{"__AS__where\x01" "city"}}}),
            (Texts{R"({"where":"c"})"}));
  EXPECT_EQ(run({coll(), Step::WhereEq{"city", JsonValue::string("c")},
                 Step::ScoreProject{{{ScoreExpr::Lit{2}, "s"}}}, Step::Select{{"city"}}}),
            (Texts{R"({"city":"c","s":2.0})"}));
}

// Past 64 ids the runner reads members from the stored bytes in bulk; the rows must equal
// those of whole documents fed one by one.
TEST_F(Runner, BulkMemberReadsGiveTheRowsOfWholeDocuments) {
  Database big;
  const char* values[] = {"1", "1.0", "null", "\"1\"", "[1]", "{\"g\":2}", "-0.0", "2.5", "true"};
  for (int i = 0; i < 150; ++i) {
    std::string body = std::string(R"("g":)") + values[i % 9] + R"(,"v":)" + std::to_string(i % 7);
    if (i % 11 == 0) body = R"("note":"\"g\":5, inside a string",)" + body;
    if (i % 13 == 0) body = R"("v":1000,)" + body;  // a repeated member: the last one counts
    if (i % 17 == 0) body += R"(,"pad":")" + std::string(70000, 'p') + R"(","tail":1)";
    if (i % 19 == 0) body = R"("nested":{"g":"deep"})";
    put(big, "t/" + std::to_string(i), body);
  }
  const std::vector<std::string> cols = {"g", "__AGG__COUNT__*", "__AGG__SUM__v",
                                         "__AGG__COUNTD__v", "tail"};
  Pipeline p = {coll(), Step::GroupBy{{"g"}}, Step::Select{cols}};
  GroupTable reference({"g"}, cols, {});
  for (uint64_t id : execute_steps(big, p)) reference.add(*big.node_payload(id));
  EXPECT_EQ(run(p, &big), texts(reference.rows()));
  // 1, 1.0, null (with the documents that lack g), "1", [1], {"g":2}, -0.0, 2.5, true.
  EXPECT_EQ(run(p, &big).size(), 9u);
}

// A string member is copied out as it is stored only when that is its compact text; the
// member road must give the texts the value road writes for every kind of string.
TEST_F(Runner, MemberTextsOfStringsEqualTheWrittenValues) {
  Database d;
  const char* strings[] = {
      R"("plain")",   R"("")",          R"("a\"b")",      R"("\u0041")",  R"("a\/b")",
      R"("tab\there")", R"("\u0001")", "\"\x7f\"",       "\"caf\xc3\xa9\"", R"("x y~")",
  };
  int i = 0;
  for (const char* s : strings) {
    // As the last member (read from the end) and as a first one (read by the member walk).
    put(d, "t/" + std::to_string(i++), std::string(R"("n":1,"s":)") + s);
    put(d, "t/" + std::to_string(i++), std::string(R"("s":)") + s + R"(,"n":1)");
  }
  for (const Pipeline& p : {Pipeline{coll(), Step::Select{{"s"}}},
                            Pipeline{coll(), Step::Select{{"s", "n"}}}}) {
    CompiledQuery q;
    q.steps = p;
    q.database = &d;
    Texts members;
    for (const TextRow& r : run_query_texts(d, std::move(q))) {
      members.push_back(r.text ? *r.text : "<none>");
    }
    Pipeline general = p;
    general.insert(general.begin() + 1, Step::Distinct{});  // no member road past DISTINCT
    Texts values = run(std::move(general), &d);
    std::sort(members.begin(), members.end());
    std::sort(values.begin(), values.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    EXPECT_EQ(members, values);
    EXPECT_EQ(members.size(), std::size(strings));
  }
}

// The texts a sink is handed, gathered per morsel and read back in morsel order.
class GatheringSink : public QueryTextSink {
 public:
  void start(size_t morsels) override {
    parts_.resize(morsels);
    finished_.assign(morsels, 0);
  }
  void row(size_t k, const std::string* text) override {
    EXPECT_FALSE(finished_[k]);
    parts_[k].push_back(text ? *text : "<none>");
  }
  void finish(size_t k) override { finished_[k] = 1; }
  Texts texts() const {
    Texts out;
    for (size_t k = 0; k < parts_.size(); ++k) {
      EXPECT_TRUE(finished_[k]);
      out.insert(out.end(), parts_[k].begin(), parts_[k].end());
    }
    return out;
  }

 private:
  std::vector<Texts> parts_;
  std::vector<char> finished_;  // not vector<bool>: morsels finish on several threads
};

// Each road (whole documents from their stored bytes, plain members, written values) hands
// a sink the texts, and the order, that the gathered rows have, in one morsel or in many.
TEST_F(Runner, ASinkIsHandedTheRowsRunQueryTextsGathers) {
  put(db, "t/6", R"("city":"d\"q","n":[1,{"b":1,"a":2}])");
  db.put("t/7", R"({"n":7,"_collection":"t","a":1})");  // stored out of order
  const Pipeline pipelines[] = {
      {coll()},
      {coll(), Step::Sort{{{"n", false}}}, Step::Take{5}},
      {coll(), Step::Select{{"city", "n"}}},
      {coll(), Step::Select{{"__AS__c\x01" "city"}}},
      {coll(), Step::WhereEq{"city", JsonValue::string("nowhere")}},
  };
  for (const char* forced : {"0", "1"}) {
    setenv("QV_FORCE_PARALLEL_SCAN", forced, 1);
    for (const Pipeline& p : pipelines) {
      CompiledQuery gathered;
      gathered.steps = p;
      gathered.database = &db;
      Texts want;
      for (const TextRow& r : run_query_texts(db, std::move(gathered))) {
        want.push_back(r.text ? *r.text : "<none>");
      }
      CompiledQuery q;
      q.steps = p;
      q.database = &db;
      GatheringSink sink;
      run_query_texts(db, std::move(q), sink);
      EXPECT_EQ(sink.texts(), want) << "forced " << forced;
      if (p.size() == 1) {
        EXPECT_EQ(want.size(), 8u);
      }
    }
  }
  unsetenv("QV_FORCE_PARALLEL_SCAN");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A scan of a whole collection records its members' payload locations once, for the next
// scans: the roads that read the documents after the steps (groups, whole-set aggregates,
// DISTINCT) fill that record as they read and keep it, answering the same from it after, and
// a count that reads nothing fills it too rather than drop it.
TEST_F(Runner, ReadsAfterTheStepsKeepTheMembersLocations) {
  const struct {
    const char* name;
    Pipeline steps;
    Texts want;
  } cases[] = {
      {"group", {coll(), Step::GroupBy{{"city"}}, Step::Select{{"city", "__AGG__SUM__n"}}},
       {R"({"city":"b","sum":29.0})", R"({"city":"a","sum":3.5})", R"({"city":"c","sum":0.0})"}},
      {"whole set", {coll(), Step::Select{{"__AGG__SUM__n", "__AGG__MAX__n"}}},
       {R"({"max":30.0,"sum":32.5})"}},
      {"count", {coll(), Step::Select{{"__AGG__COUNT__*"}}}, {R"({"count":6})"}},
      {"distinct", {coll(), Step::Select{{"city"}}, Step::Distinct{}},
       {R"({"city":"b"})", R"({"city":"a"})", R"({"city":"c"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.member_locations.clear();
    EXPECT_EQ(run(c.steps), c.want);
    ASSERT_TRUE(db.member_locations.contains(seahash("t")));
    EXPECT_EQ(run(c.steps), c.want);
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Groups, DISTINCT and whole-set aggregates over a collection hold their keys and distinct
// values against the query's memory budget, as the graph roads do: 600 distinct 8 KB texts
// are more than a 1 MiB budget holds, on one thread and in morsels, while few values answer
// under it and the same database answers the large ones under the default budget.
TEST(RunnerBudget, GroupsAndDistinctValuesCountByTheirBytes) {
  Database db;
  for (int i = 0; i < 600; ++i) {
    db.put("t/" + std::to_string(i),
           R"({"_collection":"t","g":)" + std::to_string(i % 3) + R"(,"n":)" +
               std::to_string(i) + R"(,"t":")" + std::to_string(i) + std::string(8000, 'x') +
               "\"}");
  }
  const Step coll = Step::Collection{seahash("t")};
  auto run = [&](const Pipeline& steps) {
    CompiledQuery q;
    q.steps = steps;
    q.database = &db;
    return run_query_plan(std::move(q));
  };
  auto error_of = [&](const Pipeline& steps) -> std::string {
    try {
      run(steps);
    } catch (const QueryError& e) {
      return e.what();
    }
    return "answered";
  };
  const struct {
    const char* name;
    Pipeline steps;
    size_t rows;  // under the default budget
  } large[] = {
      {"distinct", {coll, Step::Select{{"t"}}, Step::Distinct{}}, 600},
      {"distinct aliased", {coll, Step::Select{{"g", "__AS__x\x01t"}}, Step::Distinct{}}, 600},
      {"group key", {coll, Step::GroupBy{{"t"}}, Step::Select{{"t", "__AGG__SUM__n"}}}, 600},
      {"group shows its first document", {coll, Step::GroupBy{{"n"}}}, 600},
      {"distinct count in groups",
       {coll, Step::GroupBy{{"g"}}, Step::Select{{"g", "__AGG__COUNTD__t"}}}, 3},
      {"distinct count", {coll, Step::Select{{"__AGG__COUNTD__t", "__AGG__MAX__n"}}}, 1},
  };
  for (const bool parallel : {false, true}) {
    if (parallel) setenv("QV_FORCE_PARALLEL_SCAN", "1", 1);
    for (const auto& c : large) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? " in morsels" : ""));
      set_query_memory_budget(uint64_t{1} << 20);
      EXPECT_NE(error_of(c.steps).find("memory budget"), std::string::npos);
      set_query_memory_budget(kDefaultQueryMemoryBudget);
      EXPECT_EQ(run(c.steps).size(), c.rows);
    }
    set_query_memory_budget(uint64_t{1} << 20);
    EXPECT_EQ(texts(run({coll, Step::Select{{"g"}}, Step::Distinct{}})),
              (Texts{R"({"g":0})", R"({"g":1})", R"({"g":2})"}));
    EXPECT_EQ(texts(run({coll, Step::GroupBy{{"g"}},
                         Step::Select{{"g", "__AS__d\x01__AGG__COUNTD__n", "__AGG__COUNT__*"}}})),
              (Texts{R"({"count":200,"d":200,"g":0})", R"({"count":200,"d":200,"g":1})",
                     R"({"count":200,"d":200,"g":2})"}));
    EXPECT_EQ(texts(run({coll, Step::Select{{"__AGG__COUNTD__g"}}})), Texts{R"({"count":3})"});
    set_query_memory_budget(kDefaultQueryMemoryBudget);
    unsetenv("QV_FORCE_PARALLEL_SCAN");
  }
}

}  // namespace
}  // namespace qv
