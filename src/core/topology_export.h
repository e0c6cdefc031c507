// What a checkpoint writes about the graph: one TopoNode per document and one TopoEdge per
// edge between two documents, read from the database, and apart from them the edges with an
// endpoint that holds no document, which the topology files cannot name. A paged database
// contributes the documents and edges of its mapped files too, less what was removed or
// unlinked since the open, so that a checkpoint of it loses nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "storage/topology.h"

namespace qv {

// An edge of the adjacency whose source or target holds no document (link checks none).
struct LooseEdge {
  uint64_t from = 0;
  uint64_t to = 0;
  std::string edge_type;
  std::optional<JsonValue> meta;
};

struct TopologyInput {
  // Every document, ascending node id, located where it is stored now: the node table's
  // record, else the paged topology's.
  std::vector<TopoNode> nodes;
  // The paged topology's edges first (node index order, each list in its order), then the
  // adjacency's: sources in the map's iteration order, each source's entries in list order.
  std::vector<TopoEdge> edges;
  // The adjacency's other edges, in the same order.
  std::vector<LooseEdge> loose;
};

TopologyInput collect_topology_input(const Database& db);

// The edge-type name of a hash: the registered name, else 16 lower-case hex digits.
std::string edge_type_name(const Database& db, uint64_t type_hash);
// The metadata an edge is written with: a stored value that is not an object (nor null)
// whole, else the object of its members and columns; none when it has neither.
std::optional<JsonValue> edge_meta_value(const Database& db, const Edge& e);

// collect_topology_input, Topology::write, then the nine files into `dir`
// (write_topology_file_set). Throws IoError: a name "dict.bin" cannot hold (nothing is written
// then) or the first file error.
void write_topology_files(const Database& db, const std::string& dir);

}  // namespace qv
