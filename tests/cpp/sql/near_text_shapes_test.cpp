// Texts that differ only in their VECTOR_NEAR vector literal: whatever a kept shape binds, and
// whatever its compile road gives, is what a fresh parse of the text gives, errors included.
#include "sql/near_text_shapes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "sql/compile_select.h"

namespace qv {
namespace {

// A fresh parse: the query or its error text.
struct Outcome {
  std::optional<SelectQuery> query;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

template <typename F>
Outcome outcome_of(F&& f) {
  try {
    return Outcome{f(), {}};
  } catch (const std::exception& e) {
    return Outcome{std::nullopt, e.what()};
  }
}

Outcome fresh(const std::string& text) {
  return outcome_of([&] { return compile_select(text, {}); });
}

// Shapes kept from `seen` (each compiled in turn), then `probe` through bind and, when bind
// declines, through compile: empty when both agree with the fresh parse, else what differs.
std::string mismatch(const std::vector<std::string>& seen, const std::string& probe,
                     bool* bound = nullptr) {
  NearTextShapes shapes;
  for (const std::string& text : seen) {
    Outcome got = outcome_of([&] { return shapes.compile(text); });
    if (got != fresh(text)) return "compile of a seen text differs: " + text;
  }
  const Outcome want = fresh(probe);
  // The road in place writes into what a seen text's run left in its shape's pipeline.
  for (const std::string& text : seen) shapes.bind_in_place(text);
  const std::optional<NearTextShapes::InPlace> in_place = shapes.bind_in_place(probe);
  if (std::optional<SelectQuery> q = shapes.bind(probe)) {
    if (bound != nullptr) *bound = true;
    if (!want.query) return "bound a text whose parse fails with: " + want.error;
    if (*q != *want.query) return "bound query differs from the parse";
    if (!in_place) return "bound, but not in place";
    const Pipeline& parsed = std::get<SelectQuery::PipelineForm>(want.query->value).steps;
    if (*in_place->steps != parsed) return "pipeline bound in place differs from the parse";
    const PipelineTexts plan = plan_pipeline_texts(parsed);
    if (in_place->texts->road != plan.road || in_place->texts->select != plan.select) {
      return "kept plan of the rows differs from the parse's";
    }
    return {};
  }
  if (in_place) return "bound in place, but not otherwise";
  const Outcome got = outcome_of([&] { return shapes.compile(probe); });
  if (got != want) return "compile differs: got '" + got.error + "', want '" + want.error + "'";
  return {};
}

TEST(NearTextShapes, KeepsAShapeMetTwiceAndBindsItsLiterals) {
  NearTextShapes shapes;
  const std::string a = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1, 2.5, -3], 10)";
  const std::string b = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, [0.25,0.5, 7], 10)";
  const std::string c = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, [ -0.125 , 4 ], 10)";
  EXPECT_FALSE(shapes.bind(a));
  EXPECT_EQ(shapes.compile(a), compile_select(a, {}));
  EXPECT_EQ(shapes.kept(), 0u);
  EXPECT_EQ(shapes.compile(b), compile_select(b, {}));
  EXPECT_EQ(shapes.kept(), 1u);
  std::optional<SelectQuery> q = shapes.bind(c);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, compile_select(c, {}));
  // Another k is another shape; a literal the one-pass reader declines is not bound.
  for (const char* text : {"SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1, 2], 11)",
                           "SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1, /* c */ 2], 10)",
                           "SELECT _key FROM v WHERE VECTOR_NEAR(emb, [], 10)",
                           "SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1..2], 10)",
                           "SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1, 2], 10) LIMIT 1"}) {
    EXPECT_FALSE(shapes.bind(text)) << text;
  }
}

