// Node and hop patterns: (var:label {k: v}) and the arrows between them, read into the
// MATCH records. Shared by the MATCH select, its WITH stages, the join and shortest-path
// forms and MATCH … INSERT.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What the first node of a pattern selects: a variable alone names one node (its text is
// the slug), a label a collection, neither every node. Its property map filters the start
// nodes: the entries become Eq conditions on the start variable ("__anon_start" when the
// node has none), and a string `_key` entry moves the start to that one node, as
// `WHERE var._key = 'k'` would. The MATCH select and the join's pattern items share this.
struct StartNode {
  std::optional<std::string> var;
  std::optional<std::string> label;
  StartSpec start;
  std::vector<MatchCondition> conditions;
  bool keyed = false;  // a `_key` entry of the map picked the start
};
StartNode resolve_start_node(NodePattern node);

// The key rule: `start` becomes the single node label/key, or key itself without a label.
// Every key condition of a start holds at once: when `keyed` says an earlier one already
// picked the start, only the nodes both name are kept, so `a._key = 'x' AND a._key = 'y'`
// starts from no node. Sets `keyed`.
void apply_start_key(StartSpec& start, const std::optional<std::string>& label,
                     std::string_view key, bool& keyed);
// The same for a list of keys (var._key IN (…)): `start` becomes the listed nodes, in text
// order, each once; a key that is not a string names no node.
void apply_start_keys(StartSpec& start, const std::optional<std::string>& label,
                      std::span<const JsonValue> keys, bool& keyed);

}  // namespace qv
