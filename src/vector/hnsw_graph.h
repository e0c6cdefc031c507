// HnswGraph: the HNSW graph of one vector field: node ids and neighbour lists, the form the
// snapshot records and the repair read, beside its dense form (hnsw_search_index.h) with copies
// of the vectors, in which searches, live insertion and the serial build run the algorithms of
// layer_search.h. The vectors' source is the field's store, read through any VectorSource.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "vector/layer_search.h"
#include "vector/hnsw_search_index.h"
#include "vector/metric.h"
#include "vector/vector_map.h"
#include "vector/visited_marks.h"

namespace qv {

using ScoredId = Scored<uint64_t>;

// Per slot of a dense form, whether its level-0 list is, unchanged since, what the selection
// heuristic last made of it, and then how many of its members are the heuristic's own picks
// (they come first, nearest first; the fill-ins follow, nearest first), with each member's
// distance from the slot's node as that choice measured it (a number: a list with a NaN distance
// is not recorded). A back-link that overfills such a
// list is then weighed against that choice (rechoose_with_picks below) instead of choosing again
// among all members, and the members' distances are read, not measured. Only the graph's own
// operations keep records; any other change to a list forgets its record, a vector that changes
// forgets them all: every member of a recorded list has its vector, and its recorded distance is
// the one measuring it gives.
class ListPicks {
 public:
  struct Choice {
    size_t picked;
    // Per member, in list order.
    std::span<const float> dists;
  };
  std::optional<Choice> of(uint32_t s) const {
    if (s >= recs_.size() || recs_[s].stamp != stamp_) return std::nullopt;
    return Choice{recs_[s].picked, {dists_.data() + size_t{s} * width_, recs_[s].size}};
  }
  void set(uint32_t s, size_t picked, std::span<const float> dists) {
    if (dists.size() > width_) widen(dists.size());
    if (s >= recs_.size()) {
      recs_.resize(size_t{s} + 1);
      dists_.resize(recs_.size() * width_);
    }
    recs_[s] = {stamp_, static_cast<uint32_t>(picked), static_cast<uint32_t>(dists.size())};
    std::copy(dists.begin(), dists.end(), dists_.begin() + size_t{s} * width_);
  }
  void forget(uint32_t s) {
    if (s < recs_.size()) recs_[s].stamp = 0;
  }
  // Room for the records of slots [0, slots) of up to `width` members each, made at once: set
  // then grows nothing for those, so that threads may set the records of different slots side
  // by side (a build's hand-over).
  void reserve(size_t slots, size_t width) {
    if (width > width_) widen(width);
    if (slots > recs_.size()) {
      recs_.resize(slots);
      dists_.resize(recs_.size() * width_);
    }
  }
  // Asks for slot s's record and its distances.
  [[gnu::always_inline]] void prefetch(uint32_t s) const {
    if (s >= recs_.size()) return;
    __builtin_prefetch(recs_.data() + s);
    const char* p = reinterpret_cast<const char*>(dists_.data() + size_t{s} * width_);
    for (size_t off = 0; off < width_ * sizeof(float); off += 64) __builtin_prefetch(p + off);
  }
  void forget_all() { ++stamp_; }

 private:
  // Lists are bounded by the graph's m_max0, so this runs while the first lists are recorded.
  void widen(size_t width) {
    std::vector<float> wider(recs_.size() * width);
    for (size_t s = 0; s < recs_.size(); ++s) {
      std::copy_n(dists_.begin() + s * width_, recs_[s].size, wider.begin() + s * width);
    }
    dists_ = std::move(wider);
    width_ = width;
  }

  struct Rec {
    uint64_t stamp = 0;
    uint32_t picked = 0;
    uint32_t size = 0;
  };
  std::vector<Rec> recs_;
  // recs_.size() runs of width_, the recorded distances of slot s first in run s.
  std::vector<float> dists_;
  size_t width_ = 0;
  uint64_t stamp_ = 1;
};

// A graph's dense form and the store generation it is in step with, with the records of its
// lists. A copy of the graph starts without one; a graph moved takes it along, since its lists
// go with it; a change made to the graph by other code drops it (HnswGraph::touched).
struct DenseGraphCache {
  DenseGraphCache() = default;
  DenseGraphCache(const DenseGraphCache&) {}
  DenseGraphCache& operator=(const DenseGraphCache&) {
    drop();
    return *this;
  }
  DenseGraphCache(DenseGraphCache&& other) noexcept {
    std::lock_guard lock(other.mu);
    index = std::move(other.index);
    picks = std::move(other.picks);
    other.picks = {};
  }
  DenseGraphCache& operator=(DenseGraphCache&& other) noexcept {
    if (this == &other) return *this;
    std::scoped_lock lock(mu, other.mu);
    index = std::move(other.index);
    picks = std::move(other.picks);
    other.picks = {};
    return *this;
  }
  void drop() {
    std::lock_guard lock(mu);
    index.reset();
    picks = {};
  }

  std::mutex mu;
  std::shared_ptr<HnswSearchIndex> index;
  // Of `index`'s slots; reset with it.
  ListPicks picks;
};

// The deterministic level draw shared by every way of building a graph: a hash of (count, id)
// turned into an exponentially distributed level. No random source is involved.
uint64_t draw_level(uint64_t count, uint64_t id, double level_mult);

// The graph's JSON form inside the snapshot's HNSW record (keys "m", "m_max0", "level_mult",
// "nodes", "entry_point") is written and read with the snapshot records, which raise a
// recorded m below 2 to 2 as with_m does. Database::put_vector (core) inserts each vector of
// a declared field live.
struct HnswGraph {
  // Level 0 first; each level a list of neighbour node ids in stored order.
  using Levels = std::vector<std::vector<uint64_t>>;
  using NodeMap = absl::flat_hash_map<uint64_t, Levels>;

  uint64_t m = 16;
  uint64_t m_max0 = 32;
  double level_mult = 0.36067376022224085;
  // Code that changes `nodes` or `entry_point` directly calls touched() afterwards.
  NodeMap nodes;
  // (node id, level): a node of the highest level. Absent for an empty graph.
  std::optional<std::pair<uint64_t, uint64_t>> entry_point;
  // The rolling check of level 0 that live changes in short lists make (hnsw_repair.h): the
  // node ids of the graph, in id order, as they stood when the current round began, and how many
  // of them have been checked. Not part of the graph's value: a graph read back starts a new
  // round at its first change; a copy goes on where the original stood, as it must for two
  // copies given the same changes to end as one graph.
  std::vector<uint64_t> rotation;
  size_t rotation_at = 0;
  // Made when first needed and kept in step by the operations below; not part of the graph's
  // value.
  mutable DenseGraphCache dense_cache;

  // The graph changed behind the operations below: its dense form is made again when needed.
  void touched() { dense_cache.drop(); }

  // The dense form in step with the graph and with `store` (made, under a lock, when there is
  // none or the store has another generation). It stays valid while neither changes.
  template <VectorSource S>
  std::shared_ptr<HnswSearchIndex> dense(const S& store) const;

  // The store changed since it had generation `before`, but only in vectors that the next
  // operation of the graph reads again itself (the id it inserts or unlinks): the dense form
  // stays in step.
  template <VectorSource S>
  void store_moved_on(uint64_t before, const S& store) {
    std::lock_guard lock(dense_cache.mu);
    if (dense_cache.index && dense_cache.index->store_generation == before) {
      dense_cache.index->store_generation = store.generation();
    }
  }

  // Node `id`'s list at `level` was replaced in `nodes` by code of the repair: the dense form
  // follows.
  template <VectorSource S>
  void relisted(uint64_t id, uint64_t level, const S& store);
  // The same when the repair changed one place of that list: its member at `at` became `added`,
  // or `added` was appended when `at` is the list's length before. The dense form's list takes
  // the one slot without looking its other members up.
  template <VectorSource S>
  void relisted_at(uint64_t id, uint64_t level, size_t at, uint64_t added, const S& store);
  // The dense form and node id's slot in it, with the graph's list at `level`, when both hold
  // that level; none when the dense form is not current, and a dense form that no longer
  // matches is dropped.
  template <VectorSource S>
  std::optional<std::pair<HnswSearchIndex*, uint32_t>> dense_list_place(
      uint64_t id, uint64_t level, const S& store, const std::vector<uint64_t>*& list);

  // An empty graph for parameter m. An m below 2 is raised to 2: 1/ln(m) is not a usable
  // level multiplier for 0 or 1.
  static HnswGraph with_m(uint64_t m);

