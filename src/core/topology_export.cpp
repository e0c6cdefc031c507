/*
 * Gathers the live graph into one snapshot and writes it as topology files. Documents come first,
 * from the node table and then from the paged topology where the table has no entry for the id.
 * Their ids form the set against which edges are then judged, so the node pass has to be complete
 * before the first edge is looked at. Paged edges missing an endpoint are dropped, while adjacency
 * edges in that state are set apart as loose. The database is only read.
 */
#include "core/topology_export.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/json_writer.h"
#include "geo/geojson.h"

namespace qv {

namespace {

SpatialMetaValues to_values(const SpatialMeta& m) {
  return {m.centroid_lat, m.centroid_lon, m.bbox_min_lat,
          m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon};
}

std::optional<std::string> meta_text(const Database& db, const Edge& e) {
  std::optional<JsonValue> meta = edge_meta_value(db, e);
  if (!meta) return std::nullopt;
  return write_json_value(*meta);
}

}  // namespace

std::string edge_type_name(const Database& db, uint64_t type_hash) {
  // An unregistered hash is zero-padded to a fixed width: 0x2a gives "000000000000002a".
  if (const std::string* name = db.adjacency.type_name(type_hash)) return *name;
  return fmt::format("{:016x}", type_hash);
}

std::optional<JsonValue> edge_meta_value(const Database& db, const Edge& e) {
  if (e.meta == kNoEdgeMeta) return std::nullopt;
  // Metadata that is not an object is stored whole; an object is shown with its columns.
  std::optional<JsonValue> stored = db.edge_meta_json(e.meta);
  // A stored null falls through to the object form below, as does a reference that yields no
  // value.
  if (stored && !stored->is_object() && !stored->is_null()) return stored;
  return db.edge_metadata(e);
}

TopologyInput collect_topology_input(const Database& db) {
  TopologyInput in;
  // An upper bound: a document both in the table and in the mapped files is counted twice here but
  // emitted once.
  in.nodes.reserve(db.nodes.size() + (db.topology ? db.topology->node_count() : 0));
  for (const auto& [id, node] : db.nodes) {
    TopoNode& t = in.nodes.emplace_back();
    if (node.spatial_meta) t.spatial_meta = to_values(*node.spatial_meta);
    t.slug = node.slug;
    t.collection = node.collection;
    t.id = id;
    t.payload_offset = node.payload_offset;
    t.payload_len = node.payload_len;
  }
  const Topology* topo = db.topology ? &*db.topology : nullptr;
  const TopologyTombstones& gone = db.topology_tombstones;
  if (topo != nullptr) {
    // Summaries of a spatial file set aside as damaged are derived from the documents again,
    // as the open derives them; writing none would lose them for good.
    const bool summaries_in_file = topo->has_spatial_file();
    for (uint64_t i = 0; i < topo->node_count(); ++i) {
      std::optional<uint64_t> id = topo->node_id(i);
      // The node table's record wins over the mapped one, so an id never appears twice in the
      // output.
      if (!id || db.nodes.contains(*id) || gone.hides_node(*id)) continue;
      std::optional<NodeRecord> r = topo->node_record(i);
      std::optional<std::string_view> slug = topo->slug(i);
      if (!r || !slug) continue;
      TopoNode& t = in.nodes.emplace_back();
      if (summaries_in_file) {
        t.spatial_meta = topo->spatial_meta(i);
      } else if (std::optional<SpatialMeta> m = db.derived_spatial_meta(
                     PayloadLocation{r->payload_offset, r->payload_len})) {
        t.spatial_meta = to_values(*m);
      }
      t.slug.assign(*slug);
      // A number outside the dictionary leaves the collection name empty and still keeps the
      // document.
      if (r->collection != kTopologyNone && r->collection < topo->dict_collections().size()) {
        t.collection = topo->dict_collections()[r->collection];
      }
      t.id = *id;
      t.payload_offset = r->payload_offset;
      t.payload_len = r->payload_len;
    }
  }
  std::sort(in.nodes.begin(), in.nodes.end(),
            [](const TopoNode& a, const TopoNode& b) { return a.id < b.id; });
  absl::flat_hash_set<uint64_t> kept;
  kept.reserve(in.nodes.size());
  for (const TopoNode& t : in.nodes) kept.insert(t.id);

  if (topo != nullptr) {
    for (uint64_t g = 0; g < topo->node_count(); ++g) {
      std::optional<uint64_t> from = topo->node_id(g);
      // An id can be both kept and hidden, since table nodes are taken without asking the
      // tombstones. The edges the files hold for such a source must not come back with it.
      if (!from || !kept.contains(*from) || gone.hides_node(*from)) continue;
      for (const NeighbourEntry& entry : topo->outgoing(g)) {
        std::optional<Edge> e = topology_neighbour_edge(entry, *topo);
        // The files hold edges between their own documents only, so a peer outside `kept`
        // was removed since the open.
        if (!e || !kept.contains(e->peer) || gone.hides_edge(*from, e->peer, e->type_hash)) {
          continue;
        }
        // Has to precede meta_text, which looks the metadata up through this reference.
        e->meta = topology_meta_ref(e->meta);
        in.edges.push_back(
            {topo->dict_edge_types()[entry.edge_type], meta_text(db, *e), *from, e->peer});
      }
    }
  }
  for (const auto& [source, list] : db.adjacency.forward) {
    bool source_kept = kept.contains(source);
    for (const Edge& e : list) {
      // Both ends must hold a document: with 7 kept and 9 not, an edge 7 to 9 goes to the loose
      // list, and so does 9 to 7.
      if (source_kept && kept.contains(e.peer)) {
        in.edges.push_back({edge_type_name(db, e.type_hash), meta_text(db, e), source, e.peer});
      } else {
        in.loose.push_back(
            {source, e.peer, edge_type_name(db, e.type_hash), edge_meta_value(db, e)});
      }
    }
  }
  return in;
}

void write_topology_files(const Database& db, const std::string& dir) {
  TopologyInput in = collect_topology_input(db);
  // The loose edges are not passed on; a caller that needs them takes them from
  // collect_topology_input.
  write_topology_file_set(dir, Topology::write(in.nodes, in.edges));
}

}  // namespace qv
