// Edges written as an arrow between two slugs, ('people/ali')-[:knows {since: 2020}]->('b/c'):
// INSERT creates such edges, DELETE removes the edges of a type between two nodes (those
// matching the map when one is written), UPDATE sets metadata fields on them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sql/parser.h"
#include "sql/statement.h"

namespace qv {

// After INSERT, at the "(": one or more patterns separated by ",".
std::vector<EdgeInsertItem> parse_edge_insert(Parser& p);
// After DELETE, at the "(": one or more patterns separated by ",".
std::vector<EdgeDeleteItem> parse_edge_delete(Parser& p);
// From UPDATE: one pattern, SET assignments, optional WHERE name = value AND ...
Statement parse_edge_update(Parser& p);

// The statement of a text of the commonest edge INSERT, one edge between two quoted slugs
// without metadata (INSERT ('a/1')-[:knows]->('b/2')), read straight from its bytes; none
// for any other text (a map, a parameter, several items, a comment, bytes past ASCII, a
// fault), which the full road then reads. Where it gives one, it is what parse_statement
// gives.
std::optional<Statement> read_plain_edge_insert(std::string_view text);

}  // namespace qv
