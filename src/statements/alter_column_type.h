// ALTER COLUMN … TYPE over the values a table already stores: each must be what an INSERT
// of it into a column of the new type would store, or the statement is refused, naming the
// first value that is not, before anything is logged or changed. Used by alter_table.cpp.
#pragma once

#include <string_view>

#include "core/catalog.h"
#include "core/database.h"

namespace qv {

// Throws QueryError InvalidValue, with INSERT's wording ("field '{}': expected {}, got {}"),
// for the first stored value of `column` in member order that a column of type `ty` would not
// take. Reads only.
void check_column_type_change(const Database& db, std::string_view table, const FieldDef& column,
                              ColumnType ty);

}  // namespace qv
