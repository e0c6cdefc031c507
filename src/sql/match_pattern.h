// Node and hop patterns: (var:label {k: v}) and the arrows between them, read into the
// MATCH records. Shared by the MATCH select, its WITH stages, the join and shortest-path
// forms and MATCH … INSERT.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "query/match_query.h"
#include "sql/parser.h"

namespace qv {

// The largest hop count a range or quantifier may ask for.
inline constexpr uint32_t kMaxHopDepth = 100000;

// ( ), ( $n ) or ( [name] [:label] [{key: literal, …}] ).
NodePattern parse_node_pattern(Parser& p);

// Zero or more hops, each an arrow and the node it reaches. The conditions are the Eq
// conditions of the target and edge property maps, in text order.
struct HopChain {
  std::vector<HopPattern> hops;
  std::vector<MatchCondition> conditions;
};
HopChain parse_hop_chain(Parser& p);

// { [min] [, [max]] } after an arrow; the current token is the "{".
std::pair<uint32_t, uint32_t> parse_hop_quantifier(Parser& p);

}  // namespace qv
