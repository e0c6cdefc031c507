// The methods of DB that take SQL text: query, prepare, query_prepared, explain, show and
// schema_ddl. Each hands the text to the SQL front end and turns its rows into Hits.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace qvpy {

// Appends the methods' entries to the DB type's method table.
void append_query_methods(std::vector<PyMethodDef>& table);

}  // namespace qvpy
