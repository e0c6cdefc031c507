// A materialized view's definition, as the database holds it in memory: its rows are stored
// as ordinary documents of the collection named after the view, and the definition is what
// REFRESH runs again. Neither logged nor checkpointed.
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
