// A materialized view's definition: its rows are stored as ordinary documents of the
// collection named after the view, and the definition is what REFRESH runs again. Logged as
// a create_view entry and kept in the snapshot, as a table's schema is.
#pragma once

#include <string>

namespace qv {

struct MaterializedView {
  std::string query_text;
  bool autoindex = false;
  // The label of the query's first MATCH node pattern; empty without one.
  std::string match_head;
};

}  // namespace qv
