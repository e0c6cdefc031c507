/*
 * Finds documents by the id of a slug they are not stored under. Two listings share one form, from
 * lookup id to document ids. note and forget edit the first as writes happen, using a reverse map
 * from document to lookup id to find an old entry again; append_listed fills the second from a
 * topology on demand and joins both answers. Beside them, note keeps a log of ids that readers
 * follow by mark.
 */
#include "core/foreign_members.h"

#include <algorithm>
#include <string>

#include "common/seahash.h"
#include "storage/topology.h"

namespace qv {

namespace {

// The slug id a lookup of the member by collection and key builds: "<collection>/<key>",
// the key being the slug after its first '/' (the whole slug without one), as a put fills
// "_key" in.
uint64_t lookup_id_of(std::string_view slug, std::string_view collection) {
  // Slug "users/zed" under "teams" gives the id of "teams/zed". The first slash alone splits, so
  // "a/b/c" has the key "b/c".
  size_t slash = slug.find('/');
  std::string_view key = slash == std::string_view::npos ? slug : slug.substr(slash + 1);
  std::string text;
  text.reserve(collection.size() + 1 + key.size());
  text.append(collection).push_back('/');
  text.append(key);
  return seahash(text);
}

}  // namespace

bool is_foreign_member(std::string_view slug, std::string_view collection) {
  if (collection.empty()) return false;
  // The size test comes first so that the index stays inside the slug. The slash test keeps
  // "teamsters/x" from passing as a slug of "teams".
  return !(slug.size() > collection.size() && slug[collection.size()] == '/' &&
           slug.starts_with(collection));
}

void ForeignMembers::add(Lists& lists, uint64_t lookup_id, uint64_t id) {
  auto& ids = lists[lookup_id];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void ForeignMembers::note(uint64_t id, std::string_view slug, std::string_view collection) {
  if (noting_) {
    if (noted_.size() == kMaxNoted) {
      // Emptying the log reuses its positions, so the epoch moves too: an older mark then fails
      // instead of reading the wrong ids.
      noted_.clear();
      ++noted_epoch_;
    }
    noted_.push_back(id);
  }
  const bool foreign = is_foreign_member(slug, collection);
  // The common write: a member under its own collection's slug, and nothing listed.
  if (!foreign && lookup_of_.empty()) return;
  // The old entry goes first: emplace leaves an existing key alone, so a document moved between
  // collections would keep its former lookup id.
  forget(id);
  if (!foreign) return;
  uint64_t lookup_id = lookup_id_of(slug, collection);
  lookup_of_.emplace(id, lookup_id);
  add(listed_, lookup_id, id);
}

void ForeignMembers::forget(uint64_t id) {
  auto it = lookup_of_.find(id);
  if (it == lookup_of_.end()) return;
  auto list = listed_.find(it->second);
  if (list != listed_.end()) {
    auto& ids = list->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty()) listed_.erase(list);
  }
  lookup_of_.erase(it);
}

void ForeignMembers::clear() {
  noted_.clear();
  ++noted_epoch_;
  lookup_of_.clear();
  listed_.clear();
  std::lock_guard lock(topology_mutex_);
  // A new topology could sit at the old one's address, so the pointer is dropped to force a fresh
  // pass.
  topology_read_ = nullptr;
  topology_listed_.clear();
}

void ForeignMembers::append_listed(uint64_t lookup_id, const Topology* topology,
                                   std::vector<uint64_t>& out) const {
  if (auto it = listed_.find(lookup_id); it != listed_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  if (topology == nullptr) return;
  std::lock_guard lock(topology_mutex_);
  if (topology_read_ != topology) {
    // One pass over the node records and slugs, no payload: a paged open reads none of
    // them, and most databases never ask.
    topology_listed_.clear();
    const std::vector<std::string>& names = topology->dict_collections();
    for (uint64_t i = 0; i < topology->node_count(); ++i) {
      std::optional<NodeRecord> r = topology->node_record(i);
      if (!r || r->collection == kTopologyNone || r->collection >= names.size()) continue;
      std::optional<std::string_view> slug = topology->slug(i);
      std::optional<uint64_t> id = topology->node_id(i);
      if (!slug || !id || !is_foreign_member(*slug, names[r->collection])) continue;
      add(topology_listed_, lookup_id_of(*slug, names[r->collection]), *id);
    }
    // Set only after the whole pass: if that throws, the next lookup starts over from a cleared
    // list.
    topology_read_ = topology;
  }
  if (auto it = topology_listed_.find(lookup_id); it != topology_listed_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
}

ForeignMembers::NotedMark ForeignMembers::noted_mark() const {
  noting_ = true;
  return NotedMark{noted_epoch_, noted_.size()};
}

bool ForeignMembers::noted_since(NotedMark mark, std::vector<uint64_t>& out) const {
  out.clear();
  if (!noting_ || mark.epoch != noted_epoch_ || mark.at > noted_.size()) return false;
  // With a mark at 3 and five ids logged, the last two are given.
  out.assign(noted_.begin() + static_cast<std::ptrdiff_t>(mark.at), noted_.end());
  return true;
}

}  // namespace qv
