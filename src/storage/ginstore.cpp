/*
 * Reads a little-endian u32 after an overflow-proof bounds check, and calls fatal when it fails.
 */
#include "storage/ginstore.h"

#include "common/byte_order.h"
#include "common/errors.h"

namespace qv {

uint32_t gin_read_u32(std::span<const uint8_t> bytes, uint64_t pos) {
  if (pos > bytes.size() || bytes.size() - pos < 4) {
    fatal("quorvel: GIN index file: index out of bounds");
  }
  return load_u32_le(bytes.data() + pos);
}

}  // namespace qv
