// The vector methods of DB: put_vector, get_vector, set_hnsw_ef_search.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace qvpy {

void append_vector_methods(std::vector<PyMethodDef>& table);

}  // namespace qvpy
