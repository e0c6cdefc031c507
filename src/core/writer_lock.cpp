#include "core/writer_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "storage/wal_file.h"

namespace qv {

namespace {

struct Held {
  dev_t dev;
  ino_t ino;
  int fd;
};

// Directories by identity rather than by path, so that two spellings of one directory (a
// symlink, a relative path) are the same directory. Few are open at once: a list will do.
std::mutex g_mutex;
std::vector<Held> g_held;

[[noreturn]] void locked() {
  throw IoError(IoErrorKind::WouldBlock, "database is locked by another process");
}

}  // namespace

int take_writer_lock(const std::string& dir) {
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) throw IoError::from_errno(errno);
  std::lock_guard guard(g_mutex);
  for (const Held& h : g_held) {
    // Opening db.lock again here, even only to look, would drop the lock on close.
    if (h.dev == dst.st_dev && h.ino == dst.st_ino) locked();
  }
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append("db.lock");
  struct stat lst {};
  bool created = ::stat(path.c_str(), &lst) != 0;
  // Writable: a write lock needs a descriptor open for writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw IoError::from_errno(errno);
  if (created) {
    try {
      sync_directory(dir);
    } catch (const IoError&) {
      ::close(fd);
      throw;
    }
  }
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // the whole file, however long
  if (::fcntl(fd, F_SETLK, &lk) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EACCES || err == EAGAIN) locked();
    // Any other failure would leave the directory open to a second writer: refuse.
    throw IoError::from_errno(err);
  }
  g_held.push_back(Held{dst.st_dev, dst.st_ino, fd});
  return fd;
}

void release_writer_lock(int fd) {
  if (fd < 0) return;
  std::lock_guard guard(g_mutex);
  // Closed under the table's lock, so that an open of the same directory never finds it
  // free in the table while this process still holds the record lock.
  ::close(fd);
  for (size_t i = 0; i < g_held.size(); ++i) {
    if (g_held[i].fd == fd) {
      g_held[i] = g_held.back();
      g_held.pop_back();
      break;
    }
  }
}

}  // namespace qv
