// The query-statement runner: turns a parsed read query into the CompiledQuery that
// run_query_plan consumes. A collection SELECT passes its pipeline through; the graph forms
// are answered here and come back as precomputed rows — MATCH selects and their UNION
// through the MATCH select runner, SHORTEST by a breadth-first search, multi-FROM joins by
// the join runner (join_runner.h). Also the ordering and limit of projected graph rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "exec/compiled_query.h"
#include "query/graph_expr.h"
#include "query/select_query.h"
#include "query/value_compare.h"

namespace qv {

class Database;

// A map from variable name to value: the bindings of a graph pattern or of join items.
using BindingRow = RowMap;

// What the graph forms need from the statement layer above this one, which installs it
// (install_match_select_runner): an include would run against the layers' direction.
struct MatchServices {
  // The MATCH select runner.
  std::function<std::vector<ResultRow>(const Database&, const MatchQuery&)> run_match_select;
  // The binding rows of a Pattern join item: exactly the rows its pattern binds as a MATCH
  // select (start set, every condition of its node and edge maps and of its own WHERE, filter
  // functions), before any output is projected.
  std::function<std::vector<BindingRow>(const Database&, const MatchQuery&)> run_pattern;
};
// Installs the services process-wide; the statement layer does this once at start-up.
void install_match_services(MatchServices services);
const MatchServices& match_services();

// The largest number of combined rows a join may hold or test; beyond it the join fails
// with QueryError InvalidValue. Tests lower it.
inline constexpr uint64_t kDefaultJoinRowCap = 10'000'000;
void set_join_row_cap(uint64_t cap);
uint64_t join_row_cap();

// Throws QueryError only from the graph forms: a join beyond the row cap, and whatever
// the installed MATCH services throw (their work budget).
CompiledQuery execute_query_statement(const Database& db, SelectQuery query);

// The order of two result values by their member `key` (missing when not an object or
// absent), in the one order of values every sort of rows uses (order_json_values).
// Ascending; callers reverse for descending.
Ordering compare_rows_by_key(const JsonValue& a, const JsonValue& b, std::string_view key);
// Stable sort of result values by one key.
void sort_rows_by_key(std::vector<JsonValue>& rows, std::string_view key, bool ascending);
// Sorts byte-wise, stably.
void sort_strings(std::vector<std::string>& items);

// Sorts (when a key is given), cuts to the limit, and wraps each value as a row with the
// empty slug.
std::vector<ResultRow> order_limit_rows(std::vector<JsonValue> values,
                                        const std::optional<std::string>& order_key,
                                        bool ascending, std::optional<uint64_t> limit);

// The string when the value is one.
std::optional<std::string> value_as_text(const JsonValue& v);
// One row {alias: document} per member with a readable document, in member order.
std::vector<BindingRow> collection_binding_rows(const Database& db, std::string_view alias,
                                                std::span<const uint64_t> members);
// The WHERE test of a join row: every literal condition holds on its variable's object.
bool join_where_holds(std::span<const MatchCondition> conditions, const BindingRow& row);
// The binding row of the shortest directed path from start to end (any edge type), with
// its predicates not yet applied; none without a path. Prints the endpoint warnings.
std::optional<BindingRow> shortest_path_row(const Database& db, const ShortestPathQuery& q);

}  // namespace qv
