// The allocator of the node table. With a million documents its hash table spans hundreds of
// megabytes that every put and lookup touches at random places, so its large blocks are
// mapped on their own (`common/large_pages.h`). They are written at random from their first
// entries on: a block is marked for large pages only from `kLargePagesFrom` on, and its pages
// are faulted in ahead of the writer.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <utility>

#include "common/large_pages.h"

namespace qv {

struct TablePages {
  static constexpr size_t kMarkFrom = large_page_detail::kLargePagesFrom;
  static constexpr bool kPrefault = true;
};

template <class T>
using LargePageAllocator = MappedBlockAllocator<T, TablePages>;

// A flat hash map with the default hash and equality of its key (heterogeneous lookups
// included) on this allocator.
template <class K, class V>
using LargePageHashMap = absl::flat_hash_map<K, V, typename absl::flat_hash_map<K, V>::hasher,
                                             typename absl::flat_hash_map<K, V>::key_equal,
                                             LargePageAllocator<std::pair<const K, V>>>;

}  // namespace qv
