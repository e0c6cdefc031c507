// The statement dispatcher, the short statements, INSERT rows and the view word pass:
// parse results in their compact description and the exact error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_writer.h"
#include "sql/insert_parser.h"
#include "sql/view_parser.h"
#include "statement_test_util.h"

namespace qv {
namespace {

using test::error_of;
using test::json_params;
using test::parsed;

struct Row {
  std::string sql;
  std::string expected;  // the statement's description, or the error message
};

constexpr const char* kPhrase =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or "
    "ROLLBACK";

TEST(StatementDispatch, ShortStatementsAndSettings) {
  const Row rows[] = {
      {"begin", R"({"Begin":{}})"},
      {"Commit;", R"({"Commit":{}})"},
      {"COMMIT WORK", R"({"Commit":{}})"},
      {"rollback transaction", R"({"Rollback":{}})"},
      {"COMPACT", R"({"Compact":{}})"},
      {"SET wal_mode = LOGICAL", R"({"SetWalMode":{"wal_value":1}})"},
      {"SET WAL_SYNC = 'os'", R"({"SetWalSync":{"wal_value":2}})"},
      {"SET WAL_SYNC = barrier", R"({"SetWalSync":{"wal_value":1}})"},
      {"set \"wal_format\" = Binary;", R"({"SetWalFormat":{"wal_value":1}})"},
      {"SET WAL_FORMAT = json", R"({"SetWalFormat":{"wal_value":0}})"},
      {"SET WAL_MODE = physical", R"({"SetWalMode":{"wal_value":0}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(parsed(r.sql), r.expected) << r.sql;
}

TEST(StatementDispatch, Errors) {
  const std::string end = std::string("unexpected end of input, expected ") + kPhrase;
  const std::string got = std::string("expected ") + kPhrase + ", got ";
  const Row rows[] = {
      {"", end},
      {"  \n ", end},
      {";", end},
      {"-- only a note", end},
      {"/* block */", end},
      {"SELECT * FROM t", got + "`Kw(Select)`"},
      {"SHOW TABLES", got + "`Kw(Show)`"},
      {"REFRESH v", got + "`Ident(\"REFRESH\")`"},
      {"42", got + "`Num(42.0)`"},
      {"INSERT t VALUES (1)", "expected INTO or (, got `Ident(\"t\")`"},
      {"INSERT", "unexpected end of input, expected INTO or ("},
      {"INSERT SELECT", "expected INTO or (, got `Kw(Select)`"},
      {"DELETE t", "expected FROM or (, got `Ident(\"t\")`"},
      {"DELETE", "unexpected end of input, expected FROM or ("},
      {"SET WAL_MODE logical", "expected =, got `Ident(\"logical\")`"},
      {"SET WAL_MODE", "expected =, got `Eof`"},
      {"SET WAL_FORMAT = XML", "expected json or binary, got `xml`"},
      {"SET WAL_MODE = fast", "expected physical or logical, got `fast`"},
      {"SET WAL_SYNC = never", "expected full, barrier, or os, got `never`"},
      {"SET wal_level = 1", "expected WAL_FORMAT, WAL_MODE, or WAL_SYNC, got `wal_level`"},
      {"SET", "unexpected end of input, expected identifier"},
      {"BEGIN # x", "expected valid SQL token, got `#`"},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
}

// Text after a complete statement is refused, never silently dropped.
TEST(StatementDispatch, TrailingTextIsRefused) {
  const Row rows[] = {
      {"INSERT INTO t (a) VALUES (1); DELETE FROM t", "expected end of statement, got `Kw(Delete)`"},
      {"DROP TABLE t now", "expected end of statement, got `Ident(\"now\")`"},
      {"SET WAL_MODE = logical please", "expected end of statement, got `Ident(\"please\")`"},
      {"CREATE INDEX ON t USING btree (a) extra",
       "expected end of statement, got `Ident(\"extra\")`"},
      {"DELETE FROM t WERE age > 3", "expected end of statement, got `Ident(\"WERE\")`"},
      {"UPDATE t SET a = 1 WHER _key = 'x'", "expected end of statement, got `Ident(\"WHER\")`"},
      {"INSERT ('a/1')-[:T]->('b/2') ('c/3')", "expected end of statement, got `LParen`"},
      {"REFRESH VIEW v extra", "expected end of statement, got `Ident(\"extra\")`"},
      {"REFRESH VIEW v; DROP TABLE t", "expected end of statement, got `Kw(Drop)`"},
      {"BEGIN; DELETE FROM notes", "expected end of statement, got `Kw(Delete)`"},
      {"COMMIT WORK; BEGIN", "expected end of statement, got `Kw(Begin)`"},
      {"ROLLBACK anything", "expected end of statement, got `Ident(\"anything\")`"},
      {"COMPACT; COMPACT", "expected end of statement, got `Kw(Compact)`"},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
  // A trailing comment or semicolons are not statements.
  EXPECT_EQ(parsed("DROP TABLE t; -- gone"), R"({"DropTable":{"name":"t","if_exists":false}})");
  EXPECT_EQ(parsed("REFRESH VIEW v -- again"), R"({"RefreshMaterializedView":{"name":"v"}})");
}

// Deep brackets are refused before any parser recurses into them.
TEST(StatementDispatch, NestingLimit) {
  auto nested = [](size_t depth) {
    std::string sql = "INSERT INTO t (a) VALUES (";
    sql.append(depth - 1, '[').append("1").append(depth - 1, ']').append(")");
    return sql;
  };
  EXPECT_EQ(error_of(nested(257)),
            "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
  // 256 levels pass the check and reach the literal reader (which takes no nested vectors).
  EXPECT_EQ(error_of(nested(256)), "expected number or ], got `LBracket`");
  std::string gen = "CREATE TABLE t (g TEXT GENERATED AS (";
  gen.append(300, '(').append("a").append(300, ')').append("))");
  EXPECT_EQ(error_of(gen),
            "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
}

TEST(InsertStatement, Rows) {
  const Row rows[] = {
      {"INSERT INTO people (_key, name) VALUES ('ali', 'Ali')",
       R"({"Insert":{"table":"people","row":{"key":"people/ali","json":"{\"_collection\":\"people\",\"_id\":\"people/ali\",\"_key\":\"ali\",\"name\":\"Ali\"}","vectors":[]}}})"},
      {"INSERT INTO public.people (_key, name) VALUES ('ali', 'Ali'), ('bo', 'Bo')",
       R"({"InsertMany":{"table":"people","rows":[{"key":"people/ali","json":"{\"_collection\":\"people\",\"_id\":\"people/ali\",\"_key\":\"ali\",\"name\":\"Ali\"}","vectors":[]},{"key":"people/bo","json":"{\"_collection\":\"people\",\"_id\":\"people/bo\",\"_key\":\"bo\",\"name\":\"Bo\"}","vectors":[]}]}})"},
      // No _key column: no slug and no _id.
      {"INSERT INTO t (n, ok, none) VALUES (3, TRUE, NULL)",
       R"({"Insert":{"table":"t","row":{"key":"","json":"{\"_collection\":\"t\",\"n\":3,\"none\":null,\"ok\":true}","vectors":[]}}})"},
      // A numeric array is a vector besides a member of the document; an empty one is no
      // vector.
      {"INSERT INTO t (emb, tags) VALUES ([0.5, 1, -2], [])",
       R"({"Insert":{"table":"t","row":{"key":"","json":"{\"_collection\":\"t\",\"emb\":[0.5,1,-2],\"tags\":[]}","vectors":[["emb",[0.5,1.0,-2.0]]]}}})"},
      // JSON-looking text literals are stored parsed; other text stays text.
      {"INSERT INTO t (a, b, c, d) VALUES ('{\"a\": 1}', '{oops}', ' [1,2] ', '[1')",
       R"({"Insert":{"table":"t","row":{"key":"","json":"{\"_collection\":\"t\",\"a\":{\"a\":1},\"b\":\"{oops}\",\"c\":[1,2],\"d\":\"[1\"}","vectors":[]}}})"},
      // Members in byte order around the system keys.
      {"INSERT INTO t (_key, zeta, Alpha, _d, v) VALUES ('k', 1, 2, 3, [1, 2])",
       R"({"Insert":{"table":"t","row":{"key":"t/k","json":"{\"Alpha\":2,\"_collection\":\"t\",\"_d\":3,\"_id\":\"t/k\",\"_key\":\"k\",\"v\":[1,2],\"zeta\":1}","vectors":[["v",[1.0,2.0]]]}}})"},
      // The slug and the table are the statement's, whatever the row says.
      {"INSERT INTO t (_key, _id, _collection) VALUES ('k', 'other/k', 'other')",
       R"({"Insert":{"table":"t","row":{"key":"t/k","json":"{\"_collection\":\"t\",\"_id\":\"t/k\",\"_key\":\"k\"}","vectors":[]}}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(parsed(r.sql), r.expected) << r.sql;
}

