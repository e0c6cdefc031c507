// Reachability repair of an HnswGraph. A search only finds nodes that some list leads to from
// the entry point; concurrent insertion (the parallel build) and removals (which cut a node's
// links) can leave a node that no list names, and no query then returns it, not even for its
// own vector. The repair links such a node again as an insertion would: from the nearest nodes a
// search of its level finds, into a list with room, so that no list passes the graph's bounds.
// Reachable is not yet found: a node whose in-links all come from far away (its insertion search
// ended in a neighbouring pocket, or pruning took it out of every nearby list) is passed by the
// searches for its own vector, which stay near it. Such nodes are linked from their nearest too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/pool_handoff.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "vector/hnsw_graph.h"
#include "vector/metric.h"
#include "vector/vector_map.h"

namespace qv {

// After a build: every node with a vector is made reachable on each of its levels by a walk
// from the entry point along that level's lists, and then found by a search for its own vector
// with breadth `ef` (see ensure_found). Returns the number of nodes linked again.
template <Metric M, VectorSource S>
size_t repair_reachability(HnswGraph& g, const S& store, uint64_t ef);

// A live put: the vector the store now holds for `id` goes into the graph, its former entry
// (a re-put) taken out first as a removal would take it, and every node that the change cost a
// link is kept findable. `before` is the store's generation before it took that vector (and
// changed in nothing else), so the graph's dense form stays in step.
template <Metric M, VectorSource S>
void put_live(HnswGraph& g, const S& store, uint64_t id, uint64_t before, uint64_t ef);

// A live removal: the store no longer holds a vector for `id` (and changed in nothing else since
// it had generation `before`); the node leaves the graph and the neighbours it alone led to are
// linked again. Whether the graph held the node.
template <Metric M, VectorSource S>
bool remove_live(HnswGraph& g, const S& store, uint64_t id, uint64_t before, uint64_t ef);

// After unlink: `lost` is the removed node's lists. Each former neighbour that no list near it
// (its own neighbours', the removed node's other neighbours') names any more is linked again.
// Returns the number of nodes linked again.
template <Metric M, VectorSource S>
size_t reconnect_neighbours(HnswGraph& g, const HnswGraph::Levels& lost, const S& store,
                            uint64_t ef);

// Whether the search a query makes for the vector of `id` (breadth 1 down to level 1, then `ef`
// on level 0) meets the node. It stops as soon as it does.
template <Metric M, VectorSource S>
bool found_by_own_vector(const HnswGraph& g, uint64_t id, const S& store, uint64_t ef);

// Whether the search a query makes for the vector of `id` (breadth 1 down to level 1, then `ef`
// on level 0) meets the node on level 0 through a node near it: one no farther from it than the
// farthest of its nearest level-0 list members (hnsw_detail::nearest_members). It stops as soon
// as it does.
template <Metric M, VectorSource S>
bool named_near(const HnswGraph& g, uint64_t id, const S& store, uint64_t ef);

// After an insertion or a lost link: when named_near does not hold for `id`, the node is linked
// on level 0 from the nearest nodes a search for its vector finds. Met alone is not enough: a
// node named only from farther away is met while the roads of the searches for it happen to
// pass there, and changes elsewhere move them (re-puts took the near nodes that named one away
// one by one, each time it was still met through the others, until one far list was left, and
// a later insertion nearby took that off every road). Returns whether it was linked again.
// `nearest`, when given, is what a search for the node's vector found and shows that none near
// it names it (the insertion's own search, for a node it just added): it is linked from those
// without a search of its own. The check searches with breadth min(ef, kNamingBreadth).
template <Metric M, VectorSource S>
bool ensure_found(HnswGraph& g, uint64_t id, const S& store, uint64_t ef,
                  std::span<const ScoredId> nearest = {});

// ---------------------------------------------------------------------------------------------
// Implementation

namespace hnsw_repair_detail {

inline bool lists(const HnswGraph& g, uint64_t from, uint64_t level, uint64_t id) {
  auto it = g.nodes.find(from);
  if (it == g.nodes.end() || level >= it->second.size()) return false;
  const auto& list = it->second[level];
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Adds to `seen` every node with a vector that the lists of `level` lead to from `start`.
template <VectorSource S>
void walk(const HnswGraph& g, uint64_t level, const S& store, uint64_t start,
          absl::flat_hash_set<uint64_t>& seen) {
  std::deque<uint64_t> queue{start};
  seen.insert(start);
  while (!queue.empty()) {
    const uint64_t id = queue.front();
    queue.pop_front();
    auto it = g.nodes.find(id);
    if (it == g.nodes.end() || level >= it->second.size()) continue;
    for (uint64_t x : it->second[level]) {
      if (!seen.contains(x) && store.vector_of(x)) {
        seen.insert(x);
        queue.push_back(x);
      }
    }
  }
}

// The same in the dense form `d`: marks in `seen` (by slot) every slot with a vector that the
// lists of `level` lead to from slot `start`.
inline void walk_dense(const HnswSearchIndex& d, uint64_t level, uint32_t start,
                       std::vector<uint8_t>& seen) {
  std::vector<uint32_t> queue{start};
  seen[start] = 1;
  for (size_t head = 0; head < queue.size(); ++head) {
    for (uint32_t x : d.list(queue[head], level)) {
      if (!seen[x] && d.vec(x)) {
        seen[x] = 1;
        queue.push_back(x);
      }
    }
  }
}

enum class Linked { No, Placed, Displaced };

// The breadth of ensure_found's search, when the insertion's is wider. A narrower search
// stops earlier on the same road, so a near node that names the sought one and that it meets
// is one a wider search meets too: the check is as strict or stricter, and a node it finds
// unnamed is linked from the first few nodes it found, which a narrower search finds as well.
// An unnamed node's search runs to its end, and those searches were most of a live put's time.
constexpr uint64_t kNamingBreadth = 64;

// How many of the nearest nodes found may take the link into a list with room before the
// nearest one makes room: a link from farther away would leave the node reachable only from
// where no search for it goes.
constexpr size_t kNearest = 3;

// Whether some node that slot x lists on `level` in `d` lists it back, other than slot
// `except`.
inline bool named_nearby(const HnswSearchIndex& d, uint32_t x, uint64_t level, uint32_t except) {
  for (uint32_t z : d.list(x, level)) {
    if (z != except && hnsw_detail::names(d.list(z, level), x)) return true;
  }
  return false;
}

// The distance of the farthest of slot s's nearest list members (hnsw_detail::nearest_members;
// 0 when it has none): named_near's bound.
template <Metric M>
float naming_radius(const HnswSearchIndex& d, uint32_t s, std::span<const float> q,
                    const ListPicks* picks = nullptr) {
  Scored<uint32_t> near[hnsw_detail::kNamingMembers];
  const size_t n = hnsw_detail::nearest_members<M>(d, s, q, near, picks);
  return n == 0 ? 0.0f : near[n - 1].distance;
}

// The visited marks of named_near's searches, one set per thread (reached through a call, see
// hnsw_detail::thread_scratch).
[[gnu::noinline]] inline VisitedMarks& naming_visited() {
  thread_local VisitedMarks visited;
  return visited;
}

// A level-0 view of the dense form for named_near: once a node within `radius` of the query that
// lists `sought` is expanded it lists nothing more, so the search ends after a few steps.
template <Metric M>
struct NamingSeek : HnswDenseAccess<M> {
  std::span<const float> query;
  uint32_t sought;
  float radius;
  bool met = false;

  std::span<const uint32_t> list(uint32_t s, uint64_t level) {
    if (met) return {};
    const std::span<const uint32_t> l = this->ix.list(s, level);
    if (s != sought && hnsw_detail::names(l, sought)) {
      met = !(metric_distance<M>(query, *this->ix.vec(s)) > radius);
    }
    return l;
  }
};

// The nearest nodes on `level` to `q` that the descent an insertion makes finds in `d`, the
// graph's dense form in step with its store, nearest first (none for an empty graph).
template <Metric M>
std::vector<ScoredId> nearest_found(const HnswGraph& g, const HnswSearchIndex& d,
                                    std::span<const float> q, uint64_t level, uint64_t ef) {
  if (!g.entry_point) return {};
  auto [ep, top] = *g.entry_point;
  for (uint64_t l = top; l > level; --l) {
    auto w = d.search_level<M>(q, d.find(ep), 1, l);
    if (!w.empty()) ep = w.front().id;
  }
  return d.search_level<M>(q, d.find(ep), ef, level);
}

// The same for the vector of `id` (none when the node has no vector).
template <Metric M, VectorSource S>
std::vector<ScoredId> nearest_found(const HnswGraph& g, uint64_t id, uint64_t level,
                                    const S& store, uint64_t ef) {
  const auto q = store.vector_of(id);
  if (!q || !g.entry_point) return {};
  return nearest_found<M>(g, *g.dense(store), *q, level, ef);
}

// meets_own_vector for `id` in `d`, the dense form of `g` in step with its store. When the
// search does not meet the node, `nearest` takes what it found on level 0, nearest first: never
// having met the node, it walked the lists as nearest_found's search for the same vector does,
// so the repair links the node from these without searching again.
template <Metric M>
bool meets_or_nearest(const HnswGraph& g, const HnswSearchIndex& d, uint64_t id, uint64_t ef,
                      std::vector<ScoredId>& nearest) {
  nearest.clear();
  const uint32_t s = d.find(id);
  if (s == HnswSearchIndex::kNone || !g.entry_point) return false;
  const auto q = d.vec(s);
  uint32_t ep = d.find(g.entry_point->first);
  if (!q || ep == HnswSearchIndex::kNone) return false;
  VisitedMarks& visited = naming_visited();
  HnswSeekingAccess<M> seek{{d, visited, M == Metric::Cosine ? cosine_norm(*q) : 0.0f}, s};
  for (uint64_t l = g.entry_point->second; l >= 1 && !seek.met; --l) {
    visited.start(d.slots());
    const auto w = layer_search<M, uint32_t>(seek, *q, ep, 1, l);
    if (!w.empty()) ep = w.front().id;
  }
  if (seek.met) return true;
  visited.start(d.slots());
  const auto found = layer_search<M, uint32_t>(seek, *q, ep, ef, 0);
  if (seek.met) return true;
  nearest.reserve(found.size());
  for (const Scored<uint32_t>& e : found) nearest.push_back({d.id(e.id), e.distance});
  return false;
}

// found_by_own_vector in `d`, the graph's dense form in step with its store.
template <Metric M>
bool meets_own_vector(const HnswSearchIndex& d, uint64_t id, uint64_t ef) {
  const uint32_t s = d.find(id);
  if (s == HnswSearchIndex::kNone) return false;
  const auto q = d.vec(s);
  return q && d.template meets<M>(s, *q, ef);
}

// Links `id` on `level` from one of the nearest nodes of `found` (a search for its vector,
// nearest first; among those `usable` accepts): the nearest with room in its list, else the
// nearest where a member that another node near it still lists gives way (Displaced), else any
// found with room. The node links back when its own list has room.
template <Metric M, VectorSource S, typename Usable>
Linked link_from_found(HnswGraph& g, uint64_t id, uint64_t level, const S& store,
                       std::vector<ScoredId> found, Usable&& usable,
                       uint64_t* gave_way = nullptr) {
  if (!store.vector_of(id) || !g.entry_point) return Linked::No;
  std::erase_if(found, [&](const ScoredId& s) {
    auto it = g.nodes.find(s.id);
    return s.id == id || it == g.nodes.end() || level >= it->second.size() || !usable(s.id);
  });
  if (found.empty()) return Linked::No;
  const uint64_t bound = level == 0 ? g.m_max0 : g.m;
  const size_t near = std::min(found.size(), kNearest);
  // The member of `from`'s list that may give way: the farthest that a node near it still
  // lists (a member without a vector first, and of members at one distance the first listed).
  // Read in the dense form, whose lists are the graph's slot for id in the same order. The
  // members are asked farthest first whether a node near them lists them, each ask a look at
  // some thirty lists far apart in memory, so that mostly one or two are asked.
  const std::shared_ptr<HnswSearchIndex> dense = g.dense(store);
  thread_local std::vector<Scored<uint32_t>> order;  // id: position in the list
  auto giving_way = [&](uint64_t from) -> std::optional<size_t> {
    const HnswSearchIndex& d = *dense;
    const uint32_t fs = d.find(from);
    const std::span<const uint32_t> list = d.list(fs, level);
    const auto fv = d.vec(fs);
    order.clear();
    for (size_t i = 0; i < list.size(); ++i) {
      const auto xv = d.vec(list[i]);
      const float dist = xv && fv ? metric_distance<M>(*fv, *xv) : HUGE_VALF;
      // The farthest is sought from -1 up: a distance not above it (or NaN) is never taken.
      if (dist > -1.0f) order.push_back({static_cast<uint32_t>(i), dist});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Scored<uint32_t>& a, const Scored<uint32_t>& b) {
                       return a.distance > b.distance;
                     });
    for (const Scored<uint32_t>& e : order) {
      if (named_nearby(d, list[e.id], level, fs)) return e.id;
    }
    return std::nullopt;
  };
  std::optional<uint64_t> from;
  Linked how = Linked::Placed;
  for (size_t i = 0; i < near && !from; ++i) {
    std::vector<uint64_t>& list = g.nodes[found[i].id][level];
    if (list.size() < bound) {
      list.push_back(id);
      from = found[i].id;
    }
  }
  for (size_t i = 0; i < near && !from; ++i) {
    if (std::optional<size_t> w = giving_way(found[i].id)) {
      if (gave_way != nullptr) *gave_way = g.nodes[found[i].id][level][*w];
      g.nodes[found[i].id][level][*w] = id;
      from = found[i].id;
      how = Linked::Displaced;
    }
  }
  // Failing both, any node found with room: a long link still makes the node reachable.
  for (size_t i = near; i < found.size() && !from; ++i) {
    std::vector<uint64_t>& list = g.nodes[found[i].id][level];
    if (list.size() < bound) {
      list.push_back(id);
      from = found[i].id;
    }
  }
  if (!from) return Linked::No;
  g.relisted(*from, level, store);
  std::vector<uint64_t>& own = g.nodes[id][level];
  if (own.size() < bound && std::find(own.begin(), own.end(), *from) == own.end()) {
    own.push_back(*from);
    g.relisted(id, level, store);
  }
  return how;
}

// named_near; when it does not hold and `nearest` is given, that takes what the search found
// on level 0, nearest first. A search that never met a node near the sought one naming it
// walked the lists unchanged, so it is the one nearest_found makes: the link needs no second.
template <Metric M, VectorSource S>
bool named_near_or_nearest(const HnswGraph& g, uint64_t id, const S& store, uint64_t ef,
                           std::vector<ScoredId>* nearest);

// The same from the nearest nodes the descent of an insertion finds.
template <Metric M, VectorSource S, typename Usable>
Linked link_from_nearest(HnswGraph& g, uint64_t id, uint64_t level, const S& store, uint64_t ef,
                         Usable&& usable, uint64_t* gave_way = nullptr) {
  return link_from_found<M>(g, id, level, store, nearest_found<M>(g, id, level, store, ef),
                            usable, gave_way);
}

}  // namespace hnsw_repair_detail

template <Metric M, VectorSource S>
size_t repair_reachability(HnswGraph& g, const S& store, uint64_t ef) {
  using namespace hnsw_repair_detail;
  if (!g.entry_point) return 0;
  const uint64_t top = g.entry_point->second;
  size_t linked = 0;
  // A node that gave way for another is caught by the next round's walk.
  for (int round = 0; round < 4; ++round) {
    bool displaced = false;
    for (uint64_t level = top + 1; level-- > 0;) {
      // The nodes a search can reach on this level from the entry point, by slot of the dense
      // form as it stands now (links made below keep its slots).
      const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
      std::vector<uint8_t> reached(d->slots());
      const uint32_t entry = d->find(g.entry_point->first);
      if (entry != HnswSearchIndex::kNone && d->vec(entry)) walk_dense(*d, level, entry, reached);
      std::vector<uint64_t> missing;
      for (uint32_t s = 0; s < d->slots(); ++s) {
        if (d->num_levels(s) > level && !reached[s] && d->vec(s)) missing.push_back(d->id(s));
      }
      std::sort(missing.begin(), missing.end());
      // Each one is linked from its own nearest nodes, even when an earlier one's link makes it
      // reachable: nodes cut off together tend to link to each other from far apart, and a
      // search for one never passes by the others.
      for (uint64_t id : missing) {
        auto usable = [&](uint64_t x) {
          const uint32_t s = d->find(x);
          return s != HnswSearchIndex::kNone && reached[s];
        };
        const Linked how = link_from_nearest<M>(g, id, level, store, ef, usable);
        if (how == Linked::No) continue;
        displaced = displaced || how == Linked::Displaced;
        ++linked;
        reached[d->find(id)] = 1;
      }
    }
    if (!displaced) break;
  }
  // Every node searched for once, in parallel over the finished graph; the few not met are
  // linked from their nearest one by one, and those are searched for again.
  std::vector<uint64_t> sought;
  sought.reserve(g.nodes.size());
  for (const auto& [id, levels] : g.nodes) {
    if (store.vector_of(id)) sought.push_back(id);
  }
  std::sort(sought.begin(), sought.end());
  for (int round = 0; round < 3 && !sought.empty(); ++round) {
    std::vector<uint8_t> met(sought.size());
    // What the search of each node not met found on level 0, nearest first.
    std::vector<std::vector<ScoredId>> nearest(sought.size());
    // The dense form is taken once for the pass: each thread asking for it again would queue on
    // its lock.
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, sought.size()),
                      [&](const tbb::blocked_range<size_t>& r) {
                        PoolHandoff::Task task(handoff);
                        for (size_t i = r.begin(); i < r.end(); ++i) {
                          met[i] = meets_or_nearest<M>(g, *d, sought[i], ef, nearest[i]);
                        }
                      });
    handoff.joined();
    // The searches read the graph as this round found it, side by side; the links then go in
    // one by one in id order, so the outcome does not depend on the threads. A node whose link
    // an earlier one's changed is searched for again in the next round like every relinked one.
    std::vector<uint64_t> again;
    for (size_t i = 0; i < sought.size(); ++i) {
      if (met[i]) continue;
      auto any = [](uint64_t) { return true; };
      if (link_from_found<M>(g, sought[i], 0, store, std::move(nearest[i]), any) == Linked::No) {
        continue;
      }
      ++linked;
      again.push_back(sought[i]);
    }
    sought = std::move(again);
  }
  return linked;
}

