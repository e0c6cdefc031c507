// The name checks of the statement parsers: a table name that becomes part of slugs, a
// column the system fills itself, and names that may not hold a NUL character. Shared by
// the INSERT, DDL and MATCH … INSERT parsers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/parser.h"

namespace qv {

// The table name of a statement, optionally qualified with the schema "public".
std::string read_table_name(Parser& p);

// The target of DELETE FROM: a collection name (optionally "public".name), or none for ALL.
std::optional<std::string> read_collection_or_all(Parser& p);

// Refuses a table name from which slugs are built: empty, holding "/" (table a/b with key c
// and table a with key b/c would share a slug) or a NUL. InvalidValue "invalid table name: "
// + name.
void check_slug_table_name(std::string_view name);

// Refuses a name holding a NUL character (column, field, index field names):
// InvalidValue "invalid name: " + name.
void check_name_chars(std::string_view name);

// Refuses declaring, adding or renaming to "_id" or "_collection":
// InvalidValue "column " + name + " is set by the system".
void check_declarable_column(std::string_view name);

}  // namespace qv
