#include "persist/staged_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/crc32.h"
#include "common/errors.h"
#include "storage/crash_point.h"
#include "storage/wal_file.h"

namespace qv {

namespace {

constexpr std::string_view kMarkerMagic = "QVCM";
constexpr uint32_t kMarkerVersion = 1;
constexpr size_t kMaxNameLen = 255;

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

std::string tmp_name(std::string_view name) { return std::string(name) + std::string(kTmpSuffix); }

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t load_le(std::string_view b, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint32_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}

// A name the marker may carry: one plain entry of the directory.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLen || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Writes all of `bytes` at offset 0 of fd; with `crash_step` a test can end the process
// after half of them.
void write_all(int fd, std::string_view bytes, std::string_view crash_step) {
  size_t first = 0;
  if (crash_due(crash_step)) first = bytes.size() / 2;
  if (first > 0) {
    if (int rc = pwrite_full(fd, bytes.data(), first, 0); rc != 0) {
      throw IoError::from_errno(rc < 0 ? EIO : rc);
    }
    crash_now();
  }
  if (int rc = pwrite_full(fd, bytes.data(), bytes.size(), 0); rc != 0) {
    throw IoError::from_errno(rc < 0 ? EIO : rc);
  }
}

UniqueFd open_truncated(const std::string& path, int access) {
  int fd = ::open(path.c_str(), access | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw IoError::from_errno(errno);
  return UniqueFd(fd);
}

// Step 3: every rename and deletion, then the directory synced. Idempotent: a temporary
// file that is gone was renamed already, a deleted file that is gone was deleted.
void apply_changes(const std::string& dir, std::span<const StagedChange> changes,
                   std::string_view crash_step) {
  for (const StagedChange& c : changes) {
    crash_point(crash_step);
    std::string final_path = join(dir, c.name);
    if (c.remove) {
      if (::unlink(final_path.c_str()) != 0 && errno != ENOENT) throw IoError::from_errno(errno);
      continue;
    }
    std::string from = join(dir, tmp_name(c.name));
    if (::rename(from.c_str(), final_path.c_str()) != 0 && errno != ENOENT) {
      throw IoError::from_errno(errno);
    }
  }
  sync_directory(dir);
}

// Step 4.
void remove_marker(const std::string& dir) {
  if (::unlink(join(dir, kCommitMarkerName).c_str()) != 0 && errno != ENOENT) {
    throw IoError::from_errno(errno);
  }
  sync_directory(dir);
}

void remove_tmp_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw IoError::from_errno(errno);
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() > kTmpSuffix.size() && name.ends_with(kTmpSuffix)) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    if (::unlink(join(dir, name).c_str()) != 0 && errno != ENOENT) {
      throw IoError::from_errno(errno);
    }
  }
}

}  // namespace

std::string encode_commit_marker(std::span<const StagedChange> changes) {
  std::string out(kMarkerMagic);
  put_u32(out, kMarkerVersion);
  put_u32(out, static_cast<uint32_t>(changes.size()));
  for (const StagedChange& c : changes) {
    out.push_back(c.remove ? 1 : 0);
    put_u16(out, static_cast<uint16_t>(c.name.size()));
    out.append(c.name);
  }
  put_u32(out, crc32_ieee(out));
  return out;
}

std::optional<std::vector<StagedChange>> decode_commit_marker(std::string_view b) {
  constexpr size_t kHead = 12;
  if (b.size() < kHead + 4 || b.substr(0, 4) != kMarkerMagic) return std::nullopt;
  size_t body = b.size() - 4;
  if (load_le(b, body, 4) != crc32_ieee(b.substr(0, body))) return std::nullopt;
  if (load_le(b, 4, 4) != kMarkerVersion) return std::nullopt;
  uint32_t count = load_le(b, 8, 4);
  std::vector<StagedChange> changes;
  size_t at = kHead;
  for (uint32_t i = 0; i < count; ++i) {
    if (body - at < 3) return std::nullopt;
    uint8_t op = static_cast<uint8_t>(b[at]);
    size_t len = load_le(b, at + 1, 2);
    at += 3;
    if (op > 1 || body - at < len) return std::nullopt;
    std::string_view name = b.substr(at, len);
    if (!plain_file_name(name)) return std::nullopt;
    changes.push_back(StagedChange{std::string(name), op == 1});
    at += len;
  }
  if (at != body) return std::nullopt;
  return changes;
}

