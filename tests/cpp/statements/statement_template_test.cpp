#include "statements/statement_template.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "query/query_error.h"
#include "sql/statement_parser.h"
#include "statements/statement_cache.h"

namespace qv {
namespace {

// The statement's description, or the message of the parse's QueryError.
template <class Parse>
std::string outcome(Parse&& parse) {
  try {
    return statement_debug_json(parse());
  } catch (const QueryError& e) {
    return "error: " + e.render();
  }
}

std::vector<JsonValue> params_of(const char* array_text) {
  return parse_json(array_text).as_array();
}

struct Case {
  const char* sql;
  bool has_template;
  // Parameter lists, each a JSON array; the first one compiles the text.
  std::vector<const char*> params;
};

const Case kCases[] = {
    {"INSERT INTO users (_key, name, age) VALUES ($1, $2, $3)",
     true,
     {R"(["a", "Bob", 3])", R"(["b", {"x": [1, 2]}, null])", R"(["c", "[1, 2]", [1.5, 2]])",
      R"([1, "x", 2])", R"(["d", "x"])", R"([])"}},
    // A text literal that reads as JSON is stored as that JSON; a parameter never is.
    {"INSERT INTO users (_key, tags, n, ok, gone) VALUES ($1, '[1, 2]', 7, TRUE, NULL)",
     true,
     {R"(["a"])", R"(["b", 5])"}},
    {"INSERT INTO users (_id, _key, n, m) VALUES ($2, $1, $3, $4)",
     true,
     {R"(["a", "x/y", 1, [0.5, 1]])", R"(["b", "z", [1, 2], 3])"}},
    {"INSERT INTO users (_key, n) VALUES ($1, $2), ($3, 4.5)",
     true,
     {R"(["a", 1, "b"])", R"(["a", 1, "a"])", R"(["a", 1, 2])", R"(["a", 1])"}},
    {"INSERT INTO users (_key, n) VALUES ('k', -5)", true, {R"([])", R"([1])"}},
    // Values whose parse is not one token, or depends on when it runs: no template.
    {"INSERT INTO users (_key, t) VALUES ($1, NOW())", false, {R"(["a"])"}},
    {"INSERT INTO users (_key, v) VALUES ($1, [1, 2])", false, {R"(["a"])", R"(["b"])"}},
    {"DELETE FROM users WHERE _key = $1", true, {R"(["a"])", R"([5])", R"([])", R"(["b", 1])"}},
    {"DELETE FROM my_users WHERE _key = $1", true, {R"(["a"])", R"([null])"}},
    {"DELETE FROM users WHERE _key = $1 AND age > 3", false, {R"(["a"])"}},
    {"DELETE FROM users WHERE age > 3 AND _key = $1", false, {R"(["a"])"}},
    {"DELETE FROM users WHERE _key = 'a'", false, {R"([])"}},
    {"DELETE FROM users WHERE name = $1", false, {R"(["a"])"}},
    {"UPDATE users SET age = $1, name = 'x', ok = FALSE WHERE _key = $2",
     true,
     {R"([3, "a"])", R"([{"deep": [1]}, "b"])", R"([3, 4])", R"([3])", R"([])"}},
    {"UPDATE users SET v = $1 WHERE _key = $2", true, {R"([[1, 2], "a"])", R"([[], "b"])"}},
    {"UPDATE users SET age = NOW() WHERE _key = $1", false, {R"(["a"])"}},
    {"UPDATE users SET tags = [1, 2] WHERE _key = $1", false, {R"(["a"])"}},
    {"INSERT ('u/1')-[:knows]->('u/2')", false, {R"([])"}},
};

TEST(StatementTemplate, MadeForTheRepeatedShapesOnly) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    std::vector<JsonValue> params = params_of(c.params.front());
    Statement parsed = parse_statement(c.sql, params);
    EXPECT_EQ(make_statement_template(statement_tokens(c.sql), params, parsed).has_value(),
              c.has_template);
  }
}

// A text is cached from its second execute on, and every later one binds its template: what
// it gives, errors included, is what a fresh parse of the text with the same parameters gives.
TEST(StatementTemplate, BindingGivesWhatTheParseGives) {
  for (const Case& c : kCases) {
    for (int round = 0; round < 3; ++round) {
      for (const char* p : c.params) {
        SCOPED_TRACE(std::string(c.sql) + " with " + p);
        // A text naming NOW() reads the clock at each parse: the cached parse is compared
        // only when the fresh parses on both sides of it read the same clock value, so a
        // slow machine crossing a clock tick between them does not look like a fault.
        bool compared = false;
        for (int attempt = 0; attempt < 50 && !compared; ++attempt) {
          std::string want = outcome([&] { return parse_statement(c.sql, params_of(p)); });
          std::string got = outcome([&] { return parse_statement_cached(c.sql, params_of(p)); });
          if (outcome([&] { return parse_statement(c.sql, params_of(p)); }) != want) continue;
          EXPECT_EQ(got, want);
          compared = true;
        }
        EXPECT_TRUE(compared) << "every attempt crossed a clock tick";
      }
    }
  }
}

