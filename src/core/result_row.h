// ResultRow: one row of what a query or a lookup hands back. The node lookups build it, the
// query runner yields lists of it, and the binding turns each into a Hit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_value.h"

namespace qv {

// One result row: the document's slug (empty for a group, aggregate or projected graph
// row), its payload, and its node id (0 when the row stands for no single document).
struct ResultRow {
  std::string slug;
  std::optional<JsonValue> payload;
  uint64_t id = 0;
  bool operator==(const ResultRow&) const = default;
};

}  // namespace qv
