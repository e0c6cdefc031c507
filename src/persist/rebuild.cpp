#include "persist/rebuild.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/list_routines.h"

namespace qv {

namespace {

bool is_current(const TableSchema& t, std::string_view kind, const std::string& field,
                uint32_t version) {
  std::string key = std::string(kind) + ":" + field;
  auto it = t.indexes.build_versions.find(key);
  return it != t.indexes.build_versions.end() && it->second == version;
}

void restore_node(Database& db, SnapNode& rec, bool disk_backed) {
  if (disk_backed) {
    if (!rec.payload_offset || !rec.payload_len) return;
    // A shorter "payloads.bin" would serve, for this document, what the replay appends there.
    check_payload_inside(db.payload_store, *rec.payload_offset, *rec.payload_len);
    uint64_t id = seahash(rec.slug);
    auto [it, fresh] = db.nodes.try_emplace(id);
    db.note_graph_change();
    Node& n = it->second;
    n.slug = rec.slug;
    n.collection = rec.collection.value_or("");
    n.spatial_meta = rec.spatial_meta ? std::make_unique<SpatialMeta>(*rec.spatial_meta) : nullptr;
    n.payload_offset = *rec.payload_offset;
    n.payload_len = *rec.payload_len;
    db.foreign_members.note(id, n.slug, n.collection);
    if (!n.collection.empty()) {
      uint64_t cid = seahash(n.collection);
      MemberList& members = db.collections[cid];
      // A repeated record replaces its node; only then can the id be listed already.
      if (fresh || !members.contains(id)) members.append(id);
      db.collection_names_by_id.try_emplace(cid, n.collection);
    }
    return;
  }
  if (!rec.payload) return;
  std::string text = write_json_value(*rec.payload);
  try {
    db.apply_put(rec.slug, text, parse_json(text));
  } catch (const JsonError&) {
    // A payload that is not an object, or a slug colliding with another: the record is lost.
  }
}

void restore_edge(Database& db, SnapEdge& e) {
  if (e.meta) {
    try {
      db.insert_edge(e.from, e.to, e.edge_type, write_json_value(*e.meta));
    } catch (const JsonError&) {
    }
    return;
  }
  db.note_edge_endpoints(e.from, e.to);
  db.adjacency.add_edge(seahash(e.from), seahash(e.to), seahash(e.edge_type), e.edge_type);
}

}  // namespace

SnapshotIndexState restore_from_snapshot(Database& db, Snapshot snap, bool graph_from_snapshot) {
  SnapshotIndexState state;
  if (graph_from_snapshot) {
    db.reserve_documents(snap.nodes.size());
    for (SnapNode& rec : snap.nodes) restore_node(db, rec, snap.is_disk_backed);
  }
  snap.nodes.clear();
  snap.nodes.shrink_to_fit();
  for (SnapEdge& e : snap.edges) restore_edge(db, e);
  if (snap.schemas) {
    for (TableSchema& t : *snap.schemas) {
      std::string name = t.collection;
      db.schemas.insert_or_assign(std::move(name), std::move(t));
    }
  }
  // The views' definitions only: their documents are the graph's.
  if (snap.views) {
    for (SnapView& v : *snap.views) {
      db.views.insert_or_assign(std::move(v.name),
                                MaterializedView{std::move(v.query_text), v.autoindex,
                                                 std::move(v.match_head)});
    }
  }
  // Vectors the snapshot itself carries go into the stores (their files, when writable).
  if (!snap.has_vector_files && snap.vectors) {
    for (const SnapVector& v : *snap.vectors) db.apply_put_vector(v.slug, v.field, v.data);
  }
  if (snap.hnsw_indexes) {
    for (SnapHnsw& h : *snap.hnsw_indexes) {
      const uint64_t m = std::max<uint64_t>(h.m, 2);
      if (h.version == kSnapHnswVersion) {
        db.hnsw_indexes.insert_or_assign(h.field, std::move(h.graph));
        db.hnsw_params.insert_or_assign(h.field, std::pair{m, h.ef_construction});
        db.hnsw_metrics.insert_or_assign(h.field, h.metric);
      } else {
        state.hnsw_to_rebuild.emplace_back(h.field, m, h.ef_construction, h.metric);
      }
    }
  }
  if (snap.btree_indexes) {
    state.had_btree_records = true;
    for (SnapBtree& b : *snap.btree_indexes) {
      // Stable, so that of equal keys the last entry wins below.
      std::stable_sort(b.entries.begin(), b.entries.end(),
                       [](const BtreeEntry& x, const BtreeEntry& y) { return x.first < y.first; });
      SortedIndex index;
      for (BtreeEntry& e : b.entries)
        index.insert_or_assign(std::move(e.first), std::move(e.second));
      db.btree_indexes.insert_or_assign(SortedIndexId{b.collection_hash, std::move(b.field)},
                                        std::move(index));
    }
  }
  return state;
}

void rebuild_stale_indexes(Database& db, const SnapshotIndexState& state) {
  std::vector<std::pair<std::string, std::string>> ranges;
  std::vector<std::string> bm25;
  std::vector<std::string> gin;
  absl::flat_hash_set<std::string> seen_bm25;
  absl::flat_hash_set<std::string> seen_gin;
  for (const auto& [name, t] : db.schemas) {
    for (const std::string& f : t.indexes.range) {
      if (state.had_btree_records && is_current(t, "btree", f, 1)) continue;
      ranges.emplace_back(name, f);
    }
    for (const std::string& f : t.indexes.bm25) {
      if (!is_current(t, "bm25", f, 1) && seen_bm25.insert(f).second) bm25.push_back(f);
    }
    for (const std::string& f : t.indexes.fulltext) {
      if (!is_current(t, "gin", f, 3) && seen_gin.insert(f).second) gin.push_back(f);
    }
  }
  // A damaged document leaves the field without an index rather than the directory
  // unopenable: its queries read the documents and refuse that one, and the next open tries
  // the build again.
  for (const auto& [table, field] : ranges) db.try_index_sorted_fields(table, field);
  for (const std::string& f : bm25) db.rebuild_bm25_index(f);
  for (const std::string& f : gin) db.rebuild_gin_index(f);
}

// The graphs: taken as the snapshot stored them while the replay changed nothing, else
// rebuilt; a declared field with vectors but no graph is built too.
void open_hnsw_indexes(Database& db, const SnapshotIndexState& state, bool changed) {
  if (changed) {
    db.rebuild_hnsw_indexes();
    return;
  }
  for (const auto& [field, m, ef, metric] : state.hnsw_to_rebuild) {
    try {
      db.rebuild_hnsw_index(field, m, ef, metric);
    } catch (const IoError&) {
    }
  }
  for (const HnswFieldParams& p : collect_hnsw_fields(db.schemas, db.hnsw_params)) {
    if (db.hnsw_indexes.contains(p.field) || !db.vector_stores.contains(p.field)) continue;
    try {
      db.rebuild_hnsw_index_as_recorded(p.field);
    } catch (const IoError&) {
    }
  }
}

}  // namespace qv
