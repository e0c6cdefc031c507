/*
 * Enforces the nesting bound: a depth of 128 is returned unchanged, 129 throws an error naming
 * what nests.
 */
#include "query/variant_support.h"

#include <fmt/format.h>

namespace qv {

NestingError::NestingError(std::string_view what)
    : std::length_error(fmt::format("{} nests deeper than {} levels", what, kMaxQueryNesting)) {}

uint32_t check_nesting(uint32_t depth, std::string_view what) {
  if (depth > kMaxQueryNesting) throw NestingError(what);
  return depth;
}

}  // namespace qv
