// The LIKE step's index ways against the documents: the GIN store and the trigram signature
// index only propose candidates, so every answer equals the plain way's, with or without a
// following Take, on filled sets and as a run's first step.
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "common/json_writer.h"
#include "exec_fixture.h"

namespace qv {
namespace {

using testing_exec::coll;
using testing_exec::ExecTest;
using testing_exec::id_of;
using Ids = std::vector<uint64_t>;

enum class Way { Gin, Signature };

class LikeStepTest : public ExecTest {
 protected:
  // The answer with the way's index in place, after checking it against the answer without
  // it.
  Ids both_ways(const std::vector<Step>& steps, const std::string& field = "name",
                Way way = Way::Gin) {
    if (way == Way::Signature) {
      if (!db.gist_index_built || !db.gin_indexes.empty()) {
        ADD_FAILURE() << "the signature way needs a built signature index and no GIN store";
        return {};
      }
      Ids with = run(steps);
      db.gist_index_built = 0;  // what the step sees before any build, or after a reopen
      Ids plain = run(steps);
      db.gist_index_built = 1;
      EXPECT_EQ(with, plain);
      return with;
    }
    auto it = db.gin_indexes.find(field);
    if (it == db.gin_indexes.end()) {
      ADD_FAILURE() << "no GIN store on " << field;
      return {};
    }
    Ids with = run(steps);
    GinStore kept = std::move(it->second);
    db.gin_indexes.erase(field);
    Ids plain = run(steps);
    db.gin_indexes.emplace(field, std::move(kept));
    EXPECT_EQ(with, plain);
    return with;
  }
  void differential(Way way);
};

TEST_F(LikeStepTest, GinWayCases) {
  uint64_t a = put_c("a", R"("name":"Joanne")");
  uint64_t b = put_c("b", R"("name":"ANNA")");
  uint64_t c = put_c("c", R"("name":"JOANNE")");
  uint64_t d = put_c("d", R"("name":5)");
  uint64_t e = put_c("e", R"("name":"hanna and anna")");
  uint64_t f = put("o/f", R"({"_collection":"o","name":"Annabel"})");
  db.rebuild_gin_index("name");
  (void)d;

  // A filled set keeps its order; LIKE is case-sensitive, ILIKE is not.
  EXPECT_EQ(both_ways({Step::Many{{c, e, a, c}}, Step::Like{"name", "%ann%", false}}),
            (Ids{e, a}));
  EXPECT_EQ(both_ways({Step::Many{{c, e, a, c}}, Step::Like{"name", "%ann%", true}}),
            (Ids{c, e, a, c}));
  // A piece matches anywhere in the text, not only at its start.
  EXPECT_EQ(both_ways({Step::Collection{coll("c")}, Step::Like{"name", "anne", false}}), (Ids{a}));
  EXPECT_EQ(both_ways({Step::Collection{coll("c")}, Step::Like{"name", "han%anna", false}}),
            (Ids{e}));
  // A number never matches, not even its own digits; a trigram no text holds gives nothing.
  EXPECT_TRUE(both_ways({Step::All{}, Step::Like{"name", "%5%", false}}).empty());
  EXPECT_TRUE(both_ways({Step::All{}, Step::Like{"name", "%zzz%", true}}).empty());
  // First step: every document of every collection.
  Ids first = both_ways({Step::Like{"name", "%ANN%", true}});
  std::sort(first.begin(), first.end());
  Ids want{a, b, c, e, f};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(first, want);
  // A document put after the build, into another collection, is found.
  uint64_t g = put("p/g", R"({"_collection":"p","name":"zannz"})");
  EXPECT_EQ(both_ways({Step::Many{{g, a}}, Step::Like{"name", "%ann%", false}}), (Ids{g, a}));
}

TEST_F(LikeStepTest, TakeStopsVerificationNotCandidates) {
  // Candidates that hold the trigrams but fail the match come first; a limit must still
  // find the matching ones behind them.
  for (int i = 0; i < 5; ++i) put_c(fmt::format("x{}", i), R"("name":"ABC")");
  uint64_t m1 = put_c("m1", R"("name":"abc")");
  uint64_t m2 = put_c("m2", R"("name":"xabcx")");
  put_c("m3", R"("name":"abcabc")");
  db.rebuild_gin_index("name");
  EXPECT_EQ(both_ways({Step::Collection{coll("c")}, Step::Like{"name", "abc", false},
                       Step::Select{{"name"}}, Step::Take{2}}),
            (Ids{m1, m2}));
  EXPECT_EQ(both_ways({Step::Collection{coll("c")}, Step::Like{"name", "abc", false},
                       Step::Skip{1}, Step::Take{2}})
                .size(),
            2u);
  EXPECT_TRUE(both_ways({Step::Collection{coll("c")}, Step::Like{"name", "abc", false},
                         Step::Take{0}})
                  .empty());
}

TEST_F(LikeStepTest, SignatureWayCases) {
  uint64_t a = put_c("a", R"("name":"Joanne","nested":{"name":"Joanne"})");
  uint64_t b = put_c("b", R"("name":"ANNA","name.x":"annex")");
  uint64_t c = put_c("c", R"("name":"JOANNE")");
  uint64_t d = put_c("d", R"("name":5)");
  uint64_t e = put_c("e", R"("name":"axb and more")");
  uint64_t f = put("o/f", R"({"_collection":"o","name":"Annabel","nested":{"name":"ann"}})");
  db.build_gist_index();
  (void)d;
  const Way sig = Way::Signature;
  // The case flag is honoured: LIKE drops JOANNE, ILIKE keeps it.
  EXPECT_EQ(both_ways({Step::Many{{c, b, a}}, Step::Like{"name", "%ann%", false}}, "name", sig),
            (Ids{a}));
  EXPECT_EQ(both_ways({Step::Many{{c, b, a}}, Step::Like{"name", "%ann%", true}}, "name", sig),
            (Ids{c, b, a}));
  // "%" inside the pattern is a wildcard; a number never matches.
  EXPECT_EQ(both_ways({Step::Many{{e, f, c}}, Step::Like{"name", "a%b", false}}, "name", sig),
            (Ids{e, f}));
  EXPECT_TRUE(both_ways({Step::All{}, Step::Like{"name", "%555%", false}}, "name", sig).empty());
  // First step: every matching document of every collection, in the plain way's order.
  EXPECT_EQ(both_ways({Step::Like{"name", "%ANN%", true}}, "name", sig).size(), 4u);
  EXPECT_EQ(both_ways({Step::Like{"name", "%ANN%", true}, Step::Take{2}}, "name", sig).size(), 2u);
  // A field name that is also a nested path is read as the top-level member it names.
  EXPECT_EQ(both_ways({Step::All{}, Step::Like{"nested.name", "%ann%", true}}, "name", sig),
            Ids{});
  EXPECT_EQ(both_ways({Step::All{}, Step::Like{"name.x", "%nne%", false}}, "name", sig), (Ids{b}));
  // Written after the build: found, and its old text no longer matches.
  uint64_t g = put("p/g", R"({"_collection":"p","name":"zannz"})");
  put("o/f", R"({"_collection":"o","name":"Bella"})");
  EXPECT_EQ(both_ways({Step::Many{{g, f, a}}, Step::Like{"name", "%ann%", false}}, "name", sig),
            (Ids{g, a}));
  db.apply_remove("c/a");
  EXPECT_EQ(both_ways({Step::Like{"name", "%oanne%", true}}, "name", sig), (Ids{c}));
  EXPECT_FALSE(db.gist_index.text("name", a).has_value());
}

TEST_F(LikeStepTest, SignatureWayTakeStopsVerificationNotCandidates) {
  for (int i = 0; i < 5; ++i) put_c(fmt::format("x{}", i), R"("name":"ABC")");
  put_c("m1", R"("name":"abc")");
  put_c("m2", R"("name":"xabcx")");
  put_c("m3", R"("name":"abcabc")");
  db.build_gist_index();
  for (uint64_t n : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(both_ways({Step::Collection{coll("c")}, Step::Like{"name", "abc", false},
                         Step::Select{{"name"}}, Step::Take{n}},
                        "name", Way::Signature)
                  .size(),
              std::min<uint64_t>(n, 3));
    EXPECT_EQ(both_ways({Step::Like{"name", "abc", false}, Step::Take{n}}, "name", Way::Signature)
                  .size(),
              std::min<uint64_t>(n, 3));
  }
}

// Random texts and patterns over an index built in the middle of the writes.
TEST_F(LikeStepTest, DifferentialAgainstThePlainWay) { differential(Way::Gin); }
TEST_F(LikeStepTest, SignatureDifferentialAgainstThePlainWay) { differential(Way::Signature); }

void LikeStepTest::differential(Way way) {
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* kBits[] = {"a",  "b",  "A",  "B",  "ab", "abc", "%",  "_",  "\\", " ",
                                "é",  "É",  "ß",  "SS", "Σ",  "ς",   "σ",  "İ",  "i",  "K",
                                "k",  "ǅ",  "日本", "x",  "ann", "ANN", "aB", "5"};
  auto text = [&] {
    std::string s;
    size_t n = pick(7);
    for (size_t i = 0; i < n; ++i) s += kBits[pick(std::size(kBits))];
    return s;
  };
  auto value = [&]() -> std::string {
    switch (pick(10)) {
      case 0:
        return "5";
      case 1:
        return "";
      default: {
        std::string out;
        write_json_string(text(), out);
        return out;
      }
    }
  };
  auto put_doc = [&](int i) {
    std::string coll_name = pick(4) == 0 ? "o" : "c";
    std::string v = value();
    std::string body = fmt::format(R"({{"_collection":"{}")", coll_name);
    if (!v.empty()) body += R"(,"name":)" + v;
    put(fmt::format("{}/k{}", coll_name, i), body + "}");
  };
  for (int i = 0; i < 120; ++i) put_doc(i);
  if (way == Way::Gin) {
    db.rebuild_gin_index("name");
  } else {
    db.build_gist_index();
  }
  // Writes after the build: new documents, new versions of old ones, and removals.
  for (int i = 100; i < 160; ++i) put_doc(i);
  for (int i = 0; i < 160; i += 13) {
    for (const char* c : {"c", "o"}) {
      std::string slug = fmt::format("{}/k{}", c, i);
      if (db.has_node(id_of(slug))) db.apply_remove(slug);
    }
  }

  std::vector<uint64_t> every = db.all_node_ids();
  int found = 0;  // rounds whose answer held ids: both ways empty shows nothing
  for (int round = 0; round < 400; ++round) {
    std::string pattern;
    size_t parts = 1 + pick(4);
    for (size_t i = 0; i < parts; ++i) pattern += pick(3) == 0 ? std::string("%") : text();
    bool ci = pick(2) == 0;
    std::vector<Step> steps;
    switch (pick(3)) {
      case 0:
        break;  // first step
      case 1:
        steps.push_back(Step::Collection{coll("c")});
        break;
      default: {
        std::vector<uint64_t> some;
        for (int k = 0; k < 30; ++k) some.push_back(every[pick(every.size())]);
        steps.push_back(Step::Many{some});
      }
    }
    steps.push_back(Step::Like{"name", pattern, ci});
    if (pick(2) == 0) steps.push_back(Step::Take{pick(6)});
    found += !both_ways(steps, "name", way).empty();
    if (HasFailure()) {
      ADD_FAILURE() << "pattern " << pattern << " ilike " << ci;
      return;
    }
  }
  // A floor, not a target: about 100 of the 400 rounds find ids on either way.
  EXPECT_GE(found, 40);
}

}  // namespace
}  // namespace qv
