// The index files a checkpoint derives from the documents ("bm25.bin" and its postings files,
// "gin.bin", "search.bin", "spatialgrid.bin", "vecidx.bin"), recorded in the snapshot by size
// and CRC-32. A local open knows its files belong to one checkpoint from the commit protocol;
// a copy fetched from an object store has only these records to tell, so a remote open loads
// a fetched file only when it matches its record and rebuilds it otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "persist/snapshot.h"
#include "persist/staged_files.h"

namespace qv {

// The derived index files the database's state has, by name, in a fixed order.
std::vector<std::string> derived_index_file_names(const Database& db);

// Size and CRC-32 of each derived file as the staged set leaves it (staged here, or kept
// from the committed state); a file the set removes or that does not exist is not listed.
// Throws IoError when a file that exists cannot be read.
std::vector<SnapIndexFile> record_index_files(const StagedFiles& files, const Database& db);

// Whether `bytes` are the file `name` as the snapshot recorded it. A snapshot without
// records, or without one for `name`, vouches for nothing.
bool matches_index_record(const std::optional<std::vector<SnapIndexFile>>& records,
                          std::string_view name, std::string_view bytes);

}  // namespace qv
