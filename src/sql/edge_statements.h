// Edges written as an arrow between two slugs, ('people/ali')-[:knows {since: 2020}]->('b/c'):
// INSERT creates such edges, DELETE removes the edges of a type between two nodes (those
// matching the map when one is written), UPDATE sets metadata fields on them.
#pragma once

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

}  // namespace qv