  // Best-first search of one level from `entry`, at most max(ef, 1) results in ascending
  // distance. Empty when the entry has no vector.
  template <Metric M, VectorSource S>
  static std::vector<ScoredId> search_layer(const NodeMap& nodes, std::span<const float> query,
                                            uint64_t entry, uint64_t ef, uint64_t level,
                                            const S& store);

  // At most n ids picked from `candidates` (nearest first) by the selection heuristic.
  template <Metric M, VectorSource S>
  static std::vector<uint64_t> select_neighbours(std::span<const ScoredId> candidates, uint64_t n,
                                                 const S& store);

  // Links the vector the store holds for `id` into the graph. Nothing happens when the store
  // has no vector for it. A node already in the graph gets a new level and fresh lists.
  // `draw_count` replaces the node count in the level draw (a re-put counts the entry it
  // took out). No list ever names its own node. A back-link that overfills a list re-chooses
  // it; the members it drops go into `dropped` (by level) when given, for
  // reconnect_neighbours of hnsw_repair.h, and on level 0 so does the new node, each unless
  // the insertion's own search shows it named from near it (or, for a dropped member, the list
  // it left lies farther from it than its own nearest members). `reached`, when given, takes
  // what that search found on level 0 (nearest first); with `dropped` given, only when the new
  // node is left in it (else it is emptied). A dropped level-0 member left out so goes into
  // `unsure` when given: that search looked for the new node's vector, not the member's, so
  // the member is still to be searched for (put_live does, once its repair is done). Each
  // dropped level-0 member that no member the list kept names goes into `left_from` with the
  // list's node, (node, member), when given: its link may have been the one way from the
  // node's side of the graph to the member's, which being named near it does not show. Every
  // member a level-0 re-choice lets go goes into `let_go` when given, spared or not: the nodes
  // behind it may have come to be searched for only through that link (hnsw_repair.h's
  // check_behind).
  template <Metric M, VectorSource S>
  void insert(const S& store, uint64_t id, uint64_t ef_construction,
              std::optional<uint64_t> draw_count = std::nullopt, Levels* dropped = nullptr,
              std::vector<ScoredId>* reached = nullptr, std::vector<uint64_t>* unsure = nullptr,
              std::vector<std::pair<uint64_t, uint64_t>>* left_from = nullptr,
              std::vector<uint64_t>* let_go = nullptr);

  // Takes the node out: its id leaves the lists it names (links are one-way, so other lists
  // may still name it; searches skip ids without a vector), and when it was the entry point,
  // a node of the highest remaining level (the smallest id among them) becomes the entry.
  // Returns the lists the node held (reconnect_neighbours of hnsw_repair.h links its former
  // neighbours again); none when the graph did not hold it.
  std::optional<Levels> unlink(uint64_t id);
  // The same, keeping the dense form in step: the id's slot takes the vector the store holds
  // now (the new one of a re-put, none after a removal).
  template <VectorSource S>
  std::optional<Levels> unlink(uint64_t id, const S& store);

 private:
  // The dense form when it is in step with `store`; else none, and none is kept.
  template <VectorSource S>
  HnswSearchIndex* dense_if_current(const S& store);
  std::optional<Levels> unlink_lists(uint64_t id);

 public:

  // The nearest-vector descent: ef-1 searches from the entry point down to level 1, then level
  // 0 with breadth ef; the first k results in ascending distance. Empty for an empty graph.
  template <Metric M, VectorSource S>
  std::vector<ScoredId> search(std::span<const float> query, size_t k, uint64_t ef,
                               const S& store) const;
};

// ---------------------------------------------------------------------------------------------
// Implementation: templates over the metric and the vector source.

namespace hnsw_detail {

template <VectorSource S>
struct GraphAccess {
  const HnswGraph::NodeMap& nodes;
  const S& store;
  VisitedIds& visited;

  std::optional<std::span<const float>> vector(uint64_t id) const { return store.vector_of(id); }
  std::span<const uint64_t> list(uint64_t id, uint64_t level) const {
    auto it = nodes.find(id);
    if (it == nodes.end() || level >= it->second.size()) return {};
    return it->second[level];
  }
  bool visit(uint64_t id) { return visited.visit(id); }
  // The hash probes of a list are independent: start their memory loads together.
  void prefetch_ids(std::span<const uint64_t> ids) const {
    for (uint64_t id : ids) {
      visited.prefetch(id);
      if constexpr (requires { store.prefetch(id); }) store.prefetch(id);
    }
  }
  void prefetch(std::span<const float> v) const {
    const char* p = reinterpret_cast<const char*>(v.data());
    const size_t bytes = v.size() * sizeof(float);
    for (size_t off = 0; off < bytes && off < 512; off += 64) __builtin_prefetch(p + off);
  }
};

// Whether `list` holds slot x. Lists are short and most checks fail, so every entry is compared
// without a branch, which the compiler does several at a time.
inline bool names(std::span<const uint32_t> list, uint32_t x) {
  uint32_t hit = 0;
  for (size_t i = 0; i < list.size(); ++i) hit |= static_cast<uint32_t>(list[i] == x);
  return hit != 0;
}

// How many of a node's nearest level-0 list members bound "near" it: a node is named from near it
// when a node no farther from it than the last of these names it (see ensure_found in
// hnsw_repair.h).
inline constexpr size_t kNamingMembers = 3;

// The kNamingMembers members of slot s's level-0 list nearest to `q` (its vector) that have
// vectors, nearest first, into `out`; returns how many there are. A list that `picks` records
// has its members' distances there (and each member a vector): nothing is measured.
template <Metric M>
size_t nearest_members(const HnswSearchIndex& d, uint32_t s, std::span<const float> q,
                       Scored<uint32_t> (&out)[kNamingMembers], const ListPicks* picks = nullptr) {
  thread_local std::vector<uint32_t> measured;
  thread_local std::vector<std::span<const float>> vecs;
  thread_local std::vector<float> measured_dists;
  std::span<const uint32_t> members = d.list(s, 0);
  std::span<const float> dists;
  const std::optional<ListPicks::Choice> rec =
      picks != nullptr ? picks->of(s) : std::optional<ListPicks::Choice>();
  if (rec && rec->dists.size() == members.size()) {
    dists = rec->dists;
  } else {
    // The list measured as one batch, with the norms the dense form keeps.
    measured.clear();
    vecs.clear();
    for (uint32_t z : members) {
      if (const auto zv = d.vec(z)) {
        measured.push_back(z);
        vecs.push_back(*zv);
      }
    }
    measured_dists.resize(measured.size());
    d.measure_slots<M>(q, d.norm(s), measured, vecs.data(), measured_dists.data());
    members = measured;
    dists = measured_dists;
  }
  size_t held = 0;
  for (size_t t = 0; t < members.size(); ++t) {
    const uint32_t z = members[t];
    const float dist = dists[t];
    size_t i = std::min(held, kNamingMembers - 1);
    if (held == kNamingMembers && !(dist < out[i].distance)) continue;
    for (; i > 0 && dist < out[i - 1].distance; --i) out[i] = out[i - 1];
    out[i] = {z, dist};
    held = std::min(held + 1, kNamingMembers);
  }
  return held;
}

// Whether one of slot s's nearest list members (nearest_members) names it on level 0 and is
// `reached` (a search from the entry point has just come to it).
template <Metric M, typename Reached>
bool named_by_reached(const HnswSearchIndex& d, uint32_t s, Reached&& reached,
                      const ListPicks* picks = nullptr) {
  const auto q = d.vec(s);
  if (!q) return false;
  Scored<uint32_t> near[kNamingMembers];
  const size_t n = nearest_members<M>(d, s, *q, near, picks);
  for (size_t i = 0; i < n; ++i) {
    if (!reached(near[i].id)) continue;
    const auto zl = d.list(near[i].id, 0);
    if (names(zl, s)) return true;
  }
  return false;
}

// One per thread, reached through a call (see thread_scratch in layer_search.h).
[[gnu::noinline]] inline VisitedIds& thread_visited_ids() {
  thread_local VisitedIds visited;
  return visited;
}

// The working arrays of one insertion, one set per thread, so that an insertion allocates only
// the lists it keeps.
struct InsertScratch {
  VisitedMarks visited;
  std::vector<Scored<uint32_t>> found;
  std::vector<uint32_t> slots;
  std::vector<Scored<uint32_t>> cands;
  std::vector<std::span<const float>> cand_vecs;
  std::vector<float> cand_dists;
  std::vector<uint32_t> selected;
  std::vector<uint32_t> kept;
  std::vector<float> kept_dists;
  std::vector<Scored<uint32_t>> gone;
  std::vector<uint64_t> kept_ids;
  // Per node a back-link goes to, its list of the level in the graph's own form (none when the
  // node has no such level).
  std::vector<std::vector<uint64_t>*> places;
  // The searches': the candidate heap's array, and per expansion the nodes met for the first
  // time, their distances and (for vectors apart from the arena) their views.
  std::vector<Scored<uint32_t>> heap;
  std::vector<uint32_t> fresh;
  std::vector<float> fresh_dists;
  std::vector<std::span<const float>> fresh_vecs;
  // sort_found's keys and copy.
  std::vector<uint64_t> keys;
  std::vector<Scored<uint32_t>> unsorted;

