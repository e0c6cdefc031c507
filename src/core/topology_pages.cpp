// The paged topology seen from the database: records assembled from the mapped files, the
// translation of their list entries into adjacency entries, and the tombstones with which
// remove and unlink take effect on files that cannot change.
#include <fmt/format.h>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/database.h"
#include "geo/geojson.h"

namespace qv {

namespace {

SpatialMeta to_spatial_meta(const SpatialMetaValues& v) {
  return SpatialMeta{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// The parsed metadata of a topology list entry; none without metadata or for a text that is
// not JSON (which the lookups show as no metadata).
std::optional<JsonValue> topology_entry_meta(const Topology& topo, uint32_t number) {
  if (number == kTopologyNone) return std::nullopt;
  std::optional<std::string_view> text = topo.edge_meta_text(number);
  if (!text) return std::nullopt;
  try {
    return parse_json(*text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

bool entry_has_key(const Topology& topo, uint32_t number, std::string_view key) {
  if (number == kTopologyNone) return false;
  std::optional<std::string_view> text = topo.edge_meta_text(number);
  // Most entries carry no key; they are passed over without being parsed.
  if (!text || text->find(kEdgeKeyMember) == std::string_view::npos) return false;
  std::optional<JsonValue> meta = topology_entry_meta(topo, number);
  if (!meta) return false;
  const JsonValue* k = meta->get(kEdgeKeyMember);
  return k != nullptr && k->is_string() && k->as_string() == key;
}

}  // namespace

std::optional<uint64_t> Database::topology_key_target(uint64_t source, uint64_t type_hash,
                                                      std::string_view key) const {
  std::optional<uint64_t> index = topology_node_index(source);
  if (!index) return std::nullopt;
  for (const NeighbourEntry& entry : topology->outgoing(*index)) {
    std::optional<Edge> e = topology_neighbour_edge(entry, *topology);
    if (!e || e->type_hash != type_hash) continue;
    if (topology_tombstones.hides_edge(source, e->peer, type_hash)) continue;
    if (entry_has_key(*topology, entry.meta, key)) return e->peer;
  }
  return std::nullopt;
}

void Database::adopt_topology_edges(uint64_t source, uint64_t target, uint64_t type_hash) {
  std::optional<uint64_t> index = topology_node_index(source);
  if (!index || topology_tombstones.hides_edge(source, target, type_hash)) return;
  std::optional<std::string_view> from = topology->slug(*index);
  if (!from) return;
  std::vector<NeighbourEntry> entries;
  for (const NeighbourEntry& entry : topology->outgoing(*index)) {
    std::optional<Edge> e = topology_neighbour_edge(entry, *topology);
    if (e && e->peer == target && e->type_hash == type_hash) entries.push_back(entry);
  }
  if (entries.empty()) return;
  // The whole triple moves: a tombstone hides every parallel edge of it in the files.
  topology_tombstones.edges.emplace(source, target, type_hash);
  for (const NeighbourEntry& entry : entries) {
    std::optional<std::string_view> to = topology->slug(entry.peer);
    if (!to) continue;
    const std::string& type = topology->dict_edge_types()[entry.edge_type];
    note_edge_endpoints(*from, *to);
    std::optional<JsonValue> meta = topology_entry_meta(*topology, entry.meta);
    if (!meta) {
      adjacency.add_edge(source, target, type_hash, type);
      continue;
    }
    adjacency.set_type_name(type_hash, type);
    if (!meta->is_object()) {
      adjacency.append_edge(source, target, type_hash, adjacency.meta.push(std::move(*meta)));
      continue;
    }
    std::optional<uint64_t> key_hash;
    if (const JsonValue* k = meta->get(kEdgeKeyMember); k != nullptr && k->is_string()) {
      key_hash = seahash(k->as_string());
    }
    auto [attrs, rest] = split_numeric_attrs(adjacency, type_hash, std::move(meta->as_object()));
    uint32_t n = adjacency.meta.push(rest ? JsonValue::object(std::move(*rest)) : JsonValue());
    index_edge_numeric_meta(adjacency, type_hash, n, attrs);
    adjacency.append_edge(source, target, type_hash, n);
    // Parallel edges under one key in the files stay separate edges; the first keeps the key.
    if (key_hash) adjacency.key_index.try_emplace(EdgeKey{source, type_hash, *key_hash}, n);
  }
}

std::optional<uint64_t> Database::topology_node_index(uint64_t id) const {
  if (!topology || topology_tombstones.hides_node(id)) return std::nullopt;
  return topology->node_index(id);
}

std::optional<Node> Database::topology_node(uint64_t id, bool derive_spatial) const {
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
  check_topology_payload(r->payload_offset, r->payload_len);
  if (!topology->has_spatial_file()) {
    // A document that does not decode gets the unknown summary, not none: a checkpoint
    // would write it as one without a geometry.
    if (derive_spatial) {
      if (std::optional<SpatialMeta> m =
              derived_spatial_meta(PayloadLocation{r->payload_offset, r->payload_len})) {
        n.spatial_meta = std::make_unique<SpatialMeta>(*m);
      }
    }
  } else if (std::optional<SpatialMetaValues> m = topology->spatial_meta(*index)) {
    n.spatial_meta = std::make_unique<SpatialMeta>(to_spatial_meta(*m));
  }
  n.payload_offset = r->payload_offset;
  n.payload_len = r->payload_len;
  return n;
}

std::optional<Node> Database::topology_node_for_undo(uint64_t id) {
  try {
    return topology_node(id);
  } catch (const IoError&) {
    spatial_grid.reset();
    return topology_node(id, false);
  }
}

void Database::hide_topology_node(uint64_t id) {
  if (topology && topology->node_index(id)) topology_tombstones.hide(id);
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
  // The id index (checked whole at open) must lead back to the record: a damaged id would
  // send the edge to another node or to none.
  if (topo.node_index(*peer) != entry.peer) {
    throw DamagedFileError(
        fmt::format("damaged topology file: nodes.bin: the id of node {} is not the "
                    "one idx.bin lists",
                    entry.peer));
  }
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
