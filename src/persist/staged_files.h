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
// recover_staged_files, at a writable open and before a checkpoint, redoes step 3 and 4 for a
// complete marker (a rename whose temporary file is gone was made already) and, for a marker
// that is torn, or none, removes every "*.tmp" file: before the commit point nothing had
// changed. A read-only open changes nothing: CommittedFiles reads the state a complete marker
// commits to where its files lie, and ignores a torn marker and every "*.tmp" file.
// Because the checkpoint puts the new, empty "wal.log" into its set, the snapshot and the
// log it folded in are only ever replaced together: no entry is replayed twice.
#pragma once

#include <sys/types.h>

#include <deque>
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

// The files of the committed state of a directory, as a read-only open reads them. Under a
// complete marker a listed rename is "<name>.tmp" while that exists, else "<name>" (renamed
// already), and a listed deletion is absent; otherwise, and under a torn marker, "<name>".
// Each file is opened read-only when first asked for and held open, so that what the open
// reads cannot be swapped under it; `unchanged` then tells whether a writer committed or
// renamed anything meanwhile (a read-only open beside a live writer retries when it did).
// Nothing on disk is created, renamed or removed.
class CommittedFiles {
 public:
  // Reads the marker of `dir`. Throws IoError when it exists but cannot be read.
  static CommittedFiles resolve(std::string dir);
  // The final names, for the directory's writer once recover_staged_files has run: nothing
  // is held open and `unchanged` is always true.
  static CommittedFiles final_names(std::string dir);

  CommittedFiles(CommittedFiles&&) = default;
  CommittedFiles& operator=(CommittedFiles&&) = default;

  // A path that reads the committed file `name` (the file held open, where the system
  // allows reopening a descriptor by path); none when the state has no such file. A file
  // that cannot be opened for another reason than its absence gives its own path, so that
  // the reader meets the error.
  std::optional<std::string> path(std::string_view name);
  bool exists(std::string_view name) { return path(name).has_value(); }
  // The size of the committed file `name`; none when absent or not examinable.
  std::optional<uint64_t> size(std::string_view name);
  // The path of `name` under its final name, for messages.
  std::string shown_path(std::string_view name) const;
  // Whether the marker is the one read at the start and every file asked for still resolves
  // to the file held open (or is still absent): then all of them belong to one committed
  // state. Throws IoError when the marker cannot be read.
  bool unchanged() const;
  // Whether a complete marker is being read through (for tests).
  bool through_marker() const { return changes_.has_value(); }

 private:
  struct Held {
    std::string name;
    UniqueFd fd;              // invalid: absent, or not openable
    std::string failed_path;  // the path that could not be opened
    bool absent = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  explicit CommittedFiles(std::string dir) : dir_(std::move(dir)) {}
  Held& hold(std::string_view name);
  const StagedChange* listed(std::string_view name) const;

  std::string dir_;
  bool pinning_ = false;
  // The marker as read: held open so that its identity can be compared later.
  UniqueFd marker_fd_;
  std::string marker_bytes_;
  std::optional<std::vector<StagedChange>> changes_;  // a complete marker's list
  std::deque<Held> held_;                             // stable addresses
  int fd_paths_ = -1;  // whether "/proc/self/fd/N" reopens a held file: -1 not yet known
};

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
  // Name, length and CRC-32 of each file staged from bytes, in staging order: the snapshot
  // records them so that an open can tell the files from damaged ones.
  struct Staged {
    std::string name;
    uint64_t bytes = 0;
    uint32_t crc32 = 0;
  };
  const std::vector<Staged>& staged() const { return staged_; }

 private:
  std::string path(std::string_view name) const;
  std::string dir_;
  std::vector<StagedChange> changes_;
  std::vector<Staged> staged_;
  bool committed_ = false;
};

}  // namespace qv