  // Room for a list of `width` entries in the per-expansion arrays.
  void fit(size_t width) {
    if (fresh.size() < width) {
      fresh.resize(width);
      fresh_dists.resize(width);
    }
  }
};

// The ids of `kept`, each a member of the list `old` (slots; `old_ids` holds their ids in the
// same order) or `me` (id `me_id`), into `out`. Read from the two forms of the list side by side
// rather than from the slots' ids, which lie far apart in memory; a re-choice keeps most members
// in their order, so the search for each starts where the one before ended. Lists whose two
// forms differ in length read the slots' ids.
inline void ids_of_kept(const HnswSearchIndex& d, std::span<const uint32_t> old,
                        std::span<const uint64_t> old_ids, std::span<const uint32_t> kept,
                        uint32_t me, uint64_t me_id, std::vector<uint64_t>& out) {
  out.clear();
  const size_t n = old.size();
  const bool paired = n != 0 && n == old_ids.size();
  size_t at = 0;
  for (const uint32_t k : kept) {
    if (k == me) {
      out.push_back(me_id);
      continue;
    }
    size_t tries = paired ? 0 : n;
    while (tries < n && old[at] != k) {
      ++tries;
      at = at + 1 == n ? 0 : at + 1;
    }
    out.push_back(tries < n ? old_ids[at] : d.id(k));
  }
}

// Reached through a call (see thread_scratch in layer_search.h).
[[gnu::noinline]] inline InsertScratch& insert_scratch() {
  thread_local InsertScratch scratch;
  return scratch;
}

// The distances from q (whose cosine_norm is qnorm) of `slots`, each of which has a vector, into
// out, as the search copy's own search measures them; `vecs` holds the views it may need.
template <Metric M>
void measure_slots(const HnswSearchIndex& d, std::span<const float> q, float qnorm,
                   std::span<const uint32_t> slots, std::vector<std::span<const float>>& vecs,
                   float* out) {
  if (vecs.size() < slots.size()) vecs.resize(slots.size());
  d.measure_slots<M>(q, qnorm, slots, vecs.data(), out);
}

// Of the ids of `list`, those not yet marked in `visited`, in list order, into sc.fresh, and
// only those with a vector; every id of the list is marked. Returns their count. Most ids of a
// list were met before, and which ones is not predictable: every mark is read and set, every id
// written out, and the count advanced only for a first meeting.
inline size_t first_met(const HnswSearchIndex& d, std::span<const uint32_t> list,
                        VisitedMarks& visited, InsertScratch& sc) {
  sc.fit(list.size());
  uint16_t* marks = visited.marks.data();
  const uint16_t epoch = visited.epoch;
  uint32_t* fresh = sc.fresh.data();
  size_t n = 0;
  for (const uint32_t u : list) {
    const bool first = marks[u] != epoch;
    marks[u] = epoch;
    fresh[n] = u;
    n += first ? 1 : 0;
  }
  if (!d.all_vectors()) {
    size_t kept = 0;
    for (size_t j = 0; j < n; ++j) {
      fresh[kept] = fresh[j];
      kept += d.vec(fresh[j]) ? 1 : 0;
    }
    n = kept;
  }
  return n;
}

// sort_by_distance's order of `v` (ascending distance, equal distances in array order) through
// a stable radix sort of the distances' 32-bit order keys (distance_order_key): stability keeps
// equal keys in array order. A byte that every key shares costs no
// pass; the found lists of an insertion are a few hundred entries, which a comparison sort
// orders with a mispredicted branch per comparison. Short arrays and arrays with a NaN go to
// sort_by_distance itself.
inline void sort_found(std::vector<Scored<uint32_t>>& v, InsertScratch& sc) {
  const size_t n = v.size();
  if (n <= 64) {
    sort_by_distance(v);
    return;
  }
  // Each entry's key above its position; the radix passes read only the key.
  std::vector<uint64_t>& keys = sc.keys;
  keys.resize(2 * n);
  uint64_t* a = keys.data();
  uint64_t* b = a + n;
  uint32_t count[4][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const float d = v[i].distance;
    if (d != d) {
      sort_by_distance(v);
      return;
    }
    const uint32_t k = distance_order_key(d);
    a[i] = uint64_t{k} << 32 | i;
    for (int p = 0; p < 4; ++p) ++count[p][(k >> (8 * p)) & 0xffu];
  }
  for (int p = 0; p < 4; ++p) {
    const unsigned shift = 32 + 8 * p;
    if (count[p][(a[0] >> shift) & 0xffu] == n) continue;
    size_t at[256];
    size_t sum = 0;
    for (size_t x = 0; x < 256; ++x) {
      at[x] = sum;
      sum += count[p][x];
    }
    for (size_t i = 0; i < n; ++i) b[at[(a[i] >> shift) & 0xffu]++] = a[i];
    std::swap(a, b);
  }
  sc.unsorted.assign(v.begin(), v.end());
  for (size_t i = 0; i < n; ++i) v[i] = sc.unsorted[a[i] & 0xffffffffu];
}

// The vector of slot s, which has one: while every vector lies in the arena, its row, found
// without the slot's state.
inline std::span<const float> vector_in(const HnswSearchIndex& d, uint32_t s) {
  if (d.rows_only()) return {d.rows() + size_t{s} * d.dim(), d.dim()};
  return *d.vec(s);
}

// prefetch_vector's lines, four to a step. Always inlined: GCC takes a function that only
// prefetches for one without effects and drops a call to it that it has not inlined yet.
[[gnu::always_inline]] inline void prefetch_lines(std::span<const float> v) {
  const char* p = reinterpret_cast<const char*>(v.data());
  const size_t bytes = v.size() * sizeof(float);
  size_t off = 0;
  for (; off + 256 <= bytes; off += 256) {
    __builtin_prefetch(p + off);
    __builtin_prefetch(p + off + 64);
    __builtin_prefetch(p + off + 128);
    __builtin_prefetch(p + off + 192);
  }
  for (; off < bytes; off += 64) __builtin_prefetch(p + off);
}

// The best-first search of one level from slot `entry` with breadth ef: the rules of
// layer_search_into (the same nodes admitted in the same order, so the same results in the same
// order), each expansion's new nodes measured as one batch read from the arena by slot. It
// watches each node it expands: as soon as `meets(c, list, dist)` holds for one (its slot, its
// list on the level, its distance from q) it stops and returns true, with sc.found (unsorted)
// and the marks as they then stand; else sc.found holds the results nearest first. sc.visited
// keeps the search's visits. Empty when the entry has no vector.
// kListOnAdmit: on level 0 a candidate's list is asked for as it is admitted, for a search
// that expands most of what it admits (the insertion's); else only the next expansion's list is
// (all of it), for one that mostly stops after some eight expansions (the repair's checks),
// whose admitted candidates' lists are mostly never read.
template <Metric M, bool kListOnAdmit, typename Meets>
bool search_level_until(const HnswSearchIndex& d, std::span<const float> q, float qnorm,
                        uint32_t entry, uint64_t ef, uint64_t level, InsertScratch& sc,
                        Meets&& meets) {
  using E = Scored<uint32_t>;
  std::vector<E>& out = sc.found;
  out.clear();
  // Started before any way out, so that the marks never show an earlier search's visits.
  VisitedMarks& visited = sc.visited;
  visited.start(d.slots());
  const std::optional<std::span<const float>> ev = d.vec(entry);
  if (!ev) return false;
  visited.visit(entry);
  auto key = [&d](uint32_t s) { return d.id(s); };
  using Key = decltype(key);
  const CandidateRank<Key> nearer{key};
  const ResultRank<Key> farther{key};
  // The heaps are RankHeap's sift rules over bare arrays with their counts held here: room is
  // made once per expansion rather than checked per entry, and the counts stay in registers
  // while entries are written through the arrays. A push past max(ef, 1) results is followed
  // by a pop, and there are no more results than slots.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(ef, 1),
                                                             d.slots())) + 1;
  if (out.size() < room) out.resize(room);
  std::vector<E>& cand_store = sc.heap;
  const size_t width = d.list(entry, level).size() + 1;
  if (cand_store.size() < width) cand_store.resize(2 * width);
  E* cand = cand_store.data();
  E* res = out.data();
  size_t cand_n = 0, res_n = 0;
  const E first{entry, metric_distance<M>(q, *ev)};
  heap_push(cand, cand_n++, first, nearer);
  heap_push(res, res_n++, first, farther);
  const bool far = d.staggered();
  bool met = false;
  while (cand_n != 0) {
    const E c = heap_pop(cand, cand_n--, nearer);
    if (c.distance > res[0].distance && res_n >= ef) break;
    if constexpr (kListOnAdmit) {
      // The candidate now first is the next expanded unless this expansion admits a nearer one:
      // its list's other lines are asked for before this expansion waits on its vectors, not
      // after, so that they arrive during that wait rather than the next expansion's.
      if (level == 0 && cand_n != 0) d.prefetch_list_lines(cand[0].id, SIZE_MAX);
    }
    const std::span<const uint32_t> list = d.list(c.id, level);
    if (meets(c.id, list, c.distance)) {
      met = true;
      break;
    }
    const size_t n = first_met(d, list, visited, sc);
    const uint32_t* fresh = sc.fresh.data();
    const float* dists = sc.fresh_dists.data();
    // The vectors are asked for before they are measured even when the graph's vectors would
    // fit the core's cache: the lists and marks read meanwhile crowd them out (a graph of five
    // thousand nodes searches a few percent faster so). Past the cache, all of the first
    // batch's lines and only the first line of the rest, whose other lines measure_slots asks
    // for a batch ahead; a metric without kept norms measures at once. The lines go four to a
    // step: a put asks for some thousands of vectors.
    for (size_t j = 0; j < n; ++j) {
      const std::span<const float> v = vector_in(d, fresh[j]);
      if (!far || M != Metric::Cosine || j < HnswSearchIndex::kMeasureGroup) {
        prefetch_lines(v);
      } else {
        __builtin_prefetch(v.data());
      }
      if constexpr (M == Metric::Cosine) d.prefetch_norm(fresh[j]);
    }
    measure_slots<M>(d, q, qnorm, {fresh, n}, sc.fresh_vecs, sc.fresh_dists.data());
    if (cand_store.size() < cand_n + n) {
      cand_store.resize(2 * (cand_n + n));
      cand = cand_store.data();
    }
    for (size_t j = 0; j < n; ++j) {
      const float dist = dists[j];
      const size_t held = res_n;
      if (res[0].distance > dist || held < ef) {
        if constexpr (kListOnAdmit) {
          if (level == 0) d.prefetch_list(fresh[j]);
        }
        heap_push(cand, cand_n++, E{fresh[j], dist}, nearer);
        heap_push(res, res_n++, E{fresh[j], dist}, farther);
        if (held >= ef) heap_pop(res, res_n--, farther);
      }
    }
    if constexpr (!kListOnAdmit) {
      // Every line of it: the watch scans the whole list before its marks are read (a list of
      // 32 spans three lines), and each of the few expansions such a search makes waits on it.
      if (level == 0 && cand_n != 0) d.prefetch_list_lines(cand[0].id, list.size());
    } else {
      // The admit asked for the first line of each admitted list only; the next expansion's
      // list is read whole (a level-0 list of 32 members spans three lines). When this
      // expansion admitted a nearer candidate than the one asked for above, its other lines
      // are asked for now, while this expansion's heap work runs.
      if (level == 0 && cand_n != 0) d.prefetch_list_lines(cand[0].id, SIZE_MAX);
    }
  }
  out.resize(res_n);
  if (!met) sort_found(out, sc);
  return met;
}

