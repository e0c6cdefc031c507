// The parse half of the query entry: a SELECT text, or the tokens `prepare` kept, with its
// parameter values, to the SelectQuery the runner executes. Nothing here touches a database.
#pragma once

#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "query/select_query.h"
#include "sql/token.h"

namespace qv {

// An owned deep copy of the caller's parameters; the compilation owns what it binds.
std::vector<JsonValue> clone_params(const std::vector<JsonValue>& params);

// tokenize, the nesting check, then parse_select. Throws QueryError.
SelectQuery compile_select(std::string_view text, std::vector<JsonValue> params);

// The tokens of a text as `prepare` keeps them: tokenized and past the nesting check.
std::vector<Token> prepare_tokens(std::string_view text);

// A prepared query's tokens parsed again with new parameters (no SHOW test on this path).
SelectQuery compile_tokens(std::vector<Token> tokens, std::vector<JsonValue> params);

// Whether the compile of these tokens reads the clock (NOW() is read as the text is
// compiled): such a compile serves one run only and is never kept for the next.
bool reads_clock(const std::vector<Token>& tokens);

}  // namespace qv
