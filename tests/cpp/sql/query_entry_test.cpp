// The query entry: which texts go to SHOW, parameters copied and bound, prepared tokens
// compiled again with new parameters, and the nesting check before any parse.
#include "sql/query_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "select_test_util.h"
#include "sql/prepared_select.h"
#include "sql/show.h"
#include "sql_test_util.h"

namespace qv {
namespace {

using test::json_params;
using test::query_error_of;
using test::with_hashes;

std::string steps_json(const CompiledQuery& q) {
  std::string out;
  write_pipeline_json(q.steps, out);
  return out;
}

// Gives one line per row, with "-" for a row that has no payload, so that such a row still shows
// up in a comparison.
std::string rows_json(const std::vector<ResultRow>& rows) {
  std::string out;
  for (const ResultRow& r : rows) out += (r.payload ? write_json_value(*r.payload) : "-") + "\n";
  return out;
}

// GoogleTest builds a new fixture for each TEST_F, so every test starts from its own database
// holding this single document.
class QueryEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.put("people/ali", R"({"_collection":"people","_key":"ali","age":30})");
  }
  Database db_;
};

TEST_F(QueryEntryTest, ShowTextsGoToTheShowRunner) {
  // The expected rows come from calling show() directly, so the loop below tests where the text is
  // sent and not what the listing contains.
  const std::string tables = rows_json(show(db_, "SHOW TABLES"));
  // Without this check, a listing with no rows on both sides would let the comparisons below pass
  // while proving nothing.
  ASSERT_FALSE(tables.empty());
  // Letter case, leading spaces, a tab after the first word and a semicolon after TABLES make no
  // difference; a semicolon straight after SHOW does, as the next loop shows.
  for (const char* sql : {"show tables", "  SHOW TABLES", "Show\ttables", "SHOW TABLES;"}) {
    CompiledQuery q = query(db_, sql);
    EXPECT_TRUE(q.steps.empty()) << sql;
    ASSERT_TRUE(q.rows.has_value()) << sql;
    EXPECT_EQ(rows_json(*q.rows), tables) << sql;
    EXPECT_EQ(q.database, &db_);
  }
  // Not a first word "show": compiled as a SELECT, which fails on the keyword.
  for (const char* sql : {"SHOW; TABLES", "/* c */ SHOW TABLES", "SHOWS TABLES"}) {
    auto e = query_error_of([&] { query(db_, sql); });
    ASSERT_TRUE(e) << sql;
    // Only the start is compared, because the token named after "got" differs from text to text.
    EXPECT_TRUE(e->message.starts_with("expected SELECT, got ")) << sql << ": " << e->message;
  }
  // With parameters, even none, there is no SHOW test.
  auto e = query_error_of([&] { query_with_params(db_, "SHOW TABLES", {}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "expected SELECT, got `Kw(Show)`");
}

TEST_F(QueryEntryTest, SelectsCompileWithTheirParameters) {
  CompiledQuery q = query(db_, "SELECT * FROM people WHERE _key = 'ali'");
  // Equality on _key makes the pipeline start from One, the hash of people/ali, instead of the
  // whole Collection as in the query further down. The condition on _key still stays as a WhereEq
  // step, after one on _collection.
  EXPECT_EQ(steps_json(q),
            with_hashes(R"([{"One":H(people/ali)},{"WhereEq":["_collection","people"]},)"
                        R"({"WhereEq":["_key","ali"]}])"));
  EXPECT_FALSE(q.rows.has_value());
  EXPECT_EQ(q.database, &db_);

  const std::vector<JsonValue> params = json_params(R"([25, "x"])");
  q = query_with_params(db_, "SELECT * FROM people WHERE age > $1 AND name = $2", params);
  // Bound values appear in the steps themselves: $1 in a range comparison becomes the number 25.0,
  // and $2 stays the string x.
  EXPECT_EQ(steps_json(q),
            with_hashes(R"([{"Collection":H(people)},{"WhereGt":["age",25.0]},{"WhereEq":["name","x"]}])"));
  EXPECT_EQ(params, json_params(R"([25, "x"])"));  // the caller's list is untouched

  // query() takes no parameters, so even $1 is out of range, and the count in the message is 0.
  auto e = query_error_of([&] { query(db_, "SELECT * FROM people LIMIT $1"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "parameter $1 out of range (only 0 parameter(s) provided)");
}

TEST_F(QueryEntryTest, PreparedTokensCompileAgainPerCall) {
  // One token list serves all three runs below. The second must show 2.0 and not 1.0, which proves
  // that no value bound by an earlier run stays behind.
  const PreparedSelect tokens(prepare_tokens("SELECT * FROM people WHERE age > $1"));
  EXPECT_FALSE(tokens.keeps_compiled());  // a number parameter: parsed again each run
  EXPECT_EQ(steps_json(query_prepared(db_, tokens, json_params("[1]"))),
            with_hashes(R"([{"Collection":H(people)},{"WhereGt":["age",1.0]}])"));
  EXPECT_EQ(steps_json(query_prepared(db_, tokens, json_params("[2]"))),
            with_hashes(R"([{"Collection":H(people)},{"WhereGt":["age",2.0]}])"));
  // Preparing succeeded without knowing the type of $1; the string is refused only when a run
  // supplies it where a number is needed.
  auto e = query_error_of([&] { query_prepared(db_, tokens, json_params(R"(["a"])")); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "parameter $1: expected number");
}

// A kept compile binds exactly what parsing the tokens again gives, errors included.
TEST(PreparedSelect, BindsWhatAParseGives) {
  struct Case {
    const char* text;
    // Whether PreparedSelect holds on to a compiled query to bind into, rather than parsing the
    // tokens again on each run.
    bool keeps;
  };
  // The kept forms use their parameters as the value of = or !=, as the vector of VECTOR_NEAR, or
  // as the text of a BM25 call that is the whole ORDER BY key. $1 may appear twice in equalities,
  // but not both as vector and as key value. A text without parameters is kept as well.
  const Case cases[] = {
      {"SELECT * FROM people WHERE _key = $1", true},
      {"SELECT name FROM people WHERE _key = $1 AND city != $2 ORDER BY name LIMIT 3", true},
      {"SELECT * FROM people WHERE city = $2 AND _key = $1", true},
      {"SELECT * FROM people WHERE name = 'x' LIMIT 5", true},
      {"SELECT * FROM people WHERE city = $1 OR city = $2", false},  // nested pipelines
      {"SELECT * FROM people WHERE name LIKE $1", false},
      {"SELECT * FROM people WHERE age > $1", false},
      {"SELECT * FROM people LIMIT $1", false},
      {"SELECT * FROM people WHERE _key = $1 AND _key = $1", true},
      {"SELECT * FROM people WHERE city = $2", false},  // $1 is never used
      {"SELECT * FROM", false},
      {"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 3)", true},
      {"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 3) AND name = $2", true},
      {"SELECT * FROM v WHERE name = $2 AND VECTOR_NEAR(emb, $1, 2) LIMIT 1", true},
      {"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 3) AND _key = $1", false},
      {"SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1, 2], 3) AND name = $1", true},
      {"SELECT * FROM v WHERE VECTOR_NEAR(emb, $1, $2)", false},
      {"SELECT _key FROM people ORDER BY BM25(bio, $1) DESC LIMIT 10", true},
      {"SELECT name FROM people WHERE city = $2 ORDER BY BM25(bio, $1) LIMIT 3", true},
      {"SELECT _key FROM people ORDER BY BM25(bio, $1) + 1 DESC LIMIT 10", false},
      {"SELECT BM25(bio, $1) AS s FROM people ORDER BY BM25(bio, $1) DESC LIMIT 2", false},
      {"SELECT * FROM people WHERE BM25(bio, $1) > 0.5", false},
  };
  // Every text meets every list, so most pairs do not fit: too few or too many values, null, an
  // object, an empty vector, a string among the vector's numbers. -3e40 and 1e300 lie outside the
  // range of a float, which ends near 3.4e38.
  const char* const runs[] = {R"(["p/1", "x"])", R"(["", "ümlaut/\u0000"])", R"(["a"])",
                              R"([1, "x"])",     R"([null, "x"])",           "[]",
                              R"(["a", "b", "c"])", R"(["k1", 2])",
                              R"([[0.1, 2, -3e40], "x"])", R"([[0.5, 1.5]])", R"([[], "y"])",
                              R"([[1, "2"], "x"])", R"([[1e300, 2]])", R"([{"a": 1}, "x"])"};
  for (const Case& c : cases) {
    // Both sides start from the same tokens, so a difference can only come from compiling or
    // binding.
    const std::vector<Token> tokens = prepare_tokens(c.text);
    const PreparedSelect prepared(tokens);
    EXPECT_EQ(prepared.keeps_compiled(), c.keeps) << c.text;
    for (const char* run : runs) {
      const std::vector<JsonValue> params = json_params(run);
      std::optional<SelectQuery> want;
      std::string want_error;
      // The reference result: a fresh compile of the tokens leaves either a query in want or the
      // error text in want_error.
      try {
        want = compile_tokens(tokens, params);
      } catch (const std::exception& e) {
        want_error = e.what();
      }
      // Both sides must end the same way. A query here needs an equal one in want; an error here
      // needs want to be empty and the texts to match, so the kept compile may not report a
      // problem in other words.
      try {
        SelectQuery got = prepared.compile(params);
        ASSERT_TRUE(want) << c.text << " " << run << ": no error, wanted " << want_error;
        EXPECT_EQ(got, *want) << c.text << " " << run;
      } catch (const std::exception& e) {
        EXPECT_FALSE(want) << c.text << " " << run << ": " << e.what();
        EXPECT_EQ(e.what(), want_error) << c.text << " " << run;
      }
    }
  }
}

// The vector's place in a kept pipeline, written by the caller, gives bind_vector's query;
// a statement without a kept compile of that form has no place, and the steps stay as
// they were. A place written before, of another length, is written over whole.
TEST(PreparedSelect, VectorSlotIsWhereBindVectorWrites) {
  // The last text has no vector at all, so it covers the case without a slot; the others differ in
  // what surrounds VECTOR_NEAR.
  const char* const texts[] = {"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 3)",
                               "SELECT * FROM v WHERE n < 4 AND VECTOR_NEAR(emb, $1, 2) LIMIT 1",
                               "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 3) AND name = $2",
                               "SELECT * FROM people WHERE _key = $1"};
  for (const char* text : texts) {
    const PreparedSelect prepared(prepare_tokens(text));
    Pipeline steps;
    // The call fills steps and returns a pointer into it, so the slot is only good while steps
    // lives and is not rebuilt.
    std::vector<float>* slot = prepared.vector_slot(steps);
    ASSERT_EQ(slot != nullptr, prepared.binds_one_vector()) << text;
    if (slot == nullptr) {
      EXPECT_TRUE(steps.empty()) << text;
      continue;
    }
    // The order of lengths matters: three floats and then one, so leftovers of the longer vector
    // would show up in the second comparison.
    for (const std::vector<float>& v :
         {std::vector<float>{0.5f, -1.5f, 2.0f}, std::vector<float>{3.0f}}) {
      // Asked for again on steps that the round before has already filled, since a caller may
      // reuse one pipeline for many vectors.
      slot = prepared.vector_slot(steps);
      *slot = v;
      std::optional<SelectQuery> want = prepared.bind_vector(v);
      ASSERT_TRUE(want) << text;
      // Writing through the slot must have changed steps itself; once wrapped as a query, it has
      // to equal the one bind_vector builds from the same floats.
      EXPECT_EQ(SelectQuery{SelectQuery::PipelineForm{steps}}, *want) << text;
    }
  }
}

TEST(CompileSelect, NestingCheckComesFirst) {
  const std::string nesting =
      "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  auto open = [](int n) { return std::string(static_cast<size_t>(n), '('); };
  // 256 levels pass the check and fail in the parser; 257 fail the check whatever follows.
  auto e = query_error_of([&] { compile_select("SELECT * FROM t WHERE " + open(256), {}); });
  ASSERT_TRUE(e);
  EXPECT_NE(e->message, nesting);
  // The last text opens with three closers: if they counted below zero, its 257 openers would
  // reach only 254 and pass.
  for (const std::string& sql : {"SELECT * FROM t WHERE " + open(257), "#" + open(257),
                                 std::string("))) ") + open(257)}) {
    e = query_error_of([&] { compile_select(sql, {}); });
    ASSERT_TRUE(e);
    if (sql.starts_with("#")) {
      // The tokenizer fails first: the check runs on a token list.
      EXPECT_EQ(e->message, "expected valid SQL token, got `#`");
    } else {
      EXPECT_EQ(e->message, nesting);
    }
  }
  // Closers at depth 0 do not count below 0; brackets count, braces do not.
  EXPECT_NO_THROW(prepare_tokens(")))" + open(3)));
  // Both kinds share one counter: 129 square brackets and 128 parentheses make 257 levels, though
  // neither kind alone passes 256. The calls around this one succeed on texts that are no
  // statements, because prepare_tokens does not run the parser.
  EXPECT_THROW(prepare_tokens(std::string(129, '[') + open(128)), QueryError);
  EXPECT_NO_THROW(prepare_tokens(std::string(300, '{')));
}

}  // namespace
}  // namespace qv
