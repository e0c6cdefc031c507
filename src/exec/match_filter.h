// The condition filters of graph selects: bindings narrowed by their hop variables'
// literal conditions (index answers where a node's own collection indexes the field, the
// documents otherwise), binding rows and candidate tables narrowed by conditions, start
// rows from documents, and the loading of selected fields for many nodes.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "exec/match_rows.h"
#include "query/match_query.h"
#include "query/match_row.h"

namespace qv {

class Database;

// Variable name -> hop index (a later hop binding the same name replaces an earlier one).
using VariablePositions = absl::flat_hash_map<std::string, size_t>;

// The variable positions of a hop list.
VariablePositions hop_variable_positions(std::span<const HopPattern> hops);

// The rows whose hop-bound variables satisfy every literal condition on them, in order.
// Conditions on other variables, and row references, are left to the caller. An index
// answers a condition only for nodes of its own collection and only where its answer is
// the documents' answer; a missing field or document fails every operator.
std::vector<MatchRow> match_pattern_rows(const Database& db, std::vector<MatchRow> rows,
                                         std::span<const MatchCondition> conditions,
                                         const VariablePositions& positions);

// A binding row {name: document} of the node (empty without a name); none when the node
// has no readable document.
std::optional<BindingRow> node_payload_for_id(const Database& db,
                                              const std::optional<std::string>& var, uint64_t id);

// The rows that pass every literal condition whose variable is not skipped, in order.
std::vector<BindingRow> retain_rows_by_cmp(std::vector<BindingRow> rows,
                                           std::span<const MatchCondition> conditions,
                                           const NameSet& skip);

// Candidate tables keyed by the node ids of pattern positions, or by one node id. Entries
// whose nodes fail a testable condition (a literal on a variable with a position) are
// removed.
template <class V>
using CandidatesByIds = absl::flat_hash_map<std::vector<uint64_t>, V>;
template <class V>
using CandidatesById = absl::flat_hash_map<uint64_t, V>;

bool candidate_ids_hold(std::span<const uint64_t> ids, std::span<const MatchCondition> conditions,
                        const VariablePositions& positions, const PayloadMap& payloads);
bool candidate_id_holds(uint64_t id, std::span<const MatchCondition> conditions,
                        const VariablePositions& positions, const PayloadMap& payloads);

template <class V>
void retain_keys_in_set_a(CandidatesByIds<V>& table, std::span<const MatchCondition> conditions,
                          const VariablePositions& positions, const PayloadMap& payloads) {
  absl::erase_if(table, [&](const auto& entry) {
    return !candidate_ids_hold(entry.first, conditions, positions, payloads);
  });
}
template <class V>
void retain_keys_in_set_b(CandidatesById<V>& table, std::span<const MatchCondition> conditions,
                          const VariablePositions& positions, const PayloadMap& payloads) {
  absl::erase_if(table, [&](const auto& entry) {
    return !candidate_id_holds(entry.first, conditions, positions, payloads);
  });
}

// Loads the wanted top-level fields of each node (an object of those found), or the whole
// document when `fields_only` is clear, reading in payload order. Nodes without a readable
// payload get no row.
void load_rows_fields(const Database& db, std::span<const uint64_t> ids, PayloadMap& rows,
                      std::span<const std::string> fields, bool fields_only);

}  // namespace qv
