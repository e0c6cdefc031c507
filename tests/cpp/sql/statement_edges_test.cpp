// Edge INSERT, DELETE and UPDATE between two slugs: parse results and the exact error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statement_test_util.h"

namespace qv {
namespace {

using test::error_of;
using test::json_params;
using test::parsed;

// A statement and either its JSON description or its exact error message, depending on the test
// that holds the table.
struct Row {
  std::string sql;
  std::string expected;
};

// The two statements describe a map differently. INSERT carries it as metadata, JSON text within a
// string, while DELETE carries match_props as a plain JSON object. An empty map therefore gives
// null in INSERT but {} in DELETE. Several edges in one statement stay in written order.
TEST(EdgeStatements, InsertAndDelete) {
  // Maps come out sorted by key, whatever the written order: {w: 1 w: 2, b: 'x',} gives b first,
  // then w with its last value 2. The trailing comma is accepted.
  const Row rows[] = {
      {"INSERT ('people/ali')-[:knows {since: 2020}]->('people/bo')",
       R"({"InsertEdges":{"edges":[{"from":"people/ali","to":"people/bo","edge_type":"knows","meta":"{\"since\":2020}"}]}})"},
      // An empty map is no metadata; commas in the map are optional, a repeated key wins.
      {"INSERT ('a/1')-[:T]->('b/2'), ('a/1')-[:T {}]->('c/3')",
       R"({"InsertEdges":{"edges":[{"from":"a/1","to":"b/2","edge_type":"T","meta":null},{"from":"a/1","to":"c/3","edge_type":"T","meta":null}]}})"},
      {"INSERT ('a/1')-[:T {w: 1 w: 2, b: 'x',}]->('b/2')",
       R"({"InsertEdges":{"edges":[{"from":"a/1","to":"b/2","edge_type":"T","meta":"{\"b\":\"x\",\"w\":2}"}]}})"},
      {"DELETE ('a/1')-[:T]->('b/2')",
       R"({"DeleteEdges":{"edges":[{"from":"a/1","to":"b/2","edge_type":"T","match_props":null}]}})"},
      // Braces always give a match map, an empty one included.
      {"DELETE ('a/1')-[:T {}]->('b/2'), ('a/1')-[:T {since: 2020}]->('b/2')",
       R"({"DeleteEdges":{"edges":[{"from":"a/1","to":"b/2","edge_type":"T","match_props":{}},{"from":"a/1","to":"b/2","edge_type":"T","match_props":{"since":2020}}]}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(parsed(r.sql), r.expected) << r.sql;
  // Parameters are chosen by number, not by where they stand. $3 is written before $2 here, yet w
  // gets 7 and the target gets b/2.
  EXPECT_EQ(parsed("INSERT ($1)-[:T {w: $3}]->($2)", json_params(R"(["a/1", "b/2", 7])")),
            R"({"InsertEdges":{"edges":[{"from":"a/1","to":"b/2","edge_type":"T","meta":"{\"w\":7}"}]}})");
}

// Assignments and match pairs are gathered differently. Assignments form a list that keeps order
// and repeats, so e.w = 1, e.w = 2 stays as two entries. Match pairs form one object with sorted
// keys, in which kind comes before since although WHERE names since first. Unlike in DELETE, an
// empty map ends up as null here.
TEST(EdgeStatements, Update) {
  const Row rows[] = {
      {"UPDATE ('a/1')-[:T]->('b/2') SET weight = 2 WHERE since = 2020 AND kind = 'x'",
       R"({"UpdateEdge":{"from":"a/1","to":"b/2","edge_type":"T","assignments":[["weight",2]],"match_props":{"kind":"x","since":2020}}})"},
      // WHERE replaces a pair of the pattern's map.
      {"UPDATE ('a/1')-[:T {since: 1}]->('b/2') SET w = 1 WHERE since = 2",
       R"({"UpdateEdge":{"from":"a/1","to":"b/2","edge_type":"T","assignments":[["w",1]],"match_props":{"since":2}}})"},
      // An empty map is no condition; a qualified name means the field; _key may be matched.
      {"UPDATE ('a/1')-[:T {}]->('b/2') SET e.w = 1, e.w = 2",
       R"({"UpdateEdge":{"from":"a/1","to":"b/2","edge_type":"T","assignments":[["w",1],["w",2]],"match_props":null}})"},
      {"UPDATE ('a/1')-[:T]->('b/2') SET w = NULL WHERE e._key = 'k'",
       R"({"UpdateEdge":{"from":"a/1","to":"b/2","edge_type":"T","assignments":[["w",null]],"match_props":{"_key":"k"}}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(parsed(r.sql), r.expected) << r.sql;
}

// Slugs must be quoted strings or parameters in these statements; a bare a/1 is read as one
// identifier and refused. WHERE takes equalities only, since its pairs become a match map, so w >
// 1 fails at the operator. The _key field may be matched but not assigned, even when written with
// a qualifier.
TEST(EdgeStatements, Errors) {
  // End of input has two wordings, "unexpected end of input" and "got `Eof`", and which one
  // appears depends on the place in the grammar. Code that reads these tokens must keep the
  // wording of its own place.
  const Row rows[] = {
      {"INSERT (a/1)-[:T]->('b/2')", "expected string literal, got `Ident(\"a/1\")`"},
      {"INSERT ('a/1')-[T]->('b/2')", "expected :, got `Ident(\"T\")`"},
      {"INSERT ('a/1')-[:T]-('b/2')", "expected ->, got `Dash`"},
      {"INSERT ('a/1')[:T]->('b/2')", "expected -, got `LBracket`"},
      {"INSERT ('a/1')-[:T}->('b/2')", "expected ], got `RBrace`"},
      {"INSERT ('a/1')-[:T]->('b/2'", "unexpected end of input, expected )"},
      {"INSERT ($1)-[:T]->('b/2')", "parameter $1 out of range (only 0 parameter(s) provided)"},
      // The map's faults read differently in DELETE.
      {"INSERT ('a/1')-[:T {w: 1", "unexpected end of input, expected }"},
      {"UPDATE ('a/1')-[:T {w: 1", "unexpected end of input, expected }"},
      {"DELETE ('a/1')-[:T {w: 1", "expected }, got `Eof`"},
      {"INSERT ('a/1')-[:T {w", "unexpected end of input, expected :"},
      {"DELETE ('a/1')-[:T {w", "expected :, got `Eof`"},
      {"DELETE ('a/1')-[:T {w = 1}]->('b/2')", "expected :, got `Eq`"},
      {"UPDATE ('a/1')-[:T]->('b/2') SET e._key = 'z'",
       "invalid value: cannot UPDATE _key (edge identity); delete and re-insert instead"},
      {"UPDATE ('a/1')-[:T]->('b/2') SET w = 1 WHERE w > 1", "expected =, got `Gt`"},
      {"UPDATE ('a/1')-[:T]->('b/2') SET w 1", "expected =, got `Num(1.0)`"},
      {"UPDATE ('a/1')-[:T]->('b/2') SET w", "expected =, got `Eof`"},
      {"UPDATE ('a/1')-[:T]->('b/2') w = 1", "expected SET, got `Ident(\"w\")`"},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(r.sql), r.expected) << r.sql;
  // Here the parameter exists but holds a number, so the type is refused. The table's row with $1
  // has no parameters at all and fails earlier, on the range of the index.
  EXPECT_EQ(error_of("INSERT ($1)-[:T]->('b/2')", json_params("[5]")),
            "parameter $1: expected string");
}

}  // namespace
}  // namespace qv
