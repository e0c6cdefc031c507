// MATCH expansion: from the start nodes its caller chose, every way of following a chain of
// hops over the adjacency, as MatchRows; the walk counts of a chain per end node without
// building rows; and the `_key` shortcut of a one-hop pattern fixed by its target's key.
// Expansion follows walks (not simple paths) and binds a labelled hop's target only in its
// collection. The query's budgets (query_budget.h) bound the frontier entries and rows it
// steps through and the partial walks it holds, so that a dense or cyclic graph under a long
// hop range fails the query instead of exhausting memory.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exec/query_budget.h"
#include "query/match_query.h"
#include "query/match_row.h"

namespace qv {

class Database;

// The error of a walk count past the largest u64, for every road that counts walks.
[[noreturn]] void throw_match_count_overflow();

struct ExpandOptions {
  // At most this many final rows: the first ones of the unlimited expansion. Callers set it
  // only when nothing after expansion filters, orders, de-duplicates or aggregates.
  std::optional<uint64_t> limit;
  // Record every node a variable-length hop passes (path values, variable-length edges).
  bool track_paths = false;
  bool record_slugs = true;
  // When given, the returned rows stay charged to it against the query's memory budget.
  HeldBytes* held = nullptr;
};

// The starting row of a start id: no hops, the start's slug when recorded; none when no
// node has the id.
std::optional<MatchRow> node_row_for_id(const Database& db, bool record_slugs, uint64_t id);

// One row per match of the whole chain, in start order, then edge-list order, a
// variable-length hop's results depth by depth. Throws QueryError InvalidValue past the
// work budget.
std::vector<MatchRow> expand_match_pattern(const Database& db, std::span<const uint64_t> start_ids,
                                           std::span<const HopPattern> hops,
                                           const ExpandOptions& options = {});

// The same bindings in the same order as expand_match_pattern without a limit, handed to
// `visit` one at a time as the expansion reaches them instead of being gathered, so that a
// fold over them holds no row. What is held: the rows up to the last variable-length hop
// (as expand_match_pattern builds them; past kDefaultStreamHeldBindings of them, none:
// they are made again for each depth of that hop), that hop's frontier of one depth, and
// the one row being visited. The visited row carries start_id, hop_ids (one per hop) and,
// when a single hop names an edge variable, hop_edge_slots; without `track_paths`, no slugs
// or path positions. With it, also its path slugs and segment ends as expand_match_pattern
// records them with paths tracked, and the last variable-length hop holds the nodes its
// walks passed, one entry per step. Draws on the work budget as that does, and throws
// QueryError InvalidValue past it; `visit` may throw to stop the walk.
void stream_match_pattern(const Database& db, std::span<const uint64_t> start_ids,
                          std::span<const HopPattern> hops,
                          absl::FunctionRef<void(const MatchRow&)> visit,
                          bool track_paths = false);

// The bindings before its last variable-length hop that a stream holds at most (2^18); tests
// lower it to take the road that makes them again on small graphs.
inline constexpr uint64_t kDefaultStreamHeldBindings = uint64_t{1} << 18;
void set_match_stream_held_bindings(uint64_t n);

// Whether the node exists and lies in the label's collection (any existing node without a
// label).
bool node_matches_label(const Database& db, uint64_t id, const std::optional<std::string>& label);

using IdCounts = absl::flat_hash_map<uint64_t, uint64_t>;
// The number of bindings full expansion gives per end node, counted per node and depth
// without enumerating walks. Throws QueryError InvalidValue when a count overflows.
IdCounts expand_ids_by_hops(const Database& db, std::span<const uint64_t> start_ids,
                            std::span<const HopPattern> hops);

// A one-hop, single-edge, directed forward pattern whose target is fixed by an Eq condition
// on "_key" with a text literal: the target is looked up by slug and its incoming edges from
// the candidates are the rows. None when the shortcut does not apply.
std::optional<std::vector<MatchRow>> lookup_by_key_condition(
    const Database& db, std::span<const uint64_t> candidate_ids, std::span<const HopPattern> hops,
    std::span<const MatchCondition> conditions);

}  // namespace qv
