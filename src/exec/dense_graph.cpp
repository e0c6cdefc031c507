#include "exec/dense_graph.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>

#include "common/seahash.h"
#include "core/database.h"
#include "exec/morsels.h"

namespace qv {

DenseGraph::DenseGraph(const Database& db) : version_(db.adjacency.version) {
  const size_t n = db.nodes.size();
  // Slots at most half full; id 0 has no special meaning here (a free slot is marked by
  // its number).
  const uint64_t capacity = std::bit_ceil<uint64_t>(std::max<uint64_t>(16, 2 * n));
  slots_.assign(capacity, {0, kNone});
  mask_ = capacity - 1;
  shift_ = 64 - std::countr_zero(capacity);
  ids_.reserve(n);
  auto assign = [&](uint64_t id) {
    for (uint64_t i = home(id);; i = (i + 1) & mask_) {
      auto& [key, number] = slots_[i];
      if (number == kNone) {
        key = id;
        number = static_cast<uint32_t>(ids_.size());
        ids_.push_back(id);
        return;
      }
      if (key == id) return;  // numbered already
    }
  };
  // The documents of a collection get consecutive numbers in member order, so that a hop's
  // label is a range test and a count from a collection's members reads its arrays in
  // order; a member list that names a document of another collection does not count.
  absl::flat_hash_map<std::string_view, uint32_t> sizes;
  for (const auto& [id, node] : db.nodes) ++sizes[node.collection];
  std::vector<std::string_view> names;
  names.reserve(sizes.size());
  for (const auto& [name, size] : sizes) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    const uint32_t begin = static_cast<uint32_t>(ids_.size());
    if (!name.empty()) {
      if (auto it = db.collections.find(seahash(name)); it != db.collections.end()) {
        it->second.for_each([&](uint64_t id) {
          auto node = db.nodes.find(id);
          if (node != db.nodes.end() && node->second.collection == name) assign(id);
        });
      }
    }
    // Documents the member list left out (none, as the writes keep it) still count.
    if (ids_.size() - begin != sizes[name]) {
      for (const auto& [id, node] : db.nodes) {
        if (node.collection == name) assign(id);
      }
    }
    collections_.emplace_back(std::string(name), Range{begin, static_cast<uint32_t>(ids_.size())});
  }
}

uint64_t DenseGraph::home(uint64_t id) const {
  // Node ids are SeaHash values already; one multiply spreads the low bits of any others.
  return (id * 0x9E3779B97F4A7C15ull) >> shift_;
}

uint32_t DenseGraph::find(uint64_t id) const {
  for (uint64_t i = home(id);; i = (i + 1) & mask_) {
    const auto& [key, number] = slots_[i];
    if (number == kNone) return kNone;
    if (key == id) return number;
  }
}

DenseGraph::Range DenseGraph::range(const std::string* collection) const {
  if (collection == nullptr) return {0, size()};
  for (const auto& [name, r] : collections_) {
    if (name == *collection) return r;
  }
  return {};
}

uint64_t DenseGraph::node_bytes() const {
  return ids_.size() * sizeof(uint64_t) + slots_.size() * sizeof(slots_[0]);
}

const DenseGraph::Lists& DenseGraph::lists_locked(const Database& db, uint64_t type_hash,
                                                  bool outgoing) const {
  for (const auto& [type, out, lists] : lists_) {
    if (type == type_hash && out == outgoing) return *lists;
  }
  // Each morsel of numbers lists its nodes' entries; the parts are joined in number order.
  struct Part {
    std::vector<uint64_t> degrees;
    std::vector<uint32_t> peers;
  };
  const Adjacency& adj = db.adjacency;
  auto parts = map_morsels<Part>(db, ids_.size(), [&](size_t b, size_t e) {
    Part part;
    part.degrees.reserve(e - b);
    for (size_t n = b; n < e; ++n) {
      const auto slice = outgoing ? Database::outgoing_edge_slice(adj, ids_[n])
                                  : Database::incoming_edge_slice(adj, ids_[n]);
      const size_t before = part.peers.size();
      if (slice) {
        // The peers' slots are fetched together, then read.
        for (const Edge& edge : *slice) __builtin_prefetch(&slots_[home(edge.peer)]);
        for (const Edge& edge : *slice) {
          if (type_hash != 0 && edge.type_hash != type_hash) continue;
          const uint32_t peer = find(edge.peer);
          if (peer != kNone) part.peers.push_back(peer);
        }
      }
      part.degrees.push_back(part.peers.size() - before);
    }
    return part;
  });
  auto lists = std::make_unique<Lists>();
  lists->offsets.reserve(ids_.size() + 1);
  lists->offsets.push_back(0);
  size_t total = 0;
  for (const Part& part : parts) {
    for (uint64_t d : part.degrees) lists->offsets.push_back(lists->offsets.back() + d);
    total += part.peers.size();
  }
  lists->peers.reserve(total);
  for (const Part& part : parts) {
    lists->peers.insert(lists->peers.end(), part.peers.begin(), part.peers.end());
  }
  lists_.emplace_back(type_hash, outgoing, std::move(lists));
  return *std::get<2>(lists_.back());
}

std::shared_ptr<const DenseGraph> made_dense_graph(const Database& db) {
  std::lock_guard<std::mutex> hold(db.dense_graph_lock);
  if (db.dense_graph && db.dense_graph->version() == db.adjacency.version) return db.dense_graph;
  return nullptr;
}

std::shared_ptr<const DenseGraph> current_dense_graph(const Database& db) {
  if (db.has_topology()) return nullptr;
  std::lock_guard<std::mutex> hold(db.dense_graph_lock);
  if (!db.dense_graph || db.dense_graph->version() != db.adjacency.version) {
    db.dense_graph.reset();  // the stale copy's memory goes before the new one is made
    db.dense_graph = std::make_shared<const DenseGraph>(db);
  }
  return db.dense_graph;
}

const DenseGraph::Lists& current_lists(const Database& db, const DenseGraph& graph,
                                       uint64_t type_hash, bool outgoing) {
  std::lock_guard<std::mutex> hold(db.dense_graph_lock);
  return graph.lists_locked(db, type_hash, outgoing);
}

}  // namespace qv
