#include "persist/staged_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/errors.h"
#include "storage/file_io.h"

namespace qv {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

void write_synced(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw IoError::from_errno(errno);
  UniqueFd owned(fd);
  if (int rc = pwrite_full(fd, bytes.data(), bytes.size(), 0); rc != 0) {
    throw IoError::from_errno(rc < 0 ? EIO : rc);
  }
  fsync_or_throw(fd);
}

}  // namespace

void fsync_or_throw(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw IoError::from_errno(errno);
  }
}

void fsync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno);
  UniqueFd owned(fd);
  fsync_or_throw(fd);
}

void write_file_atomic(const std::string& dir, std::string_view name, std::string_view bytes) {
  StagedFiles files(dir);
  files.stage(name, bytes);
  std::string final_path = join(dir, name);
  std::string tmp_path = final_path + ".tmp";
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) throw IoError::from_errno(errno);
  // Renamed by hand: the set must not remove it now, nor sync the directory.
  files.adopt(name, "");
}

StagedFiles::~StagedFiles() {
  for (const Entry& e : entries_) {
    if (!e.renamed && !e.tmp_path.empty()) ::unlink(e.tmp_path.c_str());
  }
}

void StagedFiles::stage(std::string_view final_name, std::string_view tmp_name,
                        std::string_view bytes) {
  Entry e{join(dir_, final_name), join(dir_, tmp_name), false};
  // Entered first, so that a failed write still removes what it left.
  entries_.push_back(e);
  write_synced(e.tmp_path, bytes);
}

void StagedFiles::adopt(std::string_view final_name, std::string_view tmp_name) {
  if (tmp_name.empty()) {
    // A file already in place: forget the staged entry of that name.
    std::string final_path = join(dir_, final_name);
    for (Entry& e : entries_) {
      if (e.final_path == final_path) e.renamed = true;
    }
    return;
  }
  entries_.push_back(Entry{join(dir_, final_name), join(dir_, tmp_name), false});
}

void StagedFiles::commit() {
  for (Entry& e : entries_) {
    if (e.renamed) continue;
    if (::rename(e.tmp_path.c_str(), e.final_path.c_str()) != 0) {
      throw IoError::from_errno(errno);
    }
    e.renamed = true;
  }
  fsync_directory(dir_);
}

}  // namespace qv
