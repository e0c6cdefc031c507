// QueryError: the one error of queries and statements. The tokenizer, the parsers, the
// executor and statement execution throw it; what() is the filled-in message and nothing
// else, which is the text the Python binding hands to the OSError it raises.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

class QueryError : public std::runtime_error {
 public:
  // In this order; the position is the variant's number.
  enum class Kind : uint8_t {
    Expected,
    UnexpectedEnd,
    InvalidNumber,
    MissingField,
    FieldCountMismatch,
    InvalidValue,
    IndexNotBuilt,
    IndexBuildFailed,
    NotGrouped,
    ParamOutOfRange,
    ParamType,
    Transaction,
    SchemaNotFound,
  };

  // "expected {expected}, got `{got}`"
  static QueryError expected(std::string_view expected, std::string got);
  // "unexpected end of input, expected {expected}"
  static QueryError unexpected_end(std::string_view expected);
  // "invalid number: `{text}`"
  static QueryError invalid_number(std::string text);
  // "INSERT requires a `{field}` field"
  static QueryError missing_field(std::string_view field);
  // "field count ({fields}) does not match value count ({values})"
  static QueryError field_count_mismatch(uint64_t fields, uint64_t values);
  // "invalid value: {text}"
  static QueryError invalid_value(std::string text);
  // Two lines: the index is declared but not built, and the REINDEX statement that builds it.
  static QueryError index_not_built(std::string method, std::string collection, std::string field);
  // Two lines: why the build failed, and the REINDEX statement to run once data is ready.
  static QueryError index_build_failed(std::string method, std::string collection,
                                       std::string field, std::string reason);
  // "column \"{column}\" must appear in the GROUP BY clause or be used in an aggregate function"
  static QueryError not_grouped(std::string column);
  // "parameter ${n} out of range (only {provided} parameter(s) provided)"
  static QueryError param_out_of_range(uint64_t n, uint64_t provided);
  // "parameter ${n}: expected {kind}"
  static QueryError param_type(uint64_t n, std::string_view kind);
  // "transaction error: {text}"
  static QueryError transaction(std::string text);
  // "schema \"{name}\" does not exist"
  static QueryError schema_not_found(std::string name);

  Kind kind() const { return kind_; }
  // The variant's fields in their declared order: texts (expected, got, method, collection,
  // field, reason, ...) and numbers (counts, parameter numbers). Unused slots are empty/0.
  const std::string& text(size_t i) const { return texts_[i]; }
  uint64_t number(size_t i) const { return numbers_[i]; }

  // The message, built from the variant and its fields (what() holds the same text).
  std::string render() const;

 private:
  QueryError(Kind kind, std::array<std::string, 4> texts, std::array<uint64_t, 2> numbers);

  Kind kind_;
  std::array<std::string, 4> texts_;
  std::array<uint64_t, 2> numbers_;
};

// The variant's name ("Expected", "ParamOutOfRange", ...), for diagnostics and tests.
std::string_view query_error_kind_name(QueryError::Kind kind);

}  // namespace qv
