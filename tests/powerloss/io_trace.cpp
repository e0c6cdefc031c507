// A test-only LD_PRELOAD library that records, in order, every change a process makes below
// one directory: creates, writes with their offset and bytes, truncates, renames, unlinks,
// mkdirs, file syncs and directory syncs. The power-loss tests replay the record to build
// what a power cut at any point could leave. It is never linked into the engine; a process
// that does not preload it pays nothing.
//
//   QV_IO_TRACE=<file>       where the record goes (nothing is recorded without it)
//   QV_IO_TRACE_ROOT=<dir>   the directory watched (an absolute path, no symbolic links)
//   QV_IO_TRACE_MARK=<file>  writes to this file are recorded as marks ("K <text>"), so that
//                            a driver can tell which calls had returned at each point
//
// Record format, one line per event, names relative to the root ("." for the root itself):
//   C <name> <ino>          a file created
//   O <name> <ino>          an existing file opened (binds the inode to its name; no change)
//   W <ino> <off> <len>     followed by exactly len raw bytes, then a newline
//   T <ino> <len>           truncated to len
//   R <from> <to>           renamed
//   U <name>                unlinked (files) or removed (directories)
//   M <name>                a directory made
//   S <ino>                 a file synced (fsync or fdatasync)
//   D <name>                a directory synced
//   K <text>                a mark
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxFd = 4096;