template <Metric M, VectorSource S>
bool found_by_own_vector(const HnswGraph& g, uint64_t id, const S& store, uint64_t ef) {
  if (!g.entry_point) return false;
  return hnsw_repair_detail::meets_own_vector<M>(*g.dense(store), id, ef);
}

template <Metric M, VectorSource S>
bool ensure_found(HnswGraph& g, uint64_t id, const S& store, uint64_t ef,
                  std::span<const ScoredId> nearest) {
  using namespace hnsw_repair_detail;
  auto any = [](uint64_t) { return true; };
  bool linked = false;
  // A member that gave way for the node may have lost its only way in: it is searched for in
  // turn. Each step frees a list place near a node still named nearby, so the chain is short;
  // the bound only keeps a pathological one finite.
  uint64_t next = id;
  std::vector<ScoredId> found;
  for (int step = 0; step < 16; ++step) {
    if (step == 0 && !nearest.empty()) {
      found.assign(nearest.begin(), nearest.end());
    } else if (named_near_or_nearest<M>(g, next, store, std::min(ef, kNamingBreadth), &found)) {
      break;
    }
    const bool searched = step > 0 || nearest.empty();
    const std::shared_ptr<HnswSearchIndex> searched_in = g.dense(store);
    uint64_t gave_way = next;
    const Linked how = link_from_found<M>(g, next, 0, store, std::move(found), any, &gave_way);
    linked = linked || (step == 0 && how != Linked::No);
    if (how != Linked::Displaced || gave_way == next) break;
    // The search that found the link's source came to level 0 from the entry point (its marks
    // numbered by the slots of the dense form it ran in): a member that gave way and is still
    // named by one of its own nearest members that search came to needs no search of its own.
    if (searched && g.dense(store) == searched_in) {
      const VisitedMarks& seen = naming_visited();
      const uint32_t gs = searched_in->find(gave_way);
      if (gs != HnswSearchIndex::kNone &&
          hnsw_detail::named_by_reached<M>(
              *searched_in, gs, [&](uint32_t z) { return seen.seen(z); }, &g.dense_cache.picks)) {
        break;
      }
    }
    next = gave_way;
  }
  return linked;
}

