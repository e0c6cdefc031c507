// The two algorithms every HNSW operation is made of, written once over an abstract view of a
// graph: the ef-bounded best-first search of one layer and the neighbour-selection heuristic.
// HnswGraph (node ids, vectors from a store) and the parallel builder (node indices, vectors
// from one array) each supply an accessor; the results are the same rules in both.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vector/metric.h"

namespace qv {

// Asks for every cache line of a vector the search is about to measure. Always inlined: GCC
// drops a call to a function whose only effect is a prefetch.
[[gnu::always_inline]] inline void prefetch_vector(std::span<const float> v) {
  const char* p = reinterpret_cast<const char*>(v.data());
  const size_t bytes = v.size() * sizeof(float);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

template <typename Id>
struct Scored {
  Id id;
  float distance;
  friend bool operator==(const Scored&, const Scored&) = default;
};

namespace hnsw_detail {

// x ranks above y when it is nearer; equal or unordered distances rank the larger tie key
// above (the id, or what the accessor's tie_key gives). `by_distance` is the rank of two
// distances that are neither equal nor unordered.
template <typename Key>
struct CandidateRank {
  Key key;
  static bool by_distance(float x, float y) { return x < y; }
  template <typename E>
  bool operator()(const E& x, const E& y) const {
    if (x.distance < y.distance) return true;
    if (x.distance > y.distance) return false;
    return key(x.id) > key(y.id);
  }
};

// x ranks above y when it is farther; equal or unordered distances rank the smaller key above.
template <typename Key>
struct ResultRank {
  Key key;
  static bool by_distance(float x, float y) { return x > y; }
  template <typename E>
  bool operator()(const E& x, const E& y) const {
    if (x.distance > y.distance) return true;
    if (x.distance < y.distance) return false;
    return key(x.id) < key(y.id);
  }
};

// The sift rules of a binary heap over v[0, end), fixed here rather than left to
// std::push_heap, because the order of the result array decides the order of equal distances
// in a search result. `above(x, y)`: x belongs nearer the root than y. Free functions over a
// bare array, so that a search that sizes its arrays itself pays no check of room per entry.
template <typename E, typename Above>
inline void heap_sift_up(E* v, size_t start, size_t pos, const Above& above) {
  E elem = v[pos];
  while (pos > start) {
    const size_t parent = (pos - 1) / 2;
    if (!above(elem, v[parent])) break;
    v[pos] = v[parent];
    pos = parent;
  }
  v[pos] = elem;
}

// The entry at `pos` sunk to a leaf along the higher-ranking child, then sifted back up.
template <typename E, typename Above>
inline void heap_sift_down_to_bottom(E* v, size_t end, size_t pos, const Above& above) {
  const size_t start = pos;
  E elem = v[pos];
  size_t child = 2 * pos + 1;
  while (child + 1 < end) {
    // Which child ranks above cannot be predicted: it is taken as a value, with no jump,
    // unless the two distances tie (rare), where the keys decide.
    const float a = v[child].distance, b = v[child + 1].distance;
    if (std::islessgreater(a, b)) [[likely]] {
      child += Above::by_distance(a, b) ? 0 : 1;
    } else {
      child += above(v[child], v[child + 1]) ? 0 : 1;
    }
    v[pos] = v[child];
    pos = child;
    child = 2 * pos + 1;
  }
  if (child == end - 1) {
    v[pos] = v[child];
    pos = child;
  }
  v[pos] = elem;
  heap_sift_up(v, start, pos, above);
}

// Adds e to the heap v[0, size) (v has room for it); the new size is size + 1.
template <typename E, typename Above>
inline void heap_push(E* v, size_t size, E e, const Above& above) {
  v[size] = e;
  heap_sift_up(v, 0, size, above);
}

// Takes the root out of the heap v[0, size) (not empty): the last entry goes into the root and
// sinks. The new size is size - 1.
template <typename E, typename Above>
inline E heap_pop(E* v, size_t size, const Above& above) {
  E item = v[size - 1];
  if (size > 1) {
    std::swap(item, v[0]);
    heap_sift_down_to_bottom(v, size - 1, 0, above);
  }
  return item;
}

// A binary heap in a vector, with the sift rules above. The vector's length is the room made so
// far and the heap's size is counted apart: a push checks the room against the count alone, and
// a pop shortens nothing (the searches push and pop some thousands of entries each).
template <typename E, typename Above>
class RankHeap {
 public:
  explicit RankHeap(Above above = Above{}) : above_(above) {}
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  const E& top() const { return v_.front(); }
  // The entries in the heap's array order, as a vector of the heap's size.
  std::vector<E>& array() {
    v_.resize(n_);
    return v_;
  }
  void reserve(size_t n) {
    if (v_.size() < n) v_.resize(n);
  }
  // Takes `storage` (its entries dropped, its length kept as room) as the heap's array, so
  // that a caller can reuse one allocation.
  void adopt(std::vector<E>&& storage) {
    v_ = std::move(storage);
    n_ = 0;
  }

  void push(E e) {
    if (n_ == v_.size()) v_.resize(2 * n_ + 16);
    heap_push(v_.data(), n_++, e, above_);
  }

  E pop() { return heap_pop(v_.data(), n_--, above_); }

 private:
  std::vector<E> v_;
  size_t n_ = 0;
  [[no_unique_address]] Above above_;
};

// A distance's bits turned into an unsigned key that orders as the numbers do (-0 as +0, which
// compare equal); not for NaN, which has no place in that order.
inline uint32_t distance_order_key(float d) {
  const uint32_t b = std::bit_cast<uint32_t>(d == 0.0f ? 0.0f : d);
  return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
}

// Ascending by distance, stable; a NaN distance compares equal to everything. Without NaNs
// that order is unique (by distance, then by position), so it is reached without the standard
// stable sort's buffer: an insertion pass for short arrays, an index-tied sort for long ones. With
// a NaN the relation is no ordering at all, and the standard stable sort decides as it always
// has.
template <typename E>
void sort_by_distance(std::vector<E>& v) {
  bool nan = false;
  for (const E& e : v) nan |= e.distance != e.distance;
  if (nan) {
    std::stable_sort(v.begin(), v.end(),
                     [](const E& x, const E& y) { return x.distance < y.distance; });
    return;
  }
  if (v.size() <= 64) {
    for (size_t i = 1; i < v.size(); ++i) {
      const E x = v[i];
      size_t j = i;
      for (; j > 0 && x.distance < v[j - 1].distance; --j) v[j] = v[j - 1];
      v[j] = x;
    }
    return;
  }
  if constexpr (std::is_same_v<decltype(E::distance), float>) {
    if (v.size() <= UINT32_MAX) {
      // One 64-bit key per entry, sorted as plain integers: the distance's order key above the
      // position.
      thread_local std::vector<uint64_t> keys;
      thread_local std::vector<E> unsorted;
      keys.resize(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        keys[i] = uint64_t{distance_order_key(v[i].distance)} << 32 | i;
      }
      std::sort(keys.begin(), keys.end());
      unsorted.assign(v.begin(), v.end());
      for (size_t i = 0; i < v.size(); ++i) v[i] = unsorted[keys[i] & 0xffffffffu];
      return;
    }
  }
  thread_local std::vector<std::pair<E, size_t>> keyed;
  keyed.clear();
  for (size_t i = 0; i < v.size(); ++i) keyed.push_back({v[i], i});
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.first.distance != y.first.distance) return x.first.distance < y.first.distance;
    return x.second < y.second;
  });
  for (size_t i = 0; i < v.size(); ++i) v[i] = keyed[i].first;
}

