// The CREATE TABLE text of a declared table: what SHOW CREATE TABLE prints and the binding's
// schema_ddl returns. Names that the tokenizer would not read back as themselves are quoted,
// so the text, run again, declares the same columns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/catalog.h"

namespace qv {

class Database;

// "TEXT", "INTEGER", "REAL", "BOOLEAN", "TIMESTAMPTZ", "GEO", "VECTOR", "JSON".
std::string_view column_type_sql_name(ColumnType ty);

// "CREATE TABLE people (_key TEXT PRIMARY KEY, age INTEGER, ...)"; none when no table of
// that exact name is declared. Only names, types and the primary-key flag are written.
std::optional<std::string> schema_ddl(const Database& db, std::string_view collection);

// The name as written in DDL: bare when it reads back as itself (an identifier, or a keyword
// whose small-letter spelling it is), else in double quotes with inner quotes doubled.
std::string ddl_name(std::string_view name);

}  // namespace qv
