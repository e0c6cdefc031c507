/*
 * Throws an InvalidValue QueryError that quotes the name whenever a name breaks a rule, and
 * otherwise returns with nothing changed.
 */
#include "sql/statement_names.h"

#include <string>

#include "sql/query_error.h"

namespace qv {

// The view carries its own length, so a NUL in the middle of a name is found as well.
void check_slug_table_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw QueryError::invalid_value("invalid table name: " + std::string(name));
  }
}

void check_name_chars(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    throw QueryError::invalid_value("invalid name: " + std::string(name));
  }
}

void refuse_system_key(std::string_view name) {
  throw QueryError::invalid_value("column '" + std::string(name) +
                                  "' is kept by the system and cannot be dropped or renamed");
}

// The comparison is by exact bytes, and "_key" passes here although refuse_system_key words the
// refusal for changing it.
void check_declarable_column(std::string_view name) {
  if (name == "_id" || name == "_collection") {
    throw QueryError::invalid_value("column " + std::string(name) + " is set by the system");
  }
}

}  // namespace qv
