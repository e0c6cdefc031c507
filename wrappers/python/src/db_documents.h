// The document methods of DB: put, get, remove, contains, put_many, the bulk scope, the
// listings and trim_memory.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace qvpy {

// Appends the methods' entries to the DB type's method table.
void append_document_methods(std::vector<PyMethodDef>& table);

}  // namespace qvpy
