/*
 * Checks files against the size and CRC-32 that a checkpoint recorded for them; a name with no
 * record passes. The bool checks report a mismatch to the caller, while the require checks throw
 * through refuse. Before throwing, refuse tests the other recorded topology files, so that the
 * error can blame either the one file or a snapshot that fits none of them.
 */
#include "persist/file_checks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/crc32.h"
#include "common/errors.h"
#include "common/mapped_file.h"
#include "storage/file_io.h"
#include "storage/topology.h"

namespace qv {

namespace {

// CRC-32 of the first `length` bytes of fd: mapped, or read in pieces where it cannot be.
std::optional<uint32_t> crc_of_prefix(int fd, uint64_t length) {
  // An empty range cannot be mapped, so its checksum is taken without touching the file.
  if (length == 0) return crc32_ieee(std::string_view());
  if (std::optional<MappedFile> map = MappedFile::map(fd, length)) {
    return crc32_ieee(map->bytes().first(length));
  }
  std::vector<uint8_t> chunk(size_t{1} << 20);
  uint32_t crc = 0;
  for (uint64_t at = 0; at < length;) {
    // The last piece is cut to what remains: 2.5 MiB is read as 1, 1 and 0.5 MiB, with the running
    // CRC carried from piece to piece.
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - at));
    if (pread_full(fd, chunk.data(), n, at) != 0) return std::nullopt;
    crc = crc32_update(crc, std::span<const uint8_t>(chunk.data(), n));
    at += n;
  }
  return crc;
}

}  // namespace

std::vector<std::string> FileChecks::other_differing_files(std::string_view name) const {
  std::vector<std::string> out;
  if (!path_of_) return out;
  // Only the topology files: no write but a checkpoint's touches them.
  for (std::string_view other : kTopologyFileNames) {
    if (other == name || find(other) == nullptr) continue;
    std::optional<std::string> path = path_of_(other);
    // A file whose path is not given is left out, not counted as differing.
    if (path && !file_intact(other, *path)) out.emplace_back(other);
  }
  return out;
}

// Never returns: both branches throw, and require_prefix relies on that when it dereferences the
// checksum after its null check.
void FileChecks::refuse(std::string_view name, std::string_view what) const {
  std::vector<std::string> others = other_differing_files(name);
  if (others.empty()) {
    throw IoError(IoErrorKind::InvalidData,
                  fmt::format("{} is damaged or does not belong to this checkpoint: {}", name,
                              what));
  }
  others.insert(others.begin(), std::string(name));
  throw IoError(IoErrorKind::InvalidData,
                fmt::format("snapshot.json does not belong to the files beside it: {} differ "
                            "from what its checkpoint wrote (it may be the snapshot of another "
                            "checkpoint, put back in place)",
                            fmt::join(others, ", ")));
}

const SnapFileCheck* FileChecks::find(std::string_view name) const {
  for (const SnapFileCheck& r : records_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

bool FileChecks::intact(std::string_view name, std::span<const uint8_t> bytes) const {
  const SnapFileCheck* r = find(name);
  // The sizes are compared first, so bytes of the wrong length are not checksummed.
  return r == nullptr || (r->bytes == bytes.size() && r->crc32 == crc32_ieee(bytes));
}

void FileChecks::require(std::string_view name, std::span<const uint8_t> bytes) const {
  const SnapFileCheck* r = find(name);
  if (r == nullptr) return;
  if (r->bytes != bytes.size()) {
    refuse(name, fmt::format("it holds {} bytes where the checkpoint wrote {}", bytes.size(),
                             r->bytes));
  }
  if (r->crc32 != crc32_ieee(bytes)) refuse(name, "its bytes fail their checksum");
}

bool FileChecks::file_intact(std::string_view name, const std::string& path) const {
  const SnapFileCheck* r = find(name);
  if (r == nullptr) return true;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Unlike in require_prefix, a file that cannot be opened simply counts as not intact.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_size) != r->bytes) return false;
  // A failed read gives an empty optional, which equals no recorded checksum, so the result is
  // false.
  return crc_of_prefix(fd.get(), r->bytes) == r->crc32;
}

// Bytes past the recorded length are ignored, so the file may have grown since: with 100 recorded,
// a file of 140 has its first 100 checked and one of 90 is refused.
void FileChecks::require_prefix(std::string_view name, const std::string& path) const {
  const SnapFileCheck* r = find(name);
  if (r == nullptr) return;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    throw IoError(io_kind_from_errno(err),
                  fmt::format("{}: {}", name, IoError::from_errno(err).what()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw IoError::from_errno(errno);
  auto size = static_cast<uint64_t>(st.st_size);
  if (size < r->bytes) {
    refuse(name, fmt::format("it holds {} bytes where the checkpoint wrote {}", size, r->bytes));
  }
  std::optional<uint32_t> crc = crc_of_prefix(fd.get(), r->bytes);
  if (!crc) refuse(name, "it cannot be read");
  if (*crc != r->crc32) refuse(name, "its records fail their checksum");
}

}  // namespace qv
