// The catalog seen from statement execution: lookup of a declared table, its JSON text, and
// CREATE TABLE. The records themselves (TableSchema, FieldDef, IndexHint) live in the core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/database.h"
#include "sql/statement.h"

namespace qv {

// The declared table of that exact name; null when none.
const TableSchema* find_table_schema(const Database& db, std::string_view table);

// Compact JSON text of a schema, as the create_table log entry carries it.
std::string schema_to_json(const TableSchema& schema);

// CREATE TABLE outside a transaction: log, then declare (replacing any declaration of the
// name). Returns 1. Throws QueryError InvalidValue for a generated expression too deep for
// the log reader, and for a name a materialized view holds.
uint64_t run_create_table(Database& db, const Statement::CreateTable& s);

// Whether some declared table (other than `except`, when given) lists `field` among the
// fields that `method`'s structure covers. Shared by the index statements and DROP TABLE.
bool some_table_declares(const Database& db, IndexMethod method, std::string_view field,
                         std::string_view except = {});

}  // namespace qv