// The new node's search of one level: search_level_until watching nothing. The results go into
// sc.found in ascending distance; sc.visited keeps the search's visits.
template <Metric M>
void insert_search_level(const HnswSearchIndex& d, std::span<const float> q, float qnorm,
                         uint32_t entry, uint64_t ef, uint64_t level, InsertScratch& sc) {
  auto none = [](uint32_t, std::span<const uint32_t>, float) { return false; };
  search_level_until<M, true>(d, q, qnorm, entry, ef, level, sc, none);
}

// insert_search_level without slot `me`, the new node itself: a one-way link left by an earlier
// entry of its id can lead a search back to it.
template <Metric M>
void insert_search(const HnswSearchIndex& d, std::span<const float> q, float qnorm, uint32_t me,
                   uint32_t entry, uint64_t ef, uint64_t level, InsertScratch& sc) {
  insert_search_level<M>(d, q, qnorm, entry, ef, level, sc);
  std::erase_if(sc.found, [me](const Scored<uint32_t>& e) { return e.id == me; });
}

// The new node's descent through the levels above its own, from level `l` (the entry point's)
// down to `bottom` + 1, starting at slot `entry`; returns where it ends. Each level's search has
// breadth 1, which only ever expands the nearest node met so far: every node it admits is
// strictly nearer than every one before, so once an expansion admits none the next candidate
// lies farther than the result and the search ends. That is a greedy walk, with no heaps. A node
// met once need not be measured again on any level of the descent: it measures as before, no
// nearer than the best of that time, and the best only improves level after level. So one set of
// marks serves the whole descent, and its nodes are measured once.
// One case breaks that: a walk that ends at slot `me`, the new node itself (reached through a
// link an earlier entry of its id left), leaves the level's start as its result, farther than
// nodes already met. The descent then stops with `l` at the level below, from which the caller
// searches each level on its own; else `l` ends at `bottom`.
template <Metric M>
uint32_t insert_descend(const HnswSearchIndex& d, std::span<const float> q, float qnorm,
                        uint32_t me, uint32_t entry, uint64_t& l, uint64_t bottom,
                        InsertScratch& sc) {
  const std::optional<std::span<const float>> ev = d.vec(entry);
  if (!ev || entry == me) return entry;
  float dist = metric_distance<M>(q, *ev);
  VisitedMarks& visited = sc.visited;
  visited.start(d.slots());
  visited.visit(entry);
  for (; l > bottom; --l) {
    const uint32_t start = entry;
    for (;;) {
      const size_t n = first_met(d, d.list(entry, l), visited, sc);
      measure_slots<M>(d, q, qnorm, {sc.fresh.data(), n}, sc.fresh_vecs, sc.fresh_dists.data());
      const uint32_t next = greedy_step(sc.fresh.data(), sc.fresh_dists.data(), n, entry, dist);
      if (next == entry) break;
      entry = next;
    }
    if (entry == me) {
      --l;
      return start;
    }
  }
  return entry;
}

// Where the new node (slot `me`, vector q) starts its search of `level` (at most `top`, the
// entry point's level) when the descent from slot `entry` on level `top` comes down to it: the
// nearest node that a breadth-1 search of each level above finds from where the one before
// ended (a search that finds only `me` leaves it where it started).
template <Metric M>
uint32_t insert_entry(const HnswSearchIndex& d, std::span<const float> q, float qnorm, uint32_t me,
                      uint32_t entry, uint64_t top, uint64_t level, InsertScratch& sc) {
  uint64_t l = top;
  if (top > level) entry = insert_descend<M>(d, q, qnorm, me, entry, l, level, sc);
  for (; l > level; --l) {
    insert_search<M>(d, q, qnorm, me, entry, 1, l, sc);
    if (!sc.found.empty()) entry = sc.found.front().id;
  }
  return entry;
}

// Distances to some slots of a dense form, one per slot, stamped per use so that none is cleared.
// A slot's stamp and distance share one entry: the slots come scattered, and each is then one
// load from far away rather than two.
struct SlotDistances {
  struct Entry {
    uint32_t stamp = 0;
    float dist = 0;
  };
  std::vector<Entry> at_slot;
  uint32_t now = 0;

  void start(size_t slots) {
    if (at_slot.size() < slots) at_slot.resize(slots);
    if (++now == 0) {
      for (Entry& e : at_slot) e.stamp = 0;
      now = 1;
    }
  }
  // Keeps the least distance noted for s.
  void note(uint32_t s, float d) {
    Entry& e = at_slot[s];
    if (e.stamp != now) {
      e = {now, d};
    } else if (d < e.dist) {
      e.dist = d;
    }
  }
  bool known(uint32_t s) const { return at_slot[s].stamp == now; }
  float at(uint32_t s) const { return at_slot[s].dist; }
  [[gnu::always_inline]] void prefetch(uint32_t s) const { __builtin_prefetch(at_slot.data() + s); }
};

