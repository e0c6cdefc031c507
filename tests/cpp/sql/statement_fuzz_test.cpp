// Random, assembled and mutated statement and SHOW texts: whatever the text, parse_statement
// and SHOW fail only with a QueryError, and a parsed statement describes itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "core/database.h"
#include "sql/fuzz_shapes.h"
#include "sql/fuzz_text.h"
#include "sql/query_error.h"
#include "sql/show.h"
#include "sql/statement_parser.h"

namespace qv {
namespace {

constexpr int kTexts = 30000;

// Valid statements of every kind: the seeds of the mutations.
const std::vector<std::string>& kSeeds = test::statement_seeds();

const std::vector<std::string>& kFragments = test::statement_fragments();

std::vector<JsonValue> fuzz_params() {
  return parse_json(R"(["a/1", 3, [1, 2.5], {"k": [1]}, null])").as_array();
}

std::string fragment_text(std::mt19937_64& rng) {
  std::string s;
  for (int n = 1 + static_cast<int>(rng() % 14); n > 0; --n) {
    s += kFragments[rng() % kFragments.size()];
    if (rng() % 3 != 0) s.push_back(' ');
  }
  return s;
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  return test::mutate_text(std::move(s), rng, kFragments, {6, 10, "", " "});
}

// A small database for the SHOW texts to read.
void fill(Database& db) {
  db.put("people/ali", R"({"_collection":"people","a":[1,"x"],"b":{"c":null}})");
  db.put("clubs/c", R"({"_collection":"clubs"})");
  db.link("people/ali", "clubs/c", "member");
  db.link("people/ali", "nowhere/x", "member");
  const Statement t = parse_statement("CREATE TABLE t (a TEXT)");
  db.schemas["t"] = t.get_if<Statement::CreateTable>()->schema;
}

TEST(StatementFuzz, OnlyQueryErrors) {
  std::mt19937_64 rng(20261213);
  Database db;
  fill(db);
  int parsed = 0;
  int shown = 0;
  for (int i = 0; i < kTexts; ++i) {
    std::string text;
    switch (i % 3) {
      case 0:
        text = fragment_text(rng);
        break;
      case 1:
        text = mutate(kSeeds[rng() % kSeeds.size()], rng);
        break;
      default:
        text = kSeeds[rng() % kSeeds.size()];
        break;
    }
    try {
      const Statement s = parse_statement(text, fuzz_params());
      ASSERT_LT(s.index(), Statement::kVariantCount);
      ASSERT_FALSE(statement_debug_json(s).empty());
      ++parsed;
    } catch (const QueryError&) {
    } catch (const std::exception& e) {
      FAIL() << "parse_statement threw " << e.what() << " for: " << text;
    }
    try {
      show(db, text);
      ++shown;
    } catch (const QueryError&) {
    } catch (const std::exception& e) {
      FAIL() << "show threw " << e.what() << " for: " << text;
    }
  }
  // The generators reach the success paths too, not only the refusals.
  EXPECT_GT(parsed, kTexts / 4);
  EXPECT_GT(shown, kTexts / 50);
}

}  // namespace
}  // namespace qv
