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
  // Appends every byte at the end of the file, or throws IoError (the file may then hold
  // part of them).
  virtual void write(std::span<const uint8_t> bytes) = 0;
  // Makes the file's data durable (fdatasync, retried while interrupted); throws IoError.
  virtual void sync() = 0;
  // Cuts the file to `length` bytes; throws IoError.
  virtual void truncate(uint64_t length) = 0;
  // The file's current length; throws IoError.
  virtual uint64_t size() = 0;
};

// Opens `path` for appending (creating it, mode 0o666, when `create` is set); IoError when
// it cannot be opened.
using WalFileOpener = std::function<std::unique_ptr<WalFile>(const std::string& path, bool create)>;

// The operating system's file.
std::unique_ptr<WalFile> open_wal_file(const std::string& path, bool create);

}  // namespace qv
