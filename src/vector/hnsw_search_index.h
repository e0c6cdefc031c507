// HnswSearchIndex: the dense form of one HnswGraph together with the vectors of its nodes, in
// which every search and every live insertion of the graph runs. Each node id mentioned by the
// graph has a 32-bit slot; a slot's level-0 list sits in a fixed-size run of one flat array, its
// vector in one contiguous arena, and the visited set of a search is a per-thread epoch array.
// Equal distances are ordered by the node ids the slots stand for, so the numbering of the slots
// never shows in an answer.
//
// HnswGraph (hnsw_graph.h) keeps one beside itself and changes it with every change it makes;
// a graph changed by other code (touched()) or a store changed behind the graph's back (another
// generation) has it made again from the graph.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "vector/large_page_arrays.h"
#include "vector/layer_search.h"
#include "vector/metric.h"
#include "vector/row_codes.h"
#include "vector/vector_map.h"
#include "vector/visited_marks.h"

namespace qv {

// One step of a greedy walk: the slot among the n just measured that is strictly nearer than
// `dist`, the nearest of them with the earliest kept on ties, or `at` when none is. `dist`
// becomes the step's distance.
inline uint32_t greedy_step(const uint32_t* slots, const float* dists, size_t n, uint32_t at,
                            float& dist) {
  for (size_t j = 0; j < n; ++j) {
    if (dist > dists[j]) {
      dist = dists[j];
      at = slots[j];
    }
  }
  return at;
}

class HnswSearchIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  HnswSearchIndex() = default;

  // Every node of the graph and every id its lists name, with the vectors `store` holds for
  // them (the graph type is HnswGraph; a template so that this header stands before it).
  template <typename Graph, VectorSource S>
  static HnswSearchIndex from_graph(const Graph& graph, const S& store);

  // The dense form a whole-field build hands over: what from_graph makes of the graph it built,
  // numbered in the build's own order, its parts made side by side on the pool instead of id by
  // id. Node i has slot i, id ids[i], the vector at [i*dim, (i+1)*dim) of `vectors` and lists
  // on levels 0 to top_levels[i], `list(i, l)` giving the one at level l as slots (every member
  // a node). The index takes `vectors` (the build ran on this very array: no copy) and, when it
  // holds one per node, `norms` (cosine_norm of each vector, which it otherwise takes itself).
  // Empty when dim is 0 or an id repeats.
  static HnswSearchIndex from_build(
      std::span<const uint64_t> ids, LargePageArray<float>&& vectors, size_t dim,
      std::span<const uint64_t> top_levels,
      const std::function<std::span<const uint32_t>(uint32_t, uint64_t)>& list,
      std::optional<std::pair<uint64_t, uint64_t>> entry, std::vector<float>&& norms = {});

  // The descent of HnswGraph::search: breadth-1 searches from the entry point down to level 1,
  // then level 0 with breadth ef; the first k in ascending distance.
  template <Metric M>
  std::vector<Scored<uint64_t>> search(std::span<const float> query, size_t k, uint64_t ef) const;

  // The query road's search: that of search, with the exact copies among its ef results
  // counted once. A walk whose results are mostly copies of a few vectors has seen only those
  // few places, however wide its breadth: 40 copies of each of 200 vectors fill a breadth of
  // 120 with three of them, and a vector whose own copies the walk never met came back with
  // another's. When the ef results hold copies, the walk is made once more, wider by their
  // share (ef times ef over the distinct vectors, at most every node). Which walk answers
  // depends on the breadth alone, never on k: a query for fewer neighbours walks as wide as one
  // for more. Without copies it is search itself.
  template <Metric M>
  std::vector<Scored<uint64_t>> search_counting_copies_once(std::span<const float> query,
                                                            size_t k, uint64_t ef) const;

  // The search for the nearest k among the slots whose bit is set in `passes` (bit s of word
  // s / 64; a slot past its end does not pass): the descent of search, then a level-0 walk
  // that goes through every node as search does but keeps only passing ones among its
  // results, and goes on until it holds ef of them or the graph has no nearer node to give.
  // Ascending distance, equal distances by node id. None when it would measure more than
  // `budget` vectors (a filter that keeps only a region far from the query makes the walk
  // cross most of the graph, where ranking the passing vectors costs less), or a distance is
  // not a number.
  template <Metric M>
  std::optional<std::vector<Scored<uint64_t>>> search_passing(std::span<const float> query,
                                                              size_t k, uint64_t ef,
                                                              std::span<const uint64_t> passes,
                                                              uint64_t budget) const;

