// The graph SELECT: SELECT … FROM MATCH pattern [WHERE …] {WITH …} [GROUP BY …]
// [ORDER BY …] [LIMIT n], read into a MatchQuery. The SELECT parser calls it for the FROM
// MATCH form and once per UNION arm; the token after the last clause is left to the caller,
// which applies the end-of-query rule.
#pragma once

#include "query/match_query.h"
#include "sql/parser.h"

namespace qv {

// Starts at the SELECT keyword; stops at the first token no clause takes. Throws QueryError.
MatchQuery parse_match_select(Parser& p);

}  // namespace qv
