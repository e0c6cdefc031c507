// Fetching ahead for a run of keyed writes (DELETE or UPDATE of one document by its key), as
// COMMIT runs them: their documents lie all over memory, and a write that waits for each of
// its records in turn spends most of its time waiting.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/absl_string.h"
#include "core/database.h"
#include "core/node_fetch.h"

namespace qv {

// The first entries of the lists of `lists[id]`, and (`peers`) the slots of its peers in
// `peers`, whose lists lose their entries pointing back at a removed node.
inline void prefetch_edge_list(const absl::flat_hash_map<uint64_t, std::vector<Edge>>& lists,
                               uint64_t id,
                               const absl::flat_hash_map<uint64_t, std::vector<Edge>>* peers) {
  auto it = lists.find(id);
  if (it == lists.end() || it->second.empty()) return;
  if (peers == nullptr) {
    __builtin_prefetch(it->second.data());
    return;
  }
  constexpr size_t kPeers = 4;  // a hub's list is long; its first peers are what is fetched
  for (size_t i = 0; i < std::min(it->second.size(), kPeers); ++i) {
    peers->prefetch(it->second[i].peer);
  }
}

// Before the i-th write of a run, where write_at(j) gives the j-th write's document id (0 past
// the last or for a write not by key) and whether it removes the document: a few writes
// ahead, the node record and the slots of its edge lists are fetched; nearer, the payload
// and the lists; nearer still, the slots of the lists' peers, which a
// removal edits.
template <class WriteAt>
void prefetch_keyed_write(const Database& db, WriteAt&& write_at, size_t i) {
  constexpr size_t kFar = 16;
  constexpr size_t kNear = 6;
  constexpr size_t kPeers = 3;
  const Adjacency& adjacency = db.adjacency;
  // An UPDATE leaves the edge lists alone: only a removal's are fetched.
  if (auto [id, removes] = write_at(i + kFar); id != 0) {
    db.nodes.prefetch(id);
    if (removes) {
      adjacency.forward.prefetch(id);
      adjacency.reverse.prefetch(id);
    }
  }
  if (auto [id, removes] = write_at(i + kPeers); id != 0 && removes) {
    prefetch_edge_list(adjacency.forward, id, &adjacency.reverse);
    prefetch_edge_list(adjacency.reverse, id, &adjacency.forward);
  }
  auto [id, removes] = write_at(i + kNear);
  if (id == 0) return;
  if (removes) {
    prefetch_edge_list(adjacency.forward, id, nullptr);
    prefetch_edge_list(adjacency.reverse, id, nullptr);
  }
  // The record's slot spans two cache lines; the lookup reads the first.
  const Node* node = prefetch_node_slot(db.nodes, id);
  if (node == nullptr) return;
  // The key's filter reads the document through, for its last "_key": every line of a
  // document of usual size.
  if (auto bytes = db.payload_store.view(node->payload_offset, node->payload_len)) {
    constexpr size_t kMaxBytes = 16 * 64;
    prefetch_bytes(bytes->data(), std::min(bytes->size(), kMaxBytes));
  }
}

}  // namespace qv