  // The exact ranking of every vector against the query, read in slot order straight from the
  // rows and measured as search measures them: the first `count` in ascending distance, equal
  // distances by node id. None when a distance is not a number, or when the rows do not hold
  // every slot's vector at the query's length (or the metric is L1, which has no row kernel).
  // A cosine scan of a few nearest reads the rows' 8-bit codes (row_codes.h) once the rows have
  // served a few scans unchanged, and measures in full only the rows those cannot rule out.
  template <Metric M>
  std::optional<std::vector<Scored<uint64_t>>> nearest_by_scan(std::span<const float> query,
                                                               size_t count) const;
  // The most nearest a scan takes from the rows' codes: past it their pass keeps too many rows
  // for the bounds to pay.
  static constexpr size_t kCodedCount = 64;
  // Whether the rows' codes are made and in step with the rows (for tests and benches).
  bool has_row_codes() const { return codes_.holds(rows_version_); }

  // Best-first search of one level from the node in slot `entry`, at most max(ef, 1) results in
  // ascending distance, as node ids. Empty when the entry has no vector.
  template <Metric M>
  std::vector<Scored<uint64_t>> search_level(std::span<const float> query, uint32_t entry,
                                             uint64_t ef, uint64_t level) const;

  // Whether the search a query makes for `query` with breadth ef meets the node in slot
  // `sought`; it stops as soon as it does.
  template <Metric M>
  bool meets(uint32_t sought, std::span<const float> query, uint64_t ef) const;

  // Nodes that have a vector (the only ones a search can return).
  size_t size() const { return with_vector_; }
  size_t slots() const { return ids_.size(); }
  uint64_t id(uint32_t s) const { return ids_[s]; }
  uint32_t find(uint64_t id) const {
    auto it = slot_of_.find(id);
    return it == slot_of_.end() ? kNone : it->second;
  }
  // Asks for the map's lines that find(id) reads, for a caller looking up many scattered ids.
  void prefetch_find(uint64_t id) const { slot_of_.prefetch(id); }
  // The slot of `id`, made (with the vector `store` holds for it) when it has none.
  template <VectorSource S>
  uint32_t slot_for(uint64_t id, const S& store);