void fsync_or_throw(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw IoError::from_errno(errno);
  }
}

void write_file_atomic(const std::string& dir, std::string_view name, std::string_view bytes) {
  std::string final_path = join(dir, name);
  std::string tmp_path = final_path + std::string(kTmpSuffix);
  try {
    UniqueFd fd = open_truncated(tmp_path, O_WRONLY);
    write_all(fd.get(), bytes, "stage.write.torn");
    fsync_or_throw(fd.get());
    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) throw IoError::from_errno(errno);
  } catch (const IoError&) {
    ::unlink(tmp_path.c_str());
    throw;
  }
  sync_directory(dir);
}

bool commit_pending(const std::string& dir) {
  struct stat st {};
  return ::lstat(join(dir, kCommitMarkerName).c_str(), &st) == 0;
}

Recovery recover_staged_files(const std::string& dir) {
  Recovery outcome = Recovery::Clean;
  std::string marker_path = join(dir, kCommitMarkerName);
  if (commit_pending(dir)) {
    // A marker that cannot even be read is kept: guessing either way could lose the set.
    std::optional<std::vector<StagedChange>> changes =
        decode_commit_marker(read_whole_file(marker_path));
    if (changes) {
      apply_changes(dir, *changes, "recover.apply");
      outcome = Recovery::RolledForward;
    } else {
      outcome = Recovery::Discarded;  // torn while written: nothing had been renamed
    }
    remove_marker(dir);
  }
  remove_tmp_files(dir);
  return outcome;
}

namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> id_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The file at `path` now: none when it does not exist; ENOENT aside, errors give an id no
// held file has.
std::optional<FileId> id_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return FileId{static_cast<dev_t>(-1), static_cast<ino_t>(-1)};
  }
  return FileId{st.st_dev, st.st_ino};
}

