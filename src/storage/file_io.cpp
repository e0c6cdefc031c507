/*
 * Wraps raw POSIX calls in loops that retry on EINTR and carry on after short transfers. The
 * positional functions report failure by return value, while the whole-file readers throw.
 */
#include "storage/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"

namespace qv {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number keeps a later reset or the destructor from closing a descriptor that may
  // have been reused.
  fd_ = -1;
}

int pread_full(int fd, void* buf, size_t len, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // End of file gives -1, which differs from a positive errno.
    if (n == 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

int pwrite_full(int fd, const void* buf, size_t len, uint64_t offset) {
  const auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Starts at the descriptor's current position, so it yields the whole file only when nothing has
// been read from it before.
std::string read_fd_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw IoError::from_errno(errno);
  return read_fd_to_end(fd.get());
}

}  // namespace qv
