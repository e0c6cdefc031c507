// The select items of graph selects and the functions they share with the WHERE clause:
// outputs with their default names, aggregate arithmetic (strictly left to right), text
// expressions, the NAME(var.field) path and time functions, and the BM25 / ST_DWITHIN
// filter functions. Used by the MATCH select and by the join and shortest-path forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/graph_expr.h"
#include "query/match_query.h"
#include "sql/parser.h"
#include "sql/query_error.h"

namespace qv {

// One item, then more after commas; never empty.
std::vector<MatchOutput> parse_match_outputs(Parser& p);
MatchOutput parse_match_output(Parser& p);

// The argument of SUM/AVG/MIN/MAX: operands joined by * + - /, all of one precedence,
// applied left to right.
NumExpr parse_agg_expr(Parser& p);
// One operand: var.field, a bare name (field "*"), a number, ( chain ) or $n (a number).
NumExpr parse_agg_primary(Parser& p);

// var.field, 'literal' or a string function.
StrExpr parse_str_item(Parser& p);
// LOWER, CONCAT, COALESCE or CONCAT_WS (upper-cased name already consumed), at its "(".
StrExpr parse_str_function(Parser& p, std::string_view upper_name);
// Items joined by ||: one item stands for itself, more make a Concat.
StrExpr parse_concat_chain(Parser& p);

// PATH_AVG … PATH_LAST, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH over var.field.
OutputExpr field_function_output(std::string_view upper_name, std::string var,
                                 std::string field);

// The current token is an identifier spelled BM25 or ST_DWITHIN (any letter case).
bool peek_is_match_filter_fn(const Parser& p);
MatchFilter parse_match_filter_fn(Parser& p);

// After one WHERE item: true when AND joins another (consumed), false at any other token
// but OR, which is refused: the records hold a conjunction, and dropping the alternatives
// would answer another question.
bool next_match_where_item(Parser& p);

// Reads `BETWEEN low AND high` when it comes next, as the two conditions var.field >= low and
// var.field <= high; false, reading nothing, at any other token.
bool read_match_between(Parser& p, const std::string& var, const std::string& field,
                        std::vector<MatchCondition>& out);

// The failure of an expression tree deeper than the query model allows.
QueryError expression_too_deep();

}  // namespace qv
