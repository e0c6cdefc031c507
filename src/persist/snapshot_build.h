// What a checkpoint writes about the graph and the catalog: the node and edge lists handed
// to the topology writer, and the Snapshot record of snapshot.json, which then lists only
// what the topology files do not hold (schemas, index records, and the edges whose
// endpoints have no document, which the topology files cannot name).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/database.h"
#include "persist/snapshot.h"
#include "storage/topology.h"

namespace qv {

struct GraphLists {
  // Every node of the node table, ascending by id.
  std::vector<TopoNode> nodes;
  // Edges whose both endpoints are in the node table, in adjacency order.
  std::vector<TopoEdge> edges;
  // The other edges, by slug; an endpoint whose slug is unknown drops the edge.
  std::vector<SnapEdge> dangling;
};

// The lists of the current graph. `location` gives each node's payload location in the
// heap the lists are for (the checkpoint passes the new heap's).
GraphLists collect_graph_lists(const Database& db,
                               const absl::flat_hash_map<uint64_t, PayloadLocation>* relocated);

// The edge-type name of a hash: the registered name, else 16 lower-case hex digits.
std::string edge_type_name(const Database& db, uint64_t type_hash);

// The record of a database with a directory: version 3, disk-backed, graph in the
// topology files, `dangling` as its edges, every schema, the sorted indexes.
Snapshot build_snapshot(const Database& db, std::vector<SnapEdge> dangling);

}  // namespace qv
