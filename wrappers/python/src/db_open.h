// The directory methods of DB: the static openers open_read_only and open_paged, and
// compact, which checkpoints.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace qvpy {

// Appends the methods' entries to the DB type's method table.
void append_open_methods(std::vector<PyMethodDef>& table);

}  // namespace qvpy
