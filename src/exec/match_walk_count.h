// Walk counts of a chain of single hops, without binding one walk: the aggregate shortcuts
// of graph selects (COUNT(*), grouping by the start or the end node) ask how many bindings
// the chain has in all, from each start, or to each end node.
//
// The count builds a dense view of what the chain touches, once per query:
//   1. per label the chain names (and one for every document), the nodes numbered by their
//      slot in a compact table of ids, small enough that every edge's peer is looked up in
//      the core's cache;
//   2. per table and direction, every node's list by number, read from the adjacency's map
//      in one pass (a compact adjacency is read a node at a time instead);
//   3. hop by hop, from the nodes the hop before reached, the numbers each node's entries
//      reach, in list order; the nodes of a level are split into morsels on the
//      data-parallel pool (morsels.h);
//   4. from each start: backward, the walks completing the chain from each reached node,
//      summed per start; to each end: forward, the walks reaching each node, the nodes in
//      the order of their first entry, which is the order a binding-by-binding expansion
//      first reaches them.
// Each answer, and its order, is what counting one start after the other gives. Work is
// charged to the query's budget (one unit per start and per edge followed), the view's bytes
// to its memory budget, and counts use checked arithmetic, as on the other counting roads.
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
// order. A start without a document has none. None past 2^32 starts (the caller then counts
// another way).
std::optional<std::vector<NodeWalks>> walks_from_each_start(const Database& db,
                                                            std::span<const uint64_t> starts,
                                                            std::span<const HopPattern> hops);

// The end nodes of the chain with their walk counts, in the order a binding first reaches
// each. None as above.
std::optional<std::vector<NodeWalks>> walks_to_each_end(const Database& db,
                                                        std::span<const uint64_t> starts,
                                                        std::span<const HopPattern> hops);

}  // namespace qv