// Random texts around kept shapes: odd spacing, comments and strings holding brackets before
// and after the literal, literals of other lengths, malformed literals and failing suffixes.
// A failure is shrunk (the probe, then the texts that made the shape) and printed.
TEST(NearTextShapes, BindsWhatAFreshParseGives) {
  const char* const heads[] = {
      "SELECT _key FROM v WHERE VECTOR_NEAR(emb, ",
      "select * from v where vector_near(  emb ,",
      "SELECT a FROM v WHERE name = '[1, 2]' AND VECTOR_NEAR(emb,",
      "/* [0.5] */ SELECT _key FROM v WHERE VECTOR_NEAR(emb,\n",
      "SELECT _key FROM v WHERE VECTOR_NEAR(\"emb\", ",
      "SELECT _key FROM v WHERE VECTOR_NEAR(v.emb, ",
      "SELECT _key FROM v WHERE a = 1 -- [\n AND VECTOR_NEAR(emb, ",
      "SELECT _key FROM v ORDER BY emb <-> ",
      "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 3) AND VECTOR_NEAR(emb, ",
  };
  const char* const tails[] = {
      ", 10)", " , 5 ) LIMIT 3", ", 10) AND name = ']'", ", 10) -- [tail",
      ", 10) /* ] */", ", -1)",   ", 2000000)",           ", 10",
      ",10);", ", 2.9) ORDER BY name DESC", ", 10) AND NOW() > 0", "",
      ", 3) AND VECTOR_NEAR(emb, [1, 2], 3)",
  };
  const char* const odd_literals[] = {
      "[]",       "[1..2]",   "[1.2.3]", "[-]",       "[- 1]",    "[a]",      "[1 /*c*/]",
      "[1",       "[1e5]",    "[--1]",   "[1,,2,]",   "[;1;]",    "[.5]",     "[1.]",
      "[$1]",     "[[1]]",    "[1]]",    "[-0]",      "[0.000]",  "[1\t2\n3]",
  };
  const char* env = std::getenv("QV_LONG_TESTS");
  const int rounds = env != nullptr ? 200000 : 4000;
  std::mt19937_64 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto number = [&] {
    std::string s = pick(3) == 0 ? "-" : "";
    s += std::to_string(pick(1000));
    if (pick(2) == 0) {
      s.push_back('.');
      s += std::to_string(pick(1000000));
    }
    if (pick(50) == 0) s = std::string(330, '9');
    return s;
  };
  auto spaces = [&] {
    const char* const ws[] = {"", " ", "  ", "\n", "\t", " ;"};
    return std::string(ws[pick(6)]);
  };
  auto literal = [&] {
    if (pick(6) == 0) return std::string(odd_literals[pick(std::size(odd_literals))]);
    std::string s = "[";
    s += spaces();
    const size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) {
        s.push_back(',');
        s += spaces();
      }
      s += number();
      s += spaces();
    }
    return s + "]";
  };
  // A shape's text changed a little: a byte dropped, doubled or turned into a bracket.
  auto mutate = [&](std::string s) {
    if (s.empty()) return s;
    const size_t at = pick(s.size());
    switch (pick(3)) {
      case 0:
        s.erase(at, 1);
        break;
      case 1:
        s.insert(at, 1, s[at]);
        break;
      default:
        s[at] = "[] ,"[pick(4)];
        break;
    }
    return s;
  };
  int bound = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string head = heads[pick(std::size(heads))];
    const std::string tail = tails[pick(std::size(tails))];
    std::vector<std::string> seen = {head + literal() + tail, head + literal() + tail};
    std::string probe = head + literal() + tail;
    if (pick(4) == 0) probe = mutate(probe);
    bool did_bind = false;
    if (mismatch(seen, probe, &did_bind).empty()) {
      bound += did_bind ? 1 : 0;
      continue;
    }
    // Shrink: drop bytes of the probe, then of each seen text, while the failure stays.
    for (std::string* text : {&probe, &seen[0], &seen[1]}) {
      for (size_t i = 0; i < text->size();) {
        std::string kept = *text;
        text->erase(i, 1);
        if (mismatch(seen, probe).empty()) {
          *text = kept;
          ++i;
        }
      }
    }
    FAIL() << mismatch(seen, probe) << "\nreproduction:\n  seen: " << seen[0]
           << "\n  seen: " << seen[1] << "\n  probe: " << probe;
  }
  // The road was taken, not merely declined.
  EXPECT_GT(bound, rounds / 10);
}

}  // namespace
}  // namespace qv
