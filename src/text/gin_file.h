// "gin.bin": every GIN store of a database, read back into memory or mapped (paged opens),
// where postings are decoded on demand.
//
// Little-endian: "QVGIN001", u32 section count, then per store
//   u16 L, field name; u32 version 3; u64 N, N × u64 document id (by dense number);
//   u32 T, T × (u32 term id, u64 blob offset, u32 length) ascending by term id;
//   u64 B, the blob: each term's bitmap of dense numbers, portable format without runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/gin_store.h"
#include "text/shared_bytes.h"

namespace qv {

inline constexpr std::string_view kGinFileMagic = "QVGIN001";
inline constexpr std::string_view kGinFileName = "gin.bin";
inline constexpr uint32_t kGinFileVersion = 3;

// Whether the store's name fits the u16 length; a store that does not stays out of the file.
bool gin_store_fits_file(std::string_view name);

// The file's bytes for these (name, store) entries, in this order. A mapped store's
// sections are copied as they lie in its mapping.
std::string encode_gin_file(std::span<const std::pair<std::string_view, const GinStore*>> entries);

// The whole-file form: stores held in memory, in file order. Throws IoError on any damage
// ("gin.bin version {} != expected 3", "gin blob offset out of range", "truncated gin blob",
// "bad gin magic", "gin field utf8", "gin bitmap").
std::vector<std::pair<std::string, GinStore>> decode_gin_file(std::span<const uint8_t> bytes);

// The mapped form: stores that decode postings from `map` on demand. Throws IoError
// ("gin blob range", "truncated gin blob", "gin field utf8", "gin version mismatch",
// "gin blob overruns file", "bad gin magic").
std::vector<std::pair<std::string, GinStore>> map_gin_file(const SharedBytes& map);

}  // namespace qv