  std::optional<std::span<const float>> vec(uint32_t s) const {
    if (state_[s] == kArena) [[likely]] {
      return std::span<const float>(arena_.data() + size_t{s} * dim_, dim_);
    }
    return vec_apart(s);
  }
  // Per slot, cosine_norm of its vector (0 without one): a cosine search measures each pair by
  // its dot product alone (see measure).
  float norm(uint32_t s) const { return norm_[s]; }
  const float* norms() const { return norm_.data(); }
  void prefetch_norm(uint32_t s) const { __builtin_prefetch(norm_.data() + s); }
  // out[j] = metric_distance<M>(query, vec(slots[j])) for slots that have vectors, bit for bit;
  // `query_norm` is cosine_norm(query) (read for the cosine metric only), `vecs` the slots'
  // vectors. A vector of another length than the query's is measured over the common length,
  // where the kept norms do not apply.
  template <Metric M>
  void measure(std::span<const float> query, float query_norm, std::span<const uint32_t> slots,
               std::span<const std::span<const float>> vecs, float* out) const {
    if constexpr (M == Metric::Cosine) {
      if (!staggered()) {
        dot_product_many(query, vecs, out);
      } else {
        // Eight at a time, the next eight's vectors asked for meanwhile: asking for every
        // line of a long list at once only waits on the memory system's queue.
        for (size_t g = 0; g < vecs.size(); g += kMeasureGroup) {
          const size_t end = std::min(vecs.size(), g + kMeasureGroup);
          for (size_t j = end; j < std::min(vecs.size(), end + kMeasureGroup); ++j) {
            prefetch_vector(vecs[j]);
          }
          dot_product_many(query, vecs.subspan(g, end - g), out + g);
        }
      }
      for (size_t j = 0; j < slots.size(); ++j) {
        out[j] = vecs[j].size() == query.size()
                     ? cosine_from_dot(out[j], query_norm, norm_[slots[j]])
                     : cosine_distance(query, vecs[j]);
      }
    } else {
      metric_distances<M>(query, vecs, out);
    }
  }
  // How many vectors a search measures as one batch; the vectors past the first batch of an
  // expansion are asked for whole only one batch ahead (see fresh).
  static constexpr size_t kMeasureGroup = 8;
  // Whether the vectors are many enough to lie mostly outside the core's own cache: then a
  // cosine search asks for them a batch ahead. Vectors the cache holds are asked for at once
  // and measured as one batch, which costs less than the batches' steps.
  bool staggered() const { return arena_.size() * sizeof(float) > kNearCache; }
  // The arena for the row kernels of distance.h: a slot's vector, when it lies there, is the
  // dim() values at rows() + slot * dim(). While rows_only(), every vector lies there; while
  // all_vectors(), every slot has one.
  const float* rows() const { return arena_.data(); }
  // The distances from `query` (whose cosine_norm is query_norm) of `slots`, each of which has a
  // vector, into out: exactly measure's values. While every vector lies in the arena with the
  // query's length the row kernels read it by slot; else the views go through vecs, which has
  // room for one per slot.
  template <Metric M>
  void measure_slots(std::span<const float> query, float query_norm,
                     std::span<const uint32_t> slots, std::span<const float>* vecs,
                     float* out) const;
  size_t dim() const { return dim_; }
  bool rows_only() const { return odd_.empty(); }
  bool all_vectors() const { return with_vector_ == ids_.size(); }
  // The slot takes the vector the store holds now for its id (none when it holds none).
  template <VectorSource S>
  void refresh_vector(uint32_t s, const S& store) {
    set_vector(s, store.vector_of(ids_[s]));
  }

