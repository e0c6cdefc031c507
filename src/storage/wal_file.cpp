#include "storage/wal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "storage/crash_point.h"

namespace qv {

namespace {

class PosixWalFile final : public WalFile {
 public:
  explicit PosixWalFile(int fd) : fd_(fd) {}
  ~PosixWalFile() override { ::close(fd_); }
  PosixWalFile(const PosixWalFile&) = delete;
  PosixWalFile& operator=(const PosixWalFile&) = delete;

  void write(std::span<const uint8_t> bytes) override {
    crash_point("wal.write");
    if (crash_due("wal.write.torn")) {
      write_all(bytes.first(bytes.size() / 2));
      crash_now();
    }
    write_all(bytes);
  }

  void sync() override {
    crash_point("wal.sync");
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) throw IoError::from_errno(errno);
    }
  }

  void truncate(uint64_t length) override {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) throw IoError::from_errno(errno);
    }
  }

  void start_writeback(uint64_t offset, uint64_t length) override {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  uint64_t size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw IoError::from_errno(errno);
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  void write_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoError::from_errno(errno);
      }
      if (n == 0) throw IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
  }

  int fd_;
};

}  // namespace

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno);
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  if (err != 0) throw IoError::from_errno(err);
}

std::unique_ptr<WalFile> open_wal_file(const std::string& path, bool create) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) throw IoError::from_errno(errno);
  return std::make_unique<PosixWalFile>(fd);
}

}  // namespace qv
