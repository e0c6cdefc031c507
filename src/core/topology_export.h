// What the checkpoint hands the topology writer: one TopoNode per document and one TopoEdge
// per edge between two documents, read from the database. A paged database contributes the
// documents and edges of its mapped files too, less what was removed or unlinked since the
// open, so that a checkpoint of it loses nothing.
#pragma once

#include <string>
#include <vector>

#include "core/database.h"
#include "storage/topology.h"

namespace qv {

struct TopologyInput {
  // Ascending node id.
  std::vector<TopoNode> nodes;
  // The paged topology's edges first (node index order, each list in its order), then the
  // adjacency's: sources in the map's iteration order, each source's entries in list order.
  std::vector<TopoEdge> edges;
};

TopologyInput collect_topology_input(const Database& db);

// collect_topology_input, Topology::write, then the nine files into `dir`
// (write_topology_file_set). Throws IoError: a name "dict.bin" cannot hold (nothing is written
// then) or the first file error.
void write_topology_files(const Database& db, const std::string& dir);

}  // namespace qv
