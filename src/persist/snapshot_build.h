// What a checkpoint writes about the graph and the catalog: the node and edge lists handed
// to the topology writer, and the Snapshot record of snapshot.json, which then lists only
// what the topology files do not hold (schemas, index records, and the edges whose
// endpoints have no document, which the topology files cannot name).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/topology_export.h"
#include "persist/snapshot.h"
#include "storage/topology.h"

namespace qv {

struct GraphLists {
  // Every document, ascending by id: the node table's and, in paged mode, those only the
  // mapped topology holds (less the removed ones).
  std::vector<TopoNode> nodes;
  // Edges whose both endpoints hold a document (collect_topology_input's order).
  std::vector<TopoEdge> edges;
  // The other edges, by slug; an endpoint whose slug is unknown drops the edge.
  std::vector<SnapEdge> dangling;
};

// The lists of the current graph, each node located where its document is stored now.
// `relocated`, when given, overrides the location of the ids it holds.
GraphLists collect_graph_lists(
    const Database& db, const absl::flat_hash_map<uint64_t, PayloadLocation>* relocated = nullptr);

// The record of a database with a directory: version 3, disk-backed, graph in the
// topology files, `dangling` as its edges, every schema, the sorted indexes.
Snapshot build_snapshot(const Database& db, std::vector<SnapEdge> dangling);

}  // namespace qv
