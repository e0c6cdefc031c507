// The materialized-view statements, recognised on the words of the text before any
// tokenizing: the view's query is kept as text and compiled by the query path each time the
// view is populated. MATERIALIZED, VIEW, REFRESH and AUTOINDEX are not keywords.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/statement.h"

namespace qv {

// CREATE MATERIALIZED VIEW name [AUTOINDEX] AS query, or REFRESH [MATERIALIZED] VIEW name;
// none when the text is neither (the dispatcher then tokenizes it). A REFRESH with words
// after the name fails with Expected "end of statement".
std::optional<Statement> parse_view_statement(std::string_view text);

// The label (or, without one, the name) of the first node pattern after MATCH in a view's
// query text; none when there is no such pattern.
std::optional<std::string> extract_match_head(std::string_view text);

}  // namespace qv
