#include "core/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/errors.h"
#include "common/seahash.h"

namespace qv {

NodeRef Database::node(uint64_t id) const {
  auto it = nodes.find(id);
  if (it != nodes.end()) return NodeRef(&it->second);
  if (std::optional<Node> paged = topology_node(id, false)) return NodeRef(std::move(*paged));
  return nullptr;
}

std::optional<PayloadLocation> Database::payload_location(uint64_t id) const {
  auto it = nodes.find(id);
  if (it != nodes.end()) return PayloadLocation{it->second.payload_offset, it->second.payload_len};
  if (std::optional<uint64_t> index = topology_node_index(id)) {
    if (std::optional<NodeRecord> r = topology->node_record(*index)) {
      check_topology_payload(r->payload_offset, r->payload_len);
      return PayloadLocation{r->payload_offset, r->payload_len};
    }
  }
  return std::nullopt;
}

void Database::check_topology_payload(uint64_t offset, uint32_t length) const {
  // The topology was written with the payload file of the same checkpoint: a location
  // beyond what that file held at the open would read what the log appended there since.
  uint64_t size = payload_store.opened_len();
  if (offset > size || size - offset < length) throw_payload_outside_file(offset, length, size);
}

bool Database::has_node(uint64_t id) const {
  return nodes.contains(id) || topology_node_index(id).has_value();
}

std::optional<std::vector<uint64_t>> Database::collection_members(uint64_t collection_id) const {
  if (!topology) {
    auto it = collections.find(collection_id);
    if (it == collections.end()) return std::nullopt;
    return it->second.to_vector();
  }
  const MemberList* list = member_list(collection_id);
  if (list == nullptr) return std::nullopt;
  return list->to_vector();
}

const MemberList* Database::member_list(uint64_t collection_id) const {
  auto it = collections.find(collection_id);
  if (!topology) return it == collections.end() ? nullptr : &it->second;
  const uint64_t list_stamp = it == collections.end() ? 0 : it->second.stamp();
  const uint64_t node_stamp = nodes.stamp();
  std::lock_guard<std::mutex> lock(paged_members_lock);
  PagedMembers& kept = paged_members[collection_id];
  if (kept.list_stamp == list_stamp && kept.node_stamp == node_stamp &&
      kept.tombstone_generation == topology_tombstones.generation && kept.built) {
    return kept.list.get();
  }
  if (!kept.built || !mend_paged_members(collection_id, kept)) {
    std::optional<std::vector<uint64_t>> ids = merged_collection_members(collection_id);
    kept.list.reset();
    kept.tail.clear();
    if (ids) {
      kept.list = std::make_unique<MemberList>();
      for (uint64_t id : *ids) kept.list->append(id);
      // The members put since the open end the list, in the node table list's order.
      if (it != collections.end()) kept.tail = it->second.to_vector();
    }
  }
  kept.list_stamp = list_stamp;
  kept.node_stamp = node_stamp;
  kept.tombstone_generation = topology_tombstones.generation;
  kept.built = true;
  return kept.list.get();
}

bool Database::mend_paged_members(uint64_t collection_id, PagedMembers& kept) const {
  // The list is the files' members that pass (not removed, not put since the open into
  // this or another collection) in the files' order, then the node table's list. A write
  // changes the node table entry of each document it touches, or hides or reveals one in
  // the files: only those documents can have changed their place among the files' part.
  if (kept.list == nullptr) return false;
  std::vector<uint64_t> changed;
  std::vector<uint64_t> hidden;
  if (!nodes.changed_since(kept.node_stamp, changed) ||
      !topology_tombstones.changed_since(kept.tombstone_generation, hidden)) {
    return false;
  }
  changed.insert(changed.end(), hidden.begin(), hidden.end());
  auto it = collections.find(collection_id);
  const MemberList* since = it != collections.end() ? &it->second : nullptr;
  const absl::flat_hash_set<uint64_t> old_tail(kept.tail.begin(), kept.tail.end());
  MemberList& list = *kept.list;
  std::vector<uint64_t> leave;
  for (uint64_t id : changed) {
    if (since != nullptr && since->contains(id)) continue;  // in the new tail
    const bool was_in_files_part = !old_tail.contains(id) && list.contains(id);
    bool in_files_part = false;
    if (auto n = nodes.find(id); n != nodes.end()) {
      in_files_part = !n->second.collection.empty() &&
                      seahash(n->second.collection) == collection_id;
    } else {
      in_files_part = !topology_tombstones.hides_node(id);
    }
    // Whether the files list it under this collection at all.
    if (in_files_part) {
      std::optional<Node> record = topology_node(id, false);
      in_files_part = record && !record->collection.empty() &&
                      seahash(record->collection) == collection_id;
    }
    if (in_files_part && !was_in_files_part) return false;  // back at its place mid-list
    if (!in_files_part && was_in_files_part) leave.push_back(id);
  }
  // The tail goes and comes again as the node table's list stands now.
  std::vector<uint64_t> tail = since != nullptr ? since->to_vector() : std::vector<uint64_t>{};
  leave.insert(leave.end(), kept.tail.begin(), kept.tail.end());
  leave.insert(leave.end(), tail.begin(), tail.end());
  list.remove_many(leave);
  for (uint64_t id : tail) list.append(id);
  kept.tail = std::move(tail);
  return true;
}

std::optional<std::vector<uint64_t>> Database::merged_collection_members(
    uint64_t collection_id) const {
  auto it = collections.find(collection_id);
  std::optional<std::vector<uint64_t>> paged;
  if (topology) paged = topology->collection_members(collection_id);
  if (!paged) {
    if (it == collections.end()) return std::nullopt;
    return it->second.to_vector();
  }
  // The topology's members that are still members: not removed since the open, and not put
  // again into another collection (the node table's record wins over the files'). One put
  // again since the open stands where its put left it in the list, as a full open's replay
  // moves it there: members keep the order of their last put.
  const MemberList* since = it != collections.end() ? &it->second : nullptr;
  std::vector<uint64_t> out;
  out.reserve(paged->size());
  absl::flat_hash_set<uint64_t> listed;
  for (uint64_t id : *paged) {
    if (auto n = nodes.find(id); n != nodes.end()) {
      if (n->second.collection.empty() || seahash(n->second.collection) != collection_id) continue;
      if (since != nullptr && since->contains(id)) continue;
    } else if (topology_tombstones.hides_node(id)) {
      continue;
    }
    out.push_back(id);
    listed.insert(id);
  }
  if (it != collections.end()) {
    it->second.for_each([&](uint64_t id) {
      if (!listed.contains(id)) out.push_back(id);
    });
  }
  return out;
}

std::optional<std::string_view> Database::collection_name(uint64_t collection_id) const {
  auto it = collection_names_by_id.find(collection_id);
  if (it != collection_names_by_id.end()) return std::string_view(it->second);
  if (topology) {
    auto c = topology->collection_index().find(collection_id);
    if (c != topology->collection_index().end() &&
        c->second < topology->dict_collections().size()) {
      return std::string_view(topology->dict_collections()[c->second]);
    }
  }
  return std::nullopt;
}

std::vector<uint64_t> Database::all_node_ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(nodes.size());
  absl::flat_hash_set<uint64_t> listed;
  if (topology) {
    for (uint64_t i = 0; i < topology->node_count(); ++i) {
      std::optional<uint64_t> id = topology->node_id(i);
      if (!id || topology_tombstones.hides_node(*id)) continue;
      // Every listed record must be found by its id, or the lookups would miss it.
      if (topology->node_index(*id) != i) {
        throw IoError(IoErrorKind::InvalidData,
                      fmt::format("damaged topology file: nodes.bin: the id of node {} is not "
                                  "the one idx.bin lists",
                                  i));
      }
      ids.push_back(*id);
      listed.insert(*id);
    }
  }
  for (const auto& [id, node] : nodes) {
    if (!listed.contains(id)) ids.push_back(id);
  }
  return ids;
}

int64_t Database::now_ms() const { return now_override ? *now_override : system_now_ms(); }

void Database::shrink_node_map() { nodes.rehash(0); }

void Database::reserve_documents(size_t more) {
  nodes.reserve(nodes.size() + more);
  slug_ids.reserve(slug_ids.size() + more);
}

std::string format_i64(int64_t v) { return std::to_string(v); }

int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void check_stored_name(std::string_view what, std::string_view name) {
  if (name.size() <= kMaxTopologyNameLen) return;
  throw IoError(IoErrorKind::InvalidInput,
                std::string(what) + " name of " + std::to_string(name.size()) +
                    " bytes is longer than the limit of " + std::to_string(kMaxTopologyNameLen) +
                    " bytes");
}

}  // namespace qv
