// The parse of statement texts that come again and again: a loop of INSERTs with $n
// parameters hands `execute` one text many times. The tokens of recent texts met twice are
// kept, so that such a text is tokenized at most twice, and so is its template
// (statement_template.h) where it has one: then each later `execute` binds its parameters
// into the template and parses nothing. Both depend on the text alone, so the cache is per thread and shared by every
// database the thread uses; materialized-view statements, recognised on their words, never
// enter it.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/insert_parser.h"
#include "sql/statement.h"

namespace qv {

// Texts up to this length are kept, at most kStatementCacheEntries of them at once.
inline constexpr size_t kStatementCacheMaxText = 2048;
inline constexpr size_t kStatementCacheEntries = 32;
// A text is kept from its second `execute` on; this many texts met once are remembered.
inline constexpr size_t kStatementCacheMetOnce = 4096;

// What parse_statement(text, params) gives, errors included.
Statement parse_statement_cached(std::string_view text, std::vector<JsonValue> params);

// What parse_statement_cached gives for a text whose template it keeps, when it is a write
// a transaction keeps by its parts, found in one lookup: the DELETE of one document by
// `_key = $n` (its key, a string of `params`, when binding gives that DELETE), or a
// single-row INSERT (its row, as the parse builds it, errors included; like the parse, it
// may take the values out of `params`). None for any other text. The views last until the
// next call.
struct CachedWrite {
  std::string_view table;
  std::optional<std::string_view> deleted_key;
  std::optional<InsertRow> inserted_row;
};
std::optional<CachedWrite> cached_buffered_write(std::string_view text,
                                                 std::vector<JsonValue>& params);
// The same with parameters the caller keeps (a text parameter as a text ValueRef, as the
// parse gives it a string): the single-row INSERT's row is written into `row`, reused
// between calls, and `inserted_row` stays empty.
std::optional<CachedWrite> cached_buffered_write(std::string_view text,
                                                 std::span<const ValueRef> params,
                                                 InsertRow& row);

}  // namespace qv
