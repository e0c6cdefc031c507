// "search.bin": every search index of a database under its collection name, read back
// whole into memory, or mapped (paged opens) with its sections left in the file.
//
// Little-endian: "QVSRCH01", u32 index count, then per index u16 N, collection name, and
// the body: "QVSRCH02", u32 version 4, u16 F, F × (u16 length, field name), u32 D,
// D × u64 node id, D × F × u16 field length (document-major), six × (u64 L, L bytes):
// term keys, term postings, field keys, field postings, bucket keys, bucket postings; then
// u32 M = D and M × (u64 node id, u32 document number) ascending by node id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/search_index.h"
#include "text/shared_bytes.h"

namespace qv {

inline constexpr std::string_view kSearchFileMagic = "QVSRCH01";
inline constexpr std::string_view kSearchBodyMagic = "QVSRCH02";
inline constexpr std::string_view kSearchFileName = "search.bin";
inline constexpr uint32_t kSearchBodyVersion = 4;

// Whether the collection name, the field names and the counts fit their lengths; an index
// that does not stays out of the file.
bool search_index_fits_file(std::string_view name, const SearchIndex& index);

// The file's bytes for these (collection name, index) entries, in this order. Sections are
// written as the index holds them, in memory or mapped.
std::string encode_search_file(
    std::span<const std::pair<std::string_view, const SearchIndex*>> entries);

// The whole-file form: indexes held entirely in memory. Throws IoError on any damage.
std::vector<std::pair<std::string, SearchIndex>> decode_search_file(std::span<const uint8_t> bytes);

// The mapped form, each body through SearchIndex::parse. Throws IoError.
std::vector<std::pair<std::string, SearchIndex>> map_search_file(const SharedBytes& map);


}  // namespace qv
