// The texts of the SQL fuzz tests (generated and mutated) through every entry a user hands
// text to, over a small database with documents, edges, vectors and a declared table: query
// with and without parameters, prepare then query_prepared (and its vector road), explain
// with and without analyze, SHOW, and execute with and without parameters. Whatever the
// text, an entry answers or fails with one of the errors the binding raises as OSError
// (QueryError, IoError, JsonError); a fatal error, an allocation failure or any other
// exception is a fault, and the sanitizer build sees what a crash would be.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/json_reader.h"
#include "core/database.h"
#include "exec/query_runner.h"
#include "sql/explain_entry.h"
#include "sql/fuzz_shapes.h"
#include "sql/fuzz_text.h"
#include "sql/prepared_select.h"
#include "sql/query_entry.h"
#include "sql/query_error.h"
#include "sql/show.h"
#include "statements/statement_executor.h"

namespace qv {
namespace {

// QV_FUZZ_TEXTS and QV_FUZZ_SEED in the environment run more texts, or others.
const int kTexts = [] {
  const char* n = std::getenv("QV_FUZZ_TEXTS");
  return n != nullptr ? std::atoi(n) : 8000;
}();
const uint64_t kSeed = [] {
  const char* n = std::getenv("QV_FUZZ_SEED");
  return n != nullptr ? std::strtoull(n, nullptr, 10) : uint64_t{20261216};
}();
// A fresh database after this many texts, so that statements that empty or drop what the
// others read do not leave the rest of the run without data.
constexpr int kTextsPerDatabase = 150;

// Pieces aimed at the entries rather than the grammar: parameter numbers around the bound a
// prepared query takes, vectors of another length than the stored ones, a component beyond
// the 32-bit float range, leading comments, and the view statements.
const std::vector<std::string> kEntryPieces = {
    "$65535", "$65536", "$4294967297", "$18446744073709551615", "$99999999999",
    "[1.0, 0.0]", "[1.0, 0.0, 0.0]", "[]", "[1000000000000000000000000000000000000000, 0]",
    "VECTOR_NEAR(e, [1, 0, 0, 0], 2)", "ORDER BY VECTOR_L2(e, [1, 0, 5])", "e <-> $1",
    "/* c */", "-- c\n", "CREATE MATERIALIZED VIEW v AS", "REFRESH VIEW v", "people", "d",
};

std::vector<JsonValue> fuzz_params() {
  return parse_json(R"(["people/ali", 3, [1.0, 0.0], {"k": [1]}, null, [1, "x"], "a/1",
                        [1000000000000000000000000000000000000000, 0], true])")
      .as_array();
}

void fill(Database& db) {
  db.put("people/ali", R"({"_collection":"people","name":"Ali","age":30,"a":[1,"x"],"b":{"c":null}})");
  db.put("people/bo", R"({"_collection":"people","name":"Bo","age":25,"_created_unix":"x"})");
  db.put("clubs/c", R"({"_collection":"clubs","name":"C"})");
  db.link_meta("people/ali", "people/bo", "KNOWS", R"({"w":2})");
  db.link("people/ali", "clubs/c", "member");
  db.link("people/bo", "nowhere/x", "member");
  for (int i = 0; i < 6; ++i) {
    const std::string slug = fmt::format("d/{}", i);
    db.put(slug, fmt::format(R"({{"_collection":"d","n":{},"body":"quick fox {}"}})", i, i));
    const float v[2] = {static_cast<float>(i), 1.0f - static_cast<float>(i) / 5.0f};
    db.put_vector(slug, "e", v);
  }
  for (int i = 0; i < 4; ++i) {
    db.put(fmt::format("users/u{}", i),
           fmt::format(R"({{"_collection":"users","name":"n{}","age":{},"tags":["a","b{}"],)"
                       R"("city":"c{}","x":{}}})",
                       i, 20 + 7 * i, i, i % 2, i));
    db.put(fmt::format("places/p{}", i),
           fmt::format(R"({{"_collection":"places","kind":"cafe","loc":{{"type":"Point",)"
                       R"("coordinates":[2.3{},48.8{}]}}}})",
                       i, i));
  }
  db.link("users/u0", "users/u1", "KNOWS");
  db.link("users/u1", "users/u2", "KNOWS");
  execute(db, "CREATE INDEX ON d USING hnsw (e)");
  execute(db, "CREATE INDEX ON d USING bm25 (body)");
  execute(db, "CREATE INDEX ON users USING btree (age)");
  execute(db, "CREATE TABLE t (_key TEXT PRIMARY KEY, a TEXT, n INTEGER)");
  execute(db, "INSERT INTO t (_key, a, n) VALUES ('k1', 'x', 1), ('k2', 'y', 2)");
}

std::string assembled(std::mt19937_64& rng, const std::vector<std::string>& pieces) {
  std::string s = rng() % 2 == 0 ? "SELECT " : "";
  for (int n = 1 + static_cast<int>(rng() % 14); n > 0; --n) {
    s += pieces[rng() % pieces.size()];
    if (rng() % 3 != 0) s.push_back(' ');
  }
  return s;
}

// A text of one of the fuzz tests' shapes: a seed as it is, mutated, or pieces assembled.
std::string next_text(std::mt19937_64& rng) {
  static const std::vector<std::string> seeds = [] {
    std::vector<std::string> all = test::select_seeds();
    for (const auto* more : {&test::statement_seeds(), &test::match_seeds()}) {
      all.insert(all.end(), more->begin(), more->end());
    }
    return all;
  }();
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> all = kEntryPieces;
    for (const auto* more : {&test::select_pieces(), &test::statement_fragments(),
                             &test::match_fragments(), &test::token_fragments()}) {
      all.insert(all.end(), more->begin(), more->end());
    }
    return all;
  }();
  switch (rng() % 5) {
    case 0:
      return seeds[rng() % seeds.size()];
    case 1:
      return assembled(rng, pieces);
    default:
      return test::mutate_text(seeds[rng() % seeds.size()], rng, pieces, {6, 12, " ", " "});
  }
}

