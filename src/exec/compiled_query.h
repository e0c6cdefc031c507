// CompiledQuery and ResultRow: what a SELECT compiles to and what running it yields. The
// SQL entry builds a CompiledQuery, the runner consumes it once, the binding turns each
// ResultRow into a Hit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "query/step.h"

namespace qv {

class Database;

// One result row: the document's slug (empty for a group, aggregate or projected graph
// row), its payload, and its node id (0 when the row stands for no single document).
struct ResultRow {
  std::string slug;
  std::optional<JsonValue> payload;
  uint64_t id = 0;
  bool operator==(const ResultRow&) const = default;
};

struct CompiledQuery {
  Pipeline steps;                         // a collection SELECT's pipeline; else empty
  std::optional<std::vector<ResultRow>> rows;  // precomputed rows; absent only for a pipeline
  const Database* database = nullptr;     // borrowed for the life of the query
};

}  // namespace qv
