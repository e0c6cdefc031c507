// The vectors of a declared VECTOR column under ALTER TABLE. A column's vectors live in the
// store of the field named like it, which every collection shares: RENAME COLUMN moves the
// table's vectors (and, when they are the whole field, its HNSW graph) to the store of the
// new name, DROP COLUMN takes them out of the store. Other collections' vectors under the
// same name stay where they are. Used by alter_table.cpp only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.h"
#include "core/database.h"

namespace qv {

// Whether `column` is a VECTOR column of the schema.
bool is_vector_column(const TableSchema& schema, std::string_view column);

// Refuses (QueryError InvalidValue) a rename whose vectors the store of `to` cannot hold: it
// keeps vectors of another length than those the table moves. Reads only.
void check_vector_rename(const Database& db, std::string_view table, const std::string& from,
                         const std::string& to);

// Moves the table's vectors of `from` to `to`, or with no `to` removes them, those staged by
// the running COMMIT included, saving what they replace in its journal. Runs after the
// declaration changed, so that the graphs follow the declarations as they now are. Returns
// the members whose vectors went.
std::vector<uint64_t> carry_vector_column(Database& db, std::string_view table,
                                          const std::string& from, const std::string* to);

}  // namespace qv