// The selection's distances from each slot to the nearest pick whose record names it
// (select_with_records), and the insertion's from the new node to the slots its level-0 search
// found; one set of each per thread.
[[gnu::noinline]] inline SlotDistances& picked_near() {
  thread_local SlotDistances marks;
  return marks;
}
[[gnu::noinline]] inline SlotDistances& found_from_new() {
  thread_local SlotDistances marks;
  return marks;
}

// The working arrays of rechoose_with_picks, one set per thread.
struct RechooseScratch {
  // Per member, in list order.
  std::vector<std::span<const float>> vecs;
  std::vector<float> to_c;
  // Past the first pick that gives way: the picks so far, those of them the record had set
  // aside, and the candidates set aside past c (with their distances from n).
  std::vector<uint32_t> pick_slots;
  std::vector<uint32_t> new_slots;
  std::vector<Scored<uint32_t>> later_picks;
  std::vector<Scored<uint32_t>> later_aside;
  // Picks whose distance from c the search did not measure.
  std::vector<uint32_t> unknown_slots;
  // Room for the views of vectors apart from the rows (HnswSearchIndex::measure_slots).
  std::vector<std::span<const float>> views;
};

[[gnu::noinline]] inline RechooseScratch& rechoose_scratch() {
  thread_local RechooseScratch scratch;
  return scratch;
}

// Whether a node among `slots` lies strictly nearer to `cv` (slot c) than `dc`, eight at a time
// through the row kernels, stopping at the first batch that shows one.
template <Metric M>
bool nearer_among(const HnswSearchIndex& d, uint32_t c, std::span<const float> cv, float dc,
                  std::span<const uint32_t> slots) {
  for (size_t r = 0; r < slots.size(); r += 8) {
    const size_t count = std::min<size_t>(8, slots.size() - r);
    float ds[8];
    // Read by slot as the searches read; the views are room for a vector apart from the rows.
    std::span<const float> views[8];
    d.measure_slots<M>(cv, d.norm(c), slots.subspan(r, count), views, ds);
    for (size_t t = 0; t < count; ++t) {
      if (ds[t] < dc) return true;
    }
  }
  return false;
}

// Slot n's full level-0 list re-chosen with one more candidate, the new node c, when the list is
// what the heuristic last made of it (`rec`: its first `picked` members picks, nearest first,
// then fill-ins, nearest first, each with its recorded distance from n): the list the heuristic
// gives over the members and c, reached with only the distances that can change a decision.
// Run over the members alone, the heuristic would pick and set aside each of them as it did: a
// member set aside is never compared with, and each pick meets the same picks before it. The
// candidates that rank before c keep those decisions, and so do the ones after it when c is set
// aside. When c is picked, the heuristic meets the later members with c among the picks:
// - a pick stays one unless c, or a member set aside before and picked now, lies nearer to it
//   than n does (the other picks it meets are some of those it met before);
// - a member set aside stays so while every pick before it still is one (it meets the picks that
//   set it aside, and more); only past a pick that gave way is it weighed again, against every
//   pick before it.
// False when the record cannot stand for the members (then the caller chooses in full). On
// success `kept` is the new list with its distances from n in `kept_dists`, `gone` the one
// candidate left out (with its distance from n) and `now_picked` the new list's picks.
template <Metric M>
bool rechoose_with_picks(const HnswSearchIndex& d, uint32_t n, const ListPicks::Choice& rec,
                         uint32_t c, const SlotDistances& from_c, size_t bound,
                         std::vector<uint32_t>& kept, std::vector<float>& kept_dists,
                         Scored<uint32_t>& gone, size_t& now_picked) {
  const std::span<const uint32_t> list = d.list(n, 0);
  const size_t picked = rec.picked;
  const std::span<const float> dists = rec.dists;
  if (list.size() != bound || dists.size() != bound || picked > bound) return false;
  const auto nv = d.vec(n);
  const auto cv = d.vec(c);
  if (!nv || !cv) return false;
  RechooseScratch& s = rechoose_scratch();
  // Every member has its vector (ListPicks); the fill-ins' are asked for only when one is
  // weighed again.
  s.vecs.resize(bound);
  for (size_t j = 0; j < picked; ++j) s.vecs[j] = vector_in(d, list[j]);
  float dc;
  if (from_c.known(n)) {
    dc = from_c.at(n);
  } else {
    d.measure<M>(*nv, d.norm(n), std::span<const uint32_t>(&c, 1),
                 std::span<const std::span<const float>>(&*cv, 1), &dc);
  }
  if (dc != dc) return false;
  // Exact copies among the members and c have their picks counted (copies_picked): the caller
  // chooses in full.
  if (runs_hold_copies(dists, picked, dc, [&](size_t a, size_t b) {
        return same_vector(vector_in(d, list[a]), b == bound ? *cv : vector_in(d, list[b]));
      })) {
    return false;
  }
  const std::span<const std::span<const float>> vecs(s.vecs);
  // Whether a member among [0, to) lies strictly nearer to c than n does: those the search
  // measured first, the others eight at a time.
  auto pick_nearer_to_c = [&](size_t to) {
    s.unknown_slots.clear();
    for (size_t j = 0; j < to; ++j) {
      if (from_c.known(list[j])) {
        if (from_c.at(list[j]) < dc) return true;
      } else {
        s.unknown_slots.push_back(list[j]);
      }
    }
    return nearer_among<M>(d, c, *cv, dc, s.unknown_slots);
  };
  // c came last, so it ranks after every member no farther from n.
  size_t before = 0;
  while (before < picked && !(dists[before] > dc)) ++before;
  // The new list: members [0, at), then c, then members [at, bound - 1); the last member goes.
  auto emit = [&](size_t at) {
    kept.assign(list.begin(), list.begin() + at);
    kept.push_back(c);
    kept.insert(kept.end(), list.begin() + at, list.end() - 1);
    kept_dists.assign(dists.begin(), dists.begin() + at);
    kept_dists.push_back(dc);
    kept_dists.insert(kept_dists.end(), dists.begin() + at, dists.end() - 1);
    gone = {list[bound - 1], dists[bound - 1]};
  };
  auto unchanged = [&] {
    kept.assign(list.begin(), list.end());
    kept_dists.assign(dists.begin(), dists.end());
    gone = {c, dc};
  };
  if (before == bound) {
    // Every member is a pick ranking before c: the heuristic stops before it.
    unchanged();
    now_picked = picked;
    return true;
  }
  // The fill-ins that rank before c.
  size_t f = picked;
  while (f < bound && !(dists[f] > dc)) ++f;
  if (pick_nearer_to_c(before)) {
    // c joins the fill-ins after those no farther from n; the farthest of them goes.
    if (f == bound) {
      unchanged();
    } else {
      emit(f);
    }
    now_picked = picked;
    return true;
  }
  // c is picked. Each later pick's distance to c is c's to it (the kernels give a pair one
  // value either way round), measured from c as one batch.
  s.to_c.resize(bound);
  if (before < picked) {
    s.views.resize(picked - before);
    d.measure_slots<M>(*cv, d.norm(c), list.subspan(before, picked - before), s.views.data(),
                       s.to_c.data() + before);
  }
  // A later pick is weighed while fewer than `bound` are picked before it.
  const size_t weighed = std::min(picked, bound - 1);
  size_t first_gives_way = before;
  while (first_gives_way < weighed && !(s.to_c[first_gives_way] < dists[first_gives_way])) {
    ++first_gives_way;
  }
  if (first_gives_way == weighed) {
    // The picks with c among them, then the fill-ins; one more than the bound, so the last
    // goes: the last fill-in, or with no fill-ins the last pick, which the heuristic never
    // reaches.
    emit(before);
    now_picked = std::min(picked + 1, bound);
    return true;
  }
  // A pick gives way to c: the candidates past c are met again in the heuristic's order, the
  // stable one by distance over the list (a pick first at one distance).
  for (size_t j = f; j < bound; ++j) s.vecs[j] = vector_in(d, list[j]);
  s.pick_slots.assign(list.begin(), list.begin() + before);
  s.pick_slots.push_back(c);
  s.new_slots.clear();
  s.later_picks.clear();
  s.later_aside.clear();
  bool gave_way = false;
  size_t a = before;
  size_t b = f;
  while (a < picked || b < bound) {
    const bool is_pick = b == bound || (a < picked && !(dists[a] > dists[b]));
    const size_t j = is_pick ? a++ : b++;
    bool aside;
    if (s.pick_slots.size() >= bound) {
      aside = true;  // never met: the heuristic has its fill
    } else if (is_pick) {
      aside = s.to_c[j] < dists[j] ||
              nearer_among<M>(d, list[j], vecs[j], dists[j], s.new_slots);
      gave_way = gave_way || aside;
    } else {
      aside = !gave_way ||
              nearer_among<M>(d, list[j], vecs[j], dists[j], s.pick_slots);
      if (!aside) {
        s.new_slots.push_back(list[j]);
      }
    }
    if (aside) {
      s.later_aside.push_back({list[j], dists[j]});
    } else {
      s.pick_slots.push_back(list[j]);
      s.later_picks.push_back({list[j], dists[j]});
    }
  }
  // The picks, then the ones set aside in the order met, to the bound: the one after goes.
  kept.assign(list.begin(), list.begin() + before);
  kept_dists.assign(dists.begin(), dists.begin() + before);
  kept.push_back(c);
  kept_dists.push_back(dc);
  for (const Scored<uint32_t>& e : s.later_picks) {
    kept.push_back(e.id);
    kept_dists.push_back(e.distance);
  }
  now_picked = kept.size();
  size_t left = 0;
  auto aside = [&](uint32_t slot, float dist) {
    if (kept.size() < bound) {
      kept.push_back(slot);
      kept_dists.push_back(dist);
    } else if (left++ == 0) {
      gone = {slot, dist};
    }
  };
  for (size_t j = picked; j < f; ++j) aside(list[j], dists[j]);
  for (const Scored<uint32_t>& e : s.later_aside) aside(e.id, e.distance);
  return left == 1;
}

