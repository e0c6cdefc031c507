#include "vector/hnsw_search_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "absl/container/flat_hash_map.h"
#include "vector/layer_search.h"
#include "vector/visited_marks.h"

namespace qv {

namespace {
// Level-0 lists hold 2*m entries (up to twice that right after a parallel build); past this
// length fixed slots would waste more memory than the saved indirection is worth.
constexpr size_t kLongestSlot = 256;
}  // namespace

// The layer search's view of the index. Every node it can reach has a vector.
struct HnswSearchAccess {
  const HnswSearchIndex& ix;
  VisitedMarks& visited;

  std::optional<std::span<const float>> vector(uint32_t i) const { return ix.vec(i); }
  std::span<const uint32_t> list(uint32_t i, uint64_t level) const { return ix.list(i, level); }
  bool visit(uint32_t i) { return visited.visit(i); }
  void prefetch_ids(std::span<const uint32_t>) const {}
  void prefetch(std::span<const float> v) const { prefetch_vector(v); }
  void prefetch_list(uint32_t i, uint64_t level) const { ix.prefetch_list(i, level); }
};

// One per thread, reached through a call (see hnsw_detail::thread_scratch).
[[gnu::noinline]] static VisitedMarks& thread_visited() {
  thread_local VisitedMarks visited;
  return visited;
}

void HnswSearchIndex::assemble(std::vector<Node> nodes,
                               std::optional<std::pair<uint64_t, uint64_t>> entry) {
  if (nodes.size() >= std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("HNSW search index: too many nodes for 32-bit indices");
  }
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
  const size_t n = nodes.size();
  absl::flat_hash_map<uint64_t, uint32_t> index_of;
  index_of.reserve(n);
  ids_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    ids_[i] = nodes[i].id;
    index_of.emplace(nodes[i].id, static_cast<uint32_t>(i));
  }

  // Vectors: one stride when all lengths agree, which is the rule for a field's vectors.
  size_t total = 0;
  bool uniform = true;
  for (const Node& node : nodes) {
    total += node.vector.size();
    uniform = uniform && node.vector.size() == nodes.front().vector.size();
  }
  // 64-byte alignment keeps a 128-d vector on exactly eight cache lines.
  const size_t bytes = ((std::max<size_t>(total, 1) * sizeof(float) + 63) / 64) * 64;
  arena_.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
  if (!arena_) throw std::bad_alloc();
  if (uniform) {
    stride_ = n ? nodes.front().vector.size() : 0;
  } else {
    offsets_.resize(n + 1);
  }
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!uniform) offsets_[i] = at;
    if (!nodes[i].vector.empty()) {
      std::memcpy(arena_.get() + at, nodes[i].vector.data(), nodes[i].vector.size_bytes());
    }
    at += nodes[i].vector.size();
  }
  if (!uniform) offsets_[n] = at;

  // Lists, translated to indices; ids without a vector have no index and drop out.
  node_pos_.resize(n);
  uint64_t max_level = 0;
  for (size_t i = 0; i < n; ++i) {
    node_pos_[i] = links_.size();
    const HnswGraph::Levels* levels = nodes[i].levels;
    if (!levels || levels->empty()) {
      links_.push_back(0);
      continue;
    }
    if (levels->size() >= std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("HNSW search index: too many levels");
    }
    links_.push_back(static_cast<uint32_t>(levels->size()));
    max_level = std::max<uint64_t>(max_level, levels->size() - 1);
    for (const auto& list : *levels) {
      const size_t count_at = links_.size();
      links_.push_back(0);
      for (uint64_t x : list) {
        auto it = index_of.find(x);
        if (it != index_of.end()) links_.push_back(it->second);
      }
      links_[count_at] = static_cast<uint32_t>(links_.size() - count_at - 1);
    }
  }

  size_t longest0 = 0;
  for (size_t i = 0; i < n; ++i) {
    auto l0 = list(static_cast<uint32_t>(i), 0);
    longest0 = std::max(longest0, l0.size());
  }
  if (longest0 <= kLongestSlot) {
    const size_t stride = longest0 + 1;
    level0_.assign(n * stride, 0);
    for (size_t i = 0; i < n; ++i) {
      auto l0 = list(static_cast<uint32_t>(i), 0);
      level0_[i * stride] = static_cast<uint32_t>(l0.size());
      std::copy(l0.begin(), l0.end(), level0_.begin() + i * stride + 1);
    }
    stride0_ = stride;
  }

  // An entry without a vector makes every search empty. A level above every node's lists only
  // ever evaluates the entry itself, so the descent may start at the highest level any node has.
  if (entry) {
    auto it = index_of.find(entry->first);
    if (it != index_of.end()) entry_ = std::pair{it->second, std::min(entry->second, max_level)};
  }
}

template <Metric M>
std::vector<ScoredId> HnswSearchIndex::search(std::span<const float> query, size_t k,
                                              uint64_t ef) const {
  if (!entry_) return {};
  VisitedMarks& visited = thread_visited();
  HnswSearchAccess access{*this, visited};
  auto [ep, top] = *entry_;
  for (uint64_t l = top; l >= 1; --l) {
    visited.start(ids_.size());
    auto w = layer_search<M, uint32_t>(access, query, ep, 1, l);
    if (!w.empty()) ep = w.front().id;
  }
  visited.start(ids_.size());
  auto w = layer_search<M, uint32_t>(access, query, ep, ef, 0);
  if (w.size() > k) w.resize(k);
  std::vector<ScoredId> out;
  out.reserve(w.size());
  for (const auto& e : w) out.push_back({ids_[e.id], e.distance});
  return out;
}

template std::vector<ScoredId> HnswSearchIndex::search<Metric::Cosine>(std::span<const float>,
                                                                       size_t, uint64_t) const;
template std::vector<ScoredId> HnswSearchIndex::search<Metric::L2>(std::span<const float>, size_t,
                                                                   uint64_t) const;
template std::vector<ScoredId> HnswSearchIndex::search<Metric::Dot>(std::span<const float>, size_t,
                                                                    uint64_t) const;
template std::vector<ScoredId> HnswSearchIndex::search<Metric::L1>(std::span<const float>, size_t,
                                                                   uint64_t) const;

}  // namespace qv
