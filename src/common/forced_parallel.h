// The test-only setting that sends small sets of work down the parallel roads: with
// QV_FORCE_PARALLEL_SCAN=1 in the environment, a scan's morsels and a batch's index runs are
// cut to a few positions each, so that tests over a handful of documents check the joins.
#pragma once

#include <cstdlib>
#include <string_view>

namespace qv {

inline bool forced_parallel() {
  const char* v = std::getenv("QV_FORCE_PARALLEL_SCAN");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace qv
