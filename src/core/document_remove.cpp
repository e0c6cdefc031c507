// Document removal: the memory step that takes a document and every trace of it out.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/gin_upkeep.h"
#include "core/node_fetch.h"

namespace qv {

void Database::apply_remove(std::string_view slug) { remove_document(slug, seahash(slug), nullptr); }

Database::RemovalUpkeep Database::removal_upkeep() const {
  RemovalUpkeep up;
  up.listeners = !listeners.empty();
  up.topology = has_topology();
  up.foreign_members = !foreign_members.empty();
  up.sorted_indexes = !btree_indexes.empty() || !field_index_files.empty();
  // The compact lists are read only; removals change the maps alone.
  up.edges = !adjacency.forward.empty() || !adjacency.reverse.empty();
  up.vectors = !vector_stores.empty() || !hnsw_indexes.empty();
  up.text_indexes =
      !replaying && (!bm25_indexes.empty() || !schemas.empty() || !gin_indexes.empty());
  return up;
}

void Database::apply_remove_many(std::span<const std::string> slugs,
                                 std::span<const uint64_t> ids) {
  if (!defer_index || slugs.size() < 2) {
    for (const std::string& slug : slugs) apply_remove(slug);
    return;
  }
  const RemovalUpkeep upkeep = removal_upkeep();
  LeavingMembers leaving;
  // The rows of a large removal lie all over the tables: each slug is hashed once (unless
  // the caller's selection gave its id), far ahead, and its records fetched in two steps
  // (node_fetch.h).
  const bool hashed = ids.size() == slugs.size();
  std::array<uint64_t, kNodeFetchFar> ahead{};
  auto far = [&](size_t i) {
    if (i >= slugs.size()) return;
    ahead[i % kNodeFetchFar] = hashed ? ids[i] : seahash(slugs[i]);
    prefetch_node_group(nodes, ahead[i % kNodeFetchFar]);
  };
  auto near = [&](size_t i) {
    if (i >= slugs.size()) return;
    prefetch_node_slot(nodes, ahead[i % kNodeFetchFar]);
  };
  for (size_t i = 0; i < kNodeFetchFar; ++i) far(i);
  for (size_t i = 0; i < kNodeFetchNear; ++i) near(i);
  for (size_t i = 0; i < slugs.size(); ++i) {
    uint64_t id = ahead[i % kNodeFetchFar];
    near(i + kNodeFetchNear);
    remove_document(slugs[i], id, &leaving, upkeep);
    far(i + kNodeFetchFar);
  }
  leave_members(leaving);
}

std::optional<uint64_t> Database::remove_whole_table(uint64_t collection_hash) {
  const RemovalUpkeep upkeep = removal_upkeep();
  if (!defer_index || nodes.empty() || upkeep.listeners || upkeep.topology ||
      upkeep.foreign_members || upkeep.sorted_indexes || upkeep.edges || upkeep.vectors ||
      spatial_grid || gist_index_built || !bm25_indexes.empty() || !gin_indexes.empty() ||
      !unbuilt_bm25.empty()) {
    return std::nullopt;
  }
  auto list = collections.find(collection_hash);
  auto name = collection_names_by_id.find(collection_hash);
  if (list == collections.end() || name == collection_names_by_id.end() ||
      list->second.size() != nodes.size()) {
    return std::nullopt;
  }
  // One pass in table order, which reads the records in line: each must be the collection's.
  // A member list as long as the table, over records that are all its own, lists them all.
  const std::string& collection = name->second;
  for (const auto& [id, rec] : nodes) {
    if (rec.collection != collection) return std::nullopt;
  }
  const uint64_t removed = nodes.size();
  const std::vector<uint64_t> members = list->second.to_vector();
  list->second.remove_many(members);
  // What the removals one by one would have moved: the graph's version twice a document
  // (its record leaving, and its edges that were none).
  adjacency.version += 2 * removed;
  // The search index of the collection is rebuilt once for all of them.
  if (upkeep.text_indexes) update_search_index(collection);
  nodes.clear();
  // A collection whose list becomes empty loses its name; the list stays.
  collection_names_by_id.erase(name);
  return removed;
}

void Database::leave_members(LeavingMembers& leaving) {
  for (const auto& [h, ids] : leaving.ids) {
    auto it = collections.find(h);
    if (it != collections.end()) {
      it->second.remove_many(ids);
      // A collection whose list is (or becomes) empty loses its name; the list stays.
      if (it->second.empty()) collection_names_by_id.erase(h);
    }
    drop_emptied_topology_collection(h);
  }
  leaving.ids.clear();
  leaving.last_collection.clear();
  leaving.last_list = nullptr;
}

void Database::forget_emptied_collection(uint64_t h) {
  const MemberList* members = member_list(h);
  if (members != nullptr && !members->empty()) return;
  collection_names_by_id.erase(h);
  drop_emptied_topology_collection(h);
}

void Database::drop_emptied_topology_collection(uint64_t h) {
  if (!topology || !topology->collection_index().contains(h)) return;
  const MemberList* members = member_list(h);
  if (members == nullptr || members->empty()) dropped_topology_collections.insert(h);
}

void Database::remove_document(std::string_view slug, uint64_t id, LeavingMembers* leaving) {
  remove_document(slug, id, leaving, removal_upkeep());
}

void Database::remove_document(std::string_view slug, uint64_t id, LeavingMembers* leaving,
                               const RemovalUpkeep& upkeep) {
  if (upkeep.listeners) {
    push_unique_string(pending_slugs, slug);
    size_t slash = slug.find('/');
    if (slash != std::string_view::npos)
      push_unique_string(pending_collections, slug.substr(0, slash));
  }
  Node rec;
  if (auto node_it = nodes.find(id); node_it != nodes.end()) {
    rec = std::move(node_it->second);
    nodes.erase(node_it);
    note_graph_change();
  } else if (std::optional<Node> paged;
             upkeep.topology && (paged = topology_node(id, false)).has_value()) {
    // A document only the paged topology serves is removed like any other: the cleanup
    // below runs on its topology record (a damaged one too, which needs no summary).
    rec = std::move(*paged);
  } else {
    return;
  }
  // The topology's copy, if any, must not show through once the document is gone.
  if (upkeep.topology) hide_topology_node(id);
  if (upkeep.foreign_members) foreign_members.forget(id);
  gist_index_forget(*this, id);

  if (!rec.collection.empty()) {
    uint64_t h = 0;
    if (leaving != nullptr) {
      if (leaving->last_list == nullptr || leaving->last_collection != rec.collection) {
        leaving->last_collection = rec.collection;
        leaving->last_hash = seahash(rec.collection);
        leaving->last_list = &leaving->ids[leaving->last_hash];
      }
      h = leaving->last_hash;
      leaving->last_list->push_back(id);
    } else {
      h = seahash(rec.collection);
      if (auto it = collections.find(h); it != collections.end()) {
        MemberList& members = it->second;
        // A collection whose list is (or becomes) empty loses its name; the list stays.
        // A few keyed removals from a large list wait for one pass over it together.
        if (!members.empty()) members.forget(id);
        if (members.empty()) collection_names_by_id.erase(h);
      }
      if (upkeep.topology) drop_emptied_topology_collection(h);
    }
    if (upkeep.sorted_indexes) sorted_index_remove(h, id, {rec.payload_offset, rec.payload_len});
  }

  // Its edges in both directions; edge metadata, type names and keyed entries stay. Without
  // edge lists there is nothing to drop, but the graph's version moves on all the same.
  if (upkeep.edges) {
    adjacency.drop_node(id);
  } else {
    ++adjacency.version;
  }
  if (spatial_grid) spatial_grid->remove(id);
  if (upkeep.vectors) remove_vectors(id);

  if (upkeep.text_indexes) {
    // Each BM25 index that held the document is rebuilt, as a put of a text rebuilds it: an
    // edit of the counts alone would give scores the next rebuild changes.
    std::vector<std::string> bm25_fields;
    for (const auto& [field, index] : bm25_indexes) {
      if (index.doc_slots.find(id)) bm25_fields.push_back(field);
    }
    for (const std::string& field : bm25_fields) {
      if (defer_index) {
        deferred_bm25.insert(field);
      } else {
        rebuild_bm25_index(field);
      }
    }
    update_search_index(rec.collection);
    if (!unbuilt_bm25.empty() || !unbuilt_search.empty()) retry_unbuilt_text_indexes(id);
    // The GIN stores lose the document's trigrams, read from the version just taken out.
    GinUpkeep(*this, id, {rec.payload_offset, rec.payload_len}).apply(*this, nullptr);
  }
}

void Database::sync_wal_or_panic() {
  if (sync_disabled || !wal) return;
  try {
    wal->sync();
  } catch (const IoError& err) {
    fatal(std::string("quorvel: WAL fsync failed — disk error: ") + err.what());
  }
}

}  // namespace qv
