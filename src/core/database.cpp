#include "core/database.h"

#include <algorithm>
#include <chrono>

namespace qv {

const Node* Database::node(uint64_t id) const {
  auto it = nodes.find(id);
  if (it != nodes.end()) return &it->second;
  // seam: the paged topology's record of the id, when the topology is present.
  return nullptr;
}

std::optional<PayloadLocation> Database::payload_location(uint64_t id) const {
  auto it = nodes.find(id);
  if (it != nodes.end()) return PayloadLocation{it->second.payload_offset, it->second.payload_len};
  // seam: the paged topology's node record, when the topology is present.
  return std::nullopt;
}

std::optional<std::vector<uint64_t>> Database::collection_members(uint64_t collection_id) const {
  // seam: with a topology, its member list comes first, then the in-memory ids it lacks.
  auto it = collections.find(collection_id);
  if (it == collections.end()) return std::nullopt;
  return it->second.to_vector();
}

std::optional<std::string_view> Database::collection_name(uint64_t collection_id) const {
  auto it = collection_names_by_id.find(collection_id);
  if (it != collection_names_by_id.end()) return std::string_view(it->second);
  // seam: the topology's collection dictionary, when the topology is present.
  return std::nullopt;
}

std::vector<uint64_t> Database::all_node_ids() const {
  // seam: with topology files, their ids come first in topology order.
  std::vector<uint64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& [id, node] : nodes) ids.push_back(id);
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

void push_unique_string(std::vector<std::string>& list, std::string_view s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.emplace_back(s);
}

}  // namespace qv
