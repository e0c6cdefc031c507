/*
 * Stores cache blocks as files in one private directory, with all block file work done relative to
 * a descriptor held open on it. The constructor creates the parent, then descends one subdirectory
 * at a time, opening each from the descriptor of the one before. Writing puts a block under a
 * temporary name and renames it into place; scanning, reading and removing use the same decimal
 * file name. Failures while setting up the directory throw, whereas later ones give an empty
 * result or false, or are dropped.
 */
#include "remote/block_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/errors.h"

namespace qv {

namespace {

[[noreturn]] void os_failure(std::string_view what, const std::string& path, int err) {
  IoError e = IoError::from_errno(err);
  throw IoError(e.kind(), fmt::format("{} {}: {}", what, path, e.what()));
}

// Creates `path` and its missing parents with mode 0700 (before the umask).
void make_dirs(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    if (built.empty() || part == "/") continue;
    // For "/var/cache" this runs on "/var" and then "/var/cache". EEXIST lets existing levels
    // pass, even one that is not a directory; the next mkdir, or the constructor's open with
    // O_DIRECTORY, then fails on it.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      os_failure("cannot create", built.string(), errno);
    }
  }
}

// Opens (creating it when missing) the directory `name` below `dirfd` without following a
// link, and checks that it is ours.
int open_owned_subdir(int dirfd, const std::string& name, const std::string& shown) {
  if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    os_failure("cannot create", shown, errno);
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The error is saved first because fstatat may overwrite errno. A refused link can show up as
    // ELOOP or ENOTDIR, and the latter also means a plain file, so the entry itself is inspected
    // to pick the message.
    int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      throw IoError(IoErrorKind::PermissionDenied,
                    fmt::format("{} is a symbolic link; refusing to use it", shown));
    }
    os_failure("cannot open", shown, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    os_failure("cannot inspect", shown, err);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    throw IoError(IoErrorKind::PermissionDenied,
                  fmt::format("{} is owned by another user; refusing to use it", shown));
  }
  // mkdirat leaves an existing directory's mode alone, so wider permissions from before are cut
  // back here.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0700);
  return fd;
}

// A write may take fewer bytes than offered: if 40000 of 65536 go out first, the next call starts
// at 40000 with 25536 left.
bool write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

BlockDir::BlockDir(const std::string& parent, const std::vector<std::string>& subdirs) {
  make_dirs(parent);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) os_failure("cannot open", parent, errno);
  std::string shown = parent;
  for (const std::string& sub : subdirs) {
    shown = (std::filesystem::path(shown) / sub).string();
    int next = -1;
    // The destructor does not run when the constructor throws, so the descriptor held at this
    // point has to be closed by hand.
    try {
      next = open_owned_subdir(fd, sub, shown);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    fd = next;
  }
  fd_ = fd;
  path_ = shown;
}

BlockDir::~BlockDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BlockDir::file_name(uint64_t block) { return fmt::format("{}.blk", block); }

std::optional<uint64_t> BlockDir::parse_file_name(std::string_view name) {
  if (!name.ends_with(".blk")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.starts_with('+')) stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 gives exactly
    // UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::pair<uint64_t, uint64_t>> BlockDir::scan() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and fd_ stays
  // open. Both share one read position, hence the rewind: a second scan would otherwise start
  // where the first ended.
  int dup = ::dup(fd_);
  if (dup < 0) return out;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    std::optional<uint64_t> block = parse_file_name(e->d_name);
    if (!block) continue;
    struct stat st;
    if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    out.emplace_back(*block, static_cast<uint64_t>(st.st_size));
  }
  ::closedir(dir);
  return out;
}

std::optional<Bytes> BlockDir::read(uint64_t block) const {
  std::string name = file_name(block);
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Bytes out(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // An error or an early end of file stops the loop, and the resize below keeps just the bytes
    // that arrived, so the result can be shorter than the size fstat gave.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

bool BlockDir::write(uint64_t block, std::span<const uint8_t> bytes) const {
  std::string name = file_name(block);
  // Unique per process, so that two processes sharing the directory never write one file.
  std::string tmp = fmt::format("{}.{}.tmp", block, ::getpid());
  // O_TRUNC discards what an earlier process with the same id may have left. Names such as
  // "7.1234.tmp" lack the ".blk" ending, so scan passes over them.
  int fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  // close stands first so that it runs even after a failed write; its own error also keeps the
  // file from being renamed into place.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::renameat(fd_, tmp.c_str(), fd_, name.c_str()) == 0;
  if (!ok) ::unlinkat(fd_, tmp.c_str(), 0);
  return ok;
}

void BlockDir::remove(uint64_t block) const { ::unlinkat(fd_, file_name(block).c_str(), 0); }

}  // namespace qv
