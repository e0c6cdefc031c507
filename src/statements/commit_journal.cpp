#include "statements/commit_journal.h"

#include <cmath>

#include "common/seahash.h"

namespace qv {

namespace {

void save_list(const absl::flat_hash_map<uint64_t, std::vector<Edge>>& lists, uint64_t id,
               absl::flat_hash_map<uint64_t, std::optional<std::vector<Edge>>>& saved) {
  if (saved.contains(id)) return;  // the first copy is the state before the transaction
  auto it = lists.find(id);
  saved.emplace(id, it == lists.end() ? std::nullopt
                                      : std::optional<std::vector<Edge>>(it->second));
}

void save_node_lists(Database& db, uint64_t id) {
  save_list(db.adjacency.forward, id, db.commit_journal->forward);
  save_list(db.adjacency.reverse, id, db.commit_journal->reverse);
}

void save_meta(Database& db, uint64_t type_hash, uint32_t n) {
  auto& metas = db.commit_journal->metas;
  std::pair<uint64_t, uint32_t> key{type_hash, n};
  if (metas.contains(key)) return;
  CommitJournal::MetaEntry entry;
  entry.stored = db.adjacency.meta.get(n);
  if (auto cols = db.adjacency.meta_columns.find(type_hash);
      cols != db.adjacency.meta_columns.end()) {
    for (const auto& [name, col] : cols->second) {
      entry.columns.emplace_back(name, n < col.values.size() ? col.values[n] : std::nan(""));
    }
  }
  metas.emplace(key, std::move(entry));
}

Node copy_node(const Node& n) {
  Node c;
  c.slug = n.slug;
  c.collection = n.collection;
  if (n.spatial_meta) c.spatial_meta = std::make_unique<SpatialMeta>(*n.spatial_meta);
  c.payload_offset = n.payload_offset;
  c.payload_len = n.payload_len;
  return c;
}

void restore_lists(absl::flat_hash_map<uint64_t, std::vector<Edge>>& lists,
                   absl::flat_hash_map<uint64_t, std::optional<std::vector<Edge>>>& saved) {
  for (auto& [id, list] : saved) {
    if (list) {
      lists.insert_or_assign(id, std::move(*list));
    } else {
      lists.erase(id);
    }
  }
}

}  // namespace

void journal_edge_triple(Database& db, std::string_view from, std::string_view to,
                         std::string_view edge_type) {
  if (db.commit_journal == nullptr) return;
  uint64_t source = seahash(from);
  uint64_t target = seahash(to);
  save_node_lists(db, source);
  save_node_lists(db, target);
  // A keyed link_meta rewrites an existing edge's metadata in place.
  journal_edge_meta(db, from, edge_type);
  std::tuple<uint64_t, uint64_t, uint64_t> triple{source, target, seahash(edge_type)};
  if (db.has_topology() && !db.topology_tombstones.edges.contains(triple)) {
    db.commit_journal->hidden_edges.push_back(triple);
  }
}

void journal_edge_meta(Database& db, std::string_view from, std::string_view edge_type) {
  if (db.commit_journal == nullptr) return;
  uint64_t source = seahash(from);
  uint64_t type_hash = seahash(edge_type);
  auto it = db.adjacency.forward.find(source);
  if (it == db.adjacency.forward.end()) return;
  for (const Edge& e : it->second) {
    if (e.type_hash == type_hash && e.has_store_meta() && e.meta != kNoEdgeMeta) {
      save_meta(db, type_hash, e.meta);
    }
  }
}

void journal_remove(Database& db, std::string_view slug) {
  if (db.commit_journal == nullptr) return;
  uint64_t id = seahash(slug);
  CommitJournal::RemovedDocument doc;
  doc.slug = std::string(slug);
  doc.was_tombstoned = db.topology_tombstones.hides_node(id);
  if (auto it = db.nodes.find(id); it != db.nodes.end()) {
    doc.record = copy_node(it->second);
    doc.in_node_table = true;
  } else if (std::optional<Node> paged = db.topology_node(id)) {
    doc.record = std::move(*paged);
  } else {
    return;  // nothing to remove, nothing to put back
  }
  if (!doc.record.collection.empty()) {
    uint64_t h = seahash(doc.record.collection);
    CommitJournal& j = *db.commit_journal;
    if (!j.members.contains(h)) {
      auto m = db.collections.find(h);
      j.members.emplace(h, m == db.collections.end() ? std::nullopt
                                                     : std::optional<MemberList>(m->second));
      auto n = db.collection_names_by_id.find(h);
      j.collection_names.emplace(h, n == db.collection_names_by_id.end()
                                        ? std::nullopt
                                        : std::optional<std::string>(n->second));
    }
  }
  // Its lists, and its peers' lists, which lose their entries pointing back at it.
  save_node_lists(db, id);
  for (const auto* lists : {&db.adjacency.forward, &db.adjacency.reverse}) {
    if (auto it = lists->find(id); it != lists->end()) {
      for (const Edge& e : it->second) save_node_lists(db, e.peer);
    }
  }
  for (const auto& [field, store] : db.vector_stores) {
    if (std::optional<std::vector<float>> v = store.get(id)) doc.vectors.emplace_back(field, *v);
  }
  db.commit_journal->removed.push_back(std::move(doc));
}

void undo_commit(Database& db, CommitJournal& journal) {
  // Documents, latest removal first.
  for (auto it = journal.removed.rbegin(); it != journal.removed.rend(); ++it) {
    CommitJournal::RemovedDocument& doc = *it;
    uint64_t id = seahash(doc.slug);
    if (!doc.was_tombstoned) db.topology_tombstones.nodes.erase(id);
    const Node& rec = doc.record;
    if (doc.in_node_table) {
      db.nodes.insert_or_assign(id, copy_node(rec));
      db.slug_ids.insert_or_assign(doc.slug, id);
    }
    // A document only the paged topology serves is back once its tombstone is gone; its
    // collection name and sorted-index entries went with the removal all the same.
    if (!rec.collection.empty()) {
      uint64_t h = seahash(rec.collection);
      if (doc.in_node_table) {
        MemberList& members = db.collections[h];
        if (!members.contains(id)) members.append(id);
      }
      db.collection_names_by_id.insert_or_assign(h, rec.collection);
      if (std::optional<JsonValue> payload = db.node_payload(id)) {
        db.sorted_index_add(h, id, *payload, false);
      }
    }
    for (const auto& [field, v] : doc.vectors) db.restore_vector(id, field, v);
  }

  for (auto& [h, list] : journal.members) {
    if (list) {
      db.collections.insert_or_assign(h, std::move(*list));
    } else {
      db.collections.erase(h);
    }
  }
  for (auto& [h, name] : journal.collection_names) {
    if (name) {
      db.collection_names_by_id.insert_or_assign(h, std::move(*name));
    } else {
      db.collection_names_by_id.erase(h);
    }
  }

  // Adjacency lists as they were; the key index follows the restored outgoing lists.
  absl::flat_hash_set<uint64_t> sources;
  for (const auto& [id, list] : journal.forward) sources.insert(id);
  restore_lists(db.adjacency.forward, journal.forward);
  restore_lists(db.adjacency.reverse, journal.reverse);
  for (const auto& [triple, n] : std::vector<std::pair<EdgeKey, uint32_t>>(
           db.adjacency.key_index.begin(), db.adjacency.key_index.end())) {
    if (sources.contains(std::get<0>(triple))) db.adjacency.key_index.erase(triple);
  }
  for (uint64_t source : sources) {
    auto it = db.adjacency.forward.find(source);
    if (it == db.adjacency.forward.end()) continue;
    for (const Edge& e : it->second) {
      if (!e.has_store_meta() || e.meta == kNoEdgeMeta) continue;
      std::optional<JsonValue> stored = db.adjacency.meta.get(e.meta);
      if (auto m = journal.metas.find({e.type_hash, e.meta}); m != journal.metas.end()) {
        stored = m->second.stored;
      }
      if (!stored || !stored->is_object()) continue;
      const JsonValue* key = stored->get(kEdgeKeyMember);
      if (key != nullptr && key->is_string()) {
        db.adjacency.key_index.insert_or_assign(
            EdgeKey{source, e.type_hash, seahash(key->as_string())}, e.meta);
      }
    }
  }

  // Edge metadata rewritten in place.
  for (auto& [key, entry] : journal.metas) {
    auto [type_hash, n] = key;
    db.adjacency.meta.set(n, entry.stored ? std::move(*entry.stored) : JsonValue());
    if (auto cols = db.adjacency.meta_columns.find(type_hash);
        cols != db.adjacency.meta_columns.end()) {
      for (auto& [name, col] : cols->second) {
        double value = std::nan("");
        for (const auto& [saved_name, saved] : entry.columns) {
          if (saved_name == name) value = saved;
        }
        if (n >= col.values.size()) {
          if (std::isnan(value)) continue;
          col.values.resize(size_t{n} + 1, std::nan(""));
        }
        col.values[n] = value;
      }
    }
  }
  for (const auto& triple : journal.hidden_edges) db.topology_tombstones.edges.erase(triple);

  // Every text index is rebuilt by the caller's flush: the removals and restorations above
  // touched them in ways cheaper to redo than to trace.
  for (const auto& [field, index] : db.bm25_indexes) db.deferred_bm25.insert(field);
  for (const auto& [field, store] : db.gin_indexes) db.deferred_gin.insert(field);
  for (const auto& [collection, index] : db.search_indexes) db.deferred_search.insert(collection);
  db.defer_index = 1;
  // The signature index likewise, at once: it has no deferred rebuild.
  if (db.gist_index_built) db.build_gist_index();
}

}  // namespace qv
