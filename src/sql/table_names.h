// The readers of the collection (table) a statement works on: the FROM target of a
// collection SELECT (and of DELETE FROM), and the table name of the other statements. Both
// accept the one schema qualifier "public" and refuse any other with SchemaNotFound.
#pragma once

#include <optional>
#include <string>

#include "sql/parser.h"

namespace qv {

// A collection name, or nothing for ALL.
struct FromTarget {
  std::optional<std::string> collection;
  bool is_all() const { return !collection.has_value(); }
};

// An identifier, public.identifier, or ALL. A string or any other keyword is refused.
FromTarget parse_collection_or_all(Parser& p);

// A name (identifier, quoted text or keyword), optionally qualified with public.
std::string parse_table_name(Parser& p);

}  // namespace qv
