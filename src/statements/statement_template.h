// A statement text compiled once with slots for its $n parameters, so that `execute` of a
// text met again binds the new parameters instead of tokenizing and parsing the text anew.
// The shapes a loop of single-row writes repeats have templates: an INSERT whose values are
// single literals or parameters, and a DELETE or UPDATE of one document by `_key = $n`
// (UPDATE values single literals or parameters). Binding gives exactly the Statement that
// parse_statement gives for the same text and parameters; the statement cache keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "sql/insert_parser.h"
#include "sql/statement.h"
#include "sql/token.h"

namespace qv {

struct StatementTemplate {
  // A written value: the literal as parsed, or the parameter it stands for.
  struct Slot {
    uint64_t param = 0;  // $n; 0 for a literal
    InsertValue literal;
  };
  enum class Kind : uint8_t { Insert, KeyedDelete, KeyedUpdate };

  Kind kind = Kind::Insert;
  std::string table;
  // Insert: the column plan and each row's values, in the order written.
  std::optional<InsertColumns> columns;
  std::vector<std::vector<Slot>> rows;
  // No parameter stands in two places: binding may move the values out of the list.
  bool params_once = false;
  // KeyedUpdate: the assignments, in the order written.
  std::vector<std::pair<std::string, Slot>> assignments;
  // KeyedDelete, KeyedUpdate: the $n of the key.
  uint64_t key_param = 0;
};

// The template of a text whose tokens parsed, with `params`, into `parsed`; none when the
// statement has no template shape, or when binding the template to `params` would not give
// `parsed` back.
std::optional<StatementTemplate> make_statement_template(const std::vector<Token>& tokens,
                                                         const std::vector<JsonValue>& params,
                                                         const Statement& parsed);

// The statement of the template's text with `params`, or the parse's own error; none when
// the parameters take the text off the template's road (a key that is not a string), so
// that the caller parses the text instead. An INSERT whose template names each parameter
// once takes the values out of `params`; the other kinds leave them for the caller's parse.
std::optional<Statement> bind_statement_template(const StatementTemplate& t,
                                                 std::vector<JsonValue>& params);

// For an INSERT template of one row: the row bind_statement_template puts in its
// Statement::Insert, or its error. Called on any other template, it throws std::logic_error.
InsertRow bind_single_insert_row(const StatementTemplate& t, std::vector<JsonValue>& params);
// The same row, or error, with parameters the caller keeps (none of them is taken over),
// written into `row`: a loop of INSERTs binds each row into the strings of the one before.
void bind_single_insert_row_into(const StatementTemplate& t, std::span<const ValueRef> params,
                                 InsertRow& row);

}  // namespace qv
