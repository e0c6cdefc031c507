// The directory of the block cache's disk tier: one file per 64 KiB block of a remote payload
// object, named "{block}.blk". The directory belongs to the user alone (mode 0700), is never
// reached through a symbolic link, and block files are opened without following links and
// replaced through a temporary name, so that a crash leaves either the old file or the new.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "remote/object_client.h"

namespace qv {

class BlockDir {
 public:
  // Creates `parent` (and its missing parents) and then each of `subdirs` below it, as needed,
  // with mode 0700, and opens the last one. The subdirectories must be real directories (not
  // symbolic links) owned by this user; their group and other permission bits are cleared.
  // Throws IoError on failure.
  BlockDir(const std::string& parent, const std::vector<std::string>& subdirs);
  ~BlockDir();
  BlockDir(const BlockDir&) = delete;
  BlockDir& operator=(const BlockDir&) = delete;

  const std::string& path() const { return path_; }

  // The block files present, as (block number, file length), in directory order. Names that
  // are not "{unsigned decimal below 2^64}.blk" (a leading "+" and leading zeros allowed)
  // and entries that are not regular files are left out.
  std::vector<std::pair<uint64_t, uint64_t>> scan() const;

  // The whole block file, or none when it cannot be opened (a link included) or read.
  std::optional<Bytes> read(uint64_t block) const;
  // Writes the block file through a temporary name; false when that fails (nothing is left
  // behind then but, at worst, the temporary file).
  bool write(uint64_t block, std::span<const uint8_t> bytes) const;
  // Removes the block file; a failure is ignored.
  void remove(uint64_t block) const;

  static std::string file_name(uint64_t block);
  // The block number a file name stands for, or none.
  static std::optional<uint64_t> parse_file_name(std::string_view name);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qv