// The text as a binding hands it over: a string parameter as a borrowed text, any other value
// as a JSON value.
std::vector<ValueRef> refs_of(const std::vector<JsonValue>& params) {
  std::vector<ValueRef> refs;
  for (const JsonValue& v : params) {
    refs.push_back(v.is_string() ? ValueRef{nullptr, v.as_string(), false} : ValueRef{&v, {}, false});
  }
  return refs;
}

// What cached_buffered_write gives, its row or key or error, in one text.
std::string buffered_outcome(const std::optional<CachedWrite>& w, const InsertRow* row) {
  if (!w) return "none";
  std::string out = "table ";
  out.append(w->table);
  if (w->deleted_key) return out.append(" deletes ").append(*w->deleted_key);
  if (row == nullptr) row = &*w->inserted_row;
  out.append(" row ").append(row->key).append(" ").append(row->json);
  for (const auto& [field, data] : row->vectors) {
    out.append(" vector ").append(field).append(":").append(std::to_string(data.size()));
  }
  if (row->written) {
    for (const auto& span : row->written->spans) {
      out.append(" ").append(std::to_string(span.begin));
      out.append("-").append(std::to_string(span.end));
    }
    if (row->written->object_member) out.append(" object");
  }
  return out;
}

// A kept text's buffered write from parameters the caller keeps is the one from a list of
// values, errors included; the row written into is reused from call to call, so nothing of
// an earlier, longer row may show in a later one.
TEST(StatementTemplate, BufferedWriteFromReferencesGivesWhatValuesGive) {
  InsertRow row;
  for (const Case& c : kCases) {
    // Kept from the second execute on.
    for (int i = 0; i < 2; ++i) {
      try {
        parse_statement_cached(c.sql, params_of(c.params.front()));
      } catch (const QueryError&) {
      }
    }
    for (int round = 0; round < 2; ++round) {
      for (const char* p : c.params) {
        SCOPED_TRACE(std::string(c.sql) + " with " + p);
        std::vector<JsonValue> values = params_of(p);
        std::string want;
        try {
          want = buffered_outcome(cached_buffered_write(c.sql, values), nullptr);
        } catch (const QueryError& e) {
          want = "error: " + e.render();
        }
        const std::vector<JsonValue> kept = params_of(p);
        const std::vector<ValueRef> refs = refs_of(kept);
        std::string got;
        try {
          got = buffered_outcome(cached_buffered_write(c.sql, refs, row), &row);
        } catch (const QueryError& e) {
          got = "error: " + e.render();
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

// The template found last is kept for the next call with the same text; texts kept after
// it, and the cache starting again when full, leave it pointing at no stale entry.
TEST(StatementTemplate, BufferedWriteOfATextKeptAgainAfterTheCacheStartsOver) {
  auto keep = [](const std::string& sql) {
    for (int i = 0; i < 2; ++i) parse_statement_cached(sql, params_of(R"(["k", 1])"));
  };
  // The table and row text of the text's buffered write; none when the text is not kept.
  auto write_of = [](const std::string& sql) -> std::optional<std::pair<std::string, std::string>> {
    InsertRow row;
    const std::vector<JsonValue> kept = params_of(R"(["k", 1])");
    std::optional<CachedWrite> w = cached_buffered_write(sql, refs_of(kept), row);
    if (!w) return std::nullopt;
    return std::pair{std::string(w->table), row.json};
  };
  auto insert_into = [](const std::string& table) {
    std::string sql = "INSERT INTO ";
    return sql.append(table).append(" (_key, n) VALUES ($1, $2)");
  };
  const std::string first = insert_into("first_table");
  const std::pair<std::string, std::string> want{
      "first_table", R"({"_collection":"first_table","_id":"first_table/k","_key":"k","n":1})"};
  keep(first);
  ASSERT_EQ(write_of(first), want);
  for (size_t i = 0; i < 2 * kStatementCacheEntries + 3; ++i) {
    std::string table = "t";
    table.append(std::to_string(i));
    keep(insert_into(table));
    ASSERT_EQ(write_of(insert_into(table)).value_or(std::pair{std::string(), std::string()}).first,
              table);
    // The first text, met again between the others, is kept or looked up anew, never stale.
    if (auto got = write_of(first)) {
      EXPECT_EQ(*got, want);
    }
  }
  keep(first);
  EXPECT_EQ(write_of(first), want);
}

}  // namespace
}  // namespace qv
