// Small POSIX file helpers shared by the data-file codecs: an owned descriptor and whole
// positional reads and writes that retry interrupted and partial transfers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// A file descriptor closed with its owner; -1 when it holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Reads exactly len bytes at offset. Returns 0, or the errno of the failure; a file that
// ends first gives -1.
int pread_full(int fd, void* buf, size_t len, uint64_t offset);
// Writes all len bytes at offset. Returns 0, or the errno of the failure; a write that
// makes no progress gives -1.
int pwrite_full(int fd, const void* buf, size_t len, uint64_t offset);

// Reads the whole file at path from the open descriptor; throws IoError.
std::string read_fd_to_end(int fd);
// Reads the whole file at path; throws IoError.
std::string read_whole_file(const std::string& path);

}  // namespace qv