// The heuristic of select_heuristic_into over `cands` (nearest first, slots of `d`) for a
// level-0 list, the same outcome with fewer distances: a pick's recorded list holds its
// distances to its members (ListPicks), and a member's distance to the pick is the pick's to it
// (the kernels give a pair one value either way round), and the picks' copies are counted as
// there. A candidate that some earlier pick's
// record shows nearer to it than the node being linked is set aside without measuring; the
// others are measured against the picks as the heuristic does.
template <Metric M>
void select_with_records(const HnswSearchIndex& d, const ListPicks& picks,
                         std::span<const Scored<uint32_t>> cands, uint64_t n,
                         std::vector<uint32_t>& selected, size_t& picked, uint64_t self) {
  selected.clear();
  if (cands.size() <= n) {
    for (const auto& c : cands) selected.push_back(c.id);
    picked = selected.size() + 1;
    return;
  }
  SlotDistances& near = picked_near();
  near.start(d.slots());
  SelectScratch<uint32_t>& scratch = select_scratch<uint32_t>();
  std::vector<uint32_t>& discarded = scratch.discarded;
  discarded.clear();
  std::vector<float>& selected_dists = scratch.selected_dists;
  selected_dists.clear();
  scratch.selected_at.clear();
  scratch.discarded_at.clear();
  scratch.selected_vecs.clear();
  const uint64_t copies_most = copies_picked_most(n);
  // What a candidate a few places on is weighed by (its vector, which the search that found it
  // read long before, and its noted distance), and, should it be picked, its record and list:
  // asked for now, they arrive while the candidates before it are weighed.
  constexpr size_t kAhead = 4;
  auto ask_ahead = [&](size_t i) {
    if (i >= cands.size()) return;
    const uint32_t s = cands[i].id;
    near.prefetch(s);
    picks.prefetch(s);
    d.prefetch_list(s);
    if (d.rows_only()) {
      prefetch_lines(vector_in(d, s));
      if constexpr (M == Metric::Cosine) d.prefetch_norm(s);
    }
  };
  for (size_t i = 0; i < kAhead; ++i) ask_ahead(i);
  for (size_t i = 0; i < cands.size(); ++i) {
    const Scored<uint32_t>& c = cands[i];
    if (selected.size() >= n) break;
    ask_ahead(i + kAhead);
    const auto cv = d.vec(c.id);
    if (!cv) continue;
    bool aside = (near.known(c.id) && near.at(c.id) < c.distance) ||
                 nearer_among<M>(d, c.id, *cv, c.distance, selected);
    if (!aside) {
      const size_t gives_way = copies_picked(
          *cv, c.distance, [&] { return copy_rank(self, d.id(c.id)); }, selected_dists,
          [&](size_t j) { return scratch.selected_vecs[j]; },
          [&](size_t j) { return copy_rank(self, d.id(selected[j])); }, copies_most);
      if (gives_way == selected.size()) {
        aside = true;
      } else if (gives_way != kNoPick) {
        // The copy that gave way stays a pick in `near` (its record's distances): it names
        // no node nearer to the linked node than a copy that stays does.
        give_way(scratch, selected, gives_way, c.id, *cv, c.distance, i);
        continue;
      }
    }
    if (aside) {
      discarded.push_back(c.id);
      scratch.discarded_at.push_back(i);
      continue;
    }
    selected.push_back(c.id);
    selected_dists.push_back(c.distance);
    scratch.selected_vecs.push_back(*cv);
    scratch.selected_at.push_back(i);
    if (const std::optional<ListPicks::Choice> rec = picks.of(c.id)) {
      const std::span<const uint32_t> members = d.list(c.id, 0);
      if (members.size() == rec->dists.size()) {
        for (size_t t = 0; t < members.size(); ++t) near.note(members[t], rec->dists[t]);
      }
    }
  }
  picked = selected.size();
  for (uint32_t x : discarded) {
    if (selected.size() >= n) break;
    selected.push_back(x);
  }
}

// The distances from the list's node of `chosen`, a heuristic's outcome over `cands` (nearest
// first): its first `picked` and the rest each appear in `cands` in that order. False when one
// does not (then the choice has no record).
inline bool chosen_distances(std::span<const Scored<uint32_t>> cands,
                             std::span<const uint32_t> chosen, size_t picked,
                             std::vector<float>& out) {
  out.clear();
  size_t at = 0;
  for (size_t j = 0; j < chosen.size(); ++j) {
    if (j == picked) at = 0;
    while (at < cands.size() && cands[at].id != chosen[j]) ++at;
    if (at == cands.size()) return false;
    out.push_back(cands[at++].distance);
  }
  return true;
}

// Whether every candidate's distance is a number: the heuristic's picks then stand for a choice
// that the same candidates in distance order make again (ListPicks).
inline bool all_ordered(std::span<const Scored<uint32_t>> cands) {
  for (const Scored<uint32_t>& e : cands) {
    if (e.distance != e.distance) return false;
  }
  return true;
}

}  // namespace hnsw_detail

template <Metric M, VectorSource S>
std::vector<ScoredId> HnswGraph::search_layer(const NodeMap& nodes, std::span<const float> query,
                                              uint64_t entry, uint64_t ef, uint64_t level,
                                              const S& store) {
  VisitedIds& visited = hnsw_detail::thread_visited_ids();
  visited.start();
  hnsw_detail::GraphAccess<S> access{nodes, store, visited};
  return layer_search<M, uint64_t>(access, query, entry, ef, level);
}

template <Metric M, VectorSource S>
std::vector<uint64_t> HnswGraph::select_neighbours(std::span<const ScoredId> candidates, uint64_t n,
                                                   const S& store) {
  return select_heuristic<M, uint64_t>(candidates, n,
                                       [&](uint64_t id) { return store.vector_of(id); });
}

template <VectorSource S>
std::shared_ptr<HnswSearchIndex> HnswGraph::dense(const S& store) const {
  std::lock_guard lock(dense_cache.mu);
  std::shared_ptr<HnswSearchIndex>& index = dense_cache.index;
  if (!index || index->store_generation != store.generation()) {
    index = std::make_shared<HnswSearchIndex>(HnswSearchIndex::from_graph(*this, store));
    index->store_generation = store.generation();
    dense_cache.picks = {};
  }
  return index;
}

template <VectorSource S>
HnswSearchIndex* HnswGraph::dense_if_current(const S& store) {
  std::lock_guard lock(dense_cache.mu);
  std::shared_ptr<HnswSearchIndex>& index = dense_cache.index;
  if (index && index->store_generation != store.generation()) {
    index.reset();
    dense_cache.picks = {};
  }
  return index.get();
}

