#include "core/byte_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/large_pages.h"

namespace qv {

namespace {
constexpr size_t kInitialCapacity = size_t{1} << 20;

size_t page_round(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
}  // namespace

ByteArena::ByteArena(ByteArena&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

ByteArena& ByteArena::operator=(ByteArena&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

ByteArena::~ByteArena() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

void ByteArena::grow(size_t min_capacity) {
  size_t cap = capacity_ == 0 ? kInitialCapacity : capacity_;
  while (cap < min_capacity) cap *= 2;
  cap = page_round(cap);
  void* p = data_ == nullptr
                ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(data_, capacity_, cap, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) fatal_os("payload memory allocation failed", errno);
#ifdef MADV_HUGEPAGE
  // Large pages where the system offers them, once the payloads are large enough for them
  // to pay (see kLargePagesFrom): filling hundreds of megabytes then costs one page fault
  // per 2 MiB instead of one per 4 KiB. Only a hint; its failure changes nothing.
  if (cap >= large_page_detail::kLargePagesFrom) (void)::madvise(p, cap, MADV_HUGEPAGE);
#endif
  data_ = static_cast<char*>(p);
  capacity_ = cap;
}

void ByteArena::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (capacity_ - size_ < bytes.size()) grow(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

char* ByteArena::extend(size_t n) {
  if (capacity_ - size_ < n) grow(size_ + n);
  char* at = data_ + size_;
  size_ += n;
  return at;
}

void ByteArena::shrink_to_fit() {
  if (data_ == nullptr) return;
  size_t keep = page_round(size_);
  if (keep == capacity_) return;
  if (keep == 0) {
    ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  void* p = ::mremap(data_, capacity_, keep, 0);
  if (p == MAP_FAILED) return;  // keeping the larger mapping is harmless
  capacity_ = keep;
}

}  // namespace qv