  size_t num_levels(uint32_t s) const { return levels_[s]; }
  // Node s's list at `level`; empty when it has no such level.
  std::span<const uint32_t> list(uint32_t s, uint64_t level) const {
    // A slot without levels keeps a zero count in its level-0 run (add_slot, reset_levels), so
    // level 0, where nearly every call goes, needs no look at the level count.
    if (level == 0) {
      const uint32_t* p = level0_.data() + size_t{s} * stride0_;
      return {p + 1, *p};
    }
    // The levels above are read from the node's block alone (see upper_), which holds its own
    // count of them: one lookup and then the run, where a descent step waits on each read.
    const uint32_t at = upper_at_[s];
    if (at == kNone) return {};
    const uint32_t* block = upper_.data() + at;
    if (level > block[0]) return {};
    const uint32_t* run = block + kBlockHead + (level - 1) * upper_stride_;
    return {run + 1, *run};
  }
  // Only the line that holds the list's count and first entries: a search lists about three
  // times as many candidates as it expands, and asking for every line of each list crowds out
  // the vectors it measures meanwhile; the rest of a list that is expanded is read in order.
  void prefetch_list(uint32_t s) const {
    __builtin_prefetch(level0_.data() + size_t{s} * stride0_);
  }
  // Every line of node s's level-0 list that its count and up to `count` members take, for a
  // reader that scans a whole list: a list of 32 members spans three lines.
  void prefetch_list_lines(uint32_t s, size_t count) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(level0_.data() + size_t{s} * stride0_);
    const uintptr_t end = at + (std::min(count, stride0_ - 1) + 1) * sizeof(uint32_t);
    for (uintptr_t line = at & ~uintptr_t{63}; line < end; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  // How many level-0 lists name slot s, kept in step with every list change: the live checks
  // read it to pass over a node that many lists name without reading those lists.
  uint32_t named_count(uint32_t s) const { return named0_[s]; }
  // The node holds `count` levels from now on, every list empty (0: it holds none).
  void reset_levels(uint32_t s, size_t count);
  // Replaces node s's list at `level` (below its level count) by these slots. A list() of
  // any node read before a reset_levels or set_list may not outlive it: both may move the
  // arrays the lists lie in.
  void set_list(uint32_t s, uint64_t level, std::span<const uint32_t> slots);
  // The same from node ids, each given a slot as slot_for does.
  template <VectorSource S>
  void set_list_ids(uint32_t s, uint64_t level, std::span<const uint64_t> ids, const S& store);

  // The graph's entry point; a search finds nothing while it is absent or has no slot.
  void set_entry(std::optional<std::pair<uint64_t, uint64_t>> entry);

  // The vector store's generation the index is in step with (kept by HnswGraph).
  uint64_t store_generation = 0;

 private:
  static constexpr uint8_t kNoVector = 0, kArena = 1, kOdd = 2;
  static constexpr size_t kNearCache = size_t{4} << 20;
  // The widest search that keeps its results in one short sorted array (search_pool).
  static constexpr uint64_t kPoolBreadth = 64;

  // The query road of search: the greedy descent through the levels above 0 and the
  // best-first search of level 0, both written for this layout (hnsw_search_index.cpp).
  template <Metric M>
  uint32_t descend(std::span<const float> query, float query_norm, uint32_t entry, float& dist,
                   uint64_t top) const;
  template <Metric M>
  void search_bottom(std::span<const float> query, float query_norm, uint32_t entry, float dist,
                     uint64_t ef, std::vector<Scored<uint32_t>>& out) const;
  template <Metric M>
  bool search_pool(std::span<const float> query, float query_norm, uint32_t entry, float dist,
                   uint64_t ef, size_t k, std::vector<Scored<uint64_t>>& out) const;
  template <Metric M>
  void prefetch_unmet(uint32_t s, const uint16_t* marks, uint16_t epoch) const;
  template <Metric M>
  size_t expand(std::span<const float> query, float query_norm, uint32_t c, uint16_t* marks,
                uint16_t epoch, uint32_t* fresh, std::span<const float>* vecs,
                float* dists) const;

  uint32_t add_slot(uint64_t id);
  std::optional<std::span<const float>> vec_apart(uint32_t s) const;
  void set_vector(uint32_t s, std::optional<std::span<const float>> v);
  // The rows' codes for a cosine scan of the few nearest, when they are earned and can be made.
  std::shared_ptr<const RowCodes> row_codes() const;
  void widen_level0(size_t count);
  void widen_upper(size_t count);

  std::vector<uint64_t> ids_;  // slot -> node id
  absl::flat_hash_map<uint64_t, uint32_t> slot_of_;
  std::vector<uint32_t> levels_;  // slot -> number of levels it holds lists on
  // Level 0, where nearly all of a search's reads go: per slot stride0_ words, the list's
  // length and then its slots.
  LargePageArray<uint32_t> level0_;
  size_t stride0_ = 1;
  // slot -> how many level-0 lists name it (named_count); apart from level0_, whose layout is
  // tuned for the searches alone.
  std::vector<uint32_t> named0_;
  // The levels above 0, held by few nodes and read by every descent, in one array: the block
  // of a node that has any starts at upper_at_[s] (kNone: none) with kBlockHead words, the
  // number of levels above 0 it now holds and the number its block has room for, then one run
  // of upper_stride_ words per level from 1, the list's length and then its slots. A node
  // given more levels than its block holds gets a new block at the end; its old one stays
  // unused (a node's blocks only grow, so what is left behind stays below what is used).
  static constexpr size_t kBlockHead = 2;
  std::vector<uint32_t> upper_at_;
  std::vector<uint32_t> upper_;
  size_t upper_stride_ = 1;
  uint64_t max_level_ = 0;                                 // no list lies above it
  // Vectors: slots of the field's dimension (the first length met) in the arena, any other
  // length apart.
  std::vector<uint8_t> state_;
  std::vector<float> norm_;
  size_t dim_ = 0;
  LargePageArray<float> arena_;
  absl::flat_hash_map<uint32_t, std::vector<float>> odd_;
  size_t with_vector_ = 0;
  // (entry slot, the level the descent starts from).
  std::optional<std::pair<uint32_t, uint64_t>> entry_;
  std::optional<std::pair<uint64_t, uint64_t>> entry_id_;
  // Changes with every change of a slot's vector or the number of slots: the codes follow it.
  uint64_t rows_version_ = 0;
  mutable RowCodesCache codes_;
};

// The layer search's view of the index. Equal distances are ordered by node id.
template <Metric M>
struct HnswDenseAccess {
  const HnswSearchIndex& ix;
  VisitedMarks& visited;
  float query_norm = 0.0f;

