// CompiledQuery and ResultRow: what a SELECT compiles to and what running it yields. The
// SQL entry builds a CompiledQuery, the runner consumes it once, the binding turns each
// ResultRow into a Hit. ResultRow lives in core, whose lookups build it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "core/result_row.h"
#include "query/step.h"

namespace qv {

class Database;

struct CompiledQuery {
  Pipeline steps;                         // a collection SELECT's pipeline; else empty
  std::optional<std::vector<ResultRow>> rows;  // precomputed rows; absent only for a pipeline
  const Database* database = nullptr;     // borrowed for the life of the query
};

// A row handed out as text: its slug and its payload's compact JSON text (none for a row
// without a payload).
struct TextRow {
  std::string slug;
  std::optional<std::string> text;
};

}  // namespace qv