// The document text written member by member equals the compact text of the same document
// built as a JSON object, for random column lists with system keys and vectors; and what
// the writer kept of where the members a put reads lie is what a scan of the text finds.
TEST(InsertStatement, RowTextMatchesObjectForm) {
  const std::vector<std::string> names = {"_key", "_id", "_collection",   "A",
                                          "_d",   "v",   "zz",            "é",
                                          "_created_unix", "_updated_unix"};
  const std::vector<std::string> values = {"1",  "'s'",  "'{\"a\": [1]}'", "'[x'", "[1, 2]",
                                           "[]", "NULL", "TRUE",          "$1",   "$2",
                                           "$3", "'ü'", "$4", "$5", "$6", "$7", "$8", "$9",
                                           "$10"};
  // Texts short and long, plain and with each escape alone before and past their 16th byte.
  const std::vector<JsonValue> params = json_params(
      R"([[3, 4], "{\"p\": 1}", {"q": {"r": [1]}}, "a plain text longer than sixteen bytes",)"
      R"( "tab\there", "short \\ back", "short \"q\"", "past sixteen bytes a \\ backslash",)"
      R"( "past sixteen bytes a \"quote", "past sixteen bytes a \u0001 control é"])");
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> cols;
    std::string sql = "INSERT INTO t (";
    std::string vals = ") VALUES (";
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      std::string name = names[rng() % names.size()];
      while (std::find(cols.begin(), cols.end(), name) != cols.end()) {
        name = names[rng() % names.size()];
      }
      cols.push_back(std::move(name));
      // _key must be a string for the row to build.
      std::string v = cols.back() == "_key" ? "'k'" : values[rng() % values.size()];
      sql += (i ? ", " : "") + ("\"" + cols.back() + "\"");
      vals += (i ? ", " : "") + v;
    }
    sql += vals + ")";
    const Statement st = parse_statement(sql, params);
    const InsertRow& row = st.get_if<Statement::Insert>()->row;
    // The reference: the row's members put into an object one by one, in written order.
    Parser p = test::parser_for(sql, params);
    ParsedInsert parsed = (p.advance(), parse_insert(p));
    JsonValue::Object doc;
    doc.insert_or_assign("_collection", JsonValue::string("t"));
    if (!row.key.empty()) doc.insert_or_assign("_id", JsonValue::string(row.key));
    size_t vectors = 0;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i] == "_id" || cols[i] == "_collection") continue;
      JsonValue v = parsed.rows[0][i].value;
      if (v.is_array() && !v.as_array().empty() &&
          std::all_of(v.as_array().begin(), v.as_array().end(),
                      [](const JsonValue& e) { return e.is_number(); })) {
        ASSERT_LT(vectors, row.vectors.size()) << sql;
        EXPECT_EQ(row.vectors[vectors++].first, cols[i]) << sql;
      }
      const std::string text = v.is_string() ? v.as_string() : "";
      if (parsed.rows[0][i].text_literal && text.size() >= 2 &&
          ((text.front() == '[' && text.back() == ']') ||
           (text.front() == '{' && text.back() == '}'))) {
        try {
          v = parse_json(text);
        } catch (const JsonError&) {
        }
      }
      doc.insert_or_assign(cols[i], std::move(v));
    }
    EXPECT_EQ(vectors, row.vectors.size()) << sql;
    EXPECT_EQ(row.json, write_json_value(JsonValue::object(std::move(doc)))) << sql;

    WrittenMembers scanned;
    bool nested = false;
    // An absent key's place: the opening quote of the first member whose key (as written)
    // sorts after it, else the closing brace.
    std::array<std::optional<uint32_t>, WrittenMembers::kKeys.size()> place;
    std::optional<JsonScanShape> shape = scan_json(row.json, [&](const JsonScanMember& m) {
      if (row.json[m.value_begin] == '{') scanned.object_member = true;
      if (row.json[m.value_begin] == '{' || row.json[m.value_begin] == '[') nested = true;
      for (size_t k = 0; k < WrittenMembers::kKeys.size(); ++k) {
        if (!m.key_escaped && m.raw_key == WrittenMembers::kKeys[k]) {
          scanned.spans[k] = {static_cast<uint32_t>(m.value_begin),
                              static_cast<uint32_t>(m.value_end)};
        }
        if (!place[k] && WrittenMembers::kKeys[k] < m.raw_key) {
          place[k] = static_cast<uint32_t>(m.raw_key.data() - 1 - row.json.data());
        }
      }
    });
    ASSERT_TRUE(shape && shape->is_object && shape->has_members) << sql;
    EXPECT_EQ(shape->close, row.json.size() - 1) << sql;
    for (size_t k = 0; k < WrittenMembers::kKeys.size(); ++k) {
      if (scanned.spans[k].end == 0) {
        scanned.spans[k].begin = place[k].value_or(static_cast<uint32_t>(shape->close));
      }
    }
    scanned.flat = !nested;
    // Kept for every text of ASCII bytes; a text with other bytes is left to the scan.
    const bool ascii = std::all_of(row.json.begin(), row.json.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    ASSERT_EQ(row.written.has_value(), ascii) << sql;
    if (row.written) {
      EXPECT_EQ(*row.written, scanned) << sql;
    }
  }
}

