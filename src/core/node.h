// A document's record in the node table: where its payload lies and which collection it
// was last put in. The payload itself stays in the payload store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "geo/spatial_meta.h"

namespace qv {

struct Node {
  std::string slug;
  // The "_collection" string of the last put, or empty for none.
  std::string collection;
  // On the heap: only documents with a geometry carry one.
  std::unique_ptr<SpatialMeta> spatial_meta;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
};

}  // namespace qv
