// The MATCH select runner: answers one graph select (SELECT … FROM MATCH …) as result rows.
// It picks the start nodes, binds the pattern through the executor's expansion, applies
// every WHERE condition (hop targets, the start variable and edge variables alike) and
// filter function, carries the rows through WITH stages, projects the outputs, then
// DISTINCT, ORDER BY a column or a score and LIMIT over the finished rows; SELECT graph
// exports the matched subgraph instead. match_select_parts.h lists the stages and files.
// One work budget covers everything a query expands.
// The executor reaches it only through MatchServices, which install_match_select_runner
// fills; the binding and the statement tests call that once before any query.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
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
// Throws QueryError InvalidValue past the expansion's work budget, and for a condition on a
// WITH column outside a WITH stage (only a select built by hand holds one).
std::vector<ResultRow> run_match_select(const Database& db, MatchQuery q);

// The BM25 scores the filter functions of one select read: per distinct (field, query), the
// score of every document the field's index returns. Built once per select, before any row
// is tested; a field without an index gives an empty map (every node scores 0).
struct MatchFilterScores {
  using Scores = absl::flat_hash_map<uint64_t, double>;
  absl::flat_hash_map<std::pair<std::string, std::string>, Scores> bm25;
  // Per filter of the list it was prepared for: its BM25 map (null for ST_DWITHIN), so a
  // row's test never hashes the (field, query) pair. They point into `bm25`, whose storage
  // a move keeps and a copy would not: hence move-only.
  std::vector<const Scores*> per_filter;

  MatchFilterScores() = default;
  MatchFilterScores(MatchFilterScores&&) = default;
  MatchFilterScores& operator=(MatchFilterScores&&) = default;
  MatchFilterScores(const MatchFilterScores&) = delete;
  MatchFilterScores& operator=(const MatchFilterScores&) = delete;
};
MatchFilterScores prepare_match_filters(const Database& db, std::span<const MatchFilter> filters);

// Whether the node a binding ends on passes every filter function, in list order: BM25 by
// its score against the threshold (a NaN score passes only Neq), ST_DWITHIN by the geodesic
// distance from the node's centroid (a node without coordinates fails). The general, WITH
// and aggregate roads test each binding's end node with it before anything is projected.
bool match_filters_hold(const Database& db, std::span<const MatchFilter> filters,
                        const MatchFilterScores& scores, uint64_t node_id);

// Installs run_match_select and the pattern rows of join items into MatchServices.
void install_match_select_runner();

}  // namespace qv