TEST(InsertStatement, TextLiteralsReadAsJsonPastWhiteSpace) {
  // The text within white space (Unicode's included) reads as JSON when it is bracketed.
  const std::pair<const char*, const char*> cases[] = {
      {"' [1, 2] '", "[1,2]"},
      {"'\t{\"a\": 1}\n'", "{\"a\":1}"},
      {"'\xc2\xa0[1]'", "[1]"},
      {"'x [1]'", "\"x [1]\""},
      {"' [1'", "\" [1\""},
      {"'\xc3\xa9[1]'", "\"\u00e9[1]\""},
      {"'['", "\"[\""},
  };
  for (const auto& [literal, value] : cases) {
    const Statement st = parse_statement(std::string("INSERT INTO t (a) VALUES (") + literal + ")",
                                         {});
    const auto* ins = st.get_if<Statement::Insert>();
    ASSERT_NE(ins, nullptr) << literal;
    EXPECT_EQ(parse_json(ins->row.json), parse_json(std::string("{\"_collection\":\"t\",\"a\":") +
                                                    value + "}"))
        << literal;
  }
}

TEST(InsertStatement, ParametersAreValues) {
  // A bound string is a value: it is never read as JSON, however it looks.
  EXPECT_EQ(parsed("INSERT INTO t (_key, a, v) VALUES ($1, $2, $3)",
                   json_params(R"(["k", "{\"x\": 1}", [1, 2]])")),
            R"({"Insert":{"table":"t","row":{"key":"t/k","json":"{\"_collection\":\"t\",\"_id\":\"t/k\",\"_key\":\"k\",\"a\":\"{\\\"x\\\": 1}\",\"v\":[1,2]}","vectors":[["v",[1.0,2.0]]]}}})");
  // A mixed array is an ordinary value.
  EXPECT_EQ(parsed("INSERT INTO t (a) VALUES ($1)", json_params(R"([[1, "x"]])")),
            R"({"Insert":{"table":"t","row":{"key":"","json":"{\"_collection\":\"t\",\"a\":[1,\"x\"]}","vectors":[]}}})");
  // Text nested deeper than the document reader allows stays text.
  std::string deep = "INSERT INTO t (a) VALUES ('";
  deep.append(200, '[').append(200, ']').append("')");
  const std::string out = parsed(deep);
  EXPECT_NE(out.find(R"(\"a\":\"[[[)"), std::string::npos) << out;
}

