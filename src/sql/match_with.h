// WITH stages of graph selects: WITH items MATCH (start) hops [WHERE …]. Each stage carries
// values of the previous rows forward (as names its conditions may refer to) and matches a
// new pattern from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/match_query.h"
#include "sql/parser.h"

namespace qv {

// One WITH clause after its keyword: items, MATCH, start, hop chain, WHERE.
WithStage parse_with_stage(Parser& p);

std::vector<WithItem> parse_with_items(Parser& p);
WithItem parse_with_item(Parser& p);
// + and - over terms of * and /, grouped to the left.
WithExpr parse_with_expr(Parser& p);

struct WithStart {
  StartSpec start;
  std::optional<std::string> var;
  std::optional<std::string> label;
  std::vector<MatchCondition> conditions;
  bool keyed = false;  // a `_key` condition of the node picked the start
};
// ( $n ) | ( 'slug' ) | ( slug ) | ( var:label [WHERE field op value {AND …}] ).
WithStart parse_with_start(Parser& p);

// [WHERE var.field op value {AND …}]; a _key equality on the start variable may move
// `start` to a single node.
std::vector<MatchCondition> parse_with_where(Parser& p, const std::optional<std::string>& start_var,
                                             const std::optional<std::string>& start_label,
                                             StartSpec& start, bool& keyed);

// Removes every `_key = 'k'` condition (string value) and points `start` at label/k,
// narrowed by every other key condition (apply_start_key); the others keep their order.
void take_key_value(std::vector<MatchCondition>& conditions, const std::string& label,
                    StartSpec& start, bool& keyed);

}  // namespace qv