template <Metric M, VectorSource S>
bool named_near(const HnswGraph& g, uint64_t id, const S& store, uint64_t ef) {
  return hnsw_repair_detail::named_near_or_nearest<M>(g, id, store, ef, nullptr);
}

namespace hnsw_repair_detail {

template <Metric M, VectorSource S>
bool named_near_or_nearest(const HnswGraph& g, uint64_t id, const S& store, uint64_t ef,
                           std::vector<ScoredId>* nearest) {
  if (nearest != nullptr) nearest->clear();
  if (!g.entry_point) return false;
  const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
  const uint32_t s = d->find(id);
  const uint32_t entry = d->find(g.entry_point->first);
  const auto q = s == HnswSearchIndex::kNone ? std::nullopt : d->vec(s);
  // Started before any way out, so that the marks never show an earlier search's visits.
  VisitedMarks& visited = naming_visited();
  visited.start(d->slots());
  if (entry == HnswSearchIndex::kNone || !q) {
    if (nearest != nullptr) *nearest = nearest_found<M>(g, id, 0, store, ef);
    return false;
  }
  auto [ep, top] = *g.entry_point;
  for (uint64_t l = top; l > 0; --l) {
    auto w = d->search_level<M>(*q, d->find(ep), 1, l);
    if (!w.empty()) ep = w.front().id;
  }
  NamingSeek<M> seek{{*d, visited, M == Metric::Cosine ? cosine_norm(*q) : 0.0f}, *q, s,
                     naming_radius<M>(*d, s, *q, &g.dense_cache.picks)};
  const std::vector<Scored<uint32_t>> found =
      layer_search<M, uint32_t>(seek, *q, d->find(ep), ef, 0);
  if (!seek.met && nearest != nullptr) {
    nearest->reserve(found.size());
    for (const Scored<uint32_t>& e : found) nearest->push_back({d->id(e.id), e.distance});
  }
  return seek.met;
}

}  // namespace hnsw_repair_detail

