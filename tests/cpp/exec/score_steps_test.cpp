// The text and score steps over indexes the database builds: BM25 and search filters, the
// expression sort, and the score columns of the runner.
#include <fmt/format.h>

#include <algorithm>

#include "exec/query_runner.h"
#include "exec/score_steps.h"
#include "exec_fixture.h"

namespace qv {
namespace {

using testing_exec::coll;
using testing_exec::ExecTest;
using testing_exec::id_of;

class ScoreStepsTest : public ExecTest {
 protected:
  uint64_t put_in(std::string_view collection, std::string_view key, std::string_view body) {
    return put(fmt::format("{}/{}", collection, key),
               fmt::format(R"({{"_collection":"{}","body":"{}"}})", collection, body));
  }
  double bm25(uint64_t id, std::string_view query) {
    for (const auto& [hit, score] : db.bm25_search("body", query, 1'000'000)) {
      if (hit == id) return score;
    }
    return 0.0;
  }
};

TEST_F(ScoreStepsTest, Bm25FilterKeepsScoresAboveTheThresholdInSetOrder) {
  uint64_t a = put_in("c", "a", "apple pie");
  uint64_t b = put_in("c", "b", "apple apple apple");
  uint64_t n = put_in("c", "n", "nothing here");
  uint64_t o = put_in("d", "o", "apple tart");
  db.rebuild_bm25_index("body");

  // As the first step it selects from every document; later it keeps the set's order and
  // duplicates.
  std::vector<uint64_t> first = run({Step::Bm25Filter{"body", "apple", 0.0}});
  std::sort(first.begin(), first.end());
  std::vector<uint64_t> want{a, b, o};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(first, want);
  EXPECT_EQ(run({Step::Many{{o, n, a, o}}, Step::Bm25Filter{"body", "apple", 0.0}}),
            (std::vector<uint64_t>{o, a, o}));
  // Strictly above: the threshold at a document's own score drops it.
  double sa = bm25(a, "apple");
  ASSERT_GT(sa, 0.0);
  std::vector<uint64_t> above = run({Step::Many{{a, b, o}}, Step::Bm25Filter{"body", "apple", sa}});
  EXPECT_EQ(std::count(above.begin(), above.end(), a), 0);
  for (uint64_t id : above) EXPECT_GT(bm25(id, "apple"), sa);
  // No index, or a set an earlier step emptied: nothing.
  EXPECT_TRUE(run({Step::Many{{a, b}}, Step::Bm25Filter{"title", "apple", 0.0}}).empty());
  EXPECT_TRUE(run({Step::Many{{999}}, Step::Bm25Filter{"body", "apple", 0.0}}).empty());
}

TEST_F(ScoreStepsTest, SearchFilterReadsEachCollectionsOwnIndex) {
  uint64_t apple = put_in("c", "apple", "apple");
  uint64_t apply = put_in("c", "apply", "apply");
  uint64_t eleph = put_in("c", "eleph", "elephants");
  uint64_t d_apple = put_in("d", "apple", "apple");
  uint64_t e_apple = put_in("e", "apple", "apple");  // e has no search index
  db.build_search_index("c", {"body"});
  db.build_search_index("d", {"body"});

  struct Case {
    std::string query;
    std::optional<uint32_t> typos;
    std::vector<uint64_t> keep;  // from the set {apple, apply, eleph} of c
  };
  const Case cases[] = {
      {"", std::nullopt, {}},
      {"apple", std::nullopt, {apple}},      // found exactly: not widened to "apply"
      {"applx", std::nullopt, {apple, apply}},  // 5 bytes: one typo
      {"elephantz", std::nullopt, {eleph}},  // 9 bytes: two typos
      {"elephantz", 0u, {}},                 // an explicit 0: exact only
      {"apple elephants", std::nullopt, {}},  // every term must match one document
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run({Step::Collection{coll("c")}, Step::SearchFilter{c.query, c.typos}}), c.keep)
        << c.query;
  }
  // Unscoped, each id is looked up in its own collection's index; e has none.
  EXPECT_EQ(run({Step::Many{{e_apple, d_apple, apply, apple}}, Step::SearchFilter{"apple", {}}}),
            (std::vector<uint64_t>{d_apple, apple}));
  std::vector<uint64_t> first = run({Step::SearchFilter{"apple", {}}});
  std::sort(first.begin(), first.end());
  std::vector<uint64_t> want{apple, d_apple};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(first, want);
}

TEST_F(ScoreStepsTest, SortByExprGivesEveryIdItsTrueBm25Score) {
  // 150 documents rank above the filler ones; a set of ten takes its ids from the bottom of
  // the ranking, and must still be ordered by their real scores.
  std::vector<uint64_t> low;
  for (int i = 0; i < 150; ++i) put_in("c", fmt::format("hi{}", i), "kiwi kiwi kiwi kiwi");
  for (int i = 0; i < 10; ++i) {
    std::string body = "kiwi";
    for (int k = 0; k < i; ++k) body += " filler";
    low.push_back(put_in("c", fmt::format("lo{}", i), body));
  }
  db.rebuild_bm25_index("body");
  std::vector<uint64_t> set = low;
  std::reverse(set.begin(), set.end());  // weakest first
  std::vector<uint64_t> got =
      run({Step::Many{set}, Step::SortByExpr{ScoreExpr::Bm25{"body", "kiwi"}, false}});
  EXPECT_EQ(got, low);  // fewer fillers, higher score
  for (uint64_t id : low) EXPECT_GT(bm25(id, "kiwi"), 0.0);
}

TEST_F(ScoreStepsTest, SortByExprDirectionAndStableTies) {
  uint64_t a = put_c("a", R"("n":2)");
  uint64_t b = put_c("b", R"("n":1)");
  uint64_t c = put_c("c", R"("n":2)");
  uint64_t d = put_c("d", R"("m":1)");  // reads 0
  auto sort = [&](bool ascending) {
    return run({Step::Many{{a, b, c, d}}, Step::SortByExpr{ScoreExpr::Field{"n"}, ascending}});
  };
  EXPECT_EQ(sort(false), (std::vector<uint64_t>{a, c, b, d}));
  EXPECT_EQ(sort(true), (std::vector<uint64_t>{d, b, a, c}));
  // Nothing is removed, duplicates included.
  EXPECT_EQ(run({Step::Many{{b, a, b}}, Step::SortByExpr{ScoreExpr::Field{"n"}, false}}),
            (std::vector<uint64_t>{a, b, b}));
}

TEST_F(ScoreStepsTest, CollectorsWalkLeftBeforeRightAndKeepEachKeyOnce) {
  ScoreExpr e = ScoreExpr::Add{
      ScoreExpr::Mul{ScoreExpr::Bm25{"body", "x"}, ScoreExpr::VectorL2{"v", {1, 2}}},
      ScoreExpr::Neg{ScoreExpr::Sub{
          ScoreExpr::Bm25Norm{"body", "x", 1.0},
          ScoreExpr::Div{ScoreExpr::Bm25{"title", "x"}, ScoreExpr::VectorL2{"v", {3, 4}}}}}};
  EXPECT_EQ(collect_bm25_terms(e),
            (std::vector<std::pair<std::string, std::string>>{{"body", "x"}, {"title", "x"}}));
  // Two query vectors on one field and metric are two inputs, not one.
  std::vector<VectorScoreInput> in = collect_score_inputs(e);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].query, (std::vector<float>{1, 2}));
  EXPECT_EQ(in[1].query, (std::vector<float>{3, 4}));
  EXPECT_EQ(in[1].metric, Metric::L2);
}

