// The names a SELECT may use, checked while it is parsed: the keys its output columns land
// under must differ, a GROUP BY name that is an alias must name a column with a value per
// row, and a graph select may name only the variables its patterns (or its WITH stages)
// bind. A query that breaks one is refused here, before it reads anything: each of these
// would otherwise answer, and wrongly (a column gone, every row in one group, a null).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/match_query.h"
#include "sql/query_error.h"

namespace qv {

// Throws when two of the keys are equal, naming the key.
void check_distinct_output_keys(std::span<const std::string> keys);
// The same over a graph select's output names.
void check_match_output_keys(const std::vector<MatchOutput>& outputs);

// The refusal of GROUP BY `name` whose column is `what` ("an aggregate", "a score").
QueryError group_by_refused(std::string_view name, std::string_view what);

// The graph select's GROUP BY item written as one name: the (variable, field) of the output
// column with that alias. Throws when the column is an aggregate or a value that is not a
// variable's field; none when no output has that alias.
std::optional<std::pair<std::string, std::string>> match_group_alias(
    const std::vector<MatchOutput>& outputs, std::string_view name);

// Throws when the items, WHERE, GROUP BY or ORDER BY of the graph select name a variable
// that nothing binds where they are read: the main pattern's variables for its WHERE, and
// for the rest the pattern's, or after WITH stages the last stage's names and variables.
void check_match_variables(const MatchQuery& q);

// Throws when an output or a WHERE condition of a multi-FROM join names a variable that
// none of its FROM items binds (`bound`: the names they bind). A join would read it as
// missing everywhere and answer nulls, nothing or zeros.
void check_join_variables(const std::vector<MatchOutput>& outputs,
                          const std::vector<MatchCondition>& conditions,
                          std::span<const std::string> bound);

}  // namespace qv
