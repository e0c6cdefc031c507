#include "statements/commit_journal.h"

#include <cmath>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/json_members.h"
#include "statements/catalog.h"

namespace qv {

namespace {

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

// The metadata of every edge of `source` of the type.
void save_metas_of(Database& db, uint64_t source, uint64_t type_hash) {
  auto it = db.adjacency.forward.find(source);
  if (it == db.adjacency.forward.end()) return;
  for (const Edge& e : it->second) {
    if (e.type_hash == type_hash && e.has_store_meta() && e.meta != kNoEdgeMeta) {
      save_meta(db, type_hash, e.meta);
    }
  }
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

// The collection's member list and name before the transaction first touched them.
void save_collection(Database& db, std::string_view collection) {
  if (collection.empty()) return;
  CommitJournal& j = *db.commit_journal;
  // Saved once is saved for the whole transaction: nothing takes a saved list out again.
  if (collection == j.last_saved_collection) return;
  uint64_t h = seahash(collection);
  j.last_saved_collection.assign(collection);
  if (j.members.contains(h)) return;
  auto [saved, fresh] = j.member_ids.try_emplace(h);
  if (!fresh) return;
  if (auto m = db.collections.find(h); m != db.collections.end()) {
    saved->second = m->second.to_vector();
  }
  auto n = db.collection_names_by_id.find(h);
  j.collection_names.emplace(h, n == db.collection_names_by_id.end()
                                    ? std::nullopt
                                    : std::optional<std::string>(n->second));
  j.dropped_topology_names.emplace(h, db.dropped_topology_collections.contains(h));
}

void save_vector(Database& db, std::string_view field, uint64_t id) {
  auto& vectors = db.commit_journal->vectors;
  std::pair<std::string, uint64_t> key{std::string(field), id};
  if (vectors.contains(key)) return;
  std::optional<std::vector<float>> old;
  if (auto it = db.vector_stores.find(absl_view(field)); it != db.vector_stores.end()) {
    old = it->second.get(id);
  }
  if (old) vectors.emplace(std::move(key), std::move(old));
}

// The version of a document that shows again after an undo step: its collection
// membership, sorted-index entries and grid cells, as a put of it adds them.
void show_again(Database& db, uint64_t id, const Node& rec, bool add_member) {
  db.foreign_members.note(id, rec.slug, rec.collection);
  if (!rec.collection.empty()) {
    uint64_t h = seahash(rec.collection);
    if (add_member) {
      MemberList& members = db.collections[h];
      if (!members.contains(id)) members.append(id);
    }
    db.collection_names_by_id.insert_or_assign(h, rec.collection);
    db.sorted_index_add_stored(h, id, {rec.payload_offset, rec.payload_len});
  }
  if (db.spatial_grid && rec.spatial_meta) {
    db.spatial_grid->insert(id, *rec.spatial_meta);
    db.spatial_grid->store_entry(id, *rec.spatial_meta);
  }
}

void undo_put(Database& db, const CommitJournal& journal, const CommitJournal::DocumentStep& step) {
  const uint64_t id = step.id;
  // The version the put wrote goes: its index entries, and its record unless an older one
  // takes its place.
  if (auto it = db.nodes.find(id); it != db.nodes.end()) {
    const Node& cur = it->second;
    if (!cur.collection.empty()) {
      uint64_t h = seahash(cur.collection);
      if (auto m = db.collections.find(h); m != db.collections.end()) m->second.remove(id);
      db.sorted_index_remove(h, id, {cur.payload_offset, cur.payload_len});
    }
    if (!step.in_node_table) {
      db.foreign_members.forget(id);
      db.nodes.erase(it);
    }
  }
  if (db.spatial_grid) db.spatial_grid->remove(id);
  if (step.in_node_table) {
    const Node& record = journal.records[step.record];
    db.nodes.insert_or_assign(id, copy_node(record));
    show_again(db, id, record, true);
  } else if (std::optional<Node> paged = db.topology_node_for_undo(id)) {
    show_again(db, id, *paged, false);
  }
}

void undo_remove(Database& db, const CommitJournal& journal, const CommitJournal::DocumentStep& doc) {
  const uint64_t id = doc.id;
  const Node& record = journal.records[doc.record];
  if (!doc.was_tombstoned) db.topology_tombstones.reveal(id);
  if (doc.in_node_table) {
    db.nodes.insert_or_assign(id, copy_node(record));
  }
  // A document only the paged topology serves is back once its tombstone is gone; its
  // collection name and sorted-index entries went with the removal all the same.
  if (!doc.in_node_table) {
    if (std::optional<Node> paged = db.topology_node_for_undo(id)) {
      show_again(db, id, *paged, false);
      return;
    }
  }
  show_again(db, id, record, doc.in_node_table);
}

// Vectors removals took out are put back; the graphs of their fields are rebuilt.
void undo_vectors(Database& db, CommitJournal& journal) {
  absl::flat_hash_set<std::string> fields;
  for (auto& [key, old] : journal.vectors) {
    auto it = db.vector_stores.find(key.first);
    if (it == db.vector_stores.end()) continue;
    VectorStore& store = it->second;
    if (old) {
      store.put(key.second, std::move(*old));
    } else {
      store.remove(key.second);
    }
    fields.insert(key.first);
  }
  for (const std::string& field : fields) {
    db.vectors_changed = 1;
    db.compact_vector_indexes.erase(field);
    if (!db.hnsw_indexes.contains(field) && !db.vector_field_indexed(field)) continue;
    try {
      db.rebuild_hnsw_index_as_recorded(field);
    } catch (const IoError&) {
      db.hnsw_indexes.erase(field);  // no vectors left to build from
    }
  }
}

}  // namespace

void journal_edge_triple(Database& db, std::string_view from, std::string_view to,
                         std::string_view edge_type) {
  if (db.commit_journal == nullptr) return;
  uint64_t source = seahash(from);
  uint64_t target = seahash(to);
  uint64_t type_hash = seahash(edge_type);
  // An edge brought out of the paged files may have its metadata rewritten in place.
  save_metas_of(db, source, type_hash);
  std::tuple<uint64_t, uint64_t, uint64_t> triple{source, target, type_hash};
  if (db.has_topology() && !db.topology_tombstones.edges.contains(triple)) {
    db.commit_journal->hidden_edges.push_back(triple);
  }
}

void journal_edge_meta(Database& db, std::string_view from, std::string_view edge_type) {
  if (db.commit_journal == nullptr) return;
  save_metas_of(db, seahash(from), seahash(edge_type));
}

namespace {

// journal_remove of the document `slug` (id `id`), whose record in the node table is
// `record` (null when the table holds none).
void journal_removal(Database& db, std::string_view slug, uint64_t id, const Node* record) {
  CommitJournal& j = *db.commit_journal;
  CommitJournal::DocumentStep doc;
  doc.id = id;
  doc.was_tombstoned = db.topology_tombstones.hides_node(id);
  if (record != nullptr) {
    j.records.push_back(copy_node(*record));
    doc.in_node_table = true;
  } else if (std::optional<Node> paged = db.topology_node(id, false)) {
    // Its summary is derived again if the undo needs it.
    j.records.push_back(std::move(*paged));
  } else {
    return;  // nothing to remove, nothing to put back
  }
  doc.record = static_cast<uint32_t>(j.records.size() - 1);
  save_collection(db, j.records.back().collection);
  // Its vectors go with it, those this transaction staged included. A disk store's record
  // may lie past its mapping, so the store is asked by its index (get), not its mapping.
  for (const auto& [field, store] : db.vector_stores) save_vector(db, field, id);
  std::erase_if(db.commit_journal->staged_vectors,
                [&](const StagedVector& v) { return v.slug == slug; });
  db.commit_journal->documents.push_back(std::move(doc));
}

}  // namespace

void journal_remove(Database& db, std::string_view slug) {
  if (db.commit_journal == nullptr) return;
  const uint64_t id = seahash(slug);
  auto it = db.nodes.find(id);
  journal_removal(db, slug, id, it != db.nodes.end() ? &it->second : nullptr);
}

void journal_remove_record(Database& db, std::string_view slug, uint64_t id, const Node& record) {
  if (db.commit_journal != nullptr) journal_removal(db, slug, id, &record);
}

namespace {

void journal_put_step(Database& db, uint64_t id, std::optional<std::string_view> collection) {
  CommitJournal& j = *db.commit_journal;
  CommitJournal::DocumentStep step;
  step.id = id;
  step.is_put = true;
  step.was_tombstoned = db.topology_tombstones.hides_node(id);
  if (auto it = db.nodes.find(id); it != db.nodes.end()) {
    j.records.push_back(copy_node(it->second));
    step.record = static_cast<uint32_t>(j.records.size() - 1);
    step.in_node_table = true;
    save_collection(db, j.records.back().collection);
  } else if (!db.has_topology()) {
    // Only the paged files serve a document the node table lacks: a database without
    // them is not asked for one (a put of a new document asks it every time).
  } else if (std::optional<Node> paged = db.topology_node(id, false)) {
    save_collection(db, paged->collection);
  }
  if (collection) save_collection(db, *collection);  // the one the new version joins
  db.commit_journal->documents.push_back(std::move(step));
}

}  // namespace

void journal_put(Database& db, std::string_view slug, std::string_view text) {
  if (db.commit_journal == nullptr) return;
  std::optional<std::string> collection;
  if (std::optional<std::string_view> raw = find_top_level_member(text, "_collection")) {
    try {
      JsonValue v = parse_json(*raw);
      if (v.is_string()) collection = v.as_string();
    } catch (const JsonError&) {
      // Not JSON: the put refuses it and joins nothing.
    }
  }
  journal_put_step(db, seahash(slug),
                   collection ? std::optional<std::string_view>(*collection) : std::nullopt);
}

void journal_put_in(Database& db, std::string_view slug, std::string_view collection,
                    std::optional<uint64_t> id) {
  if (db.commit_journal == nullptr) return;
  journal_put_step(db, id ? *id : seahash(slug), collection);
}

void journal_catalog(Database& db, std::string_view table) {
  if (db.commit_journal == nullptr) return;
  CommitJournal& j = *db.commit_journal;
  if (!j.index_state) {
    j.index_state.emplace();
    j.index_state->gist_built = db.gist_index_built != 0;
    j.index_state->spatial_grid = db.spatial_grid.has_value();
    j.index_state->hnsw_params = db.hnsw_params;
    j.index_state->hnsw_metrics = db.hnsw_metrics;
  }
  const TableSchema* before = find_table_schema(db, table);
  j.catalog.push_back(CommitJournal::CatalogStep{
      std::string(table), before ? std::optional<TableSchema>(*before) : std::nullopt});
}

void journal_view(Database& db, std::string_view name) {
  if (db.commit_journal == nullptr) return;
  auto it = db.views.find(absl_view(name));
  db.commit_journal->views.push_back(CommitJournal::ViewStep{
      std::string(name), it == db.views.end() ? std::nullopt
                                              : std::optional<MaterializedView>(it->second)});
}

void rebuild_declared_structures(Database& db, const absl::flat_hash_set<std::string>& tables,
                                 const absl::flat_hash_set<std::string>& vector_fields) {
  for (const std::string& name : tables) {
    uint64_t h = seahash(name);
    absl::erase_if(db.btree_indexes, [&](const auto& e) { return e.first.first == h; });
    absl::erase_if(db.field_index_files, [&](const auto& e) { return e.first.first == h; });
    db.search_indexes.erase(name);
    db.deferred_search.erase(name);
  }
  for (const std::string& name : tables) {
    const TableSchema* schema = find_table_schema(db, name);
    if (schema == nullptr) continue;
    std::vector<std::string> sorted = schema->indexes.range;
    sorted.insert(sorted.end(), schema->indexes.hash.begin(), schema->indexes.hash.end());
    // A damaged document must not stop the undo half way: its field is left without an
    // index, and its queries read the documents and refuse the damaged one.
    for (const std::string& f : sorted) db.try_index_sorted_fields(name, f);
    if (!schema->indexes.search.empty()) db.deferred_search.insert(name);
  }
  absl::erase_if(db.gin_indexes, [&](const auto& e) {
    return !some_table_declares(db, IndexMethod::Gin, e.first);
  });
  absl::erase_if(db.bm25_indexes, [&](const auto& e) {
    return !some_table_declares(db, IndexMethod::Bm25, e.first);
  });
  absl::erase_if(db.deferred_gin, [&](const std::string& f) {
    return !some_table_declares(db, IndexMethod::Gin, f);
  });
  absl::erase_if(db.deferred_bm25, [&](const std::string& f) {
    return !some_table_declares(db, IndexMethod::Bm25, f);
  });
  for (const auto& [name, schema] : db.schemas) {
    for (const std::string& f : schema.indexes.fulltext) db.deferred_gin.insert(f);
    for (const std::string& f : schema.indexes.bm25) db.deferred_bm25.insert(f);
  }
  db.defer_index = 1;
  for (const std::string& field : vector_fields) {
    db.compact_vector_indexes.erase(field);
    if (!db.vector_field_indexed(field)) {
      db.hnsw_indexes.erase(field);
      continue;
    }
    try {
      db.rebuild_hnsw_index_as_recorded(field);
    } catch (const IoError&) {
      db.hnsw_indexes.erase(field);  // no vectors to build from
    }
  }
}

namespace {

void undo_catalog(Database& db, CommitJournal& journal) {
  if (!journal.index_state && journal.views.empty()) return;
  for (auto it = journal.views.rbegin(); it != journal.views.rend(); ++it) {
    if (it->before) {
      db.views.insert_or_assign(it->name, std::move(*it->before));
    } else {
      db.views.erase(it->name);
    }
  }
  if (!journal.index_state) return;
  absl::flat_hash_set<std::string> tables;
  absl::flat_hash_set<std::string> vector_fields;
  auto note_vectors = [&](const TableSchema* schema) {
    if (schema == nullptr) return;
    vector_fields.insert(schema->indexes.vector.begin(), schema->indexes.vector.end());
  };
  for (auto it = journal.catalog.rbegin(); it != journal.catalog.rend(); ++it) {
    tables.insert(it->table);
    note_vectors(find_table_schema(db, it->table));
    if (it->before) {
      note_vectors(&*it->before);
      db.schemas.insert_or_assign(it->table, std::move(*it->before));
    } else {
      db.schemas.erase(it->table);
    }
  }
  CommitJournal::IndexState& state = *journal.index_state;
  db.hnsw_params = std::move(state.hnsw_params);
  db.hnsw_metrics = std::move(state.hnsw_metrics);
  // A signature index built before is built again below, whatever dropped it since.
  if (!state.gist_built) db.gist_index.clear();
  db.gist_index_built = state.gist_built ? 1 : 0;
  if (!state.spatial_grid) db.spatial_grid.reset();
  rebuild_declared_structures(db, tables, vector_fields);
}

}  // namespace

void undo_commit(Database& db, CommitJournal& journal) {
  db.note_graph_change();
  // Documents, latest write first.
  for (auto it = journal.documents.rbegin(); it != journal.documents.rend(); ++it) {
    if (it->is_put) {
      undo_put(db, journal, *it);
    } else {
      undo_remove(db, journal, *it);
    }
  }
  undo_vectors(db, journal);
  journal.staged_vectors.clear();
  journal.staged_ids.clear();

  for (auto& [h, list] : journal.members) {
    if (list) {
      db.collections.insert_or_assign(h, std::move(*list));
    } else {
      db.collections.erase(h);
    }
  }
  // After the lists above: one saved in both maps was saved here first.
  for (auto& [h, ids] : journal.member_ids) {
    if (!ids) {
      db.collections.erase(h);
      continue;
    }
    MemberList list;
    for (uint64_t id : *ids) list.append(id);
    db.collections.insert_or_assign(h, std::move(list));
  }
  for (auto& [h, name] : journal.collection_names) {
    if (name) {
      db.collection_names_by_id.insert_or_assign(h, std::move(*name));
    } else {
      db.collection_names_by_id.erase(h);
    }
  }
  for (const auto& [h, dropped] : journal.dropped_topology_names) {
    if (dropped) {
      db.dropped_topology_collections.insert(h);
    } else {
      db.dropped_topology_collections.erase(h);
    }
  }

  // Adjacency lists as they were; the key index follows the restored outgoing lists.
  absl::flat_hash_set<uint64_t> sources;
  for (const Adjacency::ListChange& c : journal.lists.changes) {
    if (c.kind == Adjacency::ListChange::Kind::Append || c.forward) sources.insert(c.node);
  }
  db.adjacency.undo_changes(journal.lists);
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

  if (journal.alter) undo_alter_tables(db, *journal.alter);
  undo_catalog(db, journal);
  if (journal.alter && journal.alter->vectors_touched) db.rebuild_hnsw_indexes();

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
