#include "persist/snapshot_build.h"

#include <algorithm>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "fmt/format.h"

namespace qv {

namespace {

std::optional<std::string> slug_of_endpoint(const Database& db, uint64_t id) {
  if (auto it = db.nodes.find(id); it != db.nodes.end()) return it->second.slug;
  if (auto it = db.endpoint_slugs.find(id); it != db.endpoint_slugs.end()) return it->second;
  return std::nullopt;
}

std::optional<JsonValue> edge_meta_value(const Database& db, const Edge& e) {
  if (e.meta == kNoEdgeMeta) return std::nullopt;
  // Metadata that is not an object is stored whole; an object is shown with its columns.
  std::optional<JsonValue> stored = db.edge_meta_json(e.meta);
  if (stored && !stored->is_object() && !stored->is_null()) return stored;
  return db.edge_metadata(e);
}

}  // namespace

std::string edge_type_name(const Database& db, uint64_t type_hash) {
  if (const std::string* name = db.adjacency.type_name(type_hash)) return *name;
  return fmt::format("{:016x}", type_hash);
}

GraphLists collect_graph_lists(const Database& db,
                               const absl::flat_hash_map<uint64_t, PayloadLocation>* relocated) {
  GraphLists out;
  out.nodes.reserve(db.nodes.size());
  for (const auto& [id, node] : db.nodes) {
    TopoNode t;
    t.id = id;
    t.slug = node.slug;
    t.collection = node.collection;
    t.payload_offset = node.payload_offset;
    t.payload_len = node.payload_len;
    if (relocated != nullptr) {
      if (auto it = relocated->find(id); it != relocated->end()) {
        t.payload_offset = it->second.offset;
        t.payload_len = it->second.length;
      }
    }
    if (node.spatial_meta) {
      const SpatialMeta& m = *node.spatial_meta;
      t.spatial_meta = SpatialMetaValues{m.centroid_lat, m.centroid_lon, m.bbox_min_lat,
                                         m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon};
    }
    out.nodes.push_back(std::move(t));
  }
  std::sort(out.nodes.begin(), out.nodes.end(),
            [](const TopoNode& a, const TopoNode& b) { return a.id < b.id; });

  for (const auto& [source, list] : db.adjacency.forward) {
    bool source_known = db.nodes.contains(source);
    for (const Edge& e : list) {
      std::optional<JsonValue> meta = edge_meta_value(db, e);
      std::string type = edge_type_name(db, e.type_hash);
      if (source_known && db.nodes.contains(e.peer)) {
        TopoEdge t;
        t.from = source;
        t.to = e.peer;
        t.edge_type = std::move(type);
        if (meta) t.meta = write_json_value(*meta);
        out.edges.push_back(std::move(t));
        continue;
      }
      // Linking checks no document, so such an edge is legal; it is kept by slug.
      std::optional<std::string> from = slug_of_endpoint(db, source);
      std::optional<std::string> to = slug_of_endpoint(db, e.peer);
      if (!from || !to) continue;
      out.dangling.push_back(
          SnapEdge{std::move(*from), std::move(*to), std::move(type), std::move(meta)});
    }
  }
  return out;
}

Snapshot build_snapshot(const Database& db, std::vector<SnapEdge> dangling) {
  Snapshot s;
  s.version = kSnapshotJsonVersion;
  s.is_disk_backed = db.payload_store.file_backed();
  s.topology_in_files = s.is_disk_backed;
  // seam: has_vector_files and `vectors` follow the vector stores, and `hnsw_indexes` the
  // HNSW graphs, once the database holds them; until then there are none to record.
  s.has_vector_files = false;
  s.edges = std::move(dangling);
  std::vector<TableSchema> schemas;
  schemas.reserve(db.schemas.size());
  for (const auto& [name, schema] : db.schemas) schemas.push_back(schema);
  s.schemas = std::move(schemas);
  if (s.is_disk_backed && !db.btree_indexes.empty()) {
    std::vector<SnapBtree> btrees;
    btrees.reserve(db.btree_indexes.size());
    for (const auto& [key, index] : db.btree_indexes) {
      SnapBtree b;
      b.collection_hash = key.first;
      b.field = key.second;
      b.entries.reserve(index.size());
      for (const auto& [k, ids] : index) b.entries.emplace_back(k, ids);
      btrees.push_back(std::move(b));
    }
    s.btree_indexes = std::move(btrees);
  }
  return s;
}

}  // namespace qv
