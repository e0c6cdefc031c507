/*
 * Pins down what a QueryError carries: its kind, its exact message and the raw fields given to the
 * factory function that made it. A table compares what() and render() with the full text, hints
 * and line breaks included. The other tests check that inserted text goes in unchanged, that the
 * error can be caught as a std::runtime_error, and that fields and kind names can be read back.
 */
#include "sql/query_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

TEST(QueryErrorTest, RendersEveryVariantExactly) {
  struct Case {
    QueryError err;
    QueryError::Kind kind;
    const char* message;
  };
  // Argument order shows in the texts: field_count_mismatch(3, 2) takes fields before values. The
  // index 18446744073709551615 is the largest unsigned 64-bit number and would print differently
  // if it passed through a signed or narrower type.
  const Case cases[] = {
      {QueryError::expected("FROM", "Kw(Where)"), QueryError::Kind::Expected,
       "expected FROM, got `Kw(Where)`"},
      {QueryError::unexpected_end("SELECT"), QueryError::Kind::UnexpectedEnd,
       "unexpected end of input, expected SELECT"},
      {QueryError::invalid_number("1.2.3"), QueryError::Kind::InvalidNumber,
       "invalid number: `1.2.3`"},
      {QueryError::missing_field("slug"), QueryError::Kind::MissingField,
       "INSERT requires a `slug` field"},
      {QueryError::field_count_mismatch(3, 2), QueryError::Kind::FieldCountMismatch,
       "field count (3) does not match value count (2)"},
      {QueryError::invalid_value("parameter index starts at $1, not $0"),
       QueryError::Kind::InvalidValue, "invalid value: parameter index starts at $1, not $0"},
      {QueryError::index_not_built("hnsw", "docs", "embedding"), QueryError::Kind::IndexNotBuilt,
       "hnsw index on docs.embedding is declared but not built.\n"
       "  Hint: REINDEX ON docs USING hnsw (embedding)"},
      {QueryError::index_build_failed("hnsw", "docs", "embedding", "dimension mismatch"),
       QueryError::Kind::IndexBuildFailed,
       "cannot build hnsw index on docs.embedding: dimension mismatch.\n"
       "  Hint: once data is ready, run: REINDEX ON docs USING hnsw (embedding)"},
      {QueryError::not_grouped("name"), QueryError::Kind::NotGrouped,
       "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {QueryError::param_out_of_range(3, 1), QueryError::Kind::ParamOutOfRange,
       "parameter $3 out of range (only 1 parameter(s) provided)"},
      {QueryError::param_out_of_range(18446744073709551615ull, 0),
       QueryError::Kind::ParamOutOfRange,
       "parameter $18446744073709551615 out of range (only 0 parameter(s) provided)"},
      {QueryError::param_type(2, "number"), QueryError::Kind::ParamType,
       "parameter $2: expected number"},
      {QueryError::transaction("COMMIT without an active transaction"),
       QueryError::Kind::Transaction, "transaction error: COMMIT without an active transaction"},
      {QueryError::schema_not_found("sales"), QueryError::Kind::SchemaNotFound,
       "schema \"sales\" does not exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.message;
    // what() returns a C string, so the characters have to be compared; EXPECT_EQ would compare
    // two pointers.
    EXPECT_STREQ(c.err.what(), c.message);
    EXPECT_EQ(c.err.render(), c.message);
  }
}

TEST(QueryErrorTest, TextsAreInsertedWithoutQuotingOrEscaping) {
  // Backticks, braces, quotes and a line break would show any escaping, or any use of the text as
  // a format string.
  const QueryError e = QueryError::expected("a `b` {0}", "\"x\"\n{}");
  EXPECT_STREQ(e.what(), "expected a `b` {0}, got `\"x\"\n{}`");
  // The fields are kept as given, without the backticks that the message puts around the second
  // one.
  EXPECT_EQ(e.text(0), "a `b` {0}");
  EXPECT_EQ(e.text(1), "\"x\"\n{}");
}

TEST(QueryErrorTest, IsAStdRuntimeErrorForTheBinding) {
  try {
    throw QueryError::transaction("x");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "transaction error: x");
    // Leaves the test on success, so FAIL below is reached only when nothing was thrown.
    return;
  }
  FAIL() << "not caught as std::runtime_error";
}

TEST(QueryErrorTest, KeepsFieldsAndVariantNames) {
  const QueryError e = QueryError::param_out_of_range(7, 4);
  // Fields count from 0 in the order of the factory's arguments: first the index asked for, then
  // how many parameters there were.
  EXPECT_EQ(e.number(0), 7u);
  EXPECT_EQ(e.number(1), 4u);
  EXPECT_EQ(query_error_kind_name(QueryError::Kind::Expected), "Expected");
  EXPECT_EQ(query_error_kind_name(QueryError::Kind::SchemaNotFound), "SchemaNotFound");
}

}  // namespace
}  // namespace qv