template <VectorSource S>
std::optional<std::pair<HnswSearchIndex*, uint32_t>> HnswGraph::dense_list_place(
    uint64_t id, uint64_t level, const S& store, const std::vector<uint64_t>*& list) {
  HnswSearchIndex* d = dense_if_current(store);
  if (!d) return std::nullopt;
  auto it = nodes.find(id);
  const uint32_t s = d->slot_for(id, store);
  if (it == nodes.end() || level >= it->second.size() || level >= d->num_levels(s)) {
    touched();
    return std::nullopt;
  }
  list = &it->second[level];
  return std::pair{d, s};
}

template <VectorSource S>
void HnswGraph::relisted(uint64_t id, uint64_t level, const S& store) {
  const std::vector<uint64_t>* list = nullptr;
  const auto place = dense_list_place(id, level, store, list);
  if (!place) return;
  auto [d, s] = *place;
  d->set_list_ids(s, level, *list, store);
  if (level == 0) dense_cache.picks.forget(s);
}

template <VectorSource S>
void HnswGraph::relisted_at(uint64_t id, uint64_t level, size_t at, uint64_t added,
                            const S& store) {
  const std::vector<uint64_t>* list = nullptr;
  const auto place = dense_list_place(id, level, store, list);
  if (!place) return;
  auto [d, s] = *place;
  // The dense list is the graph's list as it was, member for member.
  const std::span<const uint32_t> before = d->list(s, level);
  const bool appended = at == before.size();
  if (at > before.size() || list->size() != before.size() + (appended ? 1 : 0)) {
    relisted(id, level, store);
    return;
  }
  thread_local std::vector<uint32_t> slots;
  slots.assign(before.begin(), before.end());
  const uint32_t a = d->slot_for(added, store);
  if (appended) {
    slots.push_back(a);
  } else {
    slots[at] = a;
  }
  d->set_list(s, level, slots);
  if (level == 0) dense_cache.picks.forget(s);
}

template <VectorSource S>
std::optional<HnswGraph::Levels> HnswGraph::unlink(uint64_t id, const S& store) {
  HnswSearchIndex* d = dense_if_current(store);
  if (!d) return unlink(id);
  std::optional<Levels> levels = unlink_lists(id);
  const uint32_t s = d->find(id);
  if (s == HnswSearchIndex::kNone) return levels;
  // Lists that name the node may have been chosen by its former vector.
  dense_cache.picks.forget_all();
  d->refresh_vector(s, store);
  if (!levels) return levels;
  d->reset_levels(s, 0);
  for (size_t l = 0; l < levels->size(); ++l) {
    for (uint64_t n : (*levels)[l]) {
      auto nt = nodes.find(n);
      if (nt == nodes.end() || l >= nt->second.size()) continue;
      const uint32_t ns = d->slot_for(n, store);
      if (l < d->num_levels(ns)) d->set_list_ids(ns, l, nt->second[l], store);
    }
  }
  d->set_entry(entry_point);
  return levels;
}

