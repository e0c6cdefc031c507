/*
 * Fingerprints the index files derived from the documents so a copy can be checked later. The list
 * of candidate names drives the recording, which measures each file the staged set will leave;
 * matching then compares bytes with those records.
 */
#include "persist/index_file_records.h"

#include <cerrno>
#include <sys/stat.h>

#include "common/crc32.h"
#include "common/errors.h"
#include "geo/spatial_grid_file.h"
#include "persist/vecidx_file.h"
#include "storage/file_io.h"
#include "text/bm25_file.h"
#include "text/gin_file.h"
#include "text/search_file.h"

namespace qv {

std::vector<std::string> derived_index_file_names(const Database& db) {
  std::vector<std::string> names = {std::string(kBm25FileName), std::string(kGinFileName),
                                    std::string(kSearchFileName), "spatialgrid.bin",
                                    std::string(kVecidxFileName)};
  for (const auto& [field, index] : db.bm25_indexes) {
    if (std::optional<std::string> name = bm25_postings_file_name(field)) names.push_back(*name);
  }
  return names;
}

std::vector<SnapIndexFile> record_index_files(const StagedFiles& files, const Database& db) {
  std::vector<SnapIndexFile> out;
  for (const std::string& name : derived_index_file_names(db)) {
    std::optional<std::string> path = files.path_after_commit(name);
    if (!path) continue;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      // Absence is normal and leaves no record; another stat error throws, since skipping it would
      // silently omit a file that may exist.
      if (errno == ENOENT) continue;
      throw IoError::from_errno(errno);
    }
    std::string bytes = read_whole_file(*path);
    // Size comes from the bytes read, not from stat, so it describes the same content as the CRC.
    out.push_back(SnapIndexFile{name, bytes.size(), crc32_ieee(bytes)});
  }
  return out;
}

bool matches_index_record(const std::optional<std::vector<SnapIndexFile>>& records,
                          std::string_view name, std::string_view bytes) {
  if (!records) return false;
  for (const SnapIndexFile& r : *records) {
    // The first record with the name decides, and a different size answers false before any CRC is
    // computed.
    if (r.name == name) return r.size == bytes.size() && r.crc32 == crc32_ieee(bytes);
  }
  return false;
}

}  // namespace qv
