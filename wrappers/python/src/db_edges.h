// The edge methods of DB: link, link_meta, unlink, link_many, the updates and removals by
// properties, and the listings of edges, edge types and the edge schema.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include "core/database.h"

namespace qvpy {

// The names of the collections that hold a document: those of the node table and, paged,
// of the topology files, each listed once.
std::vector<std::string> collection_name_list(const qv::Database& db);

// Appends the methods' entries to the DB type's method table.
void append_edge_methods(std::vector<PyMethodDef>& table);

}  // namespace qvpy
