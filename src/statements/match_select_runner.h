// The MATCH select runner: answers one graph select (SELECT … FROM MATCH …) as result rows.
// It picks the start nodes, binds the pattern through the executor's expansion, applies
// every WHERE condition (hop targets, the start variable and edge variables alike),
// projects the outputs, then DISTINCT, ORDER BY a column and LIMIT over the finished rows.
// The executor reaches it only through MatchServices, which install_match_select_runner
// fills; the binding and the statement tests call that once before any query.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result_row.h"
#include "query/graph_expr.h"
#include "query/match_query.h"

namespace qv {

class Database;

// The start set of the first node pattern, in the order the database gives it: the one
// node when it exists, a collection's members, or every node.
std::vector<uint64_t> start_node_ids(const Database& db, const StartSpec& start);

// Whether the select reads a variable bound to a variable-length hop's edges (such a
// variable holds the path it walked, so expansion must track paths).
bool match_uses_path_variable(const MatchQuery& q);

// Whether a field reference of the arithmetic expression names one of the variables.
bool expr_mentions_any_name(const NumExpr& expr, std::span<const std::string> names);

// The rows of one graph select: each an empty slug and an object keyed by output alias.
// Throws QueryError InvalidValue past the expansion's work budget, and for the select
// shapes that are not answered yet (rather than answering them wrongly).
std::vector<ResultRow> run_match_select(const Database& db, MatchQuery q);

// Installs run_match_select and the pattern rows of join items into MatchServices.
void install_match_select_runner();

}  // namespace qv
