// Replacing data files of a database directory so that a crash never leaves a mix of old
// and new ones: the one-file replace (write "<name>.tmp", sync, rename, sync the directory)
// and a set of files committed together by a marker, which the checkpoint and the
// large-snapshot conversion use and every writable open completes or discards.
//
// The commit protocol of a set:
//   1. every new file is written and synced as "<name>.tmp" (files to be deleted are only
//      listed); the directory is synced, so that the temporary names are durable;
//   2. the marker "checkpoint.commit" lists every change of the set and ends with its CRC-32;
//      it is written, synced, and the directory synced. A complete marker on disk is the
//      commit point: from here the set counts as done, whatever happens next;
//   3. each "<name>.tmp" is renamed over "<name>" and each listed deletion made; the
//      directory is synced;
//   4. the marker is removed and the directory synced (so that it cannot come back beside
//      the temporary files of a later set).
// recover_staged_files, at open and before a checkpoint, redoes step 3 and 4 for a complete
// marker (a rename whose temporary file is gone was made already) and, for a marker that is
// torn, or none, removes every "*.tmp" file: before the commit point nothing had changed.
// Because the checkpoint puts the new, empty "wal.log" into its set, the snapshot and the
// log it folded in are only ever replaced together: no entry is replayed twice.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file_io.h"

namespace qv {

inline constexpr std::string_view kCommitMarkerName = "checkpoint.commit";
inline constexpr std::string_view kTmpSuffix = ".tmp";

// One change of a set: "<name>.tmp" renamed over "<name>", or "<name>" deleted.
struct StagedChange {
  std::string name;
  bool remove = false;

  friend bool operator==(const StagedChange&, const StagedChange&) = default;
};

// The marker: "QVCM", u32 version 1, u32 count, per change u8 (0 rename, 1 delete), u16
// length and the name, then u32 CRC-32 of every byte before it; little-endian.
std::string encode_commit_marker(std::span<const StagedChange> changes);
// None for a marker that is torn, damaged or names anything but a plain file name.
std::optional<std::vector<StagedChange>> decode_commit_marker(std::string_view bytes);

// fsync, repeated while interrupted; throws IoError.
void fsync_or_throw(int fd);
// Writes `bytes` to dir/name + ".tmp" (create, truncate, 0o666), syncs, renames it to
// dir/name and syncs the directory. Throws IoError; the temporary file is removed then.
void write_file_atomic(const std::string& dir, std::string_view name, std::string_view bytes);

enum class Recovery { Clean, RolledForward, Discarded };
// Whether the directory holds a marker (complete or not).
bool commit_pending(const std::string& dir);
// Completes the set of a complete marker, or drops a torn one, then removes every "*.tmp"
// file of the directory. Only for the directory's writer (or with its lock held). Throws
// IoError; the marker then stays and the next call starts over.
Recovery recover_staged_files(const std::string& dir);

class StagedFiles {
 public:
  explicit StagedFiles(std::string dir) : dir_(std::move(dir)) {}
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  // Before the commit point, removes the temporary files; after it, leaves them to recovery.
  ~StagedFiles();

  // Writes and syncs `bytes` as "<final_name>.tmp". Throws IoError.
  void stage(std::string_view final_name, std::string_view bytes);
  // Creates "<final_name>.tmp" (read, write, truncate) for the caller to fill and sync.
  UniqueFd create(std::string_view final_name);
  // A "<final_name>.tmp" the caller created and synced by other means.
  void adopt(std::string_view final_name);
  // "<final_name>" is deleted at commit.
  void stage_removal(std::string_view final_name);

  // Steps 1 and 2 of the protocol. Throws IoError before the commit point, with nothing
  // changed; once this returns, the set is committed.
  void commit_marker();
  // Steps 3 and 4. Throws IoError after the commit point: the marker then stays, and the
  // next open or checkpoint finishes the set.
  void apply();
  void commit() {
    commit_marker();
    apply();
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string path(std::string_view name) const;
  std::string dir_;
  std::vector<StagedChange> changes_;
  bool committed_ = false;
};

}  // namespace qv
