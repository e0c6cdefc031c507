// The allocator of the search index's per-node arrays (vectors, level-0 lists). A search reads
// them at random places, one vector and one list per node it meets: on small pages nearly
// every such read misses the TLB, and on a virtual machine each miss walks two page tables.
// The arrays are filled once, in order, and then only read, so every mapped block is marked
// for large pages before its first touch, and none is faulted in ahead.
#pragma once

#include <vector>

#include "common/large_pages.h"

namespace qv {

struct SearchArrayPages {
  static constexpr size_t kMarkFrom = large_page_detail::kMappedFrom;
  static constexpr bool kPrefault = false;
};

template <class T>
using LargePageArrayAllocator = MappedBlockAllocator<T, SearchArrayPages>;

template <class T>
using LargePageArray = std::vector<T, LargePageArrayAllocator<T>>;

}  // namespace qv
