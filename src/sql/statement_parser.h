// parse_statement: the entry of every text given to `execute`. It recognises the
// materialized-view forms on the words of the text, reads the plainest INSERTs from their
// bytes, tokenizes everything else, holds it to the nesting limit and dispatches on the
// first token to the parser of that statement.
//
//   view word pass ........................ view_parser.cpp
//   plain INSERT byte road ................. plain_statements.cpp
//   INSERT rows ............................ insert_parser.cpp
//   DELETE / UPDATE of documents ........... document_dml_parser.cpp
//   CREATE, REINDEX, ALTER, DROP ........... ddl_parser.cpp
//   edge INSERT / DELETE / UPDATE .......... edge_statements.cpp
//   MATCH … INSERT ......................... match_insert_parser.cpp
//   BEGIN, COMMIT, ROLLBACK, COMPACT, SET .. statement_parser.cpp
//
// A statement must end where its grammar ends: a further token fails with Expected "end of
// statement", so that a misspelt WHERE or a second statement is never silently dropped.
// BEGIN, COMMIT, ROLLBACK and COMPACT ignore what follows them (COMMIT WORK).
#pragma once

#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/parser.h"
#include "sql/statement.h"

namespace qv {

// One Statement, or a thrown QueryError; parameters ($1, $2, ...) are bound while parsing.
Statement parse_statement(std::string_view text, std::vector<JsonValue> params = {});

// The two halves of parse_statement for a text that is not a materialized-view statement
// (parse_view_statement gave none): its tokens, held to the nesting limit, and the
// statement parsed from them. A caller may keep the tokens of a text to parse it again.
std::vector<Token> statement_tokens(std::string_view text);
Statement parse_statement_tokens(std::vector<Token> tokens, std::vector<JsonValue> params);

// SET WAL_FORMAT | WAL_MODE | WAL_SYNC = value (SET already consumed).
Statement parse_set(Parser& p);

}  // namespace qv
