// The file underneath the log writer: the few operations the writer needs of "wal.log",
// behind an interface so that tests can put a failing file in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace qv {

class WalFile {
 public:
  virtual ~WalFile() = default;
  // Appends every byte after the last one written (see size()), or throws IoError (the file
  // may then hold part of them).
  virtual void write(std::span<const uint8_t> bytes) = 0;
  // Makes the file's data durable (fdatasync, retried while interrupted); throws IoError.
  virtual void sync() = 0;
  // Cuts the file to `length` bytes (space reserved past them may stay, as zeros); throws
  // IoError.
  virtual void truncate(uint64_t length) = 0;
  // Where the next write lands: the file's length when opened, moved by writes and
  // truncate; throws IoError.
  virtual uint64_t size() = 0;
  // A hint: lay zeros in the file up to at least `end`, ahead of the writes, so that a later
  // sync of a write into them need not also commit a new file length. Reading a log, a run
  // of zeros to the end of the file is its end. It makes nothing durable and never fails.
  virtual void reserve(uint64_t end) { (void)end; }
  // A hint: begin writing the byte range back to the device without waiting for it. It
  // makes nothing durable and never fails; a later sync still does the work it has not.
  virtual void start_writeback(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }
};

// Opens `path` for appending (creating it, mode 0o666, when `create` is set); IoError when
// it cannot be opened.
using WalFileOpener = std::function<std::unique_ptr<WalFile>(const std::string& path, bool create)>;

// The operating system's file. Its writes and syncs are crash points of the tests
// (crash_point.h): "wal.write" before a write, "wal.write.torn" after half of it, "wal.sync"
// before a sync.
std::unique_ptr<WalFile> open_wal_file(const std::string& path, bool create);

// Syncs the directory itself, so that the files created, renamed or removed in it survive a
// power loss; IoError on failure.
void sync_directory(const std::string& dir);

}  // namespace qv
