// The BM25 index files of a database directory: "bm25.bin" holds every index but its
// postings (field name, counts, lengths by slot, slot records sorted by document id, term
// dictionary), and each index's postings blob lives in its own postings file. A loaded
// index reads its lengths and slots from the mapped "bm25.bin" and its postings from the
// open postings file; only the dictionary is copied into memory.
//
// "bm25.bin", little-endian, no padding: "QVBM2501", u32 entry count, then per entry
//   u16 L, name; u64 doc_count; u64 total_tokens; u32 Y, Y × u32 length;
//   u32 V, V × (u64 document id, u32 slot), ascending id; u32 T, T × (u16 M, term,
//   u64 postings offset, u32 postings length).
// A postings file is the index's blob byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/bm25_index.h"
#include "text/shared_bytes.h"

namespace qv {

inline constexpr std::string_view kBm25FileMagic = "QVBM2501";
inline constexpr std::string_view kBm25FileName = "bm25.bin";

// The postings file of a field: "bm25_{field}.postings" for a name of ASCII letters, digits,
// '_' and '-'; any other name is written in hex behind '~' (which no plain name holds), so
// the file stays inside the directory. None when the name would exceed a file name's limit:
// such an index stays out of the files.
std::optional<std::string> bm25_postings_file_name(std::string_view field);
// Whether a name is one bm25_postings_file_name gives.
bool is_bm25_postings_file_name(std::string_view name);

// Whether the index can be written: its name has a postings file and every length fits.
bool bm25_index_fits_files(std::string_view name, const Bm25Index& index);

// The bytes of "bm25.bin" for these (name, index) entries, in this order; terms are written
// in ascending byte order. Every entry must fit (bm25_index_fits_files).
std::string encode_bm25_file(std::span<const std::pair<std::string_view, const Bm25Index*>> entries);

// The index's postings blob, from memory or from its postings file; none when the file
// cannot be read whole.
std::optional<std::string> bm25_postings_blob(const Bm25Index& index);

// The indexes of a mapped "bm25.bin", file-backed, in file order. `open_postings` opens the
// postings file of a field name (throws IoError when it cannot). Throws IoError (InvalidData,
// "bm25 blob range", "bm25 field", "bm25 field utf8", "bm25 term", "bm25 term utf8", or
// "bm25 truncated" for any other field past the end) on a damaged file; nothing is kept then.
std::vector<std::pair<std::string, Bm25Index>> decode_bm25_file(
    const SharedBytes& map, const std::function<Bm25PostingsFile(std::string_view)>& open_postings);

}  // namespace qv