int open_read_only(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

CommittedFiles CommittedFiles::resolve(std::string dir) {
  CommittedFiles files(std::move(dir));
  files.pinning_ = true;
  int fd = open_read_only(join(files.dir_, kCommitMarkerName));
  if (fd < 0) {
    if (errno != ENOENT) throw IoError::from_errno(errno);
    return files;
  }
  files.marker_fd_ = UniqueFd(fd);
  files.marker_bytes_ = read_fd_to_end(fd);
  // A torn marker is a commit that never happened: the old files are the state.
  files.changes_ = decode_commit_marker(files.marker_bytes_);
  return files;
}

CommittedFiles CommittedFiles::final_names(std::string dir) {
  return CommittedFiles(std::move(dir));
}

const StagedChange* CommittedFiles::listed(std::string_view name) const {
  if (!changes_) return nullptr;
  // The last entry for a name decides, as the renames run in order.
  const StagedChange* found = nullptr;
  for (const StagedChange& c : *changes_) {
    if (c.name == name) found = &c;
  }
  return found;
}

CommittedFiles::Held& CommittedFiles::hold(std::string_view name) {
  for (Held& h : held_) {
    if (h.name == name) return h;
  }
  Held& h = held_.emplace_back();
  h.name = std::string(name);
  const StagedChange* change = listed(name);
  if (change != nullptr && change->remove) {
    h.absent = true;
    return h;
  }
  int fd = -1;
  if (change != nullptr) {
    // Renamed into place since, when the temporary name is gone: the same file either way.
    h.failed_path = join(dir_, tmp_name(name));
    fd = open_read_only(h.failed_path);
    if (fd < 0 && errno != ENOENT) return h;
  }
  if (fd < 0) {
    h.failed_path = join(dir_, name);
    fd = open_read_only(h.failed_path);
  }
  if (fd < 0) {
    h.absent = errno == ENOENT || errno == ENOTDIR;
    return h;
  }
  h.failed_path.clear();
  h.fd = UniqueFd(fd);
  if (std::optional<FileId> id = id_of_fd(fd)) {
    h.dev = id->dev;
    h.ino = id->ino;
  }
  if (fd_paths_ < 0) {
    // Linux reopens a descriptor's file by this path even after a rename; where it cannot,
    // the name it was found under is read instead.
    fd_paths_ = id_at(fd_path(fd)) == FileId{h.dev, h.ino} ? 1 : 0;
  }
  return h;
}

std::optional<std::string> CommittedFiles::path(std::string_view name) {
  if (!pinning_) {
    std::string p = join(dir_, name);
    if (!id_at(p)) return std::nullopt;
    return p;
  }
  Held& h = hold(name);
  if (h.absent) return std::nullopt;
  if (!h.fd.valid()) return h.failed_path;
  if (fd_paths_ == 1) return fd_path(h.fd.get());
  // Without descriptor paths: wherever the file lies now (unchanged() still vouches for it).
  const StagedChange* change = listed(name);
  if (change != nullptr) {
    std::string staged = join(dir_, tmp_name(name));
    if (id_at(staged) == FileId{h.dev, h.ino}) return staged;
  }
  return join(dir_, name);
}

std::optional<uint64_t> CommittedFiles::size(std::string_view name) {
  if (!pinning_) {
    struct stat st {};
    if (::stat(join(dir_, name).c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }
  Held& h = hold(name);
  if (!h.fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(h.fd.get(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string CommittedFiles::shown_path(std::string_view name) const { return join(dir_, name); }

bool CommittedFiles::unchanged() const {
  if (!pinning_) return true;
  // The same marker file with the same bytes (one that is being written is torn at first),
  // or still none. It is held open, so no later marker can take its inode number.
  int fd = open_read_only(join(dir_, kCommitMarkerName));
  if (fd < 0) {
    if (errno != ENOENT) throw IoError::from_errno(errno);
    if (marker_fd_.valid()) return false;
  } else {
    UniqueFd now(fd);
    if (!marker_fd_.valid() || id_of_fd(fd) != id_of_fd(marker_fd_.get())) return false;
    if (read_fd_to_end(fd) != marker_bytes_) return false;
  }
  // Every checkpoint renames "snapshot.json" and "wal.log", and a file held open keeps its
  // inode number: a name that still leads to the held file led to it all along.
  for (const Held& h : held_) {
    if (!h.absent && !h.fd.valid()) continue;  // an error the reader met itself
    const StagedChange* change = listed(h.name);
    std::optional<FileId> now;
    if (change == nullptr || !change->remove) {
      if (change != nullptr) now = id_at(join(dir_, tmp_name(h.name)));
      if (!now) now = id_at(join(dir_, h.name));
    }
    std::optional<FileId> then;
    if (!h.absent) then = FileId{h.dev, h.ino};
    if (now != then) return false;
  }
  return true;
}

StagedFiles::~StagedFiles() {
  if (committed_) return;
  for (const StagedChange& c : changes_) {
    if (!c.remove) ::unlink(path(tmp_name(c.name)).c_str());
  }
}

std::string StagedFiles::path(std::string_view name) const { return join(dir_, name); }

void StagedFiles::stage(std::string_view final_name, std::string_view bytes) {
  UniqueFd fd = create(final_name);
  write_all(fd.get(), bytes, "stage.write.torn");
  fsync_or_throw(fd.get());
  staged_.push_back({std::string(final_name), bytes.size(), crc32_ieee(bytes)});
}

UniqueFd StagedFiles::create(std::string_view final_name) {
  crash_point("stage.write");
  // Entered first, so that a failed write still removes what it left.
  adopt(final_name);
  return open_truncated(path(tmp_name(final_name)), O_RDWR);
}

void StagedFiles::adopt(std::string_view final_name) {
  changes_.push_back(StagedChange{std::string(final_name), false});
}

void StagedFiles::stage_removal(std::string_view final_name) {
  changes_.push_back(StagedChange{std::string(final_name), true});
}

void StagedFiles::commit_marker() {
  // The temporary files' names must be on disk before a marker that sends recovery to them.
  sync_directory(dir_);
  std::string marker = encode_commit_marker(changes_);
  crash_point("commit.marker");
  std::string marker_path = path(kCommitMarkerName);
  try {
    UniqueFd fd = open_truncated(marker_path, O_WRONLY);
    write_all(fd.get(), marker, "commit.marker.torn");
    fsync_or_throw(fd.get());
    sync_directory(dir_);
  } catch (const IoError&) {
    // Not known to be durable: withdrawn, so that recovery cannot take it for a commit
    // once the temporary files are gone.
    ::unlink(marker_path.c_str());
    try {
      sync_directory(dir_);
    } catch (const IoError&) {
    }
    throw;
  }
  committed_ = true;
}

void StagedFiles::apply() {
  apply_changes(dir_, changes_, "commit.apply");
  crash_point("commit.applied");
  remove_marker(dir_);
  crash_point("commit.done");
}

}  // namespace qv
