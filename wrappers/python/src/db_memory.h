// The read-only summaries of DB over its in-memory structures: memory_report, an estimate of
// the resident memory of the named structures, and collection_names.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace qvpy {

// Appends the methods' entries to the DB type's method table.
void append_memory_methods(std::vector<PyMethodDef>& table);

}  // namespace qvpy