template <Metric M, VectorSource S>
size_t reconnect_neighbours(HnswGraph& g, const HnswGraph::Levels& lost, const S& store,
                            uint64_t ef) {
  using namespace hnsw_repair_detail;
  size_t linked = 0;
  for (uint64_t level = 0; level < lost.size(); ++level) {
    for (uint64_t y : lost[level]) {
      auto it = g.nodes.find(y);
      if (it == g.nodes.end() || level >= it->second.size() || !store.vector_of(y)) continue;
      if (g.entry_point && g.entry_point->first == y) continue;
      if (level == 0) {
        if (ensure_found<M>(g, y, store, ef)) ++linked;
        continue;
      }
      bool named = false;
      for (uint64_t z : it->second[level]) named = named || lists(g, z, level, y);
      for (uint64_t z : lost[level]) named = named || (z != y && lists(g, z, level, y));
      if (named) continue;
      auto any = [](uint64_t) { return true; };
      if (link_from_nearest<M>(g, y, level, store, ef, any) != Linked::No) ++linked;
    }
  }
  return linked;
}

template <Metric M, VectorSource S>
void put_live(HnswGraph& g, const S& store, uint64_t id, uint64_t before, uint64_t ef) {
  g.store_moved_on(before, store);
  // A re-put first takes the node out, as a removal does: left in place, a re-put entry point
  // would keep no links and strand every later search there. The level draw still counts the
  // entry it took out.
  std::optional<uint64_t> draw_count;
  std::optional<HnswGraph::Levels> lost = g.unlink(id, store);
  if (lost) {
    draw_count = g.nodes.size() + 1;
    reconnect_neighbours<M>(g, *lost, store, ef);
  }
  // A list the insertion re-chose may have dropped some node's last near link, and the new
  // node's new neighbours may all have pruned it away again.
  HnswGraph::Levels dropped;
  std::vector<ScoredId> reached;
  g.insert<M>(store, id, ef, draw_count, &dropped, &reached);
  const bool unnamed = !dropped.empty() && std::erase(dropped[0], id) != 0;
  reconnect_neighbours<M>(g, dropped, store, ef);
  if (unnamed && !(g.entry_point && g.entry_point->first == id)) {
    ensure_found<M>(g, id, store, ef, reached);
  }
}

template <Metric M, VectorSource S>
bool remove_live(HnswGraph& g, const S& store, uint64_t id, uint64_t before, uint64_t ef) {
  g.store_moved_on(before, store);
  std::optional<HnswGraph::Levels> lost = g.unlink(id, store);
  if (!lost) return false;
  reconnect_neighbours<M>(g, *lost, store, ef);
  return true;
}

}  // namespace qv
