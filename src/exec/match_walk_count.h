// Walk counts of a chain of single hops, without binding one walk: the aggregate shortcuts
// of graph selects (COUNT(*), grouping by the start or the end node) ask how many bindings
// the chain has in all, from each start, or to each end node. The starts are split into
// morsels on the data-parallel pool (morsels.h); what is counted per node is kept in tables
// the morsels share, so that a node reached from many starts is walked from once.
//
//   from each start: backward, the completions of each node reached (memoised per hop),
//                    summed per start in start order;
//   to each end:     forward, hop by hop, the walks reaching each node and the first walk to
//                    reach it (start position, then edge-list position), which orders the
//                    nodes as a binding-by-binding expansion first reaches them.
//
// Each answer, and its order, is what counting one start after the other gives. Work is
// charged to the query's budget (one unit per start and per edge followed) and counts use
// checked arithmetic, as on the other counting roads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/match_query.h"

namespace qv {

class Database;

struct NodeWalks {
  uint64_t node = 0;
  uint64_t walks = 0;
};

// Whether these counts answer the chain and pay: at least one hop, every hop exactly one
// edge, the graph wholly in memory (a paged topology assembles its lists per read), and the
// starts' first hop likely to reach a good part of the graph (the count reads the node table
// once; a few starts are counted faster by following their edges alone).
bool walk_counts_fit(const Database& db, std::span<const uint64_t> starts,
                     std::span<const HopPattern> hops);

// The starts (by position, repeats kept) that have a walk, with their walk counts, in start
// order. A start without a document has none. None when the shared tables run out of room
// (the caller then counts another way).
std::optional<std::vector<NodeWalks>> walks_from_each_start(const Database& db,
                                                            std::span<const uint64_t> starts,
                                                            std::span<const HopPattern> hops);

// The end nodes of the chain with their walk counts, in the order a binding first reaches
// each. None as above.
std::optional<std::vector<NodeWalks>> walks_to_each_end(const Database& db,
                                                        std::span<const uint64_t> starts,
                                                        std::span<const HopPattern> hops);

}  // namespace qv
