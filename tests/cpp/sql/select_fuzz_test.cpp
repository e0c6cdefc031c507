// Random and mutated SELECT texts through compile_select: whatever the text and parameters,
// the answer is a SelectQuery or a QueryError, and an accepted collection SELECT's pipeline
// reads back through the step-list reader.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "query/step.h"
#include "sql/compile_select.h"
#include "sql/fuzz_shapes.h"
#include "sql/fuzz_text.h"
#include "sql/query_error.h"

namespace qv {
namespace {

constexpr int kMutations = 30000;
constexpr int kSpliced = 15000;

const std::vector<std::string>& kSeeds = test::select_seeds();

const std::vector<std::string>& kPieces = test::select_pieces();

std::vector<JsonValue> fuzz_params() {
  return parse_json(R"([5, "text", [1, 2.5, [[[[1]]]]], {"k": null}, true, null])").as_array();
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  return test::mutate_text(std::move(s), rng, kPieces, {6, 12, " ", " "});
}

// A seed's head spliced onto another's tail, with pieces between.
std::string splice(std::mt19937_64& rng) {
  const std::string& a = kSeeds[rng() % kSeeds.size()];
  const std::string& b = kSeeds[rng() % kSeeds.size()];
  std::string s = a.substr(0, rng() % (a.size() + 1));
  for (int n = static_cast<int>(rng() % 4); n > 0; --n) s += " " + kPieces[rng() % kPieces.size()];
  return s + " " + b.substr(rng() % (b.size() + 1));
}

struct Outcome {
  int accepted = 0;
  int refused = 0;
};

void run(const std::string& text, Outcome& out) {
  try {
    SelectQuery q = compile_select(text, fuzz_params());
    if (const auto* p = std::get_if<SelectQuery::PipelineForm>(&q.value)) {
      std::string json;
      write_pipeline_json(p->steps, json);
      Pipeline back = parse_pipeline_json(json);
      ASSERT_EQ(back, p->steps) << text;
    }
    ++out.accepted;
  } catch (const QueryError&) {
    ++out.refused;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a QueryError: " << e.what() << "\n  for: " << text;
  }
}

TEST(SelectFuzz, MutatedAndSplicedTexts) {
  std::mt19937_64 rng(0x5e1ec7);
  Outcome out;
  for (const std::string& seed : kSeeds) run(seed, out);
  for (int i = 0; i < kMutations; ++i) run(mutate(kSeeds[rng() % kSeeds.size()], rng), out);
  for (int i = 0; i < kSpliced; ++i) run(splice(rng), out);
  // Both outcomes are reached, so the generators exercise more than the refusals.
  EXPECT_GT(out.accepted, 500);
  EXPECT_GT(out.refused, 1000);
}

}  // namespace
}  // namespace qv
