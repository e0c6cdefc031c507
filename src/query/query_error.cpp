/*
 * Builds the errors of the query layer: each factory function packs its arguments into a fixed set
 * of text and number slots, and render_message turns the kind and slots into the message. The
 * private constructor calls render_message once for what(), then stores kind and slots, so
 * render() can produce the same text again later. The factories and render_message must therefore
 * agree on which slot holds which value. The name table at the end follows the order of Kind.
 */
#include "query/query_error.h"

#include <fmt/format.h>

#include <utility>

namespace qv {

namespace {

// Takes the slots as parameters rather than reading members, because the constructor needs the
// text before any member of QueryError exists.
std::string render_message(QueryError::Kind kind, const std::array<std::string, 4>& t,
                           const std::array<uint64_t, 2>& n) {
  using K = QueryError::Kind;
  switch (kind) {
    case K::Expected:
      return fmt::format("expected {}, got `{}`", t[0], t[1]);
    case K::UnexpectedEnd:
      return fmt::format("unexpected end of input, expected {}", t[0]);
    case K::InvalidNumber:
      return fmt::format("invalid number: `{}`", t[0]);
    case K::MissingField:
      return fmt::format("INSERT requires a `{}` field", t[0]);
    case K::FieldCountMismatch:
      return fmt::format("field count ({}) does not match value count ({})", n[0], n[1]);
    case K::InvalidValue:
      return fmt::format("invalid value: {}", t[0]);
    // The numbered placeholders let one argument appear twice, in the problem and in the hint:
    // method m, collection c and field f give "m index on c.f ..." and then "REINDEX ON c USING m
    // (f)".
    case K::IndexNotBuilt:
      return fmt::format(
          "{0} index on {1}.{2} is declared but not built.\n  Hint: REINDEX ON {1} USING {0} ({2})",
          t[0], t[1], t[2]);
    case K::IndexBuildFailed:
      return fmt::format(
          "cannot build {0} index on {1}.{2}: {3}.\n  Hint: once data is ready, run: REINDEX ON "
          "{1} USING {0} ({2})",
          t[0], t[1], t[2], t[3]);
    case K::NotGrouped:
      return fmt::format(
          "column \"{}\" must appear in the GROUP BY clause or be used in an aggregate function",
          t[0]);
    // The dollar sign is literal text: numbers {3, 2} give "parameter $3 out of range (only 2
    // parameter(s) provided)".
    case K::ParamOutOfRange:
      return fmt::format("parameter ${} out of range (only {} parameter(s) provided)", n[0], n[1]);
    case K::ParamType:
      return fmt::format("parameter ${}: expected {}", n[0], t[0]);
    case K::Transaction:
      return fmt::format("transaction error: {}", t[0]);
    case K::SchemaNotFound:
      return fmt::format("schema \"{}\" does not exist", t[0]);
  }
  // Reached only for a value outside the enumerators, since every Kind returns from the switch.
  return {};
}

}  // namespace

// The base class is initialised before the members, so the message is rendered while texts is
// still intact; only afterwards is it moved into texts_.
QueryError::QueryError(Kind kind, std::array<std::string, 4> texts, std::array<uint64_t, 2> numbers)
    : std::runtime_error(render_message(kind, texts, numbers)),
      kind_(kind),
      texts_(std::move(texts)),
      numbers_(numbers) {}

std::string QueryError::render() const { return render_message(kind_, texts_, numbers_); }

// A short braced list fills the first slots and leaves the others as empty strings; the numbers
// written as {} are both 0.
QueryError QueryError::expected(std::string_view expected, std::string got) {
  return QueryError(Kind::Expected, {std::string(expected), std::move(got)}, {});
}
QueryError QueryError::unexpected_end(std::string_view expected) {
  return QueryError(Kind::UnexpectedEnd, {std::string(expected)}, {});
}
QueryError QueryError::invalid_number(std::string text) {
  return QueryError(Kind::InvalidNumber, {std::move(text)}, {});
}
QueryError QueryError::missing_field(std::string_view field) {
  return QueryError(Kind::MissingField, {std::string(field)}, {});
}
QueryError QueryError::field_count_mismatch(uint64_t fields, uint64_t values) {
  return QueryError(Kind::FieldCountMismatch, {}, {fields, values});
}
QueryError QueryError::invalid_value(std::string text) {
  return QueryError(Kind::InvalidValue, {std::move(text)}, {});
}
QueryError QueryError::index_not_built(std::string method, std::string collection,
                                       std::string field) {
  return QueryError(Kind::IndexNotBuilt,
                    {std::move(method), std::move(collection), std::move(field)}, {});
}
QueryError QueryError::index_build_failed(std::string method, std::string collection,
                                          std::string field, std::string reason) {
  return QueryError(Kind::IndexBuildFailed,
                    {std::move(method), std::move(collection), std::move(field), std::move(reason)},
                    {});
}
QueryError QueryError::not_grouped(std::string column) {
  return QueryError(Kind::NotGrouped, {std::move(column)}, {});
}
QueryError QueryError::param_out_of_range(uint64_t n, uint64_t provided) {
  return QueryError(Kind::ParamOutOfRange, {}, {n, provided});
}
// The kind text goes to text slot 0 and the parameter number to number slot 0, where
// render_message looks for them.
QueryError QueryError::param_type(uint64_t n, std::string_view kind) {
  return QueryError(Kind::ParamType, {std::string(kind)}, {n, 0});
}
QueryError QueryError::transaction(std::string text) {
  return QueryError(Kind::Transaction, {std::move(text)}, {});
}
QueryError QueryError::schema_not_found(std::string name) {
  return QueryError(Kind::SchemaNotFound, {std::move(name)}, {});
}

std::string_view query_error_kind_name(QueryError::Kind kind) {
  // Indexed by the enumerator's value, so a new Kind needs its name at the same position here.
  static constexpr std::string_view kNames[] = {
      "Expected",     "UnexpectedEnd", "InvalidNumber",    "MissingField", "FieldCountMismatch",
      "InvalidValue", "IndexNotBuilt", "IndexBuildFailed", "NotGrouped",   "ParamOutOfRange",
      "ParamType",    "Transaction",   "SchemaNotFound"};
  return kNames[static_cast<size_t>(kind)];
}

}  // namespace qv
