// ORDER BY of graph selects (one key: var.field, a name, or a score expression) and the
// name tests the grouping and path-variable checks use. Names compare as exact bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/match_query.h"
#include "sql/parser.h"

namespace qv {

using GroupByPairs = std::vector<std::pair<std::string, std::string>>;

// None, consuming nothing, when the current token is not ORDER. A comma after the key is
// left to the caller.
std::optional<MatchOrder> parse_order_by(Parser& p);
// ASC (true) or DESC (false), consumed; anything else gives true and stays.
bool parse_order_direction(Parser& p);

bool group_by_mentions(const GroupByPairs& pairs, std::string_view var, std::string_view field);
bool conditions_mention_var(const std::vector<MatchCondition>& conditions, std::string_view name);
bool group_by_mentions_var(const std::optional<GroupByPairs>& pairs, std::string_view name);

}  // namespace qv