TEST(InsertStatement, Errors) {
  const Row rows[] = {
      {"INSERT INTO t (a, b) VALUES (1)", "field count (2) does not match value count (1)"},
      {"INSERT INTO t (a) VALUES (1), (2, 3)", "field count (1) does not match value count (2)"},
      {"INSERT INTO t (_key) VALUES (7)", "invalid value: _key must be a string, got 7"},
      {"INSERT INTO t (_key) VALUES (NULL)", "invalid value: _key must be a string, got null"},
      {"INSERT INTO t VALUES (1)", "expected (, got `Kw(Values)`"},
      {"INSERT INTO t () VALUES (1)", "expected identifier, got `RParen`"},
      {"INSERT INTO t (a) VALUES ()", "expected value, got `RParen`"},
      {"INSERT INTO t (a) (1)", "expected VALUES, got `LParen`"},
      {"INSERT INTO t (a) VALUES (x)", "expected value, got `Ident(\"x\")`"},
      {"INSERT INTO t (a) VALUES ($2)", "parameter $2 out of range (only 0 parameter(s) provided)"},
      {"INSERT INTO sales.t (a) VALUES (1)", "schema \"sales\" does not exist"},
      {"INSERT INTO \"a/b\" (a) VALUES (1)", "invalid value: invalid table name: a/b"},
      {"INSERT INTO '' (a) VALUES (1)", "invalid value: invalid table name: "},
      // A column named twice would leave one of its values unused.
      {"INSERT INTO t (a, a) VALUES (1, 2)", "invalid value: column 'a' is named twice"},
      {"INSERT INTO t (_key, b, _key) VALUES ('a', 1, 'b')",
       "invalid value: column '_key' is named twice"},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
}

TEST(InsertStatement, RowLimit) {
  std::string sql = "INSERT INTO t (a) VALUES (1)";
  sql.reserve(sql.size() + 4 * 1000000);
  for (int i = 1; i < 1000000; ++i) sql += ",(1)";
  const Statement ok = parse_statement(sql);
  ASSERT_NE(ok.get_if<Statement::InsertMany>(), nullptr);
  EXPECT_EQ(ok.get_if<Statement::InsertMany>()->rows.size(), 1000000u);
  sql += ",(1)";
  EXPECT_EQ(error_of(sql), "invalid value: INSERT has too many rows (> 1000000)");
}

TEST(ViewStatements, WordPass) {
  const Row rows[] = {
      {"CREATE MATERIALIZED VIEW top_people AS SELECT * FROM people",
       R"({"CreateMaterializedView":{"name":"top_people","query_text":"SELECT * FROM people","autoindex":false}})"},
      {"create materialized view v AutoIndex as SELECT * FROM t;",
       R"({"CreateMaterializedView":{"name":"v","query_text":"SELECT * FROM t","autoindex":true}})"},
      // The search for AS starts after the name, and AS is a whole word.
      {"CREATE MATERIALIZED VIEW class_stats AS SELECT class, COUNT(*) AS n FROM s",
       R"j({"CreateMaterializedView":{"name":"class_stats","query_text":"SELECT class, COUNT(*) AS n FROM s","autoindex":false}})j"},
      // One pair of parentheses around the whole query is not part of it.
      {"CREATE MATERIALIZED VIEW v AS(SELECT * FROM t)",
       R"j({"CreateMaterializedView":{"name":"v","query_text":"SELECT * FROM t","autoindex":false}})j"},
      {"CREATE MATERIALIZED VIEW v AS ((SELECT * FROM t WHERE a = ')('))",
       R"j({"CreateMaterializedView":{"name":"v","query_text":"SELECT * FROM t WHERE a = ')('","autoindex":false}})j"},
      {"CREATE MATERIALIZED VIEW v AS (SELECT 1) UNION (SELECT 2)",
       R"j({"CreateMaterializedView":{"name":"v","query_text":"(SELECT 1) UNION (SELECT 2)","autoindex":false}})j"},
      {"CREATE MATERIALIZED VIEW v\nAS\n  SELECT 1 ;;",
       R"({"CreateMaterializedView":{"name":"v","query_text":"SELECT 1","autoindex":false}})"},
      // A name holding the letters of the word does not set it.
      {"CREATE MATERIALIZED VIEW autoindexed AS SELECT 1",
       R"({"CreateMaterializedView":{"name":"autoindexed","query_text":"SELECT 1","autoindex":false}})"},
      {"REFRESH MATERIALIZED VIEW v", R"({"RefreshMaterializedView":{"name":"v"}})"},
      {"refresh view v;", R"({"RefreshMaterializedView":{"name":"v"}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(parsed(r.sql), r.expected) << r.sql;

  const Row errors[] = {
      {"CREATE MATERIALIZED VIEW v", "expected TABLE, got `Ident(\"MATERIALIZED\")`"},
      // Only AUTOINDEX may stand between the name and AS.
      {"CREATE MATERIALIZED VIEW v basket AS SELECT 1",
       "expected TABLE, got `Ident(\"MATERIALIZED\")`"},
      {"CREATE MATERIALIZED VIEW v ASSELECT 1", "expected TABLE, got `Ident(\"MATERIALIZED\")`"},
      {"REFRESH MATERIALIZED v", std::string("expected ") + kPhrase + ", got `Ident(\"REFRESH\")`"},
  };
  for (const Row& r : errors) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
  using namespace std::string_literals;
  EXPECT_EQ(error_of("REFRESH VIEW a\0b"s), "invalid value: invalid name: a\0b"s);
}

TEST(ViewStatements, MatchHead) {
  EXPECT_EQ(extract_match_head("SELECT p.name FROM MATCH (p:people)-[:knows]->(q)"), "people");
  EXPECT_EQ(extract_match_head("match (people {age: 3})"), "people");
  EXPECT_EQ(extract_match_head("SELECT * FROM MATCH (p:\"people\")-[:k]->(q)"), "people");
  EXPECT_EQ(extract_match_head("SELECT * FROM MATCH (p:'o''hara')"), "o'hara");
  EXPECT_EQ(extract_match_head("SELECT * FROM MATCH ( : clubs )"), std::nullopt);
  EXPECT_EQ(extract_match_head("SELECT * FROM MATCH (x:)"), std::nullopt);
  EXPECT_EQ(extract_match_head("SELECT * FROM people"), std::nullopt);
  EXPECT_EQ(extract_match_head("MATCH p"), std::nullopt);
}

}  // namespace
}  // namespace qv
