// Fetching node-table records ahead, for loops over many ids in an order of their own (the
// removal of many documents, the slugs of a selection): each record lies in its own corner of
// the table, and a loop that waits for each in turn spends most of its time waiting.
//
// A lookup's first step reads the group of control bytes its probe starts at; only those
// tell which slot of the group holds the id, and the slot (a record spans two cache lines)
// is read next. The table's own prefetch fetches the control bytes and the group's first
// slot, which is the record's only by chance. So the fetch goes in two steps a few ids apart:
// far ahead the control bytes, nearer the slot they point at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/node_table.h"

namespace qv {

// Starts fetching every cache line of the `bytes` bytes at `p`.
inline void prefetch_bytes(const void* p, size_t bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  for (uintptr_t line = begin & ~uintptr_t{63}; line < begin + bytes; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

// The far step: the control bytes of the id's group.
inline void prefetch_node_group(const NodeTable& nodes, uint64_t id) { nodes.prefetch(id); }

// The near step, once the group is there: finds the id's slot and starts fetching all of it.
// The record, or null when the table holds none under the id.
inline const Node* prefetch_node_slot(const NodeTable& nodes, uint64_t id) {
  auto it = nodes.find(id);
  if (it == nodes.end()) return nullptr;
  prefetch_bytes(&*it, sizeof(*it));
  return &it->second;
}

// The distances of the two steps, in ids: the far one leaves the control bytes time to come
// before the near one reads them.
inline constexpr size_t kNodeFetchFar = 16;
inline constexpr size_t kNodeFetchNear = 6;

}  // namespace qv
