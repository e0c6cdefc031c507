// The byte road of the statements a write loop sends most: an edge INSERT of one plain edge
// and a document INSERT whose values are plain literals. Such a text, met once and never
// again (its values written into it), is read straight from its bytes instead of being cut
// into tokens first. Anything off the road (a comment, a parameter, bytes past ASCII, a
// function, a map, a fault of any kind) gives none, and the full parse reads the text with
// its own answers and errors; where the road gives a statement, it is parse_statement's.
#pragma once

#include <optional>
#include <string_view>

#include "sql/statement.h"

namespace qv {

// INSERT ('a/1')-[:knows]->('b/2'): one edge between two quoted slugs, without metadata.
std::optional<Statement> read_plain_edge_insert(std::string_view text);
// The item of that statement, read into `item` (its strings keep their room from one call to
// the next, so a loop of edge INSERTs reads each without a Statement); false, with `item`
// left in any state, where read_plain_edge_insert gives none.
bool read_plain_edge(std::string_view text, EdgeInsertItem& item);

// INSERT INTO t (c, ...) VALUES (v, ...), ...: a plain table and plain column names, each
// value a quoted text, a number, NULL, TRUE or FALSE. Its row errors (a row of the wrong
// length, a _key that is not a string) are thrown as the parse throws them.
std::optional<Statement> read_plain_insert(std::string_view text);

// The byte road of whichever of the two the text is.
std::optional<Statement> read_plain_statement(std::string_view text);

}  // namespace qv
