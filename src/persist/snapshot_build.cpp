/*
 * Gathers from the live database what a checkpoint stores. collect_graph_lists splits the graph
 * into nodes, edges between documents, and dangling edges; the last are then handed to
 * build_snapshot, which adds the catalog and the index records. Both take the database as const
 * and return copies, so the result does not change with it later.
 */
#include "persist/snapshot_build.h"

#include <algorithm>
#include <utility>

namespace qv {

namespace {

// The slug of an edge endpoint: its document's, else the one noted when the edge was added.
std::optional<std::string> slug_of_endpoint(const Database& db, uint64_t id) {
  if (NodeRef n = db.node(id)) return n->slug;
  if (auto it = db.endpoint_slugs.find(id); it != db.endpoint_slugs.end()) return it->second;
  return std::nullopt;
}

}  // namespace

GraphLists collect_graph_lists(const Database& db,
                               const absl::flat_hash_map<uint64_t, PayloadLocation>* relocated) {
  TopologyInput in = collect_topology_input(db);
  GraphLists out;
  out.nodes = std::move(in.nodes);
  out.edges = std::move(in.edges);
  // Offset and length are replaced together: a node at offset 100 whose entry says 0 is written
  // with 0. Ids without an entry keep their location.
  if (relocated != nullptr) {
    for (TopoNode& t : out.nodes) {
      if (auto it = relocated->find(t.id); it != relocated->end()) {
        t.payload_offset = it->second.offset;
        t.payload_len = it->second.length;
      }
    }
  }
  for (LooseEdge& e : in.loose) {
    // Linking checks no document, so such an edge is legal; it is kept by slug.
    std::optional<std::string> from = slug_of_endpoint(db, e.from);
    std::optional<std::string> to = slug_of_endpoint(db, e.to);
    // Both slugs are needed because restore_edge gets the ids back by hashing them.
    if (!from || !to) continue;
    out.dangling.push_back(
        SnapEdge{std::move(*from), std::move(*to), std::move(e.edge_type), std::move(e.meta)});
  }
  return out;
}

// The node list stays empty here, and wal_start and file_checks stay unset.
Snapshot build_snapshot(const Database& db, std::vector<SnapEdge> dangling) {
  Snapshot s;
  s.version = kSnapshotJsonVersion;
  s.is_disk_backed = db.payload_store.file_backed();
  s.topology_in_files = s.is_disk_backed;
  // The checkpoint writes every store into its vector file, so the snapshot carries none;
  // without a store there are no vector files either.
  s.has_vector_files = !db.vector_stores.empty();
  if (!db.hnsw_indexes.empty()) {
    std::vector<SnapHnsw> graphs;
    graphs.reserve(db.hnsw_indexes.size());
    for (const auto& [field, graph] : db.hnsw_indexes) {
      SnapHnsw rec;
      rec.field = field;
      // The current version makes restore_from_snapshot take the graph as stored instead of
      // queueing it for a rebuild.
      rec.version = kSnapHnswVersion;
      if (auto p = db.hnsw_params.find(field); p != db.hnsw_params.end()) {
        rec.m = p->second.first;
        rec.ef_construction = p->second.second;
      } else {
        // Without recorded parameters the graph's own m is used, and ef_construction keeps the
        // record's default.
        rec.m = graph.m;
      }
      if (auto mt = db.hnsw_metrics.find(field); mt != db.hnsw_metrics.end()) rec.metric = mt->second;
      rec.graph = graph;
      graphs.push_back(std::move(rec));
    }
    s.hnsw_indexes = std::move(graphs);
  }
  s.edges = std::move(dangling);
  std::vector<TableSchema> schemas;
  schemas.reserve(db.schemas.size());
  for (const auto& [name, schema] : db.schemas) schemas.push_back(schema);
  s.schemas = std::move(schemas);
  if (!db.views.empty()) {
    std::vector<SnapView> views;
    views.reserve(db.views.size());
    for (const auto& [name, view] : db.views) {
      views.push_back(SnapView{name, view.query_text, view.match_head, view.autoindex});
    }
    // In name order: the same definitions give the same text.
    std::sort(views.begin(), views.end(),
              [](const SnapView& a, const SnapView& b) { return a.name < b.name; });
    s.views = std::move(views);
  }
  // Without this list, rebuild_stale_indexes rebuilds every range field. With it, fields whose
  // build version is current are skipped, so an index left out here would not be built at the next
  // open.
  if (s.is_disk_backed && db.has_sorted_indexes()) {
    std::vector<SnapBtree> btrees;
    btrees.reserve(db.btree_indexes.size() + db.field_index_files.size());
    for (const auto& [key, index] : db.btree_indexes) {
      SnapBtree b;
      b.collection_hash = key.first;
      b.field = key.second;
      b.entries.reserve(index.size());
      for (const auto& [k, ids] : index) b.entries.emplace_back(k, ids);
      btrees.push_back(std::move(b));
    }
    // Indexes held in files join the same list, their keys converted to the in-memory form. Entry
    // order does not matter, since restore_from_snapshot sorts them.
    for (const auto& [key, file] : db.field_index_files) {
      SnapBtree b;
      b.collection_hash = key.first;
      b.field = key.second;
      for (FieldIndexEntry& e : file.entries(false)) {
        b.entries.emplace_back(index_key_from_file(e.first), std::move(e.second));
      }
      btrees.push_back(std::move(b));
    }
    s.btree_indexes = std::move(btrees);
  }
  return s;
}

}  // namespace qv
