// FNV-1a, 32-bit: the term ids of the GIN trigram index. Stable across processes and
// platforms, since the ids are stored in index files.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

inline constexpr uint32_t kFnv1a32OffsetBasis = 0x811c9dc5u;
inline constexpr uint32_t kFnv1a32Prime = 16777619u;

constexpr uint32_t fnv1a32(std::string_view bytes) {
  uint32_t h = kFnv1a32OffsetBasis;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= kFnv1a32Prime;
  }
  return h;
}

}  // namespace qv
