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
    build_paged_members(collection_id, kept);
  }
  kept.list_stamp = list_stamp;
  kept.node_stamp = node_stamp;
  kept.tombstone_generation = topology_tombstones.generation;
  kept.built = true;
  return kept.list.get();
}

void Database::mend_kept_paged_members() const {
  if (!topology) return;
  std::lock_guard<std::mutex> lock(paged_members_lock);
  for (auto& [collection_id, kept] : paged_members) {
    if (!kept.built) continue;
    auto it = collections.find(collection_id);
    const uint64_t list_stamp = it == collections.end() ? 0 : it->second.stamp();
    if (kept.list_stamp == list_stamp && kept.node_stamp == nodes.stamp() &&
        kept.tombstone_generation == topology_tombstones.generation) {
      continue;
    }
    // A list that needs making afresh, or files that fail a read, wait for the next query,
    // which makes it or says what failed: the write itself is done.
    bool mended = false;
    try {
      mended = mend_paged_members(collection_id, kept);
    } catch (const std::exception&) {
      mended = false;
    }
    if (!mended) {
      kept = PagedMembers{};
      continue;
    }
    kept.list_stamp = list_stamp;
    kept.node_stamp = nodes.stamp();
    kept.tombstone_generation = topology_tombstones.generation;
  }
}

namespace {

// What the files say of one id for the merged list of one collection.
struct FiledMember {
  const Topology* topology;
  std::optional<uint32_t> collection;  // the collection's number in the files; none: not there

  // Whether the files list the id under the collection, removed since or not.
  bool filed(uint64_t id) const {
    if (!collection) return false;
    std::optional<uint64_t> index = topology->node_index(id);
    if (!index) return false;
    std::optional<NodeRecord> r = topology->node_record(*index);
    return r && r->collection == *collection;
  }
};

FiledMember filed_member(const Topology* topology, uint64_t collection_id) {
  FiledMember f{topology, std::nullopt};
  if (topology == nullptr) return f;
  auto c = topology->collection_index().find(collection_id);
  if (c != topology->collection_index().end()) f.collection = c->second;
  return f;
}

}  // namespace

// The list is the files' part, then the tail. The files' part: the topology's members that
// are still members, in the files' order: not removed since the open, and not put again
// (the node table's record wins over the files'). One put again since the open stands where
// its put left it, among the node table's list, as a full open's replay moves it there:
// members keep the order of their last put. The tail: the node table's list, in its order.
bool Database::files_part_holds(uint64_t id, uint64_t collection_id,
                                const MemberList* since) const {
  if (auto n = nodes.find(id); n != nodes.end()) {
    return !n->second.collection.empty() && seahash(n->second.collection) == collection_id &&
           !(since != nullptr && since->contains(id));
  }
  return !topology_tombstones.hides_node(id);
}

void Database::build_paged_members(uint64_t collection_id, PagedMembers& kept) const {
  kept.list.reset();
  kept.tail.clear();
  kept.left_out.clear();
  auto it = collections.find(collection_id);
  const MemberList* since = it != collections.end() ? &it->second : nullptr;
  std::optional<std::vector<uint64_t>> paged;
  if (topology) paged = topology->collection_members(collection_id);
  if (!paged && since == nullptr) return;
  kept.list = std::make_unique<MemberList>();
  MemberList& list = *kept.list;
  if (paged) {
    for (uint64_t id : *paged) {
      if (files_part_holds(id, collection_id, since)) {
        list.append(id);
      } else {
        kept.left_out.insert(id);
      }
    }
  }
  if (since != nullptr) {
    const FiledMember files = filed_member(topology ? &*topology : nullptr, collection_id);
    since->for_each([&](uint64_t id) {
      if (files.filed(id) && !kept.left_out.contains(id)) return;  // in the files' part
      list.append(id);
      kept.tail.insert(id);
    });
  }
}

bool Database::mend_paged_members(uint64_t collection_id, PagedMembers& kept) const {
  // A write changes the node table entry of each document it touches, or hides or reveals
  // one in the files: only those documents can have changed their place in the list. The
  // node table's list changes by the same writes, nearly always by appends: its members
  // that the writes touched then end it, and only they need to leave the list and come again.
  if (kept.list == nullptr) return false;
  std::vector<uint64_t> changed;
  std::vector<uint64_t> hidden;
  if (!nodes.changed_since(kept.node_stamp, changed)) {
    // Past what the node table remembers (a large batch): every document it holds may have
    // changed, and so may those it held at the last mend, which the tail and the files'
    // members left out name. What was written since the open, never the files' whole list.
    changed.clear();
    changed.reserve(nodes.size() + kept.tail.size() + kept.left_out.size());
    for (const auto& entry : nodes) changed.push_back(entry.first);
    changed.insert(changed.end(), kept.tail.begin(), kept.tail.end());
    changed.insert(changed.end(), kept.left_out.begin(), kept.left_out.end());
  }
  // A new set of tombstones comes with new files (a checkpoint), whose members are others.
  if (!topology_tombstones.changed_since(kept.tombstone_generation, hidden)) return false;
  changed.insert(changed.end(), hidden.begin(), hidden.end());
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  auto it = collections.find(collection_id);
  const MemberList* since = it != collections.end() ? &it->second : nullptr;
  const FiledMember files = filed_member(topology ? &*topology : nullptr, collection_id);
  std::vector<uint64_t> leave;
  absl::flat_hash_set<uint64_t> arriving;  // touched members of the tail as it stands now
  for (uint64_t id : changed) {
    bool held = false;
    if (files.filed(id)) {
      held = files_part_holds(id, collection_id, since);
      const bool was_held = !kept.left_out.contains(id);
      if (held && !was_held) return false;  // back at its place mid-list
      if (!held && was_held) {
        leave.push_back(id);
        kept.left_out.insert(id);
      }
    }
    if (kept.tail.erase(id) != 0) leave.push_back(id);
    if (!held && since != nullptr && since->contains(id)) arriving.insert(id);
  }
  std::vector<uint64_t> tail;
  if (since != nullptr) tail = since->last(arriving.size());
  bool at_end = tail.size() == arriving.size();
  for (uint64_t id : tail) at_end = at_end && arriving.erase(id) != 0;
  if (!at_end) {
    // The node table's list changed elsewhere than at its end (an undone write put a member
    // back mid-list): the tail is laid again whole.
    leave.insert(leave.end(), kept.tail.begin(), kept.tail.end());
    kept.tail.clear();
    tail.clear();
    since->for_each([&](uint64_t id) {
      if (!(files.filed(id) && !kept.left_out.contains(id))) tail.push_back(id);
    });
  }
  MemberList& list = *kept.list;
  list.remove_many(leave);
  for (uint64_t id : tail) {
    list.append(id);
    kept.tail.insert(id);
  }
  // Every member of the node table's list is in the tail, once: a list changed without
  // touching the entries of the documents it moved would show here.
  return since == nullptr ? kept.tail.empty() : since->size() == kept.tail.size();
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
        throw DamagedFileError(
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