TEST_F(ScoreStepsTest, ScoreColumnsReadBm25AndSearchScores) {
  uint64_t a = put_in("c", "a", "plum plum");
  uint64_t b = put_in("c", "b", "plum cake");
  put_in("c", "z", "nothing");
  db.rebuild_bm25_index("body");
  db.build_search_index("c", {"body"});
  CompiledQuery q;
  q.database = &db;
  q.steps = {Step::Collection{coll("c")}, Step::SearchFilter{"plum", {}},
             Step::ScoreProject{{{ScoreExpr::Bm25{"body", "plum"}, "bm"},
                                 {ScoreExpr::SearchScore{"plum"}, "ss"}}},
             Step::Select{{"_key"}}};
  std::vector<ResultRow> rows = run_query_plan(std::move(q));
  ASSERT_EQ(rows.size(), 2u);
  const SearchIndex& index = db.search_indexes.at("c");
  for (const ResultRow& row : rows) {
    ASSERT_TRUE(row.payload && row.payload->is_object()) << row.slug;
    const JsonValue::Object& o = row.payload->as_object();
    ASSERT_NE(o.find("bm"), nullptr);
    ASSERT_NE(o.find("ss"), nullptr);
    EXPECT_DOUBLE_EQ(o.find("bm")->as_f64(), bm25(row.id, "plum"));
    double want = index.score_document("plum", *index.document_number(row.id));
    EXPECT_GT(want, 0.0);
    EXPECT_DOUBLE_EQ(o.find("ss")->as_f64(), want);
    EXPECT_TRUE(row.id == a || row.id == b);
  }
  // A node outside every search index scores 0.
  EXPECT_EQ(node_search_score(db, 12345, "plum"), 0.0);
}

}  // namespace
}  // namespace qv
