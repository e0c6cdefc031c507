// The name checks of the statement parsers: a table name that becomes part of slugs, a
// column the system fills itself, and names that may not hold a NUL character. Shared by
// the INSERT, DDL and MATCH … INSERT parsers.
#pragma once

#include <string_view>


namespace qv {

// Refuses a table name from which slugs are built: empty, holding "/" (table a/b with key c
// and table a with key b/c would share a slug) or a NUL. InvalidValue "invalid table name: "
// + name.
void check_slug_table_name(std::string_view name);

// Refuses a name holding a NUL character (column, field, index field names):
// InvalidValue "invalid name: " + name.
void check_name_chars(std::string_view name);

// Refuses a change to a key the system keeps in every document (UPDATE SET of "_key" or
// "_collection", ALTER TABLE DROP or RENAME of a system key): InvalidValue "column '{name}'
// is kept by the system and cannot be dropped or renamed".
[[noreturn]] void refuse_system_key(std::string_view name);

// Refuses declaring, adding or renaming to "_id" or "_collection":
// InvalidValue "column " + name + " is set by the system".
void check_declarable_column(std::string_view name);

}  // namespace qv
