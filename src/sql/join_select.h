// The multi-FROM join: SELECT … FROM item, item … [WHERE v.f op x AND …] [ORDER BY k]
// [LIMIT n], each item a graph pattern (MATCH …), a shortest path (MATCH SHORTEST …) or a
// collection with its alias. The runner evaluates the items and joins their rows.
#pragma once

#include "query/select_query.h"
#include "sql/parser.h"

namespace qv {

// Starts at SELECT; stops after LIMIT (the caller applies the end-of-query rule).
MultiFromJoin parse_join_select(Parser& p);

// Throws when two FROM items bind one name, or when the join's outputs or WHERE name a
// variable no FROM item binds. Run after the end-of-query rule, as the MATCH select's check
// is, so a syntax fault is the one reported.
void check_join_select_variables(const MultiFromJoin& j);

}  // namespace qv