template <Metric M, VectorSource S>
void HnswGraph::insert(const S& store, uint64_t id, uint64_t ef_construction,
                       std::optional<uint64_t> draw_count, Levels* dropped,
                       std::vector<ScoredId>* reached, std::vector<uint64_t>* unsure,
                       std::vector<std::pair<uint64_t, uint64_t>>* left_from,
                       std::vector<uint64_t>* let_go) {
  if (!store.vector_of(id)) return;
  const std::shared_ptr<HnswSearchIndex> dense_form = dense(store);
  HnswSearchIndex& d = *dense_form;
  ListPicks& picks = dense_cache.picks;
  // A list naming the id from before may have been chosen by another vector of it.
  if (d.find(id) != HnswSearchIndex::kNone) picks.forget_all();
  const uint32_t me = d.slot_for(id, store);
  d.refresh_vector(me, store);
  // The dense copy of the vector: it stays put while lists change.
  const std::span<const float> q = *d.vec(me);
  const uint64_t level = draw_level(draw_count.value_or(nodes.size()), id, level_mult);
  nodes.insert_or_assign(id, Levels(level + 1));
  d.reset_levels(me, level + 1);
  if (!entry_point) {
    entry_point = std::pair{id, level};
    d.set_entry(entry_point);
    return;
  }
  hnsw_detail::InsertScratch& sc = hnsw_detail::insert_scratch();
  // The searches run in slots with the insertion's own visited marks, which still hold the
  // level-0 search's visits when the insertion ends (see `dropped` below).
  const float qnorm = d.norm(me);
  auto search = [&](uint32_t from, uint64_t ef, uint64_t l) {
    hnsw_detail::insert_search<M>(d, q, qnorm, me, from, ef, l, sc);
  };
  const auto [ep_id, top] = *entry_point;
  uint32_t ep = hnsw_detail::insert_entry<M>(d, q, qnorm, me, d.find(ep_id), top, level, sc);
  uint64_t l = std::min(level, top);
  search(ep, ef_construction, l);
  auto vector_of = [&d](uint32_t s) { return d.vec(s); };
  // Every distance from the norms the dense form keeps: the same values, a third of the work
  // for cosine.
  auto measure = [&d](uint32_t c, std::span<const float> cv, std::span<const uint32_t> kept,
                      std::span<const std::span<const float>> kept_vecs, float* out) {
    // At most eight at a time (select_heuristic_into), read by slot as the searches read.
    std::span<const float> views[8];
    if (kept.size() <= 8) {
      d.measure_slots<M>(cv, d.norm(c), kept, views, out);
    } else {
      d.measure<M>(cv, d.norm(c), kept, kept_vecs, out);
    }
  };
  std::vector<uint32_t>& slots = sc.slots;
  std::vector<Scored<uint32_t>>& cands = sc.cands;
  std::vector<std::span<const float>>& cand_vecs = sc.cand_vecs;
  std::vector<float>& cand_dists = sc.cand_dists;
  // What the level-0 search measured from the new node: a back-link weighs it against members
  // that the search met.
  hnsw_detail::SlotDistances& found_near = hnsw_detail::found_from_new();
  for (;;) {
    if (!sc.found.empty()) ep = sc.found.front().id;
    const uint64_t bound = l == 0 ? m_max0 : m;
    std::vector<uint32_t>& selected = sc.selected;
    size_t picked = 0;
    if (l == 0) {
      hnsw_detail::select_with_records<M>(d, picks, sc.found, bound, selected, picked, id);
    } else {
      select_heuristic_into<M, uint32_t>(
          std::span<const Scored<uint32_t>>(sc.found), bound, vector_of, measure, selected,
          &picked, [&](uint32_t x) { return hnsw_detail::copy_rank(id, d.id(x)); });
    }
    d.set_list(me, l, selected);
    if (l == 0) {
      found_near.start(d.slots());
      for (const Scored<uint32_t>& e : sc.found) found_near.note(e.id, e.distance);
      if (picked <= selected.size() && hnsw_detail::all_ordered(sc.found) &&
          hnsw_detail::chosen_distances(sc.found, selected, picked, sc.kept_dists)) {
        picks.set(me, picked, sc.kept_dists);
      } else {
        picks.forget(me);
      }
    }
    std::vector<uint64_t>& own = nodes[id][l];
    own.clear();
    own.reserve(selected.size());
    for (uint32_t s : selected) own.push_back(d.id(s));
    // The back-links change lists of nodes scattered over memory, each reached through loads
    // that follow one another (a hash probe, the node's levels, its list; its dense list and
    // record). Each step is asked for across all of them before the next, so that their loads
    // overlap instead of queueing behind one another. Only lists change below, never the map,
    // so the places stay valid.
    std::vector<std::vector<uint64_t>*>& places = sc.places;
    places.assign(selected.size(), nullptr);
    for (const uint64_t n : own) nodes.prefetch(n);
    for (size_t t = 0; t < selected.size(); ++t) {
      const uint32_t ns = selected[t];
      if (l >= d.num_levels(ns)) continue;
      places[t] = nodes.find(own[t])->second.data() + l;
      __builtin_prefetch(places[t]);
      if (l == 0) {
        d.prefetch_list_lines(ns, bound);
        picks.prefetch(ns);
      }
    }
    for (std::vector<uint64_t>* p : places) {
      if (p == nullptr) continue;
      const char* ids = reinterpret_cast<const char*>(p->data());
      for (size_t off = 0; off < p->size() * sizeof(uint64_t); off += 64) {
        __builtin_prefetch(ids + off);
      }
    }
    for (size_t t = 0; t < selected.size(); ++t) {
      if (places[t] == nullptr) continue;
      const uint32_t ns = selected[t];
      std::vector<uint64_t>& list = *places[t];
      // A removal takes the node out of the lists it named, not out of those that named it one
      // way: a re-put finds them naming it already, and a second link would hold a place for
      // no way in.
      if (hnsw_detail::names(d.list(ns, l), me)) continue;
      if (list.size() < bound) {
        list.push_back(id);
        slots.assign(d.list(ns, l).begin(), d.list(ns, l).end());
        slots.push_back(me);
        d.set_list(ns, l, slots);
        if (l == 0) picks.forget(ns);
        continue;
      }
      // Re-prune with the heuristic over the list's members that still have vectors, or, for a
      // list the heuristic made, weigh the new member against that choice.
      std::vector<uint32_t>& kept = sc.kept;
      std::vector<float>& kept_dists = sc.kept_dists;
      std::vector<Scored<uint32_t>>& gone = sc.gone;
      gone.clear();
      size_t now_picked = 0;
      bool recorded = false;
      if (l == 0) {
        if (const std::optional<ListPicks::Choice> p = picks.of(ns)) {
          Scored<uint32_t> g{};
          recorded = hnsw_detail::rechoose_with_picks<M>(d, ns, *p, me, found_near, bound, kept,
                                                         kept_dists, g, now_picked);
          if (recorded) gone.push_back(g);
        }
      }
      if (!recorded) {
        cands.clear();
        const std::span<const float> nv = d.vec(ns).value_or(std::span<const float>{});
        slots.clear();
        cand_vecs.clear();
        auto consider = [&](uint32_t c) {
          if (auto cv = d.vec(c)) {
            slots.push_back(c);
            cand_vecs.push_back(*cv);
          }
        };
        for (uint32_t c : d.list(ns, l)) consider(c);
        consider(me);
        cand_dists.resize(slots.size());
        d.measure_slots<M>(nv, d.norm(ns), slots, cand_vecs.data(), cand_dists.data());
        for (size_t t = 0; t < slots.size(); ++t) cands.push_back({slots[t], cand_dists[t]});
        hnsw_detail::sort_by_distance(cands);
        const uint64_t n_id = d.id(ns);
        select_heuristic_into<M, uint32_t>(
            std::span<const Scored<uint32_t>>(cands), bound, vector_of, measure, kept,
            &now_picked, [&](uint32_t x) { return hnsw_detail::copy_rank(n_id, d.id(x)); });
        recorded = now_picked <= kept.size() && hnsw_detail::all_ordered(cands) &&
                   hnsw_detail::chosen_distances(cands, kept, now_picked, kept_dists);
        if (dropped) {
          for (const Scored<uint32_t>& c : cands) {
            if (std::find(kept.begin(), kept.end(), c.id) == kept.end()) gone.push_back(c);
          }
        }
      }
      if (dropped && l == 0 && !gone.empty()) {
        // The checks below read, for each member let go, its record and its list, and the
        // lists of the members kept (covered): each a load from far apart, and the ones of one
        // check independent of one another. Asked for together here, they arrive side by side
        // instead of one after another as the checks reach them.
        for (const Scored<uint32_t>& c : gone) {
          picks.prefetch(c.id);
          d.prefetch_list(c.id);
        }
        for (const uint32_t k : kept) d.prefetch_list_lines(k, bound);
      }
      if (dropped) {
        if (dropped->size() <= l) dropped->resize(l + 1);
        for (const Scored<uint32_t>& c : gone) {
          if (l != 0) {
            (*dropped)[l].push_back(d.id(c.id));
            continue;
          }
          if (let_go != nullptr) let_go->push_back(d.id(c.id));
          // The heuristic let c go because a member it kept lies nearer to c than n does. When
          // such a member lists c itself, a search that came to n for c goes on to it and
          // meets c there: the lost link cost nothing.
          auto covered = [&] {
            return std::any_of(kept.begin(), kept.end(), [&](uint32_t k) {
              const auto kl = d.list(k, 0);
              if (!hnsw_detail::names(kl, c.id)) return false;
              return metric_distance<M>(*d.vec(c.id), *d.vec(k)) < c.distance;
            });
          };
          // A node farther from c than c's nearest list members was never one that names c
          // from near it (named_near of hnsw_repair.h): losing its link leaves c as it was, so
          // long as one of those members names c. Without that, the far list may have been
          // c's only way in (a uniform case of M 4 left a node no in-link at all so).
          auto far = [&] {
            Scored<uint32_t> near[hnsw_detail::kNamingMembers];
            const auto cv = d.vec(c.id);
            const size_t held = hnsw_detail::nearest_members<M>(d, c.id, *cv, near, &picks);
            if (held < hnsw_detail::kNamingMembers || !(c.distance > near[held - 1].distance)) {
              return false;
            }
            // An exact copy of c does not count: copies name one another, and a pair whose last
            // way in from elsewhere went here would each vouch for the other, both cut off.
            return std::any_of(near, near + held, [&](const Scored<uint32_t>& z) {
              return hnsw_detail::names(d.list(z.id, 0), c.id) &&
                     !hnsw_detail::same_vector(*d.vec(z.id), *cv);
            });
          };
          // Neither test changes anything, so the cheaper goes first: with a record of c's list
          // the second reads its distances, while the first reads up to `bound` lists far apart.
          const std::optional<ListPicks::Choice> c_rec = picks.of(c.id);
          const bool c_read = c_rec && c_rec->dists.size() == d.list(c.id, 0).size();
          bool spared = false, far_only = false;
          if (c_read) {
            spared = far();
            far_only = spared && !covered();
            spared = spared || covered();
          } else {
            spared = covered();
            far_only = !spared && far();
            spared = spared || far_only;
          }
          // Named near it is not reached: a tight cluster names itself, and a link from outside
          // it may have been the cluster's last way in from the rest of level 0 (one put cut half
          // a graph off so). Whether c is still reached from n is left to a search from n
          // (put_live), for every member no kept one leads on to.
          if ((far_only || !spared) && left_from != nullptr) {
            left_from->push_back({d.id(ns), d.id(c.id)});
          }
          if (!spared) (*dropped)[l].push_back(d.id(c.id));
        }
      }
      // In place: the list never grows past the bound, so it keeps its memory.
      hnsw_detail::ids_of_kept(d, d.list(ns, l), list, kept, me, id, sc.kept_ids);
      list.assign(sc.kept_ids.begin(), sc.kept_ids.end());
      d.set_list(ns, l, kept);
      if (l == 0) {
        if (recorded) {
          picks.set(ns, now_picked, kept_dists);
        } else {
          picks.forget(ns);
        }
      }
    }
    if (l == 0) break;
    --l;
    search(ep, ef_construction, l);
  }
  if (dropped) {
    // A node that one of its nearest list members names, a member this insertion's level-0
    // search came to (so reached from the entry point), needs no search of its own right away;
    // the others, the new node among them, are left to one. For the new node that search was
    // its own: a query for its vector, as wide, walks the same lists until it expands one this
    // insertion changed, and those name the new node unless a re-choice let it go (not a proof;
    // searching for the new node again would cost a search per put). For a dropped member it
    // was not: a search for the member's vector need not come where it came (at 100k x128
    // uniform more than half of such members were named near them by none after the put), so
    // the member's search is only put off, into `unsure`.
    if (dropped->empty()) dropped->resize(1);
    std::vector<uint64_t>& level0 = (*dropped)[0];
    level0.push_back(id);
    std::sort(level0.begin(), level0.end());
    level0.erase(std::unique(level0.begin(), level0.end()), level0.end());
    std::erase_if(level0, [&](uint64_t c) {
      if (!hnsw_detail::named_by_reached<M>(
              d, d.find(c), [&](uint32_t z) { return sc.visited.seen(z); }, &picks)) {
        return false;
      }
      if (unsure != nullptr && c != id) unsure->push_back(c);
      return true;
    });
  }
  if (reached) {
    reached->clear();
    // Each slot's id is a load from far apart: taken only for a new node left to a search.
    const bool left =
        !dropped || std::binary_search((*dropped)[0].begin(), (*dropped)[0].end(), id);
    if (left) {
      for (const Scored<uint32_t>& e : sc.found) reached->push_back({d.id(e.id), e.distance});
    }
  }
  if (level > top) entry_point = std::pair{id, level};
  d.set_entry(entry_point);
}

template <Metric M, VectorSource S>
std::vector<ScoredId> HnswGraph::search(std::span<const float> query, size_t k, uint64_t ef,
                                        const S& store) const {
  if (!entry_point) return {};
  return dense(store)->template search<M>(query, k, ef);
}

}  // namespace qv
