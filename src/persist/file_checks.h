// What the last checkpoint recorded of the files it wrote (snapshot.json's "file_checks":
// name, length, CRC-32) and the comparisons an open makes with it. The data files' formats
// carry no checksum of their own; without these a damaged byte reads as another edge, name
// or vector. A file without a record (a snapshot from before the records, or a file the
// checkpoint left as it was) is taken as it reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persist/snapshot.h"

namespace qv {

class FileChecks {
 public:
  FileChecks() = default;
  explicit FileChecks(std::vector<SnapFileCheck> records) : records_(std::move(records)) {}

  const SnapFileCheck* find(std::string_view name) const;
  // Whether `bytes` are the whole file the checkpoint wrote as `name`.
  bool intact(std::string_view name, std::span<const uint8_t> bytes) const;
  // The same, or IoError InvalidData naming the file.
  void require(std::string_view name, std::span<const uint8_t> bytes) const;
  // The file at `path` read whole and compared; a file that cannot be read is not intact.
  bool file_intact(std::string_view name, const std::string& path) const;
  // The file's first recorded bytes compared, for a file that appends after them (a vector
  // file): IoError InvalidData naming it when it is shorter or they changed.
  void require_prefix(std::string_view name, const std::string& path) const;

  const std::vector<SnapFileCheck>& records() const { return records_; }

  // Where the directory's files are: with it, a refusal tells a damaged file from a snapshot
  // that does not belong to the files beside it (set by the open; without it every refusal
  // names the file).
  void set_paths(std::function<std::optional<std::string>(std::string_view)> path_of) {
    path_of_ = std::move(path_of);
  }
  // The refusal of `name`, which fails its record for `what`: IoError InvalidData "{name} is
  // damaged or does not belong to this checkpoint: {what}" — or, when another of the
  // topology files the snapshot records fails its record too, "snapshot.json does not belong
  // to the files beside it: ...": one checkpoint's files all differing from the record is a
  // snapshot of another checkpoint put in place, not one damaged file.
  [[noreturn]] void refuse(std::string_view name, std::string_view what) const;

 private:
  // The other topology files that differ from their records (missing ones are not counted).
  std::vector<std::string> other_differing_files(std::string_view name) const;

  std::vector<SnapFileCheck> records_;
  std::function<std::optional<std::string>(std::string_view)> path_of_;
};

}  // namespace qv
