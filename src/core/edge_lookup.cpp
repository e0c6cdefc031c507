// The read side of the graph: a node's edge lists and an edge's metadata.
#include "core/database.h"

namespace qv {

namespace {

std::optional<std::span<const Edge>> slice_of(
    const std::optional<CompactEdgeList>& compact,
    const absl::flat_hash_map<uint64_t, std::vector<Edge>>& lists, uint64_t id) {
  if (compact) return compact->find(id);
  auto it = lists.find(id);
  if (it == lists.end()) return std::nullopt;
  return std::span<const Edge>(it->second);
}

}  // namespace

std::optional<std::span<const Edge>> Database::outgoing_edge_slice(const Adjacency& adj,
                                                                   uint64_t id) {
  return slice_of(adj.compact_forward, adj.forward, id);
}

std::optional<std::span<const Edge>> Database::incoming_edge_slice(const Adjacency& adj,
                                                                   uint64_t id) {
  return slice_of(adj.compact_reverse, adj.reverse, id);
}

std::optional<EdgeList> Database::adjacent_edges(uint64_t id) const {
  std::optional<std::span<const Edge>> m = outgoing_edge_slice(adjacency, id);
  // seam: with a paged topology open, the node's "adj_fwd" entries (collect_neighbour_entries
  // of Topology::neighbours) come first in a new list, each with the topology bit set in
  // its meta, followed by the in-memory entries.
  if (!m) return std::nullopt;
  return EdgeList(*m);
}

std::optional<EdgeList> Database::collect_node_edges(uint64_t id) const {
  std::optional<std::span<const Edge>> m = incoming_edge_slice(adjacency, id);
  // seam: the paged topology's "adj_rev" entries, merged as in adjacent_edges.
  if (!m) return std::nullopt;
  return EdgeList(*m);
}

std::optional<JsonValue> Database::edge_meta_json(uint32_t meta) const {
  if (meta == kNoEdgeMeta) return std::nullopt;
  if ((meta & kTopologyMetaBit) == 0) return adjacency.meta.get(meta);
  // seam: the topology's edge metadata entry (meta without the topology bit), parsed as
  // JSON; no topology is open yet, so there is none.
  return std::nullopt;
}

std::optional<JsonValue> Database::edge_metadata(const Edge& edge) const {
  std::optional<JsonValue> stored = edge_meta_json(edge.meta);
  JsonValue::Object obj;
  // A stored value that is not an object is not shown.
  if (stored && stored->is_object()) obj = std::move(stored->as_object());
  if (edge.has_store_meta()) {
    if (auto cols = adjacency.meta_columns.find(edge.type_hash);
        cols != adjacency.meta_columns.end()) {
      for (const auto& [name, col] : cols->second) {
        if (auto v = col.value_at(edge.meta)) obj.insert_or_assign(name, std::move(*v));
      }
    }
  }
  if (obj.empty()) return std::nullopt;
  return JsonValue::object(std::move(obj));
}

}  // namespace qv
