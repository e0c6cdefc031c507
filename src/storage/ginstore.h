// The bounds-checked read that the GIN loader makes of a mapped "gin.bin" (its layout and
// writer belong to full-text search): the u32 term count of each field's section.
#pragma once

#include <cstdint>
#include <span>

namespace qv {

// The little-endian u32 at pos; a byte outside `bytes` is a FatalError (index out of
// bounds). The loader checks the region first, so a failure means that check was missed.
uint32_t gin_read_u32(std::span<const uint8_t> bytes, uint64_t pos);

}  // namespace qv