  std::optional<std::span<const float>> vector(uint32_t s) const { return ix.vec(s); }
  std::span<const uint32_t> list(uint32_t s, uint64_t level) const { return ix.list(s, level); }
  bool visit(uint32_t s) { return visited.visit(s); }
  // visit, vec and prefetch_node over a whole list without a branch per id on whether it was
  // met before (hnsw_search_index.cpp).
  size_t fresh(std::span<const uint32_t> list, uint32_t* ids, std::span<const float>* vecs);
  void prefetch_ids(std::span<const uint32_t>) const {}
  void prefetch(std::span<const float> v) const { prefetch_vector(v); }
  void prefetch_node(uint32_t s, std::span<const float> v) const {
    prefetch_vector(v);
    // A cosine pair is measured with the node's kept norm, which lies in an array of its own.
    if constexpr (M == Metric::Cosine) ix.prefetch_norm(s);
  }
  void prefetch_list(uint32_t s, uint64_t level) const {
    if (level == 0) ix.prefetch_list(s);
  }
  uint64_t tie_key(uint32_t s) const { return ix.id(s); }
  // ix.measure<M> with the query's norm (hnsw_search_index.cpp).
  void measure(std::span<const float> query, std::span<const uint32_t> slots,
               std::span<const std::span<const float>> vecs, float* out) const;
};

// The same view for a search that looks for one node: once the node is met (as the entry, in a
// list it expands, or visited) it lists nothing more, so the search ends after a few steps.
template <Metric M>
struct HnswSeekingAccess : HnswDenseAccess<M> {
  uint32_t sought;
  bool met = false;

  std::span<const uint32_t> list(uint32_t s, uint64_t level) const {
    if (met) return {};
    return this->ix.list(s, level);
  }
  bool visit(uint32_t s) {
    met = met || s == sought;
    return this->visited.visit(s);
  }
  size_t fresh(std::span<const uint32_t> list, uint32_t* ids, std::span<const float>* vecs) {
    met = met || std::find(list.begin(), list.end(), sought) != list.end();
    return HnswDenseAccess<M>::fresh(list, ids, vecs);
  }
};

// ---------------------------------------------------------------------------------------------
// Implementation

template <VectorSource S>
uint32_t HnswSearchIndex::slot_for(uint64_t id, const S& store) {
  if (uint32_t s = find(id); s != kNone) return s;
  const uint32_t s = add_slot(id);
  set_vector(s, store.vector_of(id));
  return s;
}

template <VectorSource S>
void HnswSearchIndex::set_list_ids(uint32_t s, uint64_t level, std::span<const uint64_t> ids,
                                   const S& store) {
  thread_local std::vector<uint32_t> slots;
  slots.clear();
  for (uint64_t x : ids) slots.push_back(slot_for(x, store));
  set_list(s, level, slots);
}

template <typename Graph, VectorSource S>
HnswSearchIndex HnswSearchIndex::from_graph(const Graph& graph, const S& store) {
  HnswSearchIndex index;
  index.slot_of_.reserve(graph.nodes.size());
  // Slots in id order, not the map's: searches cut among equal distances by slot, and a graph's
  // answers and repairs must not hang on how its map was filled or copied (a built graph's
  // repair with the dense form the build handed over, numbered in id order, and with one made
  // anew from a copy of the graph, linked differently wherever many vectors lay at equal
  // distances).
  std::vector<uint64_t> ids;
  ids.reserve(graph.nodes.size());
  for (const auto& [id, levels] : graph.nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const uint64_t id : ids) index.slot_for(id, store);
  for (const auto& [id, levels] : graph.nodes) {
    const uint32_t s = index.find(id);
    index.reset_levels(s, levels.size());
    for (size_t l = 0; l < levels.size(); ++l) index.set_list_ids(s, l, levels[l], store);
  }
  index.set_entry(graph.entry_point);
  return index;
}

}  // namespace qv
