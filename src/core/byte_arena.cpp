#include "core/byte_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/large_pages.h"

namespace qv {

namespace {
constexpr size_t kInitialCapacity = size_t{1} << 20;
// The announced bytes are faulted in this much at a time, one chunk ahead of the writer:
// a chunk takes a thread about a millisecond, while the writer, which also copies and
// indexes each document, takes several to fill it. Below two chunks a batch is left to
// fault its pages in itself: a thread costs more than the faults it would spare.
constexpr size_t kPopulateChunk = size_t{4} << 20;
constexpr size_t kNone = static_cast<size_t>(-1);

size_t page_size() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t page_round(size_t n) {
  const size_t page = page_size();
  return (n + page - 1) / page * page;
}
}  // namespace

ByteArena::ByteArena(ByteArena&& other) noexcept
    : data_(other.data_),
      size_(other.size_),
      capacity_(other.capacity_),
      populate_end_(other.populate_end_),
      populated_(other.populated_),
      populate_at_(other.populate_at_),
      populating_(std::move(other.populating_)) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
  other.populate_end_ = 0;
  other.populated_ = 0;
  other.populate_at_ = kNone;
  other.populating_.clear();
}

ByteArena& ByteArena::operator=(ByteArena&& other) noexcept {
  if (this != &other) {
    finish_populating();
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    populate_end_ = other.populate_end_;
    populated_ = other.populated_;
    populate_at_ = other.populate_at_;
    populating_ = std::move(other.populating_);
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    other.populate_end_ = 0;
    other.populated_ = 0;
    other.populate_at_ = kNone;
    other.populating_.clear();
  }
  return *this;
}

ByteArena::~ByteArena() {
  finish_populating();
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

void ByteArena::finish_populating() {
  for (size_t off : populating_) large_page_detail::finish_prefault(data_ + off);
  populating_.clear();
}

void ByteArena::remap(size_t cap) {
  cap = page_round(cap);
  // A thread faulting pages in at the old place must be done before they move.
  finish_populating();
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

void ByteArena::grow(size_t min_capacity) {
  size_t cap = capacity_ == 0 ? kInitialCapacity : capacity_;
  while (cap < min_capacity) cap *= 2;
  remap(cap);
  // The chunks left unstarted (the writer outgrew its announcement) start at the next
  // append, in the new place.
}

void ByteArena::reserve(size_t n) {
  if (capacity_ - size_ < n) {
    // Exactly what is asked for a first batch, so that a known amount takes no more address
    // space (nor large pages) than it needs; a growing store still grows geometrically, so
    // that many small batches do not remap once each.
    remap(std::max(size_ + n, capacity_ + capacity_ / 2));
  }
  // What an earlier announcement started stays started; the new one starts from here.
  populated_ = std::max(populated_, size_);
  populate_end_ = n < 2 * kPopulateChunk ? 0 : std::min(capacity_, size_ + n);
  populate_at_ = populated_ < populate_end_ ? size_ : kNone;
}

void ByteArena::populate_ahead(size_t end) {
  // The chunks the writer has passed are done with (or as good as): their records go.
  std::erase_if(populating_, [&](size_t off) {
    if (off + kPopulateChunk > size_) return false;
    large_page_detail::finish_prefault(data_ + off);
    return true;
  });
  populated_ = std::max(populated_, size_);
  // The chunk the writer is in and the one after it.
  const size_t want = std::min(populate_end_, end + kPopulateChunk);
  while (populated_ < want) {
    const size_t from = populated_ / page_size() * page_size();
    const size_t to = std::min(populate_end_, page_round(from + kPopulateChunk));
    large_page_detail::start_prefault(data_ + from, to - from);
    populating_.push_back(from);
    populated_ = to;
  }
  // Next when the writer enters the last chunk started.
  populate_at_ = populated_ < populate_end_ ? populated_ - std::min(populated_, kPopulateChunk)
                                            : kNone;
  if (populate_at_ != kNone && populate_at_ < end) populate_at_ = end;
}

void ByteArena::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

void ByteArena::shrink_to_fit() {
  if (data_ == nullptr) return;
  size_t keep = page_round(size_);
  if (keep == capacity_) return;
  finish_populating();
  populate_end_ = populated_ = 0;
  populate_at_ = kNone;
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
