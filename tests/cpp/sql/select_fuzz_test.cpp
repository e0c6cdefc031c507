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
#include "sql/fuzz_text.h"
#include "sql/query_error.h"

namespace qv {
namespace {

constexpr int kMutations = 30000;
constexpr int kSpliced = 15000;

const std::vector<std::string> kSeeds = {
    "SELECT * FROM users",
    "SELECT DISTINCT name, age AS a FROM public.users WHERE age > 30 AND NOT (x = 1 OR y IN "
    "(1, 2)) ORDER BY name DESC, b LIMIT 10 OFFSET 5",
    "SELECT *, BM25(body, 'cat') FROM docs WHERE BM25(body, 'cat') >= 1.5 ORDER BY "
    "_bm25_body_score",
    "SELECT city, COUNT(*) AS n, SUM(x), count(distinct c) FROM t GROUP BY city HAVING "
    "COUNT(*) > $1 ORDER BY n DESC",
    "SELECT upper(name), CONCAT(a, $2), SUBSTRING(n, 1, 3), DATE_TRUNC('day', ts) AS d, "
    "CASE WHEN age >= 18 THEN 'adult' ELSE NULL END AS g FROM t",
    "SELECT * FROM places WHERE ST_DWITHIN(loc, POINT(2.35 48.85), 500) AND kind = 'cafe' "
    "AND ST_WITHIN(loc, POLYGON((0 0, 0 1, 1 1, 0 0)))",
    "SELECT VECTOR_COSINE(e, $3) * 2 - 1 AS s FROM t WHERE VECTOR_NEAR(e, [0.1, 0.2], 10) "
    "ORDER BY e <-> [1, 2]",
    "SELECT * FROM t WHERE _key = 'ali' AND doc->'a'->>'b' IS NOT NULL AND tags @> ['a'] AND "
    "id = ANY($3) AND SEARCH('helo', typo => 1) AND name ILIKE 'a%'",
    "SELECT a FROM MATCH (a:users)-[:KNOWS]->(b) WHERE a._key = 'x' UNION SELECT b FROM MATCH "
    "(b:teams)",
    "SELECT length(p) FROM MATCH SHORTEST (a:users)-[p]->(b:users) WHERE a._key = 'x' AND "
    "b._key = 'y'",
    "SELECT a.name, u.plan FROM MATCH (a:users)-[:OWNS]->(d:devices), users AS u WHERE "
    "u.plan = 'pro' ORDER BY a.name LIMIT 20",
    "SELECT * FROM t WHERE ((((a = 1)))) AND NOT NOT NOT b = -1 ORDER BY - - -x",
};

const std::vector<std::string> kPieces = {
    "SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "(", ")", "[", "]", ",", "*", "=", ">",
    "<=", "IN", "LIKE", "IS", "NULL", "ORDER", "BY", "DESC", "LIMIT", "OFFSET", "GROUP",
    "HAVING", "UNION", "MATCH", "SHORTEST", "WITH", "AS", "CASE", "WHEN", "THEN", "END",
    "COUNT(*)", "BM25(", "$1", "$2", "$3", "$9", "'s'", "1", "-1", "2.5", "x", "_key", "->",
    "->>", "<->", "@>", "ANY(", "ST_DWITHIN(", "POINT(1 2)", "VECTOR_NEAR(", "SEARCH(", "-",
    "+", "/", ".", "ALL", "public.", "t.*", "u.name",
};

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
