// The parser of score expressions: numbers, numeric fields, BM25 and search scores, vector
// similarities and geodesic distance, joined by + - * / and unary minus. They are the
// aliased score columns of a SELECT and the ORDER BY keys that rank by an expression.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/score_expr.h"
#include "sql/parser.h"

namespace qv {

// Reads one expression from the current token and stops before the first token that cannot
// continue it (",", ")", AS, ASC, DESC, FROM, …). An expression nested deeper than the query
// model allows fails with InvalidValue "expression nesting too deep (> 128 levels)".
ScoreExpr parse_score_expr(Parser& p);
// The same for a MATCH select, where a field may be written `var.field` (a bare field too):
// `variables` gets, per field read, its variable or "" without one.
ScoreExpr parse_score_expr(Parser& p, std::vector<std::string>* variables);

// True for the names that start a score function (BM25, BM25_NORM, SEARCH_SCORE,
// VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, VECTOR_L1, ST_DISTANCE), given in capitals.
bool is_score_function(std::string_view upper_name);

}  // namespace qv
