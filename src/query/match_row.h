// MatchRow: the ids of one match of a MATCH pattern's hop chain, as expansion produces it
// and the row builders read it. The name-to-value map built from it is `BindingRow`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// The slot of a hop that recorded no edge metadata.
inline constexpr uint32_t kNoHopEdgeSlot = 0xFFFFFFFF;

struct MatchRow {
  uint64_t start_id = 0;
  // The node each hop bound, one entry per hop in hop order.
  std::vector<uint64_t> hop_ids;
  // Slugs of the nodes along the path, the start first; empty when not recorded.
  std::vector<std::string> path_slugs;
  // Per hop: the position along the path of the node it bound (where its segment ends).
  std::vector<uint64_t> segment_ends;
  // Per hop: the metadata reference of the edge a single hop took, kNoHopEdgeSlot for a
  // variable-length hop; empty when not recorded.
  std::vector<uint32_t> hop_edge_slots;
  bool operator==(const MatchRow&) const = default;
};

}  // namespace qv
