// Walk counts of a chain of single hops, without binding one walk: the aggregate shortcuts
// of graph selects (COUNT(*), grouping by the start or the end node) ask how many bindings
// the chain has in all, from each start, or to each end node.
//
// The counts walk the database's compact copy of the graph (dense_graph.h: documents
// numbered, each type's lists as arrays of numbers), made by the first count that needs
// it and kept until the graph changes:
//   1. each hop reads the copy's lists of its type (outgoing then incoming for an
//      undirected one) and binds the numbers of its label's range;
//   2. from each start: forward, the nodes each hop reaches (flags over the hop's range);
//      backward, the walks completing the chain from each of them, summed per start;
//   3. to each end: forward, the walks reaching each node, added up per node, and each
//      node's first entry (level position, entry), the order a binding-by-binding
//      expansion first reaches it; a second pass lists the nodes at their first entries.
// The nodes of a level are split into morsels on the data-parallel pool (morsels.h). Each
// answer, and its order, is what counting one start after the other gives. Work is charged
// to the query's budget (one unit per start and per edge followed), the arrays' bytes to
// its memory budget, and counts use checked arithmetic, as on the other counting roads.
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
// edge, the graph wholly in memory (a paged topology assembles its lists per read), and
// either the copy of the graph made already or the starts' first hop likely to reach a
// good part of the graph (making the copy reads every list once; a few starts are counted
// faster by following their edges alone).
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
