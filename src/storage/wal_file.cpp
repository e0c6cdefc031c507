#include "storage/wal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/errors.h"
#include "storage/crash_point.h"

namespace qv {

namespace {

// The log's space is laid ahead in steps of this many bytes. Each step costs one sync that
// also commits the file's new length and blocks; a COMMIT that lands in space laid earlier
// syncs its data alone.
constexpr uint64_t kReserveStep = uint64_t{1} << 20;
// Zeros are written from a block of this size.
constexpr size_t kZeroChunk = 65536;

class PosixWalFile final : public WalFile {
 public:
  PosixWalFile(int fd, uint64_t length) : fd_(fd), end_(length) {}
  ~PosixWalFile() override {
    // A log closed in order ends at its last frame, as copies of the directory expect; a
    // crash leaves the zeros, which read as the end of the log.
    if (reserved_ > end_) (void)::ftruncate(fd_, static_cast<off_t>(end_));
    ::close(fd_);
  }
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
    if (length < reserved_) {
      // Inside the reserved space the cut bytes become zeros again and the file keeps its
      // length, so the sync after a cut-back commits data only, as before it.
      try {
        if (end_ > reserved_) cut(reserved_);
        uint64_t to = std::min(end_, reserved_);
        if (write_zeros(length, to) == to) {
          end_ = length;
          return;
        }
      } catch (const IoError&) {
        // The plain cut below.
      }
    }
    cut(length);
    end_ = length;
    reserved_ = std::min(reserved_, length);
  }

  void start_writeback(uint64_t offset, uint64_t length) override {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  uint64_t size() override { return end_; }

  void reserve(uint64_t end) override {
    if (end <= reserved_) return;
    uint64_t from = std::max(end_, reserved_);
    uint64_t to = (end + kReserveStep - 1) / kReserveStep * kReserveStep;
    if (to <= from) return;
    // Zeros written, not a bare allocation: a sync of a write into space that was
    // allocated but never written still commits the change of the extent's state.
    uint64_t reached = write_zeros(from, to);
    if (reached > from) reserved_ = reached;
  }

 private:
  void write_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(end_));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoError::from_errno(errno);
      }
      if (n == 0) throw IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
      bytes = bytes.subspan(static_cast<size_t>(n));
      end_ += static_cast<uint64_t>(n);
    }
  }

  void cut(uint64_t length) {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) throw IoError::from_errno(errno);
    }
  }

  // Zeros over [from, to): how far they reached before a failure, `to` when none.
  uint64_t write_zeros(uint64_t from, uint64_t to) noexcept {
    static constexpr std::array<uint8_t, kZeroChunk> kZeros{};
    while (from < to) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(to - from, kZeros.size()));
      ssize_t n = ::pwrite(fd_, kZeros.data(), len, static_cast<off_t>(from));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      from += static_cast<uint64_t>(n);
    }
    return from;
  }

  int fd_;
  // Where the next write lands.
  uint64_t end_;
  // The end of the zeros laid ahead by reserve; nothing reserved while at or below end_.
  uint64_t reserved_ = 0;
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
  // Not O_APPEND: the writes go after the last frame, which may lie before reserved zeros.
  int flags = O_WRONLY | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) throw IoError::from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw IoError::from_errno(err);
  }
  return std::make_unique<PosixWalFile>(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace qv
