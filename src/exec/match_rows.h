// From MatchRows to binding rows: the documents of bound nodes (each read once, in payload
// order), relationship objects of edge variables with their metadata and numeric lanes, and
// path values with their relationships; the edge that links two nodes; and the writing of
// one output item of a graph select.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "exec/query_budget.h"
#include "query/graph_expr.h"
#include "query/match_query.h"
#include "query/match_row.h"
#include "storage/edge_meta_store.h"

namespace qv {

class Database;

// A map from variable name to value: one row of a graph pattern.
using BindingRow = RowMap;
using PayloadMap = absl::flat_hash_map<uint64_t, JsonValue>;
using NameSet = absl::flat_hash_set<std::string>;
// The numeric lanes of a hop's edge type: (attribute name, column).
using HopLanes = std::vector<std::pair<std::string, const MetaColumn*>>;

// The edge between two consecutive path nodes as a relationship value.
struct PathRelationship {
  std::string from;
  std::string to;
  std::string type;
  JsonValue attrs = JsonValue::object();
};

// The name of an edge type; empty when the hash has none.
std::string match_edge_type_name(const Database& db, uint64_t type_hash);

// The first outgoing entry of `from` that leads to `to` with the type (any type for 0):
// its type name and metadata (the empty object when it has none). None without such an
// entry.
std::optional<std::pair<std::string, JsonValue>> edge_between(const Database& db, uint64_t from,
                                                              uint64_t to, uint64_t type_hash);

// The relationship of one path step from slug a (earlier) to slug b (later) made through
// the hop: direction by the hop, an undirected hop preferring a→b.
PathRelationship match_edges_between(const Database& db, std::string_view a, std::string_view b,
                                     const HopPattern& hop);

// The relationship value {"attrs", "from", "to", "type"}.
JsonValue relationship_json(PathRelationship rel);

struct PathVarsInput {
  std::optional<std::string> start_var;
  const PayloadMap* payloads = nullptr;
  JsonValue missing_payload;
  std::span<const HopPattern> hops;
  bool edge_attributes = false;
  std::span<const HopLanes> hop_lanes;  // one per hop when edge_attributes is set
  const NameSet* used_names = nullptr;  // null: every variable
  std::optional<std::string> path_var;
  // When given, each row built is charged to it against the query's memory budget.
  HeldBytes* held = nullptr;
  // The path value's "nodes" and "relationships", left out for a caller that reads only its
  // "length" (the relationships cost an edge lookup per step).
  bool path_length_only = false;
};

// The numeric lanes of each single hop that names an edge variable (empty for the others).
std::vector<HopLanes> hop_edge_lanes(const Database& db, std::span<const HopPattern> hops);

// The value an edge variable of hop i binds in a row that reached `node` from `prev`: the
// properties of the edge a single hop took (the row's recorded slot when it has one), an
// empty object for a variable-length hop or an edge recorded without metadata.
JsonValue hop_edge_value(const Database& db, const HopPattern& hop, uint64_t prev,
                         uint64_t node, std::span<const uint32_t> slots, size_t i,
                         const HopLanes* lanes);

// Of that value, only the named top-level members (those it has), each read where
// hop_edge_value reads it, so no member beyond them is copied.
JsonValue hop_edge_members(const Database& db, const HopPattern& hop, uint64_t prev,
                           uint64_t node, std::span<const uint32_t> slots, size_t i,
                           const HopLanes* lanes, std::span<const std::string> names);

// One binding row per MatchRow, in order. Rows shorter than the hop list leave the
// missing hops unbound.
std::vector<BindingRow> path_vars_to_json(const Database& db, std::span<const MatchRow> rows,
                                          const PathVarsInput& in);

// Loads the documents the rows bind (the start when a start variable is given; the targets
// of the needed variables, every hop's without a set) once each, in payload-offset order,
// and builds the binding rows, charging them to `held` when given.
std::vector<BindingRow> project_match_rows(const Database& db, std::span<const MatchRow> rows,
                                           std::span<const HopPattern> hops,
                                           const std::optional<std::string>& start_var,
                                           bool with_edge_columns, const NameSet* needed,
                                           const std::optional<std::string>& path_var,
                                           HeldBytes* held = nullptr,
                                           bool path_length_only = false);

// Expands the pattern from the start ids (no limit; paths tracked when a variable-length
// edge variable or a path variable is used) and projects every row. Throws QueryError past
// the work budget.
std::vector<BindingRow> run_match_query(const Database& db, std::span<const uint64_t> start_ids,
                                        std::span<const HopPattern> hops,
                                        const std::optional<std::string>& start_var,
                                        bool uses_variable_length_edge,
                                        const std::optional<std::string>& path_var);

// The binding rows of a pattern FROM item from its start ids: the query's hops, start and
// path variables; paths tracked when a path variable or a variable-length edge variable is
// named. Fits MatchServices::run_pattern.
std::vector<BindingRow> pattern_binding_rows(const Database& db, std::span<const uint64_t> start_ids,
                                             const MatchQuery& query);

// Writes one output item over the rows it stands for: a bare variable bound to an object
// spreads its members into `out`; any other item is evaluated over all rows under `name`.
void project_row_column(JsonValue::Object& out, const OutputExpr& expr, const std::string& name,
                        std::span<const BindingRow> rows);

}  // namespace qv
