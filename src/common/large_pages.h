// Blocks mapped on their own and marked for the system's large pages. Tables and arrays read
// at random places over hundreds of megabytes miss the TLB on nearly every access when they
// lie on small pages, and filling them costs a page fault per 4 KiB. Large blocks are
// therefore mapped directly and marked for large pages (a hint; where none are offered they
// stay small). Small blocks come from the ordinary heap. What a block is marked from, and
// whether its pages are faulted in ahead of use, is each user's policy: see
// `core/large_page_allocator.h` and `vector/large_page_arrays.h`.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace qv {

namespace large_page_detail {
// Blocks from this size up are mapped on their own.
inline constexpr size_t kMappedFrom = size_t{4} << 20;
// Mapped lengths are whole large pages, so that no tail is left on small pages.
inline constexpr size_t kLargePage = size_t{2} << 20;
// Below this size a block written at random places is better left on small pages: a large
// page costs its first touch much more than the small pages it replaces where the system
// must first find (or make) free 2 MiB of memory: on virtual machines that give unused
// memory back to their host, that cost runs to whole seconds per hundred megabytes, and
// varies from run to run. Blocks filled once and then only read (a search copy) are marked
// from `kMappedFrom` on instead.
inline constexpr size_t kLargePagesFrom = size_t{64} << 20;

inline size_t mapped_length(size_t bytes) {
  return (bytes + kLargePage - 1) / kLargePage * kLargePage;
}

// Faults a new block's pages in on a thread of its own, from its start on, while the
// block's owner goes on: a table filled at random touches every page within its first few
// thousand entries, and each first touch stops the writer while the system clears the page.
// Only pages not yet present are faulted, and no byte is changed. Without a thread (or
// without the system's support) the pages fault in on first touch as before.
void start_prefault(void* p, size_t len);
// Stops the block's prefault, if one runs, and waits for it: before the block is unmapped.
void finish_prefault(void* p);

inline void* map_block(size_t bytes, size_t mark_from, bool prefault) {
  size_t len = mapped_length(bytes);
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (len >= mark_from) (void)::madvise(p, len, MADV_HUGEPAGE);
#endif
  if (prefault) start_prefault(p, len);
  return p;
}

inline void unmap_block(void* p, size_t bytes, bool prefault) {
  if (prefault) finish_prefault(p);
  ::munmap(p, mapped_length(bytes));
}
}  // namespace large_page_detail

// `Pages` names `kMarkFrom` (the mapped length from which a block is marked for large pages)
// and `kPrefault` (whether a mapped block's pages are faulted in on a thread of their own).
template <class T, class Pages>
class MappedBlockAllocator {
 public:
  using value_type = T;

  MappedBlockAllocator() noexcept = default;
  template <class U>
  MappedBlockAllocator(const MappedBlockAllocator<U, Pages>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    size_t bytes = n * sizeof(T);
    if (bytes < large_page_detail::kMappedFrom) return std::allocator<T>().allocate(n);
    return static_cast<T*>(large_page_detail::map_block(bytes, Pages::kMarkFrom, Pages::kPrefault));
  }

  void deallocate(T* p, size_t n) noexcept {
    size_t bytes = n * sizeof(T);
    if (bytes < large_page_detail::kMappedFrom) {
      std::allocator<T>().deallocate(p, n);
    } else {
      large_page_detail::unmap_block(p, bytes, Pages::kPrefault);
    }
  }

  template <class U>
  friend bool operator==(const MappedBlockAllocator&,
                         const MappedBlockAllocator<U, Pages>&) noexcept {
    return true;
  }
};

}  // namespace qv
