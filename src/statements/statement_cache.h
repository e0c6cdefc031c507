// The parse of statement texts that come again and again: a loop of INSERTs with $n
// parameters hands `execute` one text many times. The tokens of recent texts are kept, so
// that such a text is tokenized once; its parameters are bound by each parse, as ever.
// Tokens depend on the text alone, so the cache is per thread and shared by every database
// the thread uses; materialized-view statements, recognised on their words, never enter it.
#pragma once

#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/statement.h"

namespace qv {

// Texts up to this length are kept, at most kStatementCacheEntries of them at once.
inline constexpr size_t kStatementCacheMaxText = 2048;
inline constexpr size_t kStatementCacheEntries = 32;

// What parse_statement(text, params) gives, errors included.
Statement parse_statement_cached(std::string_view text, std::vector<JsonValue> params);

}  // namespace qv