struct Watched {
  bool used = false;
  bool dir = false;
  bool append = false;
  bool mark = false;
  ino_t ino = 0;
  std::string name;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
Watched* fds = nullptr;  // by descriptor; allocated once the trace is on
int trace_fd = -2;       // -2 before the first look at the environment, -1 when off
std::string root;
std::string mark_path;

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using open_t = int (*)(const char*, int, ...);
using openat_t = int (*)(int, const char*, int, ...);
using write_t = ssize_t (*)(int, const void*, size_t);
using pwrite_t = ssize_t (*)(int, const void*, size_t, off_t);
using writev_t = ssize_t (*)(int, const struct iovec*, int);
using ftruncate_t = int (*)(int, off_t);
using rename_t = int (*)(const char*, const char*);
using renameat_t = int (*)(int, const char*, int, const char*);
using unlink_t = int (*)(const char*);
using unlinkat_t = int (*)(int, const char*, int);
using mkdir_t = int (*)(const char*, mode_t);
using mkdirat_t = int (*)(int, const char*, mode_t);
using fsync_t = int (*)(int);
using close_t = int (*)(int);

write_t real_write() {
  static write_t f = next<write_t>("write");
  return f;
}

bool on() {
  if (trace_fd == -2) {
    const char* t = getenv("QV_IO_TRACE");
    const char* r = getenv("QV_IO_TRACE_ROOT");
    trace_fd = -1;
    if (t && *t && r && *r) {
      root = r;
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      if (const char* m = getenv("QV_IO_TRACE_MARK")) mark_path = m;
      fds = new Watched[kMaxFd];
      open_t o = next<open_t>("open");
      trace_fd = o(t, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
  }
  return trace_fd >= 0;
}

void emit(const std::string& line, const void* bytes = nullptr, size_t len = 0) {
  std::string out = line;
  out.push_back('\n');
  if (bytes) {
    out.append(static_cast<const char*>(bytes), len);
    out.push_back('\n');
  }
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = real_write()(trace_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string absolute(int dirfd, const char* path) {
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return {};
    base = buf;
  } else if (dirfd >= 0 && dirfd < kMaxFd && fds[dirfd].used && fds[dirfd].dir) {
    base = fds[dirfd].name == "." ? root : root + "/" + fds[dirfd].name;
  } else {
    return {};  // a directory we do not watch
  }
  return base + "/" + path;
}

// The name below the root, "." for the root itself, or empty when outside it.
std::string relative(int dirfd, const char* path) {
  std::string a = absolute(dirfd, path);
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  if (a == root) return ".";
  if (a.size() > root.size() + 1 && a.compare(0, root.size(), root) == 0 &&
      a[root.size()] == '/') {
    return a.substr(root.size() + 1);
  }
  return {};
}

struct Guard {
  Guard() { pthread_mutex_lock(&lock); }
  ~Guard() { pthread_mutex_unlock(&lock); }
};

int traced_open(int dirfd, const char* path, int flags, mode_t mode) {
  static openat_t real = next<openat_t>("openat");
  if (!on()) return real(dirfd, path, flags, mode);
  Guard g;
  std::string a = absolute(dirfd, path);
  bool is_mark = !mark_path.empty() && a == mark_path;
  std::string rel = relative(dirfd, path);
  if (rel.empty() && !is_mark) return real(dirfd, path, flags, mode);
  struct stat before {};
  bool existed = fstatat(dirfd, path, &before, 0) == 0;
  int fd = real(dirfd, path, flags, mode);
  if (fd < 0 || fd >= kMaxFd) return fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return fd;
  Watched& w = fds[fd];
  w = Watched{true, S_ISDIR(st.st_mode), (flags & O_APPEND) != 0, is_mark, st.st_ino, rel};
  if (is_mark || w.dir) return fd;
  emit(std::string(existed ? "O " : "C ") + rel + " " + std::to_string(st.st_ino));
  if (existed && (flags & O_TRUNC) && before.st_size > 0) {
    emit("T " + std::to_string(st.st_ino) + " 0");
  }
  return fd;
}

mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

void traced_write(int fd, const void* buf, ssize_t n, off_t at) {
  Watched& w = fds[fd];
  if (w.mark) {
    std::string text(static_cast<const char*>(buf), static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    emit("K " + text);
    return;
  }
  emit("W " + std::to_string(w.ino) + " " + std::to_string(at) + " " + std::to_string(n), buf,
       static_cast<size_t>(n));
}

bool watched(int fd) { return on() && fd >= 0 && fd < kMaxFd && fds[fd].used; }

// Where a plain write to fd lands: the end for an appending descriptor, else its offset.
off_t write_offset(int fd) {
  if (fds[fd].append) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : 0;
  }
  return lseek(fd, 0, SEEK_CUR);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return traced_open(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return traced_open(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return traced_open(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  return traced_open(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  return traced_open(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int __open_2(const char* path, int flags) { return traced_open(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return traced_open(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) {
  return traced_open(dirfd, path, flags, 0);
}

ssize_t write(int fd, const void* buf, size_t len) {
  if (!watched(fd)) return real_write()(fd, buf, len);
  Guard g;
  off_t at = write_offset(fd);
  ssize_t n = real_write()(fd, buf, len);
  if (n > 0) traced_write(fd, buf, n, at);
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t at) {
  static pwrite_t real = next<pwrite_t>("pwrite");
  if (!watched(fd)) return real(fd, buf, len, at);
  Guard g;
  ssize_t n = real(fd, buf, len, at);
  if (n > 0) traced_write(fd, buf, n, at);
  return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off_t at) { return pwrite(fd, buf, len, at); }

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static writev_t real = next<writev_t>("writev");
  if (!watched(fd)) return real(fd, iov, count);
  Guard g;
  off_t at = write_offset(fd);
  ssize_t n = real(fd, iov, count);
  if (n > 0) {
    std::string joined;
    for (int i = 0; i < count && joined.size() < static_cast<size_t>(n); ++i) {
      joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    }
    joined.resize(static_cast<size_t>(n));
    traced_write(fd, joined.data(), n, at);
  }
  return n;
}

int ftruncate(int fd, off_t len) {
  static ftruncate_t real = next<ftruncate_t>("ftruncate");
  if (!watched(fd)) return real(fd, len);
  Guard g;
  int rc = real(fd, len);
  if (rc == 0) emit("T " + std::to_string(fds[fd].ino) + " " + std::to_string(len));
  return rc;
}

int ftruncate64(int fd, off_t len) { return ftruncate(fd, len); }

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  static renameat_t real = next<renameat_t>("renameat");
  if (!on()) return real(fromfd, from, tofd, to);
  Guard g;
  std::string a = relative(fromfd, from), b = relative(tofd, to);
  int rc = real(fromfd, from, tofd, to);
  if (rc == 0 && !a.empty() && !b.empty()) emit("R " + a + " " + b);
  return rc;
}

int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

int unlinkat(int dirfd, const char* path, int flags) {
  static unlinkat_t real = next<unlinkat_t>("unlinkat");
  if (!on()) return real(dirfd, path, flags);
  Guard g;
  std::string rel = relative(dirfd, path);
  int rc = real(dirfd, path, flags);
  if (rc == 0 && !rel.empty()) emit("U " + rel);
  return rc;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static mkdirat_t real = next<mkdirat_t>("mkdirat");
  if (!on()) return real(dirfd, path, mode);
  Guard g;
  std::string rel = relative(dirfd, path);
  int rc = real(dirfd, path, mode);
  if (rc == 0 && !rel.empty() && rel != ".") emit("M " + rel);
  return rc;
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

static int traced_sync(int fd, const char* which) {
  fsync_t real = next<fsync_t>(which);
  if (!watched(fd)) return real(fd);
  Guard g;
  int rc = real(fd);
  if (rc == 0 && !fds[fd].mark) {
    emit(fds[fd].dir ? "D " + fds[fd].name : "S " + std::to_string(fds[fd].ino));
  }
  return rc;
}

int fsync(int fd) { return traced_sync(fd, "fsync"); }
int fdatasync(int fd) { return traced_sync(fd, "fdatasync"); }

int close(int fd) {
  static close_t real = next<close_t>("close");
  if (watched(fd)) {
    Guard g;
    fds[fd].used = false;
  }
  return real(fd);
}

}  // extern "C"
