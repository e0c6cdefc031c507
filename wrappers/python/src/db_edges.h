// The edge methods of DB: link, link_meta, unlink, link_many, the updates and removals by
// properties, and the listings of edges, edge types and the edge schema.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace qvpy {

// Appends the methods' entries to the DB type's method table.
void append_edge_methods(std::vector<PyMethodDef>& table);

}  // namespace qvpy
