/*
 * Holds a read-only mapping of a descriptor's first bytes as a movable owner; a process-wide
 * counter can make map() refuse.
 */
#include "common/mapped_file.h"

#include <sys/mman.h>

#include <atomic>

namespace qv {

namespace {
// A count rather than a flag, so overlapping refusals last until the final one ends.
std::atomic<int> g_refusals{0};
}  // namespace

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    addr_ = other.addr_;
    len_ = other.len_;
    // Left set, the source's own reset() would unmap the same pages again.
    other.addr_ = nullptr;
    other.len_ = 0;
  }
  return *this;
}

std::optional<MappedFile> MappedFile::map(int fd, size_t len) {
  if (len == 0 || g_refusals.load(std::memory_order_relaxed) > 0) return std::nullopt;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  // Only advice: a refusal changes nothing about the mapping.
  (void)::madvise(p, len, MADV_NORMAL);
  return MappedFile(static_cast<const uint8_t*>(p), len);
}

void MappedFile::reset() {
  if (addr_ != nullptr) ::munmap(const_cast<uint8_t*>(addr_), len_);
  addr_ = nullptr;
  len_ = 0;
}

MappedFile::RefuseForTesting::RefuseForTesting() { g_refusals.fetch_add(1); }
MappedFile::RefuseForTesting::~RefuseForTesting() { g_refusals.fetch_sub(1); }

}  // namespace qv
