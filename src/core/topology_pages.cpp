// The paged topology seen from the database: records assembled from the mapped files, the
// translation of their list entries into adjacency entries, and the tombstones with which
// remove and unlink take effect on files that cannot change.
#include "common/seahash.h"
#include "core/database.h"

namespace qv {

namespace {

SpatialMeta to_spatial_meta(const SpatialMetaValues& v) {
  return SpatialMeta{v[0], v[1], v[2], v[3], v[4], v[5]};
}

}  // namespace

std::optional<uint64_t> Database::topology_node_index(uint64_t id) const {
  if (!topology || topology_tombstones.hides_node(id)) return std::nullopt;
  return topology->node_index(id);
}

std::optional<Node> Database::topology_node(uint64_t id) const {
  std::optional<uint64_t> index = topology_node_index(id);
  if (!index) return std::nullopt;
  std::optional<NodeRecord> r = topology->node_record(*index);
  if (!r) return std::nullopt;
  std::optional<std::string_view> slug = topology->slug(*index);
  if (!slug) return std::nullopt;
  Node n;
  n.slug.assign(*slug);
  const auto& names = topology->dict_collections();
  if (r->collection != kTopologyNone && r->collection < names.size()) {
    n.collection = names[r->collection];
  }
  if (std::optional<SpatialMetaValues> m = topology->spatial_meta(*index)) {
    n.spatial_meta = std::make_unique<SpatialMeta>(to_spatial_meta(*m));
  }
  check_topology_payload(r->payload_offset, r->payload_len);
  n.payload_offset = r->payload_offset;
  n.payload_len = r->payload_len;
  return n;
}

void Database::hide_topology_node(uint64_t id) {
  if (topology && topology->node_index(id)) topology_tombstones.nodes.insert(id);
}

void Database::hide_topology_edges(uint64_t source, uint64_t target, uint64_t type_hash) {
  if (!topology) return;
  // Only a triple the files hold is recorded, so the set stays as small as the unlinks that
  // mattered.
  std::optional<uint64_t> index = topology->node_index(source);
  if (!index) return;
  for (const NeighbourEntry& entry : topology->outgoing(*index)) {
    std::optional<Edge> e = topology_neighbour_edge(entry, *topology);
    if (e && e->peer == target && e->type_hash == type_hash) {
      topology_tombstones.edges.emplace(source, target, type_hash);
      return;
    }
  }
}

std::optional<Edge> topology_neighbour_edge(const NeighbourEntry& entry, const Topology& topo) {
  std::optional<uint64_t> peer = topo.node_id(entry.peer);
  if (!peer) return std::nullopt;
  if (entry.edge_type >= topo.edge_type_hashes().size()) return std::nullopt;
  return Edge{*peer, topo.edge_type_hashes()[entry.edge_type], entry.meta};
}

std::vector<Edge> collect_neighbour_entries(std::span<const NeighbourEntry> entries,
                                            const Topology& topo) {
  std::vector<Edge> out;
  out.reserve(entries.size());
  for (const NeighbourEntry& entry : entries) {
    if (std::optional<Edge> e = topology_neighbour_edge(entry, topo)) out.push_back(*e);
  }
  return out;
}

}  // namespace qv