struct Outcome {
  int answered = 0;
  int refused = 0;
};

// Runs one entry; only the errors the binding raises as OSError may leave it.
void entry(const char* name, const std::string& text, Outcome& out,
           const std::function<void()>& run) {
  try {
    run();
    ++out.answered;
  } catch (const QueryError&) {
    ++out.refused;
  } catch (const IoError&) {
    ++out.refused;
  } catch (const JsonError&) {
    ++out.refused;
  } catch (const FatalError& e) {
    ADD_FAILURE() << name << " ended in a fatal error: " << e.what() << "\n  for: " << text;
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << " threw " << typeid(e).name() << ": " << e.what()
                  << "\n  for: " << text;
  }
}

void run_entries(Database& db, const std::string& text, Outcome& out) {
  const std::vector<JsonValue> params = fuzz_params();
  entry("query", text, out, [&] {
    if (auto kept = kept_near_text_query(text)) {
      run_pipeline_texts(db, *kept->steps, *kept->texts);
    } else {
      run_query_texts(db, query(db, text));
    }
  });
  entry("query with parameters", text, out,
        [&] { run_query_texts(db, query_with_params(db, text, params)); });
  entry("prepare", text, out, [&] {
    const PreparedSelect prepared = prepare_select(text);
    entry("query_prepared", text, out,
          [&] { run_query_texts(db, query_prepared(db, prepared, params)); });
    const double v[2] = {0.5, 0.25};
    entry("query_prepared with a vector", text, out,
          [&] { run_query_texts(db, query_prepared_vector(db, prepared, v)); });
  });
  entry("explain", text, out, [&] { explain_plan(db, text); });
  entry("explain analyze", text, out, [&] { explain_analyze(db, text); });
  entry("show", text, out, [&] { show(db, text); });
  entry("execute", text, out, [&] { execute(db, text); });
  entry("execute with parameters", text, out, [&] { execute_with_params(db, text, params); });
}

TEST(TextEntriesFuzz, EveryEntryAnswersOrRefusesWithAQueryOrIoError) {
  std::mt19937_64 rng(kSeed);
  Outcome out;
  auto db = std::make_unique<Database>();
  fill(*db);
  for (int i = 0; i < kTexts; ++i) {
    if (i > 0 && i % kTextsPerDatabase == 0) {
      db = std::make_unique<Database>();
      fill(*db);
    }
    run_entries(*db, next_text(rng), out);
    if (HasFailure()) break;  // the first fault and its text, not a flood of them
  }
  if (HasFailure()) return;
  // Both outcomes in bulk: the texts reach the entries' answers, not only their refusals
  // (about one entry run in eight answers).
  EXPECT_GT(out.answered, kTexts) << "refused " << out.refused;
  EXPECT_GT(out.refused, kTexts) << "answered " << out.answered;
}

}  // namespace
}  // namespace qv
