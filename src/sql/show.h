// SHOW: the introspection statement. SHOW TABLES lists collections and declared tables with
// their sizes, SHOW EDGES [FROM a [TO b]] counts edges by type, SHOW c lists a collection's
// fields (declared, or inferred from its documents), SHOW CREATE TABLE c prints its DDL.
// Rows have an empty slug and a JSON object payload, like every row the engine builds.
// Everything is read through the graph access, so a paged database answers like a loaded one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec/compiled_query.h"

namespace qv {

class Database;

struct ShowTables {
  bool operator==(const ShowTables&) const = default;
};
struct ShowEdges {
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool operator==(const ShowEdges&) const = default;
};
struct ShowCollection {
  std::string name;
  bool operator==(const ShowCollection&) const = default;
};
struct ShowCreateTable {
  std::string name;
  bool operator==(const ShowCreateTable&) const = default;
};
using ShowStatement = std::variant<ShowTables, ShowEdges, ShowCollection, ShowCreateTable>;

// The statement of a SHOW text; throws QueryError. Words after a complete form are ignored.
ShowStatement parse_show(std::string_view text);

// The rows of a SHOW text; throws QueryError before any row is computed. Never changes the
// database.
std::vector<ResultRow> show(const Database& db, std::string_view text);

}  // namespace qv
