// Random and mutated graph selects through the query entry's parse (tokenizer, nesting check,
// form choice, the MATCH select parser and the end-of-query rule): whatever the text, the
// parse gives a query (whose graph records the JSON writer can write) or a QueryError, and
// nothing else; and enough texts are accepted as graph selects that the parser is exercised
// beyond its refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "query/match_query_json.h"
#include "query/select_query.h"
#include "sql/compile_select.h"
#include "sql/fuzz_shapes.h"
#include "sql/query_error.h"

namespace qv {
namespace {

const std::vector<std::string>& kSeeds = test::match_seeds();

const std::vector<std::string>& kFragments = test::match_fragments();

struct Outcome {
  int graph_selects = 0;  // accepted as a MATCH select or a UNION of them
  int other_forms = 0;    // accepted as another form (a mutation can leave MATCH behind)
  int refused = 0;
};

void parse_any(const std::string& text, const std::vector<JsonValue>& params, Outcome& out) {
  try {
    SelectQuery q = compile_select(text, params);
    if (const auto* m = std::get_if<SelectQuery::Match>(&q.value)) {
      EXPECT_FALSE(match_query_json(m->query).empty()) << text;
      ++out.graph_selects;
    } else if (const auto* u = std::get_if<SelectQuery::MatchUnion>(&q.value)) {
      for (const MatchQuery& arm : u->arms) EXPECT_FALSE(match_query_json(arm).empty()) << text;
      ++out.graph_selects;
    } else {
      ++out.other_forms;
    }
  } catch (const QueryError&) {
    ++out.refused;
  }
}

TEST(MatchFuzzTest, RandomAndMutatedTextsGiveARecordOrAQueryError) {
  std::mt19937_64 rng(0x5eed);
  const std::vector<JsonValue> params = {JsonValue::from_f64(2), JsonValue::string("people/a")};
  Outcome out;
  // Every seed is a valid graph select: a parser that refuses one of them is broken outright.
  for (const std::string& seed : kSeeds) parse_any(seed, params, out);
  ASSERT_EQ(out.graph_selects, static_cast<int>(kSeeds.size()));
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 24);
    if (i % 2 == 0) text = "SELECT ";
    for (int j = 0; j < n; ++j) text += kFragments[rng() % kFragments.size()] + " ";
    parse_any(text, params, out);
  }
  for (int i = 0; i < 20000; ++i) {
    std::string text = kSeeds[rng() % kSeeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          text.erase(at, 1 + rng() % 6);
          break;
        case 1:
          text.insert(at, kFragments[rng() % kFragments.size()]);
          break;
        case 2:
          text[at] = static_cast<char>(rng() % 128);
          break;
        default:
          text.insert(at, text.substr(at, rng() % 12));
      }
    }
    parse_any(text, params, out);
  }
  // Both outcomes are reached in bulk, so the mutations land near the grammar as well as
  // far from it (this seed gives about 850 graph selects: a mutated select mostly breaks).
  EXPECT_GT(out.graph_selects, 400) << "refused " << out.refused;
  EXPECT_GT(out.refused, 1000) << "accepted " << out.graph_selects;
}

}  // namespace
}  // namespace qv
