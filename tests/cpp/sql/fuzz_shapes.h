// The texts the SQL fuzz tests start from: valid queries and statements of every form, and
// the pieces their generators assemble and their mutations insert. The parser fuzz tests
// read them, and so does the fuzz test that runs them through a database's text entries.
#pragma once

#include <string>
#include <vector>

namespace qv::test {

// Valid collection and graph SELECTs of every clause.
inline const std::vector<std::string>& select_seeds() {
  // Built once, on the first call, and shared by the files that include this header, since the
  // function is inline. Neighbouring literals with no comma between them are one text: the second
  // entry spans two lines. A comma lost at the end of an entry would therefore merge it with the
  // next one without any compile error.
  static const std::vector<std::string> texts = {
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
  // The reference is const, so a test edits a copy. mutate_text takes its string by value and
  // leaves the seed as it was.
  return texts;
}

// Words and symbols of SELECTs, inserted by the mutations.
inline const std::vector<std::string>& select_pieces() {
  // A piece can be more than one token: "COUNT(*)" and "POINT(1 2)" go in whole, while "BM25(" and
  // "ANY(" bring an opening parenthesis that nothing closes. "$9" is a parameter number that none
  // of the seeds above uses; they stop at $3.
  static const std::vector<std::string> texts = {
      "SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "(", ")", "[", "]", ",", "*", "=", ">",
      "<=", "IN", "LIKE", "IS", "NULL", "ORDER", "BY", "DESC", "LIMIT", "OFFSET", "GROUP",
      "HAVING", "UNION", "MATCH", "SHORTEST", "WITH", "AS", "CASE", "WHEN", "THEN", "END",
      "COUNT(*)", "BM25(", "$1", "$2", "$3", "$9", "'s'", "1", "-1", "2.5", "x", "_key", "->",
      "->>", "<->", "@>", "ANY(", "ST_DWITHIN(", "POINT(1 2)", "VECTOR_NEAR(", "SEARCH(", "-",
      "+", "/", ".", "ALL", "public.", "t.*", "u.name",
  };
  // mutate_text picks from its pieces with rng() % size(), so a list given to it must not be
  // empty. Adding or reordering entries also changes which piece a fixed random seed picks.
  return texts;
}

// Valid statements of every kind, SHOW texts among them.
inline const std::vector<std::string>& statement_seeds() {
  // The backslashes belong to C++: the second text holds a plain JSON object between single
  // quotes. Edge endpoints come in several forms: a quoted 'people/ali', a parameter ($1), a
  // variable bound by MATCH (p) and the bare clubs/seniors.
  static const std::vector<std::string> texts = {
      "INSERT INTO people (_key, name, emb) VALUES ('ali', 'Ali', [1, 2]), ($1, $2, $3)",
      "INSERT INTO t (a) VALUES ('{\"a\": [1, {\"b\": 2}]}')",
      "DELETE FROM people",
      "DELETE FROM ALL",
      "UPDATE people SET age = 31, city = 'Oslo'",
      "INSERT ('people/ali')-[:knows {since: 2020, w: $2}]->('people/bo'), ($1)-[:T]->('b/2')",
      "DELETE ('a/1')-[:T {}]->('b/2')",
      "UPDATE ('a/1')-[:T {since: 1}]->('b/2') SET e.w = 1 WHERE since = 2 AND kind = 'x'",
      "MATCH (p:people) WHERE p.age >= 18 INSERT (p)-[:member]->(clubs/seniors)",
      "CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT DEFAULT UUIDV5('ns', $1), "
      "full TEXT GENERATED ALWAYS AS (CONCAT_WS('-', lower(a), (b || 'x'), COALESCE(c, d))) "
      "STORED, "
      "seen_at TIMESTAMPTZ, v VECTOR)",
      "CREATE INDEX by_age ON public.people USING btree (age, name)",
      "CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT * FROM t",
      "REFRESH MATERIALIZED VIEW v",
      "DROP TABLE IF EXISTS people",
      "DROP INDEX IF EXISTS ON people USING GIN (body)",
      "ALTER TABLE people ADD COLUMN nick TEXT NOT NULL DEFAULT UUIDV4()",
      "ALTER TABLE people RENAME COLUMN a TO b",
      "ALTER TABLE people ALTER COLUMN age TYPE REAL",
      "ALTER TABLE people DROP IF EXISTS nick",
      "REINDEX ON docs USING search (body, title)",
      "BEGIN",
      "COMMIT",
      "ROLLBACK",
      "COMPACT",
      "SET WAL_SYNC = 'os'",
      "SHOW TABLES",
      "SHOW EDGES FROM people TO clubs",
      "SHOW CREATE TABLE people",
      "SHOW people",
  };
  // Valid here means well formed, not that the texts succeed in list order: people is dropped
  // before the ALTER TABLE lines, and ROLLBACK comes after COMMIT with no new BEGIN.
  return texts;
}

// Words and symbols of statements, assembled into texts and inserted by mutations.
inline const std::vector<std::string>& statement_fragments() {
  static const std::vector<std::string> texts = {
      "INSERT", "INTO", "VALUES", "DELETE", "FROM", "UPDATE", "SET", "WHERE", "AND", "MATCH",
      "CREATE", "TABLE", "INDEX", "ON", "USING", "DROP", "IF", "EXISTS", "ALTER", "COLUMN",
      "RENAME", "TO", "ADD", "TYPE", "PRIMARY", "KEY", "NOT", "NULL", "DEFAULT", "REINDEX",
      "BEGIN", "SHOW", "TABLES", "EDGES", "GENERATED", "AS", "MATERIALIZED", "VIEW", "REFRESH",
      "AUTOINDEX", "UUIDV4()", "UUIDV5(", "LOWER(", "CONCAT_WS(", "||", "WAL_MODE", "=",
      "logical", "btree", "hnsw", "TEXT", "INTEGER", "people", "public.", "_key", "_id", "'a/1'",
      "'{\"a\": 1}'", "'[1'", "(", ")", "[", "]", "{", "}", ",", ":", ".", "-", "->", "<-", "-[",
      "]->", "1", "-2.5", "$1", "$2", "$4", "$0", "TRUE", "NULL", "NOW()", ";", "--", "/*", "#",
      "\xFF", "\xC2\xA0", "é", "\"", "'",
  };
  return texts;
}

// Valid graph selects: patterns, WITH stages, UNION, scores.
inline const std::vector<std::string>& match_seeds() {
  // Hop counts appear as *1..3, {2,} and *2. The fourth text chains three MATCH stages: city and n
  // leave the first and are used in the second, then t alone is handed on to the last.
  static const std::vector<std::string> texts = {
      "SELECT a.name, COUNT(*) AS n FROM MATCH (a:people)-[e:KNOWS*1..3]->(b) WHERE a.age > 3 AND "
      "b._key = 'x' GROUP BY a.name ORDER BY n DESC LIMIT 5",
      "SELECT DISTINCT graph FROM MATCH p = (a {x: 1})<-[{w: 2}]-(b)-[:R]-(c) WHERE b.x BETWEEN 1 "
      "AND 2",
      "SELECT SUM(a.x * (a.y + 2) / $1) AS s, LOWER(a.n || '-' || b.m), CASE WHEN a.x >= 1 THEN "
      "'y' ELSE 'n' END FROM MATCH (a)-->{2,}(b)",
      "SELECT t FROM MATCH (a:people) WITH a.city, COUNT(*) AS n MATCH (c:cities WHERE name = "
      "city AND _key = 'p')-[:IN]->(r) WHERE r.size > n WITH SUM(n * 2 - 1) AS t MATCH ($2)",
      "SELECT length(p), PATH_SUM(r.w), CONCAT_WS('/', b.x, b.y) FROM MATCH p = ($2)-[r:R]->(b) "
      "WHERE bm25(b.body, 'q') > 1 AND ST_DWITHIN(b.loc, POINT(1 2), 30)",
      "SELECT a.name AS n FROM MATCH (a:people) UNION SELECT b.name AS n FROM MATCH (b)-[*2]-(c) "
      "ORDER BY n DESC LIMIT 3",
  };
  // The fourth and fifth texts use $2 without $1, so a parameter list for them needs at least two
  // values.
  return texts;
}

// Words and symbols of graph selects.
inline const std::vector<std::string>& match_fragments() {
  // "1e400" is beyond the largest double, about 1.8e308, so it exercises overflow in number
  // reading. "p =" is two tokens in one entry. Short arrows are parts of longer ones: "-" and "->"
  // written with no space between them read as "-->".
  static const std::vector<std::string> texts = {
      "SELECT", "FROM", "MATCH", "WHERE", "UNION", "AND", "OR", "WITH", "GROUP", "BY", "ORDER",
      "LIMIT",
      "(", ")", "[", "]", "{", "}", "-", "->", "<-", "-->", "<--", ":", ",", ".", "..", "*", "=",
      "!=", ">", "||", "a", "b.x", "'s'", "$1", "$2", "$9", "1", "-1", "2.5", "1e400", "COUNT",
      "SUM", "CASE", "WHEN", "THEN", "ELSE", "END", "graph", "p =", "BETWEEN", "AS", "DISTINCT",
      "NULL", "bm25", "ST_DWITHIN", "POINT", "LOWER", "PATH_SUM", "length", "_key", "KNOWS",
  };
  return texts;
}

// Tokens and near-tokens of every kind, broken ones and odd bytes included.
inline const std::vector<std::string>& token_fragments() {
  // The long numbers sit past the 64-bit limit: the parameter number 18446744073709551616 is
  // exactly 2^64, one more than a uint64_t holds. \xE2\x82 is a three-byte UTF-8 sequence cut
  // after two bytes. "-- c\n" carries the newline that ends its comment, while a bare "--"
  // swallows what follows on its line.
  static const std::vector<std::string> texts = {
      "SELECT",
      "from",
      "WHERE",
      "NOT",
      "null",
      "TRUE",
      "false",
      "ILIKE",
      "vector_near",
      "none",
      "x",
      "doc.body",
      "payload",
      "Ünï",
      "東京",
      "a/b",
      "_",
      "'str'",
      "'it''s'",
      "\"dq\"",
      "'open",
      "1",
      "-1",
      "2.5",
      "3.",
      "1..5",
      "1.2.3",
      "0.000001",
      "99999999999999999999",
      "-",
      "$1",
      "$2",
      "$9",
      "$0",
      "$",
      "$18446744073709551616",
      "(",
      ")",
      "[",
      "]",
      "{",
      "}",
      ",",
      ":",
      ".",
      "..",
      "=",
      "!=",
      "<>",
      "<",
      ">",
      "<=",
      ">=",
      "->",
      "->>",
      "<-",
      "<=>",
      "<->",
      "<#>",
      "<+>",
      "@>",
      "||",
      "|",
      "!",
      "@",
      "#",
      "*",
      "+",
      "/",
      ";",
      "--",
      "-- c\n",
      "/*",
      "*/",
      "/* c */",
      "\n",
      " ",
      "\t",
      "\v",
      "\xC2\xA0",
      "\xFF",
      "\xE2\x82",
      "NOW()",
      "now(",
      "NOW(1)",
      "ST_GeomFromGeoJSON('{\"type\":\"Point\",\"coordinates\":[1,2]}')",
      "ST_GeomFromGeoJSON('[[[[[[[[[[')",
      "ST_GeomFromGeoJSON($1)",
      "ST_GeomFromGeoJSON('nope')",
      "POINT(1 2)",
      "point(",
      "PT(1 2)",
      "[1, 2, - 3]",
      "[1 x]",
      "[-",
      "[]",
  };
  // The GeoJSON entries differ in where they go wrong: one holds a good geometry, one a run of
  // brackets never closed, one text that is not JSON, and one takes its text from a parameter.
  return texts;
}

}  // namespace qv::test
