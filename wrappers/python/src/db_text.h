// The text-search methods of DB that answer without SQL: bm25_search.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace qvpy {

// Appends the methods' entries to the DB type's method table.
void append_text_methods(std::vector<PyMethodDef>& table);

}  // namespace qvpy
