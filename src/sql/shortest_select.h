// The shortest-path SELECT: SELECT … FROM MATCH SHORTEST (a:l)-[p]->(b:l) WHERE a._key = 'x'
// AND b._key = 'y' [AND ANY(n IN NODES(p) WHERE n.f op v) …] [ORDER BY k] [LIMIT n]. The
// runner finds the path and builds the rows. Also the two readers the join form shares: a
// SHORTEST node pattern and its key conditions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "query/select_query.h"
#include "sql/parser.h"

namespace qv {

// Starts at SELECT; stops after LIMIT (the caller applies the end-of-query rule).
ShortestPathQuery parse_shortest_select(Parser& p);

// "(" var [":" label] ")".
struct ShortestEnd {
  std::string var;
  std::optional<std::string> label;
};
ShortestEnd parse_shortest_end(Parser& p);

// "-" "[" [path variable] "]" "->" between the two ends. The record holds neither an edge
// type nor a hop range, so either is refused rather than dropped.
std::optional<std::string> parse_shortest_edge(Parser& p);

// The slug a key condition names: label/key, or the key itself without a label.
std::string shortest_slug(const ShortestEnd& end, const std::string& key);
// Records an end's slug; a second, different one for the same end is refused.
void set_shortest_end(std::string& slug, bool& has, std::string next, std::string_view var);

// ORDER BY name[.name] [ASC|DESC], shared with the join form; the current token is ORDER.
void parse_graph_order_key(Parser& p, std::optional<std::string>& key, bool& ascending);

}  // namespace qv