// Exact copies of one vector lie at one distance from any node and at the nearest distance from
// one another, so the heuristic never sets a node's own copies aside for each other: with more
// copies than a list holds, each copy's list would hold copies only, and a search that entered
// the group could not leave it. A list picks at most this many copies of one vector; the others
// are set aside (they may still fill the list), so the rest of the list goes to the nearest
// other nodes, the group's way out. Data without copies never meets the rule.
inline uint64_t copies_picked_most(uint64_t bound) { return std::max<uint64_t>(1, bound / 2); }

// Which copies a list picks when it meets more than it may: the ones of lowest rank, a hash of
// the list's node and the copy. Kept in the order met, a group's copies would all pick the same
// first few found and link back only to them: a copy that came later would soon be named by no
// list. Ranked per list, the links spread over the group. The hash is of the pair, whichever
// end holds the list: a copy picks the copies its pairs rank lowest, and the same rank makes
// each of them keep the back-link, so a group's links run both ways. Ranked by the list's end
// alone, a copy's picks said nothing of whether they would keep it; in a group of a thousand a
// newcomer was kept by few of the lists it linked back to, and later ones took even those
// places, leaving a few dozen copies named by no list.
inline uint64_t copy_rank(uint64_t self, uint64_t id) {
  uint64_t x = std::min(self, id) * 0x9e3779b97f4a7c15ULL ^ std::max(self, id);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Whether two vectors are exact copies: the same values, bit for bit.
inline bool same_vector(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() &&
         (a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

inline constexpr size_t kNoPick = SIZE_MAX;

// For candidate c (vector cv, at distance dc from the list's node, of rank c_rank() in its
// list), when `most` of the picks are exact copies of it (a copy lies at dc too, so only picks
// at dc are compared, which data without ties never has): the pick that gives way to c, the
// copy of highest rank when c's is lower, else pick_dists.size() (c is set aside). kNoPick
// while fewer copies are picked. pick_vec(j), pick_rank(j) and pick_dists[j] are pick j's
// vector, rank and distance. The ranks are asked for only where copies are counted: a rank
// reads the node's id, a load from far apart for a candidate that data without copies never
// needs it for.
template <typename CRank, typename PickVec, typename PickRank>
size_t copies_picked(std::span<const float> cv, float dc, CRank&& c_rank,
                     std::span<const float> pick_dists, PickVec&& pick_vec, PickRank&& pick_rank,
                     uint64_t most) {
  uint64_t same = 0;
  size_t worst = kNoPick;
  uint64_t worst_rank = 0;
  for (size_t j = 0; j < pick_dists.size(); ++j) {
    if (pick_dists[j] != dc || !same_vector(pick_vec(j), cv)) continue;
    ++same;
    const uint64_t r = pick_rank(j);
    if (worst == kNoPick || r > worst_rank) {
      worst = j;
      worst_rank = r;
    }
  }
  if (same < most) return kNoPick;
  return c_rank() < worst_rank ? worst : pick_dists.size();
}

// Whether a list's distances `d`, ascending over [0, cut) and again over [cut, end), hold two
// equal ones, or one equal to x's, that belong to exact copies: `copies(i, j)` says whether
// members i and j are (j == d.size() standing for x). Only there may copies be counted
// (copies_picked), and the choices that weigh one new member against a former choice leave
// such a list to a choice in full.
template <typename Copies>
bool runs_hold_copies(std::span<const float> d, size_t cut, float x, Copies&& copies) {
  for (size_t j = 0; j < d.size(); ++j) {
    if (d[j] == x && copies(j, d.size())) return true;
    if (j != 0 && j != cut && d[j] == d[j - 1]) {
      // Equal distances within a run stand together: each of them against the first.
      for (size_t i = j; i-- > 0 && i >= (j > cut ? cut : 0) && d[i] == d[j];) {
        if (copies(i, j)) return true;
      }
    }
  }
  for (size_t i = 0, j = cut; i < cut && j < d.size();) {
    if (d[i] == d[j]) {
      for (size_t k = j; k < d.size() && d[k] == d[i]; ++k) {
        if (copies(i, k)) return true;
      }
      ++i;
    } else if (d[i] < d[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// The selection's set-aside candidates and kept vectors, one set per thread.
template <typename Id>
struct SelectScratch {
  std::vector<Id> discarded;
  std::vector<std::span<const float>> selected_vecs;
  std::vector<float> selected_dists;
  // Candidate positions of the picks and of the set-aside ones, where copies give way.
  std::vector<size_t> selected_at;
  std::vector<size_t> discarded_at;
};

// A pick that gives way to a later copy (copies_picked): pick j leaves the picks for the
// set-aside ones, in candidate order, and the copy (at candidate position `at`, after every
// pick) joins the picks last.
template <typename Id>
void give_way(SelectScratch<Id>& s, std::vector<Id>& selected, size_t j, Id c,
              std::span<const float> cv, float dc, size_t at) {
  const size_t was_at = s.selected_at[j];
  const auto place = std::upper_bound(s.discarded_at.begin(), s.discarded_at.end(), was_at);
  const auto k = place - s.discarded_at.begin();
  s.discarded.insert(s.discarded.begin() + k, selected[j]);
  s.discarded_at.insert(place, was_at);
  selected.erase(selected.begin() + static_cast<ptrdiff_t>(j));
  s.selected_vecs.erase(s.selected_vecs.begin() + static_cast<ptrdiff_t>(j));
  s.selected_dists.erase(s.selected_dists.begin() + static_cast<ptrdiff_t>(j));
  s.selected_at.erase(s.selected_at.begin() + static_cast<ptrdiff_t>(j));
  selected.push_back(c);
  s.selected_vecs.push_back(cv);
  s.selected_dists.push_back(dc);
  s.selected_at.push_back(at);
}

template <typename Id>
[[gnu::noinline]] SelectScratch<Id>& select_scratch() {
  thread_local SelectScratch<Id> scratch;
  return scratch;
}

template <typename Id>
struct Scratch {
  std::vector<Scored<Id>> candidates;
  std::vector<std::span<const float>> fresh_vecs;
  std::vector<Id> fresh_ids;
  std::vector<float> fresh_dists;
};

// Reached through a call rather than named in the loop: GCC would otherwise look the
// thread-local address up again at every use inside it.
template <typename Id>
[[gnu::noinline]] Scratch<Id>& thread_scratch() {
  thread_local Scratch<Id> scratch;
  return scratch;
}

}  // namespace hnsw_detail

// The accessor a layer search reads the graph through:
//   std::optional<std::span<const float>> vector(Id)  -- none: the node has no vector
//   std::span<const Id> list(Id, uint64_t level)      -- empty when absent; valid until the
//                                                        next call
//   bool visit(Id)                                    -- true the first time an id is seen
//   void prefetch_ids(std::span<const Id>)            -- a hint before the ids are looked up
//   void prefetch(std::span<const float>)             -- a hint before a vector is read
// and optionally
//   void prefetch_node(Id, std::span<const float>)    -- the same hint, in place of prefetch,
//                                                        for what the accessor reads per node
//   void prefetch_list(Id, uint64_t level)            -- a hint that the id's list may be read
//   size_t fresh(std::span<const Id> list, Id* ids, std::span<const float>* vecs)
//                                                     -- in place of visit, vector and the
//                                                        prefetches: marks the list's ids
//                                                        visited and writes, in list order,
//                                                        those met for the first time that
//                                                        have a vector (prefetched), at most
//                                                        list.size(); returns their count. A
//                                                        view that changes visit changes it too
//   K tie_key(Id)                                     -- what equal distances are ordered by
//                                                        (the id itself when absent)
//   void measure(query, std::span<const Id>, vectors, float* out)
//                                                     -- the distances of these nodes' vectors,
//                                                        exactly metric_distances<M>' values,
//                                                        from what the accessor keeps per node
//
// The results go into `out` (its old entries dropped, its allocation reused), so that a caller
// that keeps one array per thread searches without allocating.
template <Metric M, typename Id, typename Access>
void layer_search_into(Access& access, std::span<const float> query, Id entry, uint64_t ef,
                       uint64_t level, std::vector<Scored<Id>>& out) {
  using E = Scored<Id>;
  out.clear();
  auto ev = access.vector(entry);
  if (!ev) return;
  // The working arrays outlive the call, one set per thread, so that a search allocates only
  // its result.
  using hnsw_detail::Scratch;
  Scratch<Id>& scratch = hnsw_detail::thread_scratch<Id>();
  auto key = [&access](Id id) {
    if constexpr (requires { access.tie_key(id); }) {
      return access.tie_key(id);
    } else {
      return id;
    }
  };
  using Key = decltype(key);
  hnsw_detail::RankHeap<E, hnsw_detail::CandidateRank<Key>> candidates(
      hnsw_detail::CandidateRank<Key>{key});
  candidates.adopt(std::move(scratch.candidates));
  hnsw_detail::RankHeap<E, hnsw_detail::ResultRank<Key>> results(hnsw_detail::ResultRank<Key>{key});
  results.adopt(std::move(out));
  const E first{entry, metric_distance<M>(query, *ev)};
  access.visit(entry);
  results.reserve(static_cast<size_t>(std::min<uint64_t>(ef, 4096)) + 1);
  candidates.push(first);
  results.push(first);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Neighbours of one expansion, first marked visited in list order, then measured in the same
  // order; marking does not depend on distances, so splitting the two passes changes nothing
  // and lets the vectors be prefetched.
  std::vector<std::span<const float>>& fresh_vecs = scratch.fresh_vecs;
  std::vector<Id>& fresh_ids = scratch.fresh_ids;
  std::vector<float>& fresh_dists = scratch.fresh_dists;
  while (!candidates.empty()) {
    const E c = candidates.pop();
    const float worst = results.empty() ? kInf : results.top().distance;
    if (c.distance > worst && results.size() >= ef) break;
    std::span<const Id> list = access.list(c.id, level);
    access.prefetch_ids(list);
    // The first n entries of the fresh arrays are this expansion's; the arrays only grow, so
    // that filling them costs no construction of entries.
    size_t n = 0;
    if constexpr (requires(Id* ids, std::span<const float>* vecs) {
                    access.fresh(list, ids, vecs);
                  }) {
      if (fresh_ids.size() < list.size()) {
        fresh_ids.resize(list.size());
        fresh_vecs.resize(list.size());
      }
      n = access.fresh(list, fresh_ids.data(), fresh_vecs.data());
    } else {
      fresh_ids.clear();
      fresh_vecs.clear();
      for (Id u : list) {
        if (!access.visit(u)) continue;
        auto uv = access.vector(u);
        if (!uv) continue;
        if constexpr (requires { access.prefetch_node(u, *uv); }) {
          access.prefetch_node(u, *uv);
        } else {
          access.prefetch(*uv);
        }
        fresh_ids.push_back(u);
        fresh_vecs.push_back(*uv);
      }
      n = fresh_ids.size();
    }
    const std::span<const Id> ids(fresh_ids.data(), n);
    const std::span<const std::span<const float>> vecs(fresh_vecs.data(), n);
    // Distances do not depend on the heaps either, so they are taken as one batch.
    if (fresh_dists.size() < n) fresh_dists.resize(n);
    if constexpr (requires { access.measure(query, ids, vecs, fresh_dists.data()); }) {
      access.measure(query, ids, vecs, fresh_dists.data());
    } else {
      metric_distances<M>(query, vecs, fresh_dists.data());
    }
    for (size_t j = 0; j < n; ++j) {
      const float d = fresh_dists[j];
      const float w = results.empty() ? kInf : results.top().distance;
      const size_t held = results.size();
      if (w > d || held < ef) {
        // A candidate is likely expanded soon: its list's load starts now.
        if constexpr (requires { access.prefetch_list(ids[j], level); }) {
          access.prefetch_list(ids[j], level);
        }
        candidates.push(E{ids[j], d});
        results.push(E{ids[j], d});
        if (held >= ef) results.pop();
      }
    }
  }
  scratch.candidates = std::move(candidates.array());
  out = std::move(results.array());
  hnsw_detail::sort_by_distance(out);
}

// The same search into a new array.
template <Metric M, typename Id, typename Access>
std::vector<Scored<Id>> layer_search(Access& access, std::span<const float> query, Id entry,
                                     uint64_t ef, uint64_t level) {
  std::vector<Scored<Id>> out;
  layer_search_into<M, Id>(access, query, entry, ef, level, out);
  return out;
}

// The heuristic: keep a candidate unless an already kept node lies strictly nearer to it than
// the node being linked does, or the kept ones hold copies_picked_most(n) exact copies of it of
// lower rank (rank(id) gives a candidate's, copy_rank of the linked node and the candidate by
// ids that stay; one of higher rank gives way to it); then fill up to n from the set-aside
// candidates in their order.
// `candidates` are nearest first. Candidates without a vector are dropped. `measure(c, cv,
// kept, kept_vecs, out)` gives metric_distances<M>(cv, kept_vecs) for candidate c, which the
// caller may take from what it keeps per node. The result goes into `selected` (its old entries
// dropped, its allocation reused), so that a caller keeping one array per thread selects
// without allocating. `picked`, when given, takes how many of the result the heuristic kept
// before the fill, or the result's size plus one when the candidates were taken as they came.
template <Metric M, typename Id, typename VectorOf, typename Measure,
          typename Rank = std::nullptr_t>
void select_heuristic_into(std::span<const Scored<Id>> candidates, uint64_t n,
                           VectorOf&& vector_of, Measure&& measure, std::vector<Id>& selected,
                           size_t* picked = nullptr, Rank rank = nullptr) {
  selected.clear();
  if (candidates.size() <= n) {
    for (const auto& c : candidates) selected.push_back(c.id);
    if (picked != nullptr) *picked = selected.size() + 1;
    return;
  }
  hnsw_detail::SelectScratch<Id>& scratch = hnsw_detail::select_scratch<Id>();
  std::vector<Id>& discarded = scratch.discarded;
  discarded.clear();
  scratch.discarded_at.clear();
  scratch.selected_at.clear();
  // A kept candidate always had its vector, so every kept node is a comparison point.
  std::vector<std::span<const float>>& selected_vecs = scratch.selected_vecs;
  selected_vecs.clear();
  std::vector<float>& selected_dists = scratch.selected_dists;
  selected_dists.clear();
  const uint64_t copies_most = hnsw_detail::copies_picked_most(n);
  auto rank_of = [&](Id x) -> uint64_t {
    if constexpr (std::is_null_pointer_v<Rank>) {
      return hnsw_detail::copy_rank(0, static_cast<uint64_t>(x));
    } else {
      return rank(x);
    }
  };
  for (size_t at = 0; at < candidates.size(); ++at) {
    const Scored<Id>& c = candidates[at];
    if (selected.size() >= n) break;
    auto cv = vector_of(c.id);
    if (!cv) continue;
    // Compared eight kept nodes at a time through the batch kernels, which measure eight pairs
    // in about the time of four; the few distances taken past the first one that discards c
    // have no effect.
    bool keep = true;
    for (size_t r = 0; keep && r < selected.size(); r += 8) {
      const size_t count = std::min<size_t>(8, selected.size() - r);
      float ds[8];
      measure(c.id, *cv, std::span<const Id>(selected).subspan(r, count),
              std::span<const std::span<const float>>(selected_vecs).subspan(r, count), ds);
      for (size_t t = 0; t < count; ++t) {
        if (ds[t] < c.distance) {
          keep = false;
          break;
        }
      }
    }
    if (keep) {
      const size_t gives_way = hnsw_detail::copies_picked(
          *cv, c.distance, [&] { return rank_of(c.id); }, selected_dists,
          [&](size_t j) { return selected_vecs[j]; },
          [&](size_t j) { return rank_of(selected[j]); }, copies_most);
      if (gives_way == selected.size()) {
        keep = false;
      } else if (gives_way != hnsw_detail::kNoPick) {
        hnsw_detail::give_way(scratch, selected, gives_way, c.id, *cv, c.distance, at);
        continue;
      }
    }
    if (keep) {
      selected.push_back(c.id);
      selected_vecs.push_back(*cv);
      selected_dists.push_back(c.distance);
      scratch.selected_at.push_back(at);
    } else {
      discarded.push_back(c.id);
      scratch.discarded_at.push_back(at);
    }
  }
  if (picked != nullptr) *picked = selected.size();
  for (Id d : discarded) {
    if (selected.size() >= n) break;
    selected.push_back(d);
  }
}

// The same into a new array.
template <Metric M, typename Id, typename VectorOf, typename Measure>
std::vector<Id> select_heuristic(std::span<const Scored<Id>> candidates, uint64_t n,
                                 VectorOf&& vector_of, Measure&& measure, uint64_t self = 0) {
  std::vector<Id> selected;
  select_heuristic_into<M, Id>(
      candidates, n, vector_of, measure, selected, nullptr,
      [self](Id x) { return hnsw_detail::copy_rank(self, static_cast<uint64_t>(x)); });
  return selected;
}

template <Metric M, typename Id, typename VectorOf>
std::vector<Id> select_heuristic(std::span<const Scored<Id>> candidates, uint64_t n,
                                 VectorOf&& vector_of, uint64_t self = 0) {
  return select_heuristic<M, Id>(candidates, n, vector_of,
                                 [](Id, std::span<const float> cv, std::span<const Id>,
                                    std::span<const std::span<const float>> kept, float* out) {
                                   metric_distances<M>(cv, kept, out);
                                 },
                                 self);
}

}  // namespace qv
