// The allocator of the search index's per-node arrays (vectors, level-0 lists). A search reads
// them at random places, one vector and one list per node it meets: on small pages nearly
// every such read misses the TLB, and on a virtual machine each miss walks two page tables.
// Blocks past a few megabytes are therefore mapped on their own and marked for the system's
// large pages before their first touch (a hint: where none are offered they stay small).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace qv {

template <class T>
class LargePageArrayAllocator {
 public:
  using value_type = T;

  LargePageArrayAllocator() noexcept = default;
  template <class U>
  LargePageArrayAllocator(const LargePageArrayAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    (void)::madvise(p, mapped_length(bytes), MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) {
      std::allocator<T>().deallocate(p, n);
    } else {
      ::munmap(p, mapped_length(bytes));
    }
  }

  template <class U>
  friend bool operator==(const LargePageArrayAllocator&,
                         const LargePageArrayAllocator<U>&) noexcept {
    return true;
  }

 private:
  // One large page: a smaller array misses the TLB little.
  static constexpr size_t kLargePage = size_t{2} << 20;
  static constexpr size_t kMappedFrom = 2 * kLargePage;
  // Whole large pages, so that no tail is left on small pages.
  static size_t mapped_length(size_t bytes) {
    return (bytes + kLargePage - 1) / kLargePage * kLargePage;
  }
};

template <class T>
using LargePageArray = std::vector<T, LargePageArrayAllocator<T>>;

}  // namespace qv
