// Taking a batch's writes back out of memory when the log could not write their frames.
#include <algorithm>

#include "common/seahash.h"
#include "core/database.h"
#include "core/document_batch.h"
#include "core/gin_upkeep.h"

namespace qv {

namespace {

// The record's collection membership and sorted-index entries, as a put of it adds them;
// the member goes back to `place` when it had one there.
void add_to_collection(Database& db, uint64_t id, const Node& rec,
                       const std::optional<MemberList::Place>& place = std::nullopt,
                       uint64_t list = 0) {
  db.foreign_members.note(id, rec.slug, rec.collection);
  if (rec.collection.empty()) return;
  uint64_t h = seahash(rec.collection);
  MemberList& members = db.collections[h];
  if (!members.contains(id)) {
    if (place && list == h) {
      members.put_back(id, *place);
    } else {
      members.append(id);
    }
  }
  db.collection_names_by_id.try_emplace(h, rec.collection);
  db.sorted_index_add_stored(h, id, {rec.payload_offset, rec.payload_len});
  db.update_search_index(rec.collection);
}

void remove_from_collection(Database& db, uint64_t id, const Node& rec) {
  db.foreign_members.forget(id);
  if (rec.collection.empty()) return;
  uint64_t h = seahash(rec.collection);
  if (auto it = db.collections.find(h); it != db.collections.end()) {
    if (it->second.remove(id) && it->second.empty()) db.collection_names_by_id.erase(h);
  }
  db.sorted_index_remove(h, id, {rec.payload_offset, rec.payload_len});
  db.update_search_index(rec.collection);
}

// The last entry of `list` with this peer and type and no metadata: the one a link added.
void erase_last_plain(std::vector<Edge>& list, uint64_t peer, uint64_t type_hash) {
  auto it = std::find_if(list.rbegin(), list.rend(), [&](const Edge& e) {
    return e.peer == peer && e.type_hash == type_hash && e.meta == kNoEdgeMeta;
  });
  if (it != list.rend()) list.erase(std::next(it).base());
}

}  // namespace

BatchUndo::~BatchUndo() {
  for (const Step& s : steps_) release(s.list, s.place);
}

std::optional<uint64_t> BatchUndo::next_frame() const {
  if (!db_.wal) return std::nullopt;
  return db_.wal->end();
}

BatchUndo::Before BatchUndo::before_put(uint64_t id) {
  Before b;
  auto it = db_.nodes.find(id);
  if (it == db_.nodes.end()) return b;
  b.old = copy_node(it->second);
  if (b.old->collection.empty()) return b;
  // The put takes the member out of this list (and, in the same collection, appends it):
  // its place is what an undo needs to put it back.
  b.list = seahash(b.old->collection);
  if (auto m = db_.collections.find(b.list); m != db_.collections.end()) {
    b.place = m->second.place_of(id);
    if (b.place && b.place->slot) m->second.hold_slots();
  }
  return b;
}

void BatchUndo::release(uint64_t list, const std::optional<MemberList::Place>& place) {
  if (!place || !place->slot) return;
  if (auto m = db_.collections.find(list); m != db_.collections.end()) m->second.release_slots();
}

void BatchUndo::drop(Before& before) {
  release(before.list, before.place);
  before.place.reset();
}

void BatchUndo::note_put(uint64_t frame, uint64_t id, Before before) {
  trim();
  Step& s = steps_.emplace_back();
  s.frame = frame;
  s.id = id;
  if (before.old) s.old = std::make_unique<Node>(std::move(*before.old));
  s.list = before.list;
  s.place = before.place;
}

void BatchUndo::note_link(uint64_t frame, uint64_t source, uint64_t target, uint64_t type_hash) {
  trim();
  Step& s = steps_.emplace_back();
  s.frame = frame;
  s.is_link = true;
  s.id = source;
  s.target = target;
  s.type_hash = type_hash;
}

void BatchUndo::trim() {
  if (!db_.wal) return;
  uint64_t written = db_.wal->length();
  while (!steps_.empty() && steps_.front().frame < written) {
    release(steps_.front().list, steps_.front().place);
    steps_.pop_front();
  }
}

void BatchUndo::take_back_unwritten() {
  trim();
  while (!steps_.empty()) {
    Step& s = steps_.back();
    db_.note_graph_change();
    if (s.is_link) {
      Adjacency& adj = db_.adjacency;
      if (auto it = adj.forward.find(s.id); it != adj.forward.end()) {
        erase_last_plain(it->second, s.target, s.type_hash);
      }
      if (auto it = adj.reverse.find(s.target); it != adj.reverse.end()) {
        erase_last_plain(it->second, s.id, s.type_hash);
      }
    } else {
      // The GIN stores move from the batch's version back to the one that shows again.
      GinUpkeep gin_upkeep(db_, s.id);
      if (auto it = db_.nodes.find(s.id); it != db_.nodes.end()) {
        remove_from_collection(db_, s.id, it->second);
        if (!s.old) {
          // The batch's put made the record.
          db_.nodes.erase(it);
        }
      }
      // The grid follows the version that shows again.
      if (db_.spatial_grid) db_.spatial_grid->remove(s.id);
      if (s.old) {
        add_to_collection(db_, s.id, *s.old, s.place, s.list);
        if (db_.spatial_grid && s.old->spatial_meta) {
          db_.spatial_grid->insert(s.id, *s.old->spatial_meta);
          db_.spatial_grid->store_entry(s.id, *s.old->spatial_meta);
        }
        db_.nodes.insert_or_assign(s.id, std::move(*s.old));
      } else if (std::optional<Node> paged = db_.topology_node_for_undo(s.id)) {
        // The files' version shows through again, with its index entries.
        add_to_collection(db_, s.id, *paged);
        if (db_.spatial_grid && paged->spatial_meta) {
          db_.spatial_grid->insert(s.id, *paged->spatial_meta);
          db_.spatial_grid->store_entry(s.id, *paged->spatial_meta);
        }
      }
      gin_upkeep.apply_stored(db_);
    }
    // The signature index follows the version that shows again, if any.
    if (!s.is_link) gist_index_reindex_node(db_, s.id);
    release(s.list, s.place);
    steps_.pop_back();
  }
}

}  // namespace qv
