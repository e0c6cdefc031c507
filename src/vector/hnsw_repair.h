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
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/pool_handoff.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/enumerable_thread_specific.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/partitioner.h"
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
// After an insertion, `around` (slots of the dense form `around_in`) is what the insertion's
// level-0 search found: `lost` then holds the members its back-links dropped and left unnamed,
// and each of those on level 0 is linked from the nearest of these to it without a search of its
// own (see put_live), while the graph's dense form is still `around_in`. Returns the number of
// nodes linked again.
template <Metric M, VectorSource S>
size_t reconnect_neighbours(HnswGraph& g, const HnswGraph::Levels& lost, const S& store,
                            uint64_t ef, std::span<const uint32_t> around = {},
                            const HnswSearchIndex* around_in = nullptr);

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
// it names it (the insertion's own search, for a node it just added), or the nodes around it
// that the insertion found, for a member its back-links dropped (reconnect_neighbours): it is
// linked from those without a search of its own. The check searches with breadth
// min(ef, kNamingBreadth). `marked` says that the marks of the repair's working arrays hold the
// visits of a level-0 search from the entry point in the graph's dense form as it stands (the
// insertion's, or a later one of the repair's): a node that gives way for the link is then
// looked for among them as among a search of its own (see the chain below).
// `ordered`, when less than nearest's size, says that only its first `ordered` entries stand
// in order; the rest follow in the order they were measured (see nearest_among).
template <Metric M, VectorSource S>
bool ensure_found(HnswGraph& g, uint64_t id, const S& store, uint64_t ef,
                  std::span<const ScoredId> nearest = {}, bool marked = false,
                  size_t ordered = SIZE_MAX);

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
  // Step by step, each step's nodes on the pool once they are many: the walk of level 0 after
  // a build reads every list of the graph, some 10 ms over 30,000 nodes that the rest of the
  // pool spent waiting. What it marks does not depend on the order.
  constexpr size_t kPoolStep = 512;
  std::vector<uint32_t> step{start}, next;
  seen[start] = 1;
  tbb::enumerable_thread_specific<std::vector<uint32_t>> found;
  while (!step.empty()) {
    next.clear();
    if (step.size() < kPoolStep) {
      for (const uint32_t c : step) {
        for (const uint32_t x : d.list(c, level)) {
          if (!seen[x] && d.vec(x)) {
            seen[x] = 1;
            next.push_back(x);
          }
        }
      }
    } else {
      PoolHandoff handoff;
      tbb::parallel_for(tbb::blocked_range<size_t>(0, step.size()),
                        [&](const tbb::blocked_range<size_t>& r) {
                          PoolHandoff::Task task(handoff);
                          std::vector<uint32_t>& mine = found.local();
                          for (size_t i = r.begin(); i < r.end(); ++i) {
                            for (const uint32_t x : d.list(step[i], level)) {
                              std::atomic_ref<uint8_t> mark(seen[x]);
                              if (mark.load(std::memory_order_relaxed) == 0 && d.vec(x) &&
                                  mark.exchange(1, std::memory_order_relaxed) == 0) {
                                mine.push_back(x);
                              }
                            }
                          }
                        });
      handoff.joined();
      for (std::vector<uint32_t>& mine : found) {
        next.insert(next.end(), mine.begin(), mine.end());
        mine.clear();
      }
    }
    step.swap(next);
  }
}

enum class Linked { No, Placed, Displaced };

// The level-0 members that lists let go during one live change (a put's re-choices, and the
// repair's links that took a member's place), for the check of the nodes behind them
// (check_behind). One per thread, as the repair's working arrays; kept only while a live change
// runs (LetGoLogged), so that a build's repair adds nothing no one reads.
struct LetGoLog {
  bool on = false;
  std::vector<uint64_t> members;
  // The level-0 neighbours of a node taken out (log_unlinked), for the check two steps further
  // behind them (check_behind).
  std::vector<uint64_t> unlinked;
  // In lists as short as kApartShortList, every member check_behind took from `members`: each
  // lost a namer, for name_apart_twice.
  std::vector<uint64_t> behind_done;
  // The members a put's insertion let go from the lists it re-chose, sorted, until check_behind's
  // first round has looked behind them (see behind_member).
  std::vector<uint64_t> by_change;
};

[[gnu::noinline]] inline LetGoLog& let_go_log() {
  thread_local LetGoLog log;
  return log;
}

// A node taken out was a way to the nodes its level-0 list named, and through them to the nodes
// that only they name: those lie two steps from it, where reconnect_neighbours does not look,
// and a search for one of them may have come there only through the node taken out (a re-put
// left a node that one former neighbour alone named, itself still found, met by no search for
// its own vector). The former neighbours are logged as members let go, so that check_behind
// checks the nodes behind them.
inline void log_unlinked(const HnswGraph::Levels& lost) {
  if (lost.empty() || !let_go_log().on) return;
  let_go_log().members.insert(let_go_log().members.end(), lost[0].begin(), lost[0].end());
  let_go_log().unlinked.insert(let_go_log().unlinked.end(), lost[0].begin(), lost[0].end());
}

// Marks the members logged from `from` on as let go by the change itself: called right after
// the insertion, before any check's link adds to the log.
inline void log_let_go_by_change(size_t from) {
  std::vector<uint64_t>& members = let_go_log().members;
  std::vector<uint64_t>& by_change = let_go_log().by_change;
  by_change.assign(members.begin() + static_cast<std::ptrdiff_t>(std::min(from, members.size())),
                   members.end());
  std::sort(by_change.begin(), by_change.end());
  by_change.erase(std::unique(by_change.begin(), by_change.end()), by_change.end());
}

struct LetGoLogged {
  LetGoLogged() {
    let_go_log().on = true;
    let_go_log().members.clear();
    let_go_log().unlinked.clear();
    let_go_log().behind_done.clear();
    let_go_log().by_change.clear();
  }
  ~LetGoLogged() {
    let_go_log().on = false;
    let_go_log().members.clear();
    let_go_log().unlinked.clear();
    let_go_log().behind_done.clear();
    let_go_log().by_change.clear();
  }
  LetGoLogged(const LetGoLogged&) = delete;
  LetGoLogged& operator=(const LetGoLogged&) = delete;
};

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

// ensure_found's bound on its chain of steps, and the longest round of steps it watches for.
constexpr int kChainSteps = 16;
constexpr size_t kChainRound = 4;

// One step of ensure_found's chain: the node it sought, and the level-0 lists it changed, each
// as it stood before the step.
struct ChainStep {
  uint64_t sought;
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> before;
};

// One per thread: ensure_found is not called again while it runs.
[[gnu::noinline]] inline std::vector<ChainStep>& chain_steps() {
  thread_local std::vector<ChainStep> steps;
  return steps;
}

// Whether every level-0 list that steps k and later of `chain` changed stands in `g` as it stood
// before step k (the first of them to change a list kept it as it stood then).
inline bool lists_as_before(const HnswGraph& g, std::span<const ChainStep> chain, size_t k) {
  for (size_t j = k; j < chain.size(); ++j) {
    for (const auto& [n, before] : chain[j].before) {
      bool earlier = false;
      for (size_t i = k; i < j && !earlier; ++i) {
        for (const auto& e : chain[i].before) earlier = earlier || e.first == n;
      }
      if (earlier) continue;
      auto it = g.nodes.find(n);
      if (it == g.nodes.end() || it->second.empty() || it->second[0] != before) return false;
    }
  }
  return true;
}

// A chain whose steps from k on came back to where step k stood, r (less than their count) of
// those steps further on: every list they changed is set as it stood before step k + r (the
// first of steps k + r and later to change it kept that; a list none of them changed stands so
// now), and the dense form follows.
template <VectorSource S>
void set_as_before(HnswGraph& g, std::span<const ChainStep> chain, size_t k, size_t r,
                   const S& store) {
  thread_local std::vector<std::pair<uint64_t, const std::vector<uint64_t>*>> lists;
  lists.clear();
  for (size_t j = k; j < chain.size(); ++j) {
    for (const auto& [n, before] : chain[j].before) {
      auto at = std::find_if(lists.begin(), lists.end(),
                             [n](const auto& e) { return e.first == n; });
      if (at == lists.end()) at = lists.insert(lists.end(), {n, nullptr});
      if (j >= k + r && at->second == nullptr) at->second = &before;
    }
  }
  for (const auto& [n, before] : lists) {
    if (before == nullptr) continue;
    std::vector<uint64_t>& list = g.nodes.find(n)->second[0];
    if (list == *before) continue;
    list = *before;
    g.relisted(n, 0, store);
  }
}

// Whether some node that slot x lists on `level` in `d` lists it back, other than slot
// `except`.
inline bool named_nearby(const HnswSearchIndex& d, uint32_t x, uint64_t level, uint32_t except) {
  for (uint32_t z : d.list(x, level)) {
    if (z != except && hnsw_detail::names(d.list(z, level), x)) return true;
  }
  return false;
}

// The same, where that node is in turn named by one of its own list other than x and `except`:
// two nodes that are all of each other's ways in name each other, and each passes the check
// above through the other.
inline bool named_nearby_twice(const HnswSearchIndex& d, uint32_t x, uint64_t level,
                               uint32_t except) {
  for (uint32_t z : d.list(x, level)) {
    if (z == except || !hnsw_detail::names(d.list(z, level), x)) continue;
    for (uint32_t u : d.list(z, level)) {
      if (u != x && u != except && hnsw_detail::names(d.list(u, level), z)) return true;
    }
  }
  return false;
}

// The longest level-0 list (M 4) where ensure_found does not let a settled member go first:
// there two members naming one back is a weak sign, and the preference, which lets members go
// on the marks' word far more often, lost one node in a kept case of the repair test (90264),
// and near variants of it one in each of three others. Left for later (a seam): why, there.
constexpr uint64_t kShortList = 8;

// The longest level-0 list (M 6) where check_behind asks named_near_twice of the nodes behind
// a let-go member. With the looser named_nearby_twice, puts of copies at M 6 lost a node (two
// stress cases of the repair test, not traced; both lose none with it). Only that check takes
// the longer bound: naming_radius's tighter bound at lists of 12 lost one of those nodes again,
// and passing over copies in named_back_twice mended neither. Kept below M 16's 32, whose put
// cost the benchmarks measure.
constexpr uint64_t kBehindShortList = 12;
static_assert(kBehindShortList >= kShortList && kBehindShortList < 32);

// The longest level-0 list (M 6) where every node that lost a namer in a live change is given a
// second namer apart from the first (name_apart_after). In lists of 12 a node that two re-puts
// left named by one list, its third nearest and the nearest of its own list, passed named_near
// at every check; that namer was itself named only from afar, the searches for the node's vector
// met it ever later over the next 1,700 puts, none of which changed a list naming either, and a
// put far off left it unmet (uniform vectors, 32-d). Kept below M 16, whose put cost the
// benchmarks measure; not tried there.
constexpr uint64_t kApartShortList = 12;
static_assert(kApartShortList >= kShortList && kApartShortList < 32);

// Whether at least two members of `id`'s own level-0 list name it back. put_live searches from
// the entry point only for a member let go with fewer such ways in left: made for every member
// it had let go and still reached, that search made a put of uniform vectors (50k x 64) about a
// quarter slower. Not a proof: two namers near it may still both lie off the road of a search
// for its vector (a seam, with the open cases of the repair test). In lists as short as
// kShortList an exact copy of it does not count: copies name one another, and a member let go
// whose namers were its copy and one node they both named passed as named back twice, while
// the link let go had been the three's one way in from the nodes near them.
template <VectorSource S>
bool named_back_twice(const HnswGraph& g, const S& store, uint64_t id) {
  const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
  const uint32_t s = d->find(id);
  if (s == HnswSearchIndex::kNone) return false;
  int named = 0;
  const auto sv = g.m_max0 <= kShortList ? d->vec(s) : std::nullopt;
  for (const uint32_t z : d->list(s, 0)) {
    if (sv && d->vec(z) && hnsw_detail::same_vector(*d->vec(z), *sv)) continue;
    if (hnsw_detail::names(d->list(z, 0), s) && ++named >= 2) return true;
  }
  return false;
}

// Which member of a full list may give way for a link (link_from_found).
// SettledFirst is NamedNearby, except that a member the marks of the last level-0 search show
// settled once it has given way (settled_by_marks) is taken before any that is not, from any of
// the nearest nodes that may take the link.
enum class GiveWay { NamedNearby, None, NamedNearbyTwice, SettledFirst };

// The distance of the farthest of slot s's nearest list members (hnsw_detail::nearest_members;
// 0 when it has none): named_near's bound. With `short_list` (lists as short as kShortList), the
// nearest of them that is no exact copy of it (the farthest, when all are): there a node has a
// handful of ways in, and one named from as far as its third member was met only while the
// searches for it happened to pass that namer: a node whose one namer lay about eighteenth
// nearest to it, between its nearest and third members, while the seventeen nearer named
// neither it nor that namer, was taken as named near it until a put far off moved the road of
// its searches, and no search met it from then on (the checks behind let-go members below,
// alone, left that case losing it).
template <Metric M>
float naming_radius(const HnswSearchIndex& d, uint32_t s, std::span<const float> q,
                    const ListPicks* picks = nullptr, bool short_list = false) {
  Scored<uint32_t> near[hnsw_detail::kNamingMembers];
  const size_t n = hnsw_detail::nearest_members<M>(d, s, q, near, short_list ? nullptr : picks);
  if (n == 0) return 0.0f;
  if (short_list) {
    // Copies are told by their vectors, not by a distance of 0 (by cosine a copy may measure a
    // hair above it). The list is measured anew: a handful of distances in lists this short.
    for (size_t i = 0; i < n; ++i) {
      const auto v = d.vec(near[i].id);
      if (v && !hnsw_detail::same_vector(*v, q)) return near[i].distance;
    }
  }
  return near[n - 1].distance;
}

// The repair's searches run on the insertion's road (hnsw_graph.h): by slot, measured as one
// batch per expansion from the arena, with the insertion's per-thread working arrays. They never
// run during an insertion, whose arrays hold nothing it reads again once it has returned.
// ensure_found reads the marks a naming search leaves in sc.visited.
inline hnsw_detail::InsertScratch& repair_scratch() { return hnsw_detail::insert_scratch(); }

// What the last insertion's level-0 search found, nearest the new node first, as slots of the
// graph's dense form, into `out`: the insertion leaves it in its working arrays, and it holds
// until the next search.
inline void insertion_found(std::vector<uint32_t>& out) {
  out.clear();
  for (const Scored<uint32_t>& e : repair_scratch().found) out.push_back(e.id);
}

// The descent of a search from slot `entry` on level `top` down to `level` + 1 (the greedy walk
// insert_descend takes, with no slot left out): where the search of `level` starts. A descent
// from an entry without a vector stays there.
template <Metric M>
uint32_t descend_to_level(const HnswSearchIndex& d, std::span<const float> q, float qnorm,
                          uint32_t entry, uint64_t top, uint64_t level,
                          hnsw_detail::InsertScratch& sc) {
  uint64_t l = top;
  return hnsw_detail::insert_descend<M>(d, q, qnorm, HnswSearchIndex::kNone, entry, l, level, sc);
}

// The best-first search of level 0 that insert_search_level makes from slot `entry` with
// breadth ef (the same nodes admitted in the same order, the results into sc.found nearest
// first, its marks in sc.visited), watching each node it expands: as soon as `meets(c, list,
// dist)` holds for one (its slot, its level-0 list, its distance from q) the search stops and
// returns true, with sc.found and the marks as they then stand.
template <Metric M, typename Meets>
bool seek_level0(const HnswSearchIndex& d, std::span<const float> q, float qnorm, uint32_t entry,
                 uint64_t ef, hnsw_detail::InsertScratch& sc, Meets&& meets) {
  return hnsw_detail::search_level_until<M, false>(d, q, qnorm, entry, ef, 0, sc,
                                                   std::forward<Meets>(meets));
}

// The nearest nodes on `level` to `q` that the descent an insertion makes finds in `d`, the
// graph's dense form in step with its store, nearest first (none for an empty graph).
template <Metric M>
std::vector<ScoredId> nearest_found(const HnswGraph& g, const HnswSearchIndex& d,
                                    std::span<const float> q, uint64_t level, uint64_t ef) {
  if (!g.entry_point) return {};
  const uint32_t entry = d.find(g.entry_point->first);
  if (entry == HnswSearchIndex::kNone) return {};
  hnsw_detail::InsertScratch& sc = repair_scratch();
  const float qnorm = M == Metric::Cosine ? cosine_norm(q) : 0.0f;
  const uint64_t top = g.entry_point->second;
  const uint32_t ep = top > level ? descend_to_level<M>(d, q, qnorm, entry, top, level, sc) : entry;
  hnsw_detail::insert_search_level<M>(d, q, qnorm, ep, ef, level, sc);
  std::vector<ScoredId> out;
  out.reserve(sc.found.size());
  for (const Scored<uint32_t>& e : sc.found) out.push_back({d.id(e.id), e.distance});
  return out;
}

// The same from slot `start` on `level` itself, with no descent: from the entry point, a
// search that only walks nodes the level's lists lead to from there.
template <Metric M>
std::vector<ScoredId> nearest_from(const HnswSearchIndex& d, std::span<const float> q,
                                   uint32_t start, uint64_t level, uint64_t ef) {
  if (start == HnswSearchIndex::kNone || !d.vec(start)) return {};
  hnsw_detail::InsertScratch& sc = repair_scratch();
  const float qnorm = M == Metric::Cosine ? cosine_norm(q) : 0.0f;
  hnsw_detail::insert_search_level<M>(d, q, qnorm, start, ef, level, sc);
  std::vector<ScoredId> out;
  out.reserve(sc.found.size());
  for (const Scored<uint32_t>& e : sc.found) out.push_back({d.id(e.id), e.distance});
  return out;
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
// so the repair links the node from these without searching again. `road`, when given, takes the
// slots whose level-0 lists the search read: it goes the same way again, to the same end, for as
// long as none of those lists changes (and none above level 0).
template <Metric M>
bool meets_or_nearest(const HnswGraph& g, const HnswSearchIndex& d, uint64_t id, uint64_t ef,
                      std::vector<ScoredId>& nearest,
                      std::vector<uint32_t>* road = nullptr) {
  nearest.clear();
  if (road != nullptr) road->clear();
  const uint32_t s = d.find(id);
  if (s == HnswSearchIndex::kNone || !g.entry_point) return false;
  const auto q = d.vec(s);
  uint32_t ep = d.find(g.entry_point->first);
  if (!q || ep == HnswSearchIndex::kNone) return false;
  const std::optional<std::span<const float>> ev = d.vec(ep);
  // A search from an entry without a vector finds nothing and meets nothing.
  if (!ev) return false;
  // The search meets the node where it starts or in a list it expands; the descent's greedy
  // walk expands on each level the nodes the breadth-1 search of that level does.
  if (ep == s) return true;
  hnsw_detail::InsertScratch& sc = repair_scratch();
  const float qnorm = d.norm(s);
  float dist = metric_distance<M>(*q, *ev);
  VisitedMarks& visited = sc.visited;
  visited.start(d.slots());
  visited.visit(ep);
  for (uint64_t l = g.entry_point->second; l >= 1; --l) {
    for (;;) {
      const std::span<const uint32_t> list = d.list(ep, l);
      if (hnsw_detail::names(list, s)) return true;
      const size_t n = hnsw_detail::first_met(d, list, visited, sc);
      hnsw_detail::measure_slots<M>(d, *q, qnorm, {sc.fresh.data(), n}, sc.fresh_vecs,
                                    sc.fresh_dists.data());
      const uint32_t next = greedy_step(sc.fresh.data(), sc.fresh_dists.data(), n, ep, dist);
      if (next == ep) break;
      ep = next;
    }
  }
  auto lists_it = [s, road](uint32_t c, std::span<const uint32_t> list, float) {
    if (road != nullptr) road->push_back(c);
    return hnsw_detail::names(list, s);
  };
  if (seek_level0<M>(d, *q, qnorm, ep, ef, sc, lists_it)) return true;
  nearest.reserve(sc.found.size());
  for (const Scored<uint32_t>& e : sc.found) nearest.push_back({d.id(e.id), e.distance});
  return false;
}

// Whether a level-0 search for the vector of `id`, started at node `from` with breadth ef,
// expands a list that names it: the node is still reached from there. When it is not, `nearest`
// takes what the search found, nearest first (the nodes on `from`'s side nearest the node).
// Node and start without vectors count as reached: there is nothing to link.
template <Metric M, VectorSource S>
bool reached_from(const HnswGraph& g, uint64_t from, uint64_t id, const S& store, uint64_t ef,
                  std::vector<ScoredId>& nearest) {
  nearest.clear();
  const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
  const uint32_t s = d->find(id), f = d->find(from);
  if (s == HnswSearchIndex::kNone || f == HnswSearchIndex::kNone || s == f) return true;
  const auto q = d->vec(s);
  if (!q || !d->vec(f)) return true;
  // No shortcut reading the lists of `from`'s members first: member_reached leaves this search
  // only the long or weakly named links, and for those a way in two steps from `from` showed in
  // some twenty of 6,300 calls (50k x64 uniform, 2,000 puts), while the search's own first
  // steps read the same lists.
  hnsw_detail::InsertScratch& sc = repair_scratch();
  auto names_it = [s](uint32_t, std::span<const uint32_t> list, float) {
    return hnsw_detail::names(list, s);
  };
  if (seek_level0<M>(*d, *q, d->norm(s), f, ef, sc, names_it)) return true;
  nearest.reserve(sc.found.size());
  for (const Scored<uint32_t>& e : sc.found) nearest.push_back({d->id(e.id), e.distance});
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

// How many of nearest_among's entries are put in order at once: its reader nearly always links
// from the first few, and ordering all of some two hundred cost more than measuring them.
constexpr size_t kOrderedFirst = 8;

// Puts found[from..] in order after found[..from], which holds the nearest in order: the same
// order sort_found gives (by distance's order key, equal keys as they stand), for entries
// without NaN that stand in the order they were measured.
inline void order_rest(std::vector<ScoredId>& found, size_t from) {
  if (from >= found.size()) return;
  std::stable_sort(found.begin() + static_cast<std::ptrdiff_t>(from), found.end(),
                   [](const ScoredId& a, const ScoredId& b) {
                     return hnsw_detail::distance_order_key(a.distance) <
                            hnsw_detail::distance_order_key(b.distance);
                   });
}

// The slots of `around` other than `id`'s, as nodes nearest `id`'s vector first (equal distances
// in the order of `around`), measured as one batch in the dense form `d`. None when `id` has no
// vector there. Only the first `ordered` (set to how many) stand in that order; the rest follow
// in the order of `around`, for order_rest to finish when they are read.
template <Metric M>
std::vector<ScoredId> nearest_among(const HnswSearchIndex& d, uint64_t id,
                                    std::span<const uint32_t> around, size_t& ordered) {
  std::vector<ScoredId> out;
  ordered = 0;
  const uint32_t s = d.find(id);
  const auto v = s == HnswSearchIndex::kNone ? std::nullopt : d.vec(s);
  if (!v) return out;
  thread_local std::vector<uint32_t> slots;
  thread_local std::vector<std::span<const float>> views;
  thread_local std::vector<float> dists;
  thread_local std::vector<Scored<uint32_t>> order;
  slots.resize(around.size());
  size_t n = 0;
  for (const uint32_t x : around) {
    slots[n] = x;
    n += x != s && d.vec(x) ? 1 : 0;
  }
  slots.resize(n);
  views.resize(n);
  dists.resize(n);
  d.measure_slots<M>(*v, d.norm(s), slots, views.data(), dists.data());
  bool nan = false;
  for (size_t i = 0; i < n; ++i) nan |= dists[i] != dists[i];
  // sort_found orders a short array or one with a NaN by its own rules: left to it.
  if (n <= 64 || nan) {
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = {slots[i], dists[i]};
    hnsw_detail::sort_found(order, repair_scratch());
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = {d.id(order[i].id), order[i].distance};
    ordered = n;
    return out;
  }
  // Without NaN, sort_found's order is by (order key, position): one pass keeps the nearest
  // few by that key in order (past the first few, most keys lie above the last kept and cost
  // one comparison), and the others keep their positions' order.
  thread_local std::vector<uint64_t> keys;
  keys.resize(n);
  uint64_t best[kOrderedFirst];
  size_t held = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = uint64_t{hnsw_detail::distance_order_key(dists[i])} << 32 | i;
    keys[i] = key;
    if (held == kOrderedFirst && key > best[held - 1]) continue;
    size_t j = std::min(held, kOrderedFirst - 1);
    for (; j > 0 && key < best[j - 1]; --j) best[j] = best[j - 1];
    best[j] = key;
    held = std::min(held + 1, kOrderedFirst);
  }
  out.resize(n);
  size_t at = 0;
  for (size_t k = 0; k < held; ++k) {
    const size_t i = best[k] & 0xffffffffu;
    out[at++] = {d.id(slots[i]), dists[i]};
  }
  const uint64_t last = best[held - 1];
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] > last) out[at++] = {d.id(slots[i]), dists[i]};
  }
  ordered = held;
  return out;
}

// Whether slot w, once the list of slot f no longer names it, passes the check ensure_found
// makes of a member that gave way for a link from what a search found: one of w's nearest list
// members other than f names it and is marked in `seen` (the last level-0 search from the entry
// point came to it), and at least two members of w's own list other than f name it back. A
// member that passes ends the chain there; one that does not costs the chain a search of its
// own. At 128-d over uniform vectors the farthest member of a full list, which gave way before,
// failed more often than not: five chain steps in eight of a put's re-links went on to such a
// search, and one chain in six ended with two nodes taking one place from each other.
template <Metric M>
bool settled_by_marks(const HnswSearchIndex& d, uint32_t w, uint32_t f, const VisitedMarks& seen,
                      const ListPicks* picks) {
  const auto wv = d.vec(w);
  if (!wv) return false;
  Scored<uint32_t> near[hnsw_detail::kNamingMembers];
  const size_t n = hnsw_detail::nearest_members<M>(d, w, *wv, near, picks);
  bool reached = false;
  for (size_t i = 0; i < n && !reached; ++i) {
    reached = near[i].id != f && seen.seen(near[i].id) &&
              hnsw_detail::names(d.list(near[i].id, 0), w);
  }
  if (!reached) return false;
  int back = 0;
  for (const uint32_t z : d.list(w, 0)) {
    if (z != f && hnsw_detail::names(d.list(z, 0), w) && ++back == 2) return true;
  }
  return false;
}

// Links `id` on `level` from one of the nearest nodes of `found` (a search for its vector,
// nearest first; among those `usable` accepts): the nearest with room in its list, else the
// nearest where a member that another node near it still lists gives way (Displaced), else any
// found with room. The node links back when its own list has room. `from_list`, when given,
// takes the node that links and its list as it was before (set only when one links). Only the
// first `ordered` of `found` need stand in order, the rest as nearest_among leaves them: they
// are put in order (order_rest) if the scan reaches them. `give_way` None lets no member give
// way (the link goes into a list with room or is not made); NamedNearbyTwice asks more of the
// member (named_nearby_twice). No member `stays` names gives way.
template <Metric M, VectorSource S, typename Usable>
Linked link_from_found(HnswGraph& g, uint64_t id, uint64_t level, const S& store,
                       std::vector<ScoredId> found, Usable&& usable,
                       uint64_t* gave_way = nullptr,
                       std::pair<uint64_t, std::vector<uint64_t>>* from_list = nullptr,
                       size_t ordered = SIZE_MAX, GiveWay give_way = GiveWay::NamedNearby,
                       std::span<const uint64_t> stays = {}) {
  if (!store.vector_of(id) || !g.entry_point) return Linked::No;
  // The nodes found that may take the link, in order, asked for one at a time: the link mostly
  // goes into one of the first few, and each ask is a look-up far apart in memory. Nothing the
  // asks read changes before the link is made.
  thread_local std::vector<size_t> fit;  // positions in `found`
  fit.clear();
  size_t scanned = 0;
  auto fitting = [&](size_t k) -> const ScoredId* {
    while (fit.size() <= k && scanned < found.size()) {
      if (scanned == ordered) order_rest(found, ordered);
      const ScoredId& s = found[scanned];
      auto it = g.nodes.find(s.id);
      // A node whose list names the node already adds no way in (a search can find it and
      // never expand it, and a round of the build's repair may have linked it from there).
      if (s.id != id && it != g.nodes.end() && level < it->second.size() &&
          std::find(it->second[level].begin(), it->second[level].end(), id) ==
              it->second[level].end() &&
          usable(s.id)) {
        fit.push_back(scanned);
      }
      ++scanned;
    }
    return k < fit.size() ? &found[fit[k]] : nullptr;
  };
  if (fitting(0) == nullptr) return Linked::No;
  const uint64_t bound = level == 0 ? g.m_max0 : g.m;
  size_t near = 0;
  while (near < kNearest && fitting(near) != nullptr) ++near;
  // The member of `from`'s list that may give way: the farthest that a node near it still
  // lists (a member without a vector first, and of members at one distance the first listed).
  // Read in the dense form, whose lists are the graph's slot for id in the same order. The
  // members are asked farthest first whether a node near them lists them, each ask a look at
  // some thirty lists far apart in memory, so that mostly one or two are asked. The members'
  // distances come from the list's record when it has one, else as one batch: the values
  // measuring each pair on its own gives.
  const std::shared_ptr<HnswSearchIndex> dense = g.dense(store);
  thread_local std::vector<Scored<uint32_t>> order;  // id: position in the list
  thread_local std::vector<float> dists;
  thread_local std::vector<uint32_t> measured;
  thread_local std::vector<std::span<const float>> measured_vecs;
  thread_local std::vector<float> measured_dists;
  auto giving_way = [&](uint64_t from, bool settled) -> std::optional<size_t> {
    const HnswSearchIndex& d = *dense;
    const uint32_t fs = d.find(from);
    const std::span<const uint32_t> list = d.list(fs, level);
    const auto fv = d.vec(fs);
    dists.assign(list.size(), HUGE_VALF);
    const std::optional<ListPicks::Choice> rec =
        level == 0 ? g.dense_cache.picks.of(fs) : std::optional<ListPicks::Choice>();
    if (rec && rec->dists.size() == list.size()) {
      // Every member of a recorded list has its vector, and the list's node has one.
      std::copy(rec->dists.begin(), rec->dists.end(), dists.begin());
    } else if (fv) {
      measured.clear();
      measured_vecs.clear();
      for (const uint32_t x : list) {
        if (const auto xv = d.vec(x)) {
          measured.push_back(x);
          measured_vecs.push_back(*xv);
        }
      }
      measured_dists.resize(measured.size());
      d.measure_slots<M>(*fv, d.norm(fs), measured, measured_vecs.data(), measured_dists.data());
      for (size_t i = 0, j = 0; i < list.size() && j < measured.size(); ++i) {
        if (list[i] == measured[j]) dists[i] = measured_dists[j++];
      }
    }
    order.clear();
    for (size_t i = 0; i < list.size(); ++i) {
      // The farthest is sought from -1 up: a distance not above it (or NaN) is never taken.
      if (dists[i] > -1.0f) order.push_back({static_cast<uint32_t>(i), dists[i]});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Scored<uint32_t>& a, const Scored<uint32_t>& b) {
                       return a.distance > b.distance;
                     });
    for (const Scored<uint32_t>& e : order) {
      if (!stays.empty() &&
          std::find(stays.begin(), stays.end(), d.id(list[e.id])) != stays.end()) {
        continue;
      }
      if (give_way == GiveWay::NamedNearbyTwice ? named_nearby_twice(d, list[e.id], level, fs)
                                                : named_nearby(d, list[e.id], level, fs)) {
        if (!settled || settled_by_marks<M>(d, list[e.id], fs, repair_scratch().visited,
                                            &g.dense_cache.picks)) {
          return e.id;
        }
      }
    }
    return std::nullopt;
  };
  std::optional<uint64_t> from;
  size_t at = 0;  // where in from's list the node went
  Linked how = Linked::Placed;
  auto note = [from_list](uint64_t n, const std::vector<uint64_t>& list) {
    if (from_list != nullptr) *from_list = {n, list};
  };
  for (size_t i = 0; i < near && !from; ++i) {
    std::vector<uint64_t>& list = g.nodes[fitting(i)->id][level];
    if (list.size() < bound) {
      at = list.size();
      note(fitting(i)->id, list);
      list.push_back(id);
      from = fitting(i)->id;
    }
  }
  // With SettledFirst, a first pass over the nearest takes only a member that passes the marks'
  // check (level 0 only: the marks are a level-0 search's), the second any the rule allows.
  const int passes = give_way == GiveWay::SettledFirst && level == 0 ? 2 : 1;
  for (int pass = 0; pass < passes && !from; ++pass) {
    for (size_t i = 0; i < near && !from && give_way != GiveWay::None; ++i) {
      const uint64_t f = fitting(i)->id;
      if (std::optional<size_t> w = giving_way(f, pass + 1 < passes)) {
        if (gave_way != nullptr) *gave_way = g.nodes[f][level][*w];
        if (level == 0 && let_go_log().on) let_go_log().members.push_back(g.nodes[f][level][*w]);
        note(f, g.nodes[f][level]);
        g.nodes[f][level][*w] = id;
        from = f;
        at = *w;
        how = Linked::Displaced;
      }
    }
  }
  // Failing both, any node found with room: a long link still makes the node reachable.
  for (size_t i = near; !from && fitting(i) != nullptr; ++i) {
    std::vector<uint64_t>& list = g.nodes[fitting(i)->id][level];
    if (list.size() < bound) {
      at = list.size();
      note(fitting(i)->id, list);
      list.push_back(id);
      from = fitting(i)->id;
    }
  }
  if (!from) return Linked::No;
  g.relisted_at(*from, level, at, id, store);
  std::vector<uint64_t>& own = g.nodes[id][level];
  if (own.size() < bound && std::find(own.begin(), own.end(), *from) == own.end()) {
    own.push_back(*from);
    g.relisted_at(id, level, own.size() - 1, *from, store);
  }
  return how;
}

// Whether a member of slot x's own level-0 list that lies within kStrayFactor times the distance
// of its nearest (no copy) names it back; true for a node without a vector or whose list holds
// only copies of it.
template <Metric M>
bool named_within_reach(const HnswSearchIndex& d, uint32_t x, const ListPicks* picks);

// Whether slot x is named within reach (as named_within_reach asks) only from inside a small
// group: x, the members of its own level-0 list within its reach that name it back, theirs in
// turn, and so on, close at no more than kNearGroup nodes. The group, x first, goes into
// `group` when it does.
template <Metric M>
bool named_near_only_in_group(const HnswSearchIndex& d, uint32_t x, const ListPicks* picks,
                              std::vector<uint32_t>& group);

// The nodes outside a group of such a node that it is linked from (defined with the stray
// checks below).
template <Metric M, VectorSource S>
std::vector<ScoredId> found_outside_group(const HnswGraph& g, const S& store,
                                          const HnswSearchIndex& d, uint64_t id,
                                          std::span<const uint32_t> group,
                                          const ListPicks* picks);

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

// A step of the repair after a build, before its last check: each group of exact copies of one
// vector is made one ring on level 0, each copy (in id order) naming the next and the last the
// first. Copies lie at one distance from everything, so a search that reaches one of them walks on
// to the others only along links between them; a parallel build, and the relinking above, left now
// and then a few copies of a group named only from other nodes, which a search walking the group at
// a narrow breadth never expands (and a wide one not always). A ring link goes into a list with
// room, or takes the place of another copy: every copy is named by the one before it once the ring
// is closed, so the copy that gave way stays reachable, and no link from or to a node that is no
// copy changes, unless a copy's list holds no other copy: then the last node it lists that another
// list names too gives way. Groups of one, all of them on data without copies, are left as they
// are. Returns the number of links made; `changed`, when given, takes each node whose list took
// one.
template <VectorSource S>
size_t ring_copies(HnswGraph& g, const S& store, std::vector<uint64_t>* changed = nullptr) {
  const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
  // (hash of the vector's bytes, id), sorted: the runs of one hash hold the groups in id order,
  // taken in one order whatever the process, and rarely another vector, which same_vector
  // tells apart below.
  std::vector<std::pair<uint64_t, uint64_t>> keyed;
  keyed.reserve(d->slots());
  for (uint32_t s = 0; s < d->slots(); ++s) {
    const auto v = d->vec(s);
    if (!v || d->num_levels(s) == 0) continue;
    uint64_t h = v->size();
    size_t i = 0;
    for (; i + 2 <= v->size(); i += 2) {
      uint64_t w;
      std::memcpy(&w, v->data() + i, sizeof w);
      h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
      h ^= h >> 29;
    }
    if (i < v->size()) h = (h ^ std::bit_cast<uint32_t>((*v)[i])) * 0x9e3779b97f4a7c15ULL;
    keyed.push_back({h, d->id(s)});
  }
  std::sort(keyed.begin(), keyed.end());
  bool any = false;
  for (size_t i = 1; i < keyed.size() && !any; ++i) any = keyed[i].first == keyed[i - 1].first;
  if (!any) return 0;
  size_t linked = 0;
  std::vector<uint64_t> bucket, ring;
  // How many level-0 lists name each node.
  absl::flat_hash_map<uint64_t, uint32_t> named_by;
  for (const auto& [id, levels] : g.nodes) {
    if (levels.empty()) continue;
    for (const uint64_t x : levels[0]) ++named_by[x];
  }
  for (size_t from = 0, to = 0; from < keyed.size(); from = to) {
    while (to < keyed.size() && keyed[to].first == keyed[from].first) ++to;
    if (to - from < 2) continue;
    bucket.clear();
    for (size_t i = from; i < to; ++i) bucket.push_back(keyed[i].second);
    while (!bucket.empty()) {
      const std::span<const float> v = *store.vector_of(bucket.front());
      ring.clear();
      std::erase_if(bucket, [&](uint64_t x) {
        if (!hnsw_detail::same_vector(*store.vector_of(x), v)) return false;
        ring.push_back(x);
        return true;
      });
      if (ring.size() < 2) continue;
      auto is_copy = [&](uint64_t x) {
        const auto xv = store.vector_of(x);
        return xv && hnsw_detail::same_vector(*xv, v);
      };
      for (size_t i = 0; i < ring.size(); ++i) {
        const uint64_t a = ring[i];
        const uint64_t next = ring[(i + 1) % ring.size()];
        std::vector<uint64_t>& list = g.nodes.find(a)->second[0];
        if (std::find(list.begin(), list.end(), next) != list.end()) continue;
        size_t at = list.size();
        if (list.size() < g.m_max0) {
          list.push_back(next);
        } else {
          // The last copy listed gives way; in a list of other nodes only, the last one that
          // another list names too.
          size_t w = list.size();
          for (size_t j = list.size(); j-- > 0 && w == list.size();) {
            if (is_copy(list[j])) w = j;
          }
          for (size_t j = list.size(); j-- > 0 && w == list.size();) {
            if (named_by[list[j]] >= 2) w = j;
          }
          if (w == list.size()) continue;
          --named_by[list[w]];
          list[w] = next;
          at = w;
        }
        ++named_by[next];
        g.relisted_at(a, 0, at, next, store);
        if (changed != nullptr) changed->push_back(a);
        ++linked;
      }
    }
  }
  return linked;
}

// Links `id`, which the search for its own vector in `d` (the graph's dense form) did not meet,
// on level 0 from one of the first kNearest nodes of `found` (what that search found,
// nearest first, every one of them a list it read): into a list with room, or in the place of
// the member farthest from the list's node among those that cost nothing to let go, a member
// without a vector or one whose last search met it without reading that list or any list
// marked in `changed` (its search goes on as it went). A member that gave way by any looser
// rule (link_from_found's) took its search's road with it now and then, and its own link then
// took another's place, in a ring that never closed. `from` takes the node that links, and
// `gave_way` the member that gave way. Linked::No when none of them has such a place.
template <Metric M, VectorSource S>
Linked link_unmet(HnswGraph& g, const S& store, const HnswSearchIndex& d, uint64_t id,
                  std::span<const ScoredId> found,
                  const std::vector<std::vector<uint32_t>>& roads,
                  const std::vector<uint8_t>& met, const std::vector<uint8_t>& changed,
                  uint64_t& from, uint64_t& gave_way) {
  auto free_to_go = [&](uint32_t w, uint32_t f) {
    if (!d.vec(w)) return true;
    if (!met[w]) return false;
    return std::none_of(roads[w].begin(), roads[w].end(),
                        [&](uint32_t r) { return r == f || changed[r] != 0; });
  };
  size_t tried = 0;
  for (size_t i = 0; i < found.size() && tried < kNearest; ++i) {
    const uint64_t f = found[i].id;
    auto it = g.nodes.find(f);
    if (f == id || it == g.nodes.end() || it->second.empty()) continue;
    ++tried;
    std::vector<uint64_t>& list = it->second[0];
    const uint32_t fs = d.find(f);
    size_t at = list.size();
    Linked how = Linked::Placed;
    if (list.size() >= g.m_max0) {
      const auto fv = d.vec(fs);
      float farthest = -1.0f;
      for (size_t j = 0; j < list.size(); ++j) {
        const uint32_t w = d.find(list[j]);
        if (w == HnswSearchIndex::kNone || !free_to_go(w, fs)) continue;
        const auto wv = d.vec(w);
        const float dist = wv && fv ? metric_distance<M>(*fv, *wv) : HUGE_VALF;
        if (dist > farthest) {
          farthest = dist;
          at = j;
        }
      }
      if (at == list.size()) continue;
      how = Linked::Displaced;
      gave_way = list[at];
      list[at] = id;
    } else {
      list.push_back(id);
    }
    g.relisted_at(f, 0, at, id, store);
    std::vector<uint64_t>& own = g.nodes[id][0];
    if (own.size() < g.m_max0 && std::find(own.begin(), own.end(), f) == own.end()) {
      own.push_back(f);
      g.relisted_at(id, 0, own.size() - 1, f, store);
    }
    from = f;
    return how;
  }
  return Linked::No;
}

}  // namespace hnsw_repair_detail

namespace hnsw_repair_detail {

// Whether one of the nearer half of the members of slot x's own level-0 list names it back:
// members farther off that name it lie on the road of the searches for it only while those
// searches happen to pass them.
template <Metric M>
bool named_by_nearer_half(const HnswSearchIndex& d, uint32_t x) {
  const auto xv = d.vec(x);
  if (!xv) return true;
  thread_local std::vector<std::pair<float, uint32_t>> by_distance;
  by_distance.clear();
  for (const uint32_t z : d.list(x, 0)) {
    const auto zv = d.vec(z);
    if (zv) by_distance.push_back({metric_distance<M>(*xv, *zv), z});
  }
  std::sort(by_distance.begin(), by_distance.end());
  const size_t half = (by_distance.size() + 1) / 2;
  for (size_t i = 0; i < half; ++i) {
    if (hnsw_detail::names(d.list(by_distance[i].second, 0), x)) return true;
  }
  return false;
}

// The most level-0 lists that may name a node which named_few_from_afar looks at.
constexpr uint32_t kFewNamers = 2;

// In lists longer than kShortList and at most kBehindShortList long, after a build: whether slot x
// of `d` (g's dense form), named on level 0 by kFewNamers lists or fewer, is named by none of the
// kNearest nodes nearest to it (exact copies of it left out) that the descent and level-0 search of
// an insertion find for its vector; `found` then takes what that search found, nearest first.
// A search for the node's vector comes down among those nearest first. A node they do not name is
// met only through a farther namer, and only while the search, after those, happens to pass it. In
// the case traced (copies at M 6, 32-d, puts into a parallel-built graph of 3,188), the lost node
// had two namers after the build, its 6th and 12th nearest, each one of a group of copies of one
// vector. Its own list held neither of its two nearest, so named_near's radius (its nearest
// members') took the 6th as near, and named_within_reach took both. No later put changed its list,
// and none searched for it (its namers were searched for some thirty times, and met); the first put
// to come nearer to it than any node did not find it, nor name it; and a re-put on its searches'
// road (the 1,323rd of 2,157 puts) moved that road past its namers: from then on a search at the
// construction's breadth met it no more, one at 400 met it ever later (past its 400th expansion
// before the last put), and the last put left it unmet. Linked from its nearest found, it is met
// where its searches come down, and so are the puts that come near it later: they take it into
// their own lists (in that case it ended named by its nearest and fourth nearest, met at the 8th
// expansion). Over that build 647 of the 3,188 nodes were named by none of their three nearest
// found, all but 44 of them by more than two lists; with each of them linked, 577 were still so in
// the pass after, for a sign most of those nodes do not need. The bound of two namers is measured,
// not derived, and the check runs after a build only (a seam): a live change that leaves a node so
// is not looked at unless it changed a list naming the node.
template <Metric M>
bool named_few_from_afar(const HnswGraph& g, const HnswSearchIndex& d, uint32_t x, uint64_t ef,
                         std::vector<ScoredId>& found) {
  if (g.m_max0 <= kShortList || g.m_max0 > kBehindShortList) return false;
  const auto xv = d.vec(x);
  if (!xv || d.named_count(x) > kFewNamers) return false;
  found = nearest_found<M>(g, d, *xv, 0, ef);
  size_t nearest = 0;
  for (const ScoredId& e : found) {
    const uint32_t z = d.find(e.id);
    const auto zv = z == HnswSearchIndex::kNone ? std::nullopt : d.vec(z);
    if (z == x || !zv || hnsw_detail::same_vector(*zv, *xv)) continue;
    if (hnsw_detail::names(d.list(z, 0), x)) return false;
    if (++nearest == kNearest) break;
  }
  return true;
}

// Whether slot x is named on level 0 by two nodes other than `except` that lie apart from each
// other and near it: no exact copy of it or of each other, and none farther from it than the
// farthest member of its own list that is no copy. Its namers are looked for among its own list
// and those members' lists (nearly every namer of a node lies there; one missed costs only a
// link more), and go into `namers`. True for a node without a vector or whose list holds only
// copies of it. In lists as short as kShortList a node whose searches all come to it through one
// namer (or through one group of copies, which lie at one spot and fall off a road together) is
// met only while those searches pass that namer: in every loss traced at M 4, a put far off moved
// the road of the searches for such a node, and no list naming it or its namer changed.
template <Metric M>
bool named_apart_twice(const HnswSearchIndex& d, uint32_t x, std::vector<uint32_t>& namers,
                       uint32_t except = HnswSearchIndex::kNone) {
  namers.clear();
  const auto xv = d.vec(x);
  if (!xv) return true;
  const std::span<const uint32_t> own = d.list(x, 0);
  float bound = -1.0f;
  for (const uint32_t z : own) {
    const auto zv = d.vec(z);
    if (zv && !hnsw_detail::same_vector(*zv, *xv)) {
      bound = std::max(bound, metric_distance<M>(*xv, *zv));
    }
  }
  if (bound < 0.0f) return true;
  auto consider = [&](uint32_t c) {
    if (c == x || c == except || std::find(namers.begin(), namers.end(), c) != namers.end()) {
      return;
    }
    if (hnsw_detail::names(d.list(c, 0), x)) namers.push_back(c);
  };
  for (const uint32_t z : own) {
    consider(z);
    for (const uint32_t y : d.list(z, 0)) consider(y);
  }
  std::optional<std::span<const float>> first;
  for (const uint32_t c : namers) {
    const auto cv = d.vec(c);
    if (!cv || hnsw_detail::same_vector(*cv, *xv) || metric_distance<M>(*xv, *cv) > bound) {
      continue;
    }
    if (!first) {
      first = *cv;
    } else if (!hnsw_detail::same_vector(*first, *cv)) {
      return true;
    }
  }
  return false;
}

// Whether slot c may be x's second namer apart from `namers`: no exact copy of x or of any of
// them, and not naming x already.
inline bool names_apart(const HnswSearchIndex& d, uint32_t x, std::span<const uint32_t> namers,
                        uint32_t c) {
  const auto xv = d.vec(x);
  const auto cv = d.vec(c);
  if (c == x || !cv || !xv || hnsw_detail::same_vector(*cv, *xv)) return false;
  if (hnsw_detail::names(d.list(c, 0), x)) return false;
  return std::none_of(namers.begin(), namers.end(), [&](uint32_t z) {
    const auto zv = d.vec(z);
    return zv && hnsw_detail::same_vector(*zv, *cv);
  });
}

// How many nodes name_apart_twice gives a second namer at most in one live change.
constexpr size_t kApartSteps = 16;

// Links slot x of `d` (g's dense form) on level 0 from one of the first kNearest nodes of
// `found` that names_apart allows: into a list with room, or in the place of the member named by
// the most nodes among those that stay named_apart_twice without that list (of equal counts, the
// farthest from the list's node). Nodes of uniform vectors at M 4 are named very unevenly (one in
// forty by one list, nearly a third by more than eight), and a link taken from a node named that
// often costs its searches least. Looser rules lost more nodes than they saved: letting go any
// member another node near it names (link_from_found's rule) left members with one namer, each
// then linked in turn, two such links a put and chains of them through the full lists; letting
// go the farthest member that stays named twice took the lists' long links, and lost as many
// nodes as no check at all (2,400 drawn cases of live puts at M 4). `from` takes the node that
// links and `gave_way` the member that gave way, which a live change logs as let go
// (check_behind). Whether a link was made.
template <Metric M, VectorSource S>
bool link_apart(HnswGraph& g, const S& store, const HnswSearchIndex& d, uint32_t x,
                std::span<const uint32_t> namers, std::span<const ScoredId> found,
                uint64_t* from = nullptr, std::optional<uint64_t>* gave_way = nullptr) {
  thread_local std::vector<uint32_t> kept;
  thread_local std::vector<Scored<uint32_t>> by_distance;
  const uint64_t id = d.id(x);
  size_t tried = 0;
  for (size_t i = 0; i < found.size() && tried < kNearest; ++i) {
    const uint32_t fs = d.find(found[i].id);
    if (fs == HnswSearchIndex::kNone || !names_apart(d, x, namers, fs)) continue;
    ++tried;
    std::vector<uint64_t>& list = g.nodes.at(found[i].id)[0];
    size_t at = list.size();
    if (list.size() >= g.m_max0) {
      const auto fv = d.vec(fs);
      by_distance.clear();
      for (size_t j = 0; j < list.size(); ++j) {
        const uint32_t w = d.find(list[j]);
        const auto wv = w == HnswSearchIndex::kNone ? std::nullopt : d.vec(w);
        by_distance.push_back(
            {static_cast<uint32_t>(j), wv && fv ? metric_distance<M>(*fv, *wv) : HUGE_VALF});
      }
      std::stable_sort(by_distance.begin(), by_distance.end(),
                       [](const Scored<uint32_t>& a, const Scored<uint32_t>& b) {
                         return a.distance > b.distance;
                       });
      size_t most = 0;
      for (const Scored<uint32_t>& e : by_distance) {
        const uint32_t w = d.find(list[e.id]);
        if (w == HnswSearchIndex::kNone) {
          at = e.id;
          break;
        }
        if (named_apart_twice<M>(d, w, kept, fs) && kept.size() > most) {
          most = kept.size();
          at = e.id;
        }
      }
      if (at == list.size()) continue;
      if (let_go_log().on) let_go_log().members.push_back(list[at]);
      if (gave_way != nullptr) *gave_way = list[at];
      list[at] = id;
    } else {
      list.push_back(id);
    }
    g.relisted_at(found[i].id, 0, at, id, store);
    std::vector<uint64_t>& own = g.nodes.at(id)[0];
    if (own.size() < g.m_max0 && std::find(own.begin(), own.end(), found[i].id) == own.end()) {
      own.push_back(found[i].id);
      g.relisted_at(id, 0, own.size() - 1, found[i].id, store);
    }
    if (from != nullptr) *from = found[i].id;
    return true;
  }
  return false;
}

// During a live change in lists as short as kApartShortList: each node of `sought` that is not
// named_apart_twice is linked from a node near it apart from its namers (link_apart), found by a
// search for its vector. Only nodes that lost a namer in the change (and the new node, whose
// namers are its back-links) can have become so weakly named, so those are what a change passes.
// Returns the members that gave way for those links: each stays named twice, but its caller
// searches for it all the same (name_apart_after). Its two namers may both lie off the road of
// the searches for it, which came to it through the list that let it go: a node named by its
// two nearest, which it named back, and by one list from outside them, lost that list to a
// second namer's link, and the searches for its vector (breadth 400) came to its third nearest
// and never to its namers. Not a proof (a seam): a node named twice that lost no namer is not
// looked at, and such a node was still lost now and then.
template <Metric M, VectorSource S>
std::vector<uint64_t> name_apart_twice(HnswGraph& g, const S& store, std::vector<uint64_t> sought,
                                       uint64_t ef) {
  std::sort(sought.begin(), sought.end());
  sought.erase(std::unique(sought.begin(), sought.end()), sought.end());
  thread_local std::vector<uint32_t> namers;
  std::vector<uint64_t> gave_way;
  size_t steps = 0;
  for (size_t i = 0; i < sought.size() && steps < kApartSteps; ++i) {
    const uint64_t id = sought[i];
    if (g.entry_point && g.entry_point->first == id) continue;
    if (!g.nodes.contains(id) || !store.vector_of(id)) continue;
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    const uint32_t x = d->find(id);
    if (x == HnswSearchIndex::kNone || named_apart_twice<M>(*d, x, namers)) continue;
    ++steps;
    const std::vector<ScoredId> found =
        nearest_found<M>(g, *d, *d->vec(x), 0, std::min(ef, kNamingBreadth));
    std::optional<uint64_t> w;
    link_apart<M>(g, store, *d, x, namers, found, nullptr, &w);
    if (w) gave_way.push_back(*w);
  }
  return gave_way;
}

}  // namespace hnsw_repair_detail

// The most searches for their own vectors a pool thread takes at once in the repair after a
// build (each some 20 microseconds at 30,000 vectors of 64): the pool's own split hands out
// runs of up to a few hundred, and whichever ends last keeps the other threads waiting.
constexpr size_t kSearchRun = 16;

// The most rounds of searches repair_reachability makes after its walks. Where every list is
// full (M 4) and each link takes a member's place, the cases tried needed fewer than ten.
constexpr size_t kRepairRounds = 100;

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
        Linked how = link_from_nearest<M>(g, id, level, store, ef, usable);
        // The descent for a node of a cut-off cluster ends in that cluster, through the levels
        // above, and finds none of the reached nodes: they are sought from the entry point,
        // where a search walks only those (a parallel build of tight clusters left a third of
        // level 0 cut off so).
        if (how == Linked::No) {
          const std::shared_ptr<HnswSearchIndex> now = g.dense(store);
          how = link_from_found<M>(
              g, id, level, store,
              nearest_from<M>(*now, *store.vector_of(id), now->find(g.entry_point->first),
                              level, ef),
              usable);
        }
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
  const std::vector<uint64_t> every = sought;
  const size_t slots = g.dense(store)->slots();
  // By slot (links keep the dense form's slots): the level-0 lists its last search read, and
  // whether that search met it. These rounds keep them as the check below does, so that the
  // check starts from them instead of searching for every node a second time: a search whose
  // road no list changed on since goes the same way to the same end (that second search of every
  // node cost as much as these rounds: half the repair's time, a sixteenth of a build's).
  std::vector<std::vector<uint32_t>> roads(slots);
  std::vector<uint8_t> met(slots);
  // By slot: the round of a node's last search, and one past the round whose links last changed
  // its level-0 list (kRingChange for the rings of copies, which follow the rounds).
  constexpr uint8_t kRingChange = 4;
  std::vector<uint8_t> searched_in(slots), changed_in(slots);
  for (uint8_t round = 0; round < 3 && !sought.empty(); ++round) {
    // What the search of each node not met found on level 0, nearest first.
    std::vector<std::vector<ScoredId>> nearest(sought.size());
    // The dense form is taken once for the pass: each thread asking for it again would queue on
    // its lock.
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, sought.size(), kSearchRun),
                      [&](const tbb::blocked_range<size_t>& r) {
                        PoolHandoff::Task task(handoff);
                        for (size_t i = r.begin(); i < r.end(); ++i) {
                          const uint32_t x = d->find(sought[i]);
                          met[x] = meets_or_nearest<M>(g, *d, sought[i], ef, nearest[i],
                                                       &roads[x]);
                          searched_in[x] = round;
                        }
                      },
                      tbb::simple_partitioner());
    handoff.joined();
    // The searches read the graph as this round found it, side by side; the links then go in
    // one by one in id order, so the outcome does not depend on the threads. A node whose link
    // an earlier one's changed is searched for again in the next round like every relinked one.
    std::vector<uint64_t> again;
    for (size_t i = 0; i < sought.size(); ++i) {
      const uint32_t x = d->find(sought[i]);
      if (met[x]) continue;
      auto any = [](uint64_t) { return true; };
      uint64_t gave_way = sought[i];
      std::pair<uint64_t, std::vector<uint64_t>> before;
      const Linked how = link_from_found<M>(g, sought[i], 0, store, std::move(nearest[i]), any,
                                            &gave_way, &before);
      if (how == Linked::No) continue;
      ++linked;
      // The list that took the link, and the node's own, which may have linked back.
      changed_in[x] = round + 1;
      changed_in[d->find(before.first)] = round + 1;
      again.push_back(sought[i]);
      // The member that gave way may have been met only through the place it left.
      if (how == Linked::Displaced && gave_way != sought[i]) again.push_back(gave_way);
    }
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    sought = std::move(again);
  }
  {
    std::vector<uint64_t> ringed;
    linked += ring_copies(g, store, &ringed);
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    for (const uint64_t id : ringed) changed_in[d->find(id)] = kRingChange;
  }
  // Then the check that the repair ends with: those rounds leave now and then a node not met.
  // The last round's links are checked by no search, and a link changes two level-0 lists: a
  // search that read either may now go another way, and a link made for a node not met broke
  // the road of a node met in the same round, before it, which was not searched for again.
  // Every node's last search stands for one over the graph as it is now unless it did not meet
  // the node or read a list changed after it; those are searched for again, and each round then
  // searches again the nodes it linked, those that gave way, and every node whose last search
  // read a list changed since, until a round changes nothing. Links go in by link_unmet's rule,
  // under which a member that gives way keeps its road: by link_from_found's alone, node and
  // member took each other's place in turn, round after round. Only a graph where links keep
  // undoing one another runs to the bound; a node left not met then, or one that no list would
  // take, is told.
  std::vector<uint8_t> changed(slots);
  sought.clear();
  {
    // Read on the pool (a node's roads run to dozens of lists; one by one they kept the pool
    // waiting some 4 to 8 ms over 30,000 nodes), gathered in id order.
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    std::vector<uint8_t> stale(every.size());
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, every.size()),
                      [&](const tbb::blocked_range<size_t>& r) {
                        PoolHandoff::Task task(handoff);
                        for (size_t i = r.begin(); i < r.end(); ++i) {
                          const uint32_t x = d->find(every[i]);
                          stale[i] = !met[x] || std::any_of(roads[x].begin(), roads[x].end(),
                                                            [&](uint32_t r) {
                                                              return changed_in[r] >
                                                                     searched_in[x];
                                                            });
                        }
                      });
    handoff.joined();
    for (size_t i = 0; i < every.size(); ++i) {
      if (stale[i]) sought.push_back(every[i]);
    }
  }
  // The nodes whose last search read a list marked in `changed`, with `also`, sorted and once
  // each; the marks are cleared.
  auto to_search_again = [&](std::vector<uint64_t> also, const HnswSearchIndex& d) {
    for (uint32_t x = 0; x < slots; ++x) {
      for (const uint32_t r : roads[x]) {
        if (changed[r]) {
          also.push_back(d.id(x));
          break;
        }
      }
    }
    std::fill(changed.begin(), changed.end(), 0);
    std::sort(also.begin(), also.end());
    also.erase(std::unique(also.begin(), also.end()), also.end());
    return also;
  };
  auto settle = [&] {
    for (size_t round = 0; !sought.empty(); ++round) {
      const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
      std::vector<std::vector<ScoredId>> nearest(sought.size());
      PoolHandoff handoff;
      tbb::parallel_for(tbb::blocked_range<size_t>(0, sought.size(), kSearchRun),
                        [&](const tbb::blocked_range<size_t>& r) {
                          PoolHandoff::Task task(handoff);
                          for (size_t i = r.begin(); i < r.end(); ++i) {
                            const uint32_t x = d->find(sought[i]);
                            met[x] = meets_or_nearest<M>(g, *d, sought[i], ef, nearest[i],
                                                         &roads[x]);
                          }
                        },
                        tbb::simple_partitioner());
      handoff.joined();
      if (round + 1 == kRepairRounds) break;
      std::vector<uint64_t> again;
      for (size_t i = 0; i < sought.size(); ++i) {
        const uint32_t x = d->find(sought[i]);
        if (met[x]) continue;
        uint64_t gave_way = sought[i], from = sought[i];
        Linked how =
            link_unmet<M>(g, store, *d, sought[i], nearest[i], roads, met, changed, from, gave_way);
        if (how == Linked::No) {
          auto any = [](uint64_t) { return true; };
          std::pair<uint64_t, std::vector<uint64_t>> before;
          how = link_from_found<M>(g, sought[i], 0, store, std::move(nearest[i]), any, &gave_way,
                                   &before);
          from = before.first;
        }
        // Not linked, it stays as it was: searched again only if its road changes.
        if (how == Linked::No) continue;
        ++linked;
        again.push_back(sought[i]);
        changed[x] = 1;
        changed[d->find(from)] = 1;
        if (how == Linked::Displaced && gave_way != sought[i]) again.push_back(gave_way);
      }
      sought = again.empty() ? std::move(again) : to_search_again(std::move(again), *d);
    }
  };
  settle();
  // In lists as short as kShortList a node met, but named by none of the nearer half of its own
  // list, is met only through lists of nodes farther off: a later put anywhere may move the road
  // of the searches for it past those, and no put looks at it (in the cases traced, the lists
  // naming such a node stayed as they were while the searches for it stopped coming there).
  // Each is linked from the nearest nodes its own search finds, by link_unmet's rule, and the
  // rounds above go on from those links.
  // In longer lists the count says little: the far nodes that name a node met only from afar
  // fill the nearer half of its list as soon as it lists fewer near members than that, and
  // they fill named_near's radius too when fewer than kNamingMembers near members are listed
  // (tight clusters at M 8: a node named by three nodes of another cluster only, the two nodes
  // of its own cluster that it listed naming it not, was met while its descent ended in that
  // far cluster; a put on a level above that brought the descent down into its own cluster lost
  // it, though no list naming it changed). There the sign is by distance: no member within
  // kStrayFactor times its nearest link names it (named_within_reach), and such a node is
  // linked from the nearest nodes a search for its vector finds, with no search of named_near
  // first. Over uniform vectors nearly every member lies within that reach, so the sign shows
  // only for a node that no member of its own list names back (4 of 30,000 at 64-d, M 16).
  // Left for later (a seam, as named_near's): a copy of the node naming it counts as near, so
  // copies that name only one another and are named from afar pass.
  // A small group of nodes that name one another and that no other node near them names passes
  // that sign through itself: each is named within reach, by the others. In the case traced
  // (tight clusters at M 16, three nodes of one cluster whose parallel insertion had come down
  // in a cluster 18 away, their lists full of that cluster's nodes, each named by the other two
  // and by far nodes only) they were met while the descent for their vectors ended in the far
  // cluster; a put that made a node of their own cluster the entry point brought the descent
  // down among their own, which named none of them, and all three were lost at once. Such a
  // group is told by following the near namers from a node until they close, and each of its
  // nodes is linked from the nearest nodes outside it that a wider descent finds, when those lie
  // within its reach (a group alone in its part of the space has no neighbourhood to be named
  // from, and its far links are its ways in). Left for later (seams): the group is looked for
  // here only, after a build, not after live puts; a group larger than kNearGroup passes; and
  // copies, whose reach is measured to their nearest member that is no copy, often take far
  // namers into their group.
  // In lists of 12 (M 6), a node named by two lists or fewer, none of them among the nearest
  // nodes a search for its vector finds, is linked from those (named_few_from_afar).
  // In lists as short as kShortList, each node met that is not named_apart_twice is given a
  // second namer first (link_apart), whatever its search shows: the puts after a build keep
  // that of every node that loses a namer, and a node the build left named once was lost as
  // soon as a put far off moved its searches' road.
  const bool short_lists = g.m_max0 <= kShortList;
  std::vector<uint32_t> namers;
  for (int pass = 0; pass < 2; ++pass) {
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    // By slot: whether the node is named near only in a small group, and that group, and
    // whether it is named within reach. Read in parallel from the graph as the pass finds it;
    // the links below go in one by one. Asked one by one among the links, named_within_reach
    // took some 15 ms a pass over 30,000 x 64 while the rest of the pool waited.
    std::vector<uint8_t> in_group, within;
    std::vector<std::vector<uint32_t>> group_of;
    if (!short_lists) {
      in_group.assign(d->slots(), 0);
      within.assign(d->slots(), 1);
      group_of.resize(d->slots());
      PoolHandoff handoff;
      tbb::parallel_for(tbb::blocked_range<uint32_t>(0, d->slots()),
                        [&](const tbb::blocked_range<uint32_t>& r) {
                          PoolHandoff::Task task(handoff);
                          thread_local std::vector<uint32_t> group;
                          for (uint32_t x = r.begin(); x < r.end(); ++x) {
                            if (!d->vec(x) || d->num_levels(x) == 0) continue;
                            within[x] = named_within_reach<M>(*d, x, &g.dense_cache.picks);
                            if (named_near_only_in_group<M>(*d, x, &g.dense_cache.picks, group)) {
                              in_group[x] = 1;
                              group_of[x] = group;
                            }
                          }
                        });
      handoff.joined();
    }
    std::vector<uint64_t> again;
    std::vector<ScoredId> found;
    // By slot: whether a link in this pass may have changed what named_within_reach says of
    // it. That reads the node's own list and whether its members' lists name it; a link from f
    // for x changes f's list (x in, perhaps w out) and x's (f in), so only x, f and w are asked
    // again, and every other node's answer holds as read above.
    std::vector<uint8_t> relinked(d->slots());
    auto within_now = [&](uint32_t x) {
      return relinked[x] ? named_within_reach<M>(*d, x, &g.dense_cache.picks) : within[x] != 0;
    };
    for (const uint64_t id : every) {
      if (g.entry_point && g.entry_point->first == id) continue;
      const uint32_t x = d->find(id);
      if (x == HnswSearchIndex::kNone || !met[x] || !d->vec(x)) continue;
      if (short_lists && !named_apart_twice<M>(*d, x, namers)) {
        found = nearest_found<M>(g, *d, *d->vec(x), 0, ef);
        uint64_t from = id;
        std::optional<uint64_t> gave_way;
        if (!link_apart<M>(g, store, *d, x, namers, found, &from, &gave_way)) continue;
        ++linked;
        again.push_back(id);
        changed[x] = 1;
        changed[d->find(from)] = 1;
        if (gave_way) again.push_back(*gave_way);
        continue;
      }
      if (short_lists) {
        if (named_by_nearer_half<M>(*d, x)) continue;
        if (named_near_or_nearest<M>(g, id, store, ef, &found)) continue;
      } else if (!within_now(x)) {
        found = nearest_found<M>(g, *d, *d->vec(x), 0, ef);
      } else if (in_group[x]) {
        found = found_outside_group<M>(g, store, *d, id, group_of[x], &g.dense_cache.picks);
        if (found.empty()) continue;
      } else if (!named_few_from_afar<M>(g, *d, x, ef, found)) {
        continue;
      }
      uint64_t gave_way = id, from = id;
      const Linked how =
          link_unmet<M>(g, store, *d, id, found, roads, met, changed, from, gave_way);
      if (how == Linked::No) continue;
      ++linked;
      again.push_back(id);
      changed[x] = relinked[x] = 1;
      changed[d->find(from)] = relinked[d->find(from)] = 1;
      if (how == Linked::Displaced && gave_way != id) {
        again.push_back(gave_way);
        relinked[d->find(gave_way)] = 1;
      }
    }
    if (again.empty()) break;
    sought = to_search_again(std::move(again), *d);
    settle();
  }
  // Counted on the pool over `every`, which holds every node with a vector: the repair adds and
  // removes none.
  const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
  std::atomic<size_t> unmet_nodes = 0;
  {
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, every.size()),
                      [&](const tbb::blocked_range<size_t>& r) {
                        PoolHandoff::Task task(handoff);
                        size_t here = 0;
                        for (size_t i = r.begin(); i < r.end(); ++i) {
                          here += met[d->find(every[i])] ? 0 : 1;
                        }
                        unmet_nodes.fetch_add(here, std::memory_order_relaxed);
                      });
    handoff.joined();
  }
  const size_t unmet = unmet_nodes.load(std::memory_order_relaxed);
  // By inner product a vector need not be the nearest to itself, and a search for it may
  // rightly pass it by: nothing is told then.
  if (unmet > 0 && M != Metric::Dot) {
    std::fprintf(stderr,
                 "quorvel: the repair of a vector index left %zu nodes that a search for their "
                 "own vector does not find\n",
                 unmet);
  }
  return linked;
}

template <Metric M, VectorSource S>
bool found_by_own_vector(const HnswGraph& g, uint64_t id, const S& store, uint64_t ef) {
  if (!g.entry_point) return false;
  return hnsw_repair_detail::meets_own_vector<M>(*g.dense(store), id, ef);
}

namespace hnsw_repair_detail {

// found_by_own_vector as the repair asks it: the same walk (meets_or_nearest takes the steps a
// query's search takes, each level's greedy walk and then level 0 at breadth ef), on the
// repair's working arrays with each expansion measured as one batch. A put asks it about one
// member let go above level 0 (1.3 a put over 50k x 128 uniform), and there the query's own
// search, which keeps heaps of views for any caller, took about a twentieth of a put's time;
// this one takes about a quarter less. It leaves the repair's marks as that walk left them.
template <Metric M, VectorSource S>
bool own_search_meets(const HnswGraph& g, uint64_t id, const S& store, uint64_t ef) {
  if (!g.entry_point) return false;
  thread_local std::vector<ScoredId> nearest;
  return meets_or_nearest<M>(g, *g.dense(store), id, ef, nearest);
}

// The node a chain of ensure_found left out at its bound, when not named near it, is linked once
// more: into a list with room if any node its search found has one, else in the place of a
// member named by a node that another names. No node in `stays` (the chain's, which are the
// ones known to need the places it fought over) gives way: the ping-pong that ran the chain to
// its bound would start again, with the node that gave way last searched for by no one (two
// nodes took one place in their nearest's list from each other until the bound; the link of the
// one left out then took it from the other, met by no search after). A member that gives way
// instead is checked in turn, and joins `stays`, so no node gives way twice: the steps end once
// one is named near it or linked into a list with room, or at kChainSteps.
template <Metric M, VectorSource S>
void link_left_out(HnswGraph& g, uint64_t left, const S& store, uint64_t ef,
                   std::vector<uint64_t>& stays) {
  auto any = [](uint64_t) { return true; };
  std::vector<ScoredId> found;
  for (int step = 0; step < kChainSteps; ++step) {
    if (g.entry_point && g.entry_point->first == left) return;
    if (named_near_or_nearest<M>(g, left, store, std::min(ef, kNamingBreadth), &found)) return;
    if (link_from_found<M>(g, left, 0, store, found, any, nullptr, nullptr, SIZE_MAX,
                           GiveWay::None) != Linked::No) {
      return;
    }
    stays.push_back(left);
    uint64_t gave_way = left;
    if (link_from_found<M>(g, left, 0, store, std::move(found), any, &gave_way, nullptr,
                           SIZE_MAX, GiveWay::NamedNearbyTwice, stays) != Linked::Displaced ||
        gave_way == left) {
      return;
    }
    left = gave_way;
  }
}

}  // namespace hnsw_repair_detail

template <Metric M, VectorSource S>
bool ensure_found(HnswGraph& g, uint64_t id, const S& store, uint64_t ef,
                  std::span<const ScoredId> nearest, bool marked, size_t ordered) {
  using namespace hnsw_repair_detail;
  auto any = [](uint64_t) { return true; };
  bool linked = false;
  // A member that gave way for the node may have lost its only way in: it is searched for in
  // turn. Each step frees a list place near a node still named nearby, so the chain is short;
  // the bound only keeps a pathological one finite.
  uint64_t next = id;
  std::vector<ScoredId> found;
  // A pathological chain is mostly two nodes taking one list place from each other, step after
  // step, each time with the same search: past its first step a step depends on nothing but
  // the node it seeks and the graph's lists, so once both stand as they stood some steps
  // before, the steps between repeat until the bound. None of them runs: the lists are set as
  // the last of them would leave them.
  std::vector<ChainStep>& chain = chain_steps();
  chain.clear();
  // The member that gave way at the last step the bound allows, which no step searched for:
  // its place may have been its last way in on level 0.
  std::optional<uint64_t> left;
  for (int step = 0; step < kChainSteps; ++step) {
    const size_t done = chain.size();
    bool cut = false;
    for (size_t p = 1; p <= kChainRound && p < done && !cut; ++p) {
      if (chain[done - p].sought == next && lists_as_before(g, chain, done - p)) {
        const size_t r = static_cast<size_t>(kChainSteps - step) % p;
        set_as_before(g, chain, done - p, r, store);
        // The step at the bound would seek the one that step done - p + r sought.
        left = chain[done - p + r].sought;
        cut = true;
      }
    }
    if (cut) break;
    chain.push_back({next, {}});
    if (step == 0 && !nearest.empty()) {
      found.assign(nearest.begin(), nearest.end());
    } else if (named_near_or_nearest<M>(g, next, store, std::min(ef, kNamingBreadth), &found)) {
      break;
    }
    // Only a chain an insertion starts (with what its search found) takes the marks for a
    // search of the member's own: a node one search came to is not one a search for the member
    // comes to. After a removal, a member that gave way, named by one of its nearest that the
    // sought node's search had marked, was met by no search for its own vector, at any breadth,
    // from then on. Left for later (a seam, not a proof): a put's chain still takes them so in
    // lists longer than kShortList (not in shorter ones, below, where it lost a node). At 100k
    // x128 uniform 2.4% of the members taken so were named near them by none after the put (a
    // quarter of all nodes are not), and searching for each of them instead costs a put some 7%
    // more instructions.
    const bool searched = !nearest.empty() && (step > 0 || marked);
    const std::shared_ptr<HnswSearchIndex> searched_in = g.dense(store);
    uint64_t gave_way = next;
    std::pair<uint64_t, std::vector<uint64_t>> from_list;
    // The node's own list, which the link may extend.
    if (auto it = g.nodes.find(next); it != g.nodes.end() && !it->second.empty()) {
      chain.back().before.emplace_back(next, it->second[0]);
    }
    // Where the marks will be read, a member they settle is let go first (see
    // settled_by_marks); not in lists as short as kShortList, where it lost nodes.
    const GiveWay rule = searched && g.m_max0 > kShortList ? GiveWay::SettledFirst
                                                            : GiveWay::NamedNearby;
    const Linked how = link_from_found<M>(g, next, 0, store, std::move(found), any, &gave_way,
                                          &from_list, step == 0 ? ordered : SIZE_MAX, rule);
    if (how != Linked::No) chain.back().before.push_back(std::move(from_list));
    linked = linked || (step == 0 && how != Linked::No);
    if (how != Linked::Displaced || gave_way == next) break;
    // The search that found the link's source came to level 0 from the entry point (its marks
    // numbered by the slots of the dense form it ran in): a member that gave way and is still
    // named by one of its own nearest members that search came to needs no search of its own.
    // A link from nodes the insertion found reads the marks of the last level-0 search, as the
    // insertion reads its own for the members it drops: a search from the entry point came to
    // such a member all the same.
    // The marks come from a search for another vector, so they vouch only for a member that
    // keeps a second way in among its own list: one that gave way from the list of its nearest
    // and was left named by one member that search had passed was met by no search for its own
    // vector (a re-choice let a node go, its repair link took the place of the member the
    // re-choice had kept, and that member's one namer left lay off its road). The others are
    // searched for, as the chain's next step. In lists as short as kShortList the marks vouch for
    // none: a member named back by its nearest and by a far node, whose nearest the insertion's
    // search had marked, was let go from the list that was the road of the searches for its own
    // vector, and those searches, which never came to its nearest, met it no more from that put
    // on (copies, M 4).
    if (searched && g.m_max0 > kShortList && g.dense(store) == searched_in) {
      const VisitedMarks& seen = repair_scratch().visited;
      const uint32_t gs = searched_in->find(gave_way);
      if (gs != HnswSearchIndex::kNone &&
          hnsw_detail::named_by_reached<M>(
              *searched_in, gs, [&](uint32_t z) { return seen.seen(z); }, &g.dense_cache.picks) &&
          named_back_twice(g, store, gave_way)) {
        break;
      }
    }
    if (step == kChainSteps - 1) left = gave_way;
    next = gave_way;
  }
  // Two nodes taking one list place from each other leave one of them out at the bound, and
  // that place was often its only way in (the other node that named it was one it alone
  // named): it is linked once more (link_left_out).
  if (left) {
    thread_local std::vector<uint64_t> stays;
    stays.clear();
    for (const ChainStep& c : chain) stays.push_back(c.sought);
    link_left_out<M>(g, *left, store, ef, stays);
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
  hnsw_detail::InsertScratch& sc = repair_scratch();
  if (entry == HnswSearchIndex::kNone || !q) {
    if (nearest != nullptr) *nearest = nearest_found<M>(g, id, 0, store, ef);
    // The marks never show a search that did not look for the node from the entry point.
    sc.visited.start(d->slots());
    return false;
  }
  const float qnorm = d->norm(s);
  uint32_t ep = descend_to_level<M>(*d, *q, qnorm, entry, g.entry_point->second, 0, sc);
  // Once a node within the radius that lists the node is expanded, the node is named near it.
  // The tighter bound of short lists holds during live changes only. In the repair after a
  // build it made the links depend on the numbering of the dense form's slots wherever many
  // vectors lie at equal distances (a search's cut among equal distances follows the slots), so
  // that the build's graph repaired with its handed dense form and the same graph repaired with
  // one made anew came out different. Left for later (a seam): the build's repair keeps the
  // wider bound at M 4.
  const float radius = naming_radius<M>(*d, s, *q, &g.dense_cache.picks,
                                        g.m_max0 <= kShortList && let_go_log().on);
  auto names_it = [s, radius](uint32_t c, std::span<const uint32_t> list, float dist) {
    return c != s && hnsw_detail::names(list, s) && !(dist > radius);
  };
  // A descent that ends on the node, on an exact copy of it or on a node that it names on level 0
  // and that names it came there by a level above, and the search of level 0 starts inside the very
  // group it is to show a way into: a node and its neighbour that name only each other on level 0
  // (one of them above it), or copies (which name one another), whose level-0 ways in were all lost
  // would still look named, through themselves, though no walk of level 0 from the entry point
  // reaches them. Such a search counts only once it has also expanded a node outside the group that
  // names the node or where it started: no copy, neither of those two, and either one the node does
  // not name (two that are all of each other's ways in name each other) or one it does that a
  // further node outside names. Nearly all do within a few steps. Failing that, the level-0 search
  // starts at the entry point instead, so that the way in on level 0 is what is checked, and a link
  // made from what it found comes from nodes a walk from the entry point reaches. Left for later (a
  // seam): a group of three or more that name only one another still shows itself a way in.
  if (ep != entry && (hnsw_detail::same_vector(*d->vec(ep), *q) ||
                      (hnsw_detail::names(d->list(s, 0), ep) &&
                       hnsw_detail::names(d->list(ep, 0), s)))) {
    const uint32_t start = ep;
    bool named = false, way_in = false;
    // Nodes the node names that name it or the start: each a way in once another node outside
    // names it.
    uint32_t mutual[8];
    size_t mutuals = 0;
    auto named_with_way_in = [&](uint32_t c, std::span<const uint32_t> list, float dist) {
      named = named || names_it(c, list, dist);
      if (way_in || c == s || c == start) return named && way_in;
      const auto cv = d->vec(c);
      if (cv && hnsw_detail::same_vector(*cv, *q)) return named && way_in;
      for (size_t i = 0; i < mutuals && !way_in; ++i) {
        way_in = mutual[i] != c && hnsw_detail::names(list, mutual[i]);
      }
      if (!way_in && (hnsw_detail::names(list, s) || hnsw_detail::names(list, start))) {
        if (!hnsw_detail::names(d->list(s, 0), c)) {
          way_in = true;
        } else if (mutuals < std::size(mutual)) {
          mutual[mutuals++] = c;
        }
      }
      return named && way_in;
    };
    if (seek_level0<M>(*d, *q, qnorm, start, ef, sc, named_with_way_in)) return true;
    if (!way_in && seek_level0<M>(*d, *q, qnorm, entry, ef, sc, names_it)) return true;
  } else if (seek_level0<M>(*d, *q, qnorm, ep, ef, sc, names_it)) {
    return true;
  }
  if (nearest != nullptr) {
    nearest->reserve(sc.found.size());
    for (const Scored<uint32_t>& e : sc.found) nearest->push_back({d->id(e.id), e.distance});
  }
  return false;
}

}  // namespace hnsw_repair_detail

template <Metric M, VectorSource S>
size_t reconnect_neighbours(HnswGraph& g, const HnswGraph::Levels& lost, const S& store,
                            uint64_t ef, std::span<const uint32_t> around,
                            const HnswSearchIndex* around_in) {
  using namespace hnsw_repair_detail;
  size_t linked = 0;
  // Members whose own search met them since the graph last changed here. A new node of a high
  // level enters several lists of each level above 0, and one member is let go by a few of
  // them, on one level and the next (at 50k x 128 uniform, some three searches in ten were for
  // a member already met): with no list changed between, the same search would meet it again.
  thread_local std::vector<uint64_t> met;
  met.clear();
  for (uint64_t level = 0; level < lost.size(); ++level) {
    for (uint64_t y : lost[level]) {
      auto it = g.nodes.find(y);
      if (it == g.nodes.end() || level >= it->second.size() || !store.vector_of(y)) continue;
      if (g.entry_point && g.entry_point->first == y) continue;
      if (level == 0) {
        // A dense form made again since numbers its slots anew.
        const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
        const bool seeded = !around.empty() && d.get() == around_in;
        std::vector<ScoredId> nearest;
        size_t ordered = SIZE_MAX;
        if (seeded) nearest = nearest_among<M>(*d, y, around, ordered);
        // Each search of the repair runs on level 0 before any of a higher level, so the marks
        // are always those of a level-0 search: the insertion's, or a chain's.
        if (ensure_found<M>(g, y, store, ef, nearest, seeded, ordered)) ++linked;
        continue;
      }
      // Named by a node near it on this level is not found: tight clusters name one another,
      // and the member let go may have been the one link into its cluster on the level, without
      // which the descent of every search for the cluster's vectors ends in another (one put cut
      // a cluster of 567 nodes off so). What a query for its vector does tells; the levels
      // above 0 hold few nodes, and few of their members are let go.
      if (std::find(met.begin(), met.end(), y) != met.end()) continue;
      if (own_search_meets<M>(g, y, store, std::min(ef, kNamingBreadth))) {
        met.push_back(y);
        continue;
      }
      met.clear();
      // No member gives way for the link on this level, for the same reason; the link may find
      // no list with room, and the way in is then made on level 0, where every search ends.
      auto any = [](uint64_t) { return true; };
      if (link_from_found<M>(g, y, level, store, nearest_found<M>(g, y, level, store, ef), any,
                             nullptr, nullptr, SIZE_MAX, GiveWay::None) != Linked::No) {
        ++linked;
      }
      if (!own_search_meets<M>(g, y, store, std::min(ef, kNamingBreadth)) &&
          ensure_found<M>(g, y, store, ef)) {
        ++linked;
      }
    }
  }
  return linked;
}

namespace hnsw_repair_detail {

// A node whose insertion search ended in another cluster than its own: the descent through the
// levels above follows one greedy road, and with tight clusters far apart two vectors a hair
// apart may come down in different clusters. Such a node is linked only from the far cluster its
// search came to, and is found while the descent for its vector happens to end there; a later put
// on a level above (anywhere on that road) moves the descent into the node's own cluster, which
// names it nowhere, though no list naming it changed. It shows at the insertion: the nearest node
// found lies much farther from it than that node's own nearest list member lies from that node.
// Only then is it looked for with a wider descent (kStraySearch nearest on every level, not one),
// which comes down into its own cluster when one is there, and linked from what that finds.
// Uniform data seldom shows the sign (a node's nearest lies about as far as its neighbours'
// nearest), so the check costs a put next to nothing there. Left for later (a seam): the sign is
// read at the node's own insertion only, so a node that strays later (its cluster's first nodes
// put after it, its near lists taken away by re-puts) is not looked for again, and a put that
// changes the levels above checks only the nodes near the roads through the new node
// (check_roads_through_new), not every node whose descent it moves.
constexpr float kStrayFactor = 4.0f;
constexpr uint64_t kStraySearch = 64;

// The distance from slot s to the nearest of its level-0 list members that is no exact copy of
// it (0 when it lists none such): how far apart its neighbourhood lies.
// The distances from slot s to its level-0 list members, in list order, into `out`: as its
// recorded choice holds them while they still match the list, else measured (+inf for a member
// without a vector, and for every member when s has none).
template <Metric M>
void member_distances(const HnswSearchIndex& d, uint32_t s, const ListPicks* picks,
                      std::vector<float>& out) {
  const std::span<const uint32_t> members = d.list(s, 0);
  const std::optional<ListPicks::Choice> rec =
      picks != nullptr ? picks->of(s) : std::optional<ListPicks::Choice>();
  if (rec && rec->dists.size() == members.size()) {
    out.assign(rec->dists.begin(), rec->dists.end());
    return;
  }
  out.assign(members.size(), HUGE_VALF);
  const auto sv = d.vec(s);
  if (!sv) return;
  for (size_t i = 0; i < members.size(); ++i) {
    if (const auto zv = d.vec(members[i])) out[i] = metric_distance<M>(*sv, *zv);
  }
}

template <Metric M>
float nearest_apart(const HnswSearchIndex& d, uint32_t s, const ListPicks* picks) {
  thread_local std::vector<float> dists;
  member_distances<M>(d, s, picks, dists);
  float best = 0.0f;
  for (const float dist : dists) {
    if (dist > 0.0f && dist != HUGE_VALF && (best == 0.0f || dist < best)) best = dist;
  }
  return best;
}

template <Metric M>
bool named_within_reach(const HnswSearchIndex& d, uint32_t x, const ListPicks* picks) {
  if (!d.vec(x)) return true;
  const float apart = nearest_apart<M>(d, x, picks);
  if (!(apart > 0.0f)) return true;
  const float reach = kStrayFactor * apart;
  const std::span<const uint32_t> members = d.list(x, 0);
  thread_local std::vector<float> dists;
  member_distances<M>(d, x, picks, dists);
  for (size_t i = 0; i < members.size(); ++i) {
    if (dists[i] <= reach && hnsw_detail::names(d.list(members[i], 0), x)) return true;
  }
  return false;
}

// How much longer than the nearer of its two ends' nearest links a dropped level-0 link must be
// to count as one that left the list node's neighbourhood (member_reached).
constexpr float kLeavesFactor = 2.0f;

// The shortest lists (by level-0 bound) over which member_reached trusts a short link to have
// been no way in of its own.
constexpr uint64_t kTrustedListBound = 16;

// How many level-0 lists must name a member let go by a short link for member_reached to take
// it as reached without a search (one whose own list mostly names it back is taken so as well).
// Over uniform vectors at M 16 (2,000 puts into 50k) the search from the list's node would have
// failed for 12 of the 3,994 members so taken at 64-d and for 132 of 3,128 at 128-d: each keeps
// its dozen or more ways in, but gets no link from that side. The searches were the larger part
// of member_reached's time. Measured, not derived (a seam, as the bounds below).
constexpr uint32_t kReachedNamers = 12;

// How many members of its own level-0 list naming it back make a short link's member as
// trusted as one that more than half of its list names back (the bound for lists longer than
// 14). Over uniform vectors at M 16 (2,000 puts into 48k, 128-d) the search from the list's node
// failed for 49 of the 1,360 members named back by 8 to 11 of their own, about as often as for
// those kReachedNamers passes, and those searches were some three in ten of reached_from's
// expansions. Without them the graph's nodes were found by searches for their own vectors as
// often as before within 1% (at breadths 64, 200 and 1,000, 64-d and 128-d), but each member so
// trusted whose search would have failed gets no link from the list's side. Measured, not
// derived (a seam, as the bounds above).
constexpr size_t kReachedNamedBack = 8;

// Whether more than half of the members of slot s's level-0 list name it back, or at least
// kReachedNamedBack of them.
inline bool named_back_by_most(const HnswSearchIndex& d, uint32_t s) {
  const std::span<const uint32_t> members = d.list(s, 0);
  // Each list is scanned whole (names), so every line of it is asked for at once.
  for (const uint32_t z : members) d.prefetch_list_lines(z, members.size());
  const size_t need = std::min<size_t>(members.size() / 2 + 1, kReachedNamedBack);
  size_t named = 0, left = members.size();
  for (const uint32_t z : members) {
    named += hnsw_detail::names(d.list(z, 0), s) ? 1 : 0;
    --left;
    if (named >= need) return true;
    if (named + left < need) return false;
  }
  return false;
}

// Whether member `id`, which a re-choice let go from the level-0 list of `from`, is still
// reached from `from`'s side. reached_from's search settles it, paid only where the risk is: for
// a link that reached out of a neighbourhood (longer than kLeavesFactor times the nearest link,
// no copy, of either end), which may have been the last way from one side of level 0 into the
// other (a cluster whose ways in all come from afar), and for a member that no more than half of
// its own list names back. A member let go from a list among its own neighbours and named back
// by most of its own (or by kReachedNamedBack of them) is taken as reached. Over uniform vectors
// (50k, M 16) the search failed for none of 17,124 such members (by most) at 64-d and for 38 of
// 11,739 at 128-d, against 603 of 18,961 short links in all there (more than one in four where
// fewer than four members named it back); each failure links the member again, and trusting
// every short link left more nodes unfound by their own vector. The searches were a fifth of a
// put's time. A short link's member that at least kReachedNamers lists name is taken as reached
// too, before its list is read. Over clusters most dropped links join two of them and are
// searched for as before. Lists bounded below kTrustedListBound (M under 8) keep the search for
// every link: there a node has a handful of ways in, and the stress cases that lost nodes with
// short links trusted were all at M 4. An end that lists nothing but copies, or has no vector,
// counts as far. `nearest` is as reached_from leaves it (empty when no search ran). Not a
// proof, and left for later (a seam): the 38 trusted members at 128-d whose search would have
// failed keep their other ways in but get no link from the list's side (so do those
// kReachedNamers and kReachedNamedBack pass), and the bounds (kLeavesFactor, more than half,
// kReachedNamedBack, kTrustedListBound, kReachedNamers) are measured, not derived.
template <Metric M, VectorSource S>
bool member_reached(const HnswGraph& g, const S& store, uint64_t from, uint64_t id, uint64_t ef,
                    std::vector<ScoredId>& nearest) {
  nearest.clear();
  if (g.m_max0 >= kTrustedListBound) {
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    const uint32_t f = d->find(from), s = d->find(id);
    const auto fv = f == HnswSearchIndex::kNone ? std::nullopt : d->vec(f);
    const auto sv = s == HnswSearchIndex::kNone ? std::nullopt : d->vec(s);
    if (fv && sv) {
      // One end's reach at a time, the cheaper test before the list reads: within
      // kLeavesFactor times the nearer reach is within it for each end.
      const float apart = metric_distance<M>(*fv, *sv);
      auto within = [&](uint32_t end) {
        const float near = nearest_apart<M>(*d, end, &g.dense_cache.picks);
        return near > 0.0f && apart <= kLeavesFactor * near;
      };
      if (within(s) && within(f) &&
          (d->named_count(s) >= kReachedNamers || named_back_by_most(*d, s))) {
        return true;
      }
    }
  }
  return reached_from<M>(g, from, id, store, std::min(ef, kNamingBreadth), nearest);
}

// Whether the level-0 search an insertion just made (its results in `found`, nearest first, the
// new node left out) shows the new node stray: its nearest found lies more than kStrayFactor
// times as far from it as that node's nearest list member (no copy) lies from that node. A copy
// found, or a neighbourhood of copies only, shows nothing.
template <Metric M>
bool looks_stray(const HnswSearchIndex& d, std::span<const Scored<uint32_t>> found,
                 const ListPicks* picks) {
  if (found.empty() || !(found.front().distance > 0.0f)) return false;
  const float apart = nearest_apart<M>(d, found.front().id, picks);
  return apart > 0.0f && found.front().distance > kStrayFactor * apart;
}

// What a wider descent for the vector of `id` finds on level 0, nearest first, the node left out:
// a best-first search of breadth `ef` on each level from the entry point down, each level's
// search starting at the nearest the one above found.
template <Metric M, VectorSource S>
std::vector<ScoredId> found_by_wide_descent(const HnswGraph& g, uint64_t id, const S& store,
                                            uint64_t ef) {
  std::vector<ScoredId> out;
  if (!g.entry_point) return out;
  const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
  const uint32_t s = d->find(id);
  uint32_t ep = d->find(g.entry_point->first);
  const auto q = s == HnswSearchIndex::kNone ? std::nullopt : d->vec(s);
  if (!q || ep == HnswSearchIndex::kNone || !d->vec(ep)) return out;
  hnsw_detail::InsertScratch& sc = repair_scratch();
  const float qnorm = d->norm(s);
  for (uint64_t l = g.entry_point->second; l >= 1; --l) {
    hnsw_detail::insert_search_level<M>(*d, *q, qnorm, ep, ef, l, sc);
    for (const Scored<uint32_t>& e : sc.found) {
      if (e.id == s) continue;
      ep = e.id;
      break;
    }
  }
  hnsw_detail::insert_search_level<M>(*d, *q, qnorm, ep, ef, 0, sc);
  out.reserve(sc.found.size());
  for (const Scored<uint32_t>& e : sc.found) {
    if (e.id != s) out.push_back({d->id(e.id), e.distance});
  }
  return out;
}

// The most nodes a group may hold for named_near_only_in_group: past a list's handful, a node's
// near namers are its neighbourhood, not a group cut off inside it.
constexpr size_t kNearGroup = 8;

template <Metric M>
bool named_near_only_in_group(const HnswSearchIndex& d, uint32_t x, const ListPicks* picks,
                              std::vector<uint32_t>& group) {
  group.assign(1, x);
  for (size_t at = 0; at < group.size(); ++at) {
    const uint32_t a = group[at];
    if (!d.vec(a)) return false;
    const float reach = kStrayFactor * nearest_apart<M>(d, a, picks);
    const std::span<const uint32_t> members = d.list(a, 0);
    thread_local std::vector<float> dists;
    member_distances<M>(d, a, picks, dists);
    for (size_t i = 0; i < members.size(); ++i) {
      const uint32_t z = members[i];
      if (std::find(group.begin(), group.end(), z) != group.end()) continue;
      if (dists[i] > reach || !hnsw_detail::names(d.list(z, 0), a)) continue;
      group.push_back(z);
      if (group.size() > kNearGroup) return false;
    }
  }
  return group.size() > 1;
}

// For a node whose group (named_near_only_in_group, by slot of `d`) no other node near it names:
// what a wider descent for its vector finds outside the group, nearest first, which the node is
// linked from. None when the nearest of them lies beyond the node's reach (kStrayFactor times its
// nearest link: no neighbourhood lies around the group), or when one within it names the node
// already (a node outside its own list names it from near); a farther one that names it is left
// out.
template <Metric M, VectorSource S>
std::vector<ScoredId> found_outside_group(const HnswGraph& g, const S& store,
                                          const HnswSearchIndex& d, uint64_t id,
                                          std::span<const uint32_t> group,
                                          const ListPicks* picks) {
  std::vector<ScoredId> found = found_by_wide_descent<M>(g, id, store, kStraySearch);
  std::erase_if(found, [&](const ScoredId& e) {
    return std::find(group.begin(), group.end(), d.find(e.id)) != group.end();
  });
  const uint32_t x = d.find(id);
  const float reach = kStrayFactor * nearest_apart<M>(d, x, picks);
  if (found.empty() || found.front().distance > reach) return {};
  for (const ScoredId& e : found) {
    if (e.distance > reach) break;
    if (hnsw_detail::names(d.list(d.find(e.id), 0), x)) return {};
  }
  // A far node found that names it already adds no way in, and its list would name it twice.
  std::erase_if(found, [&](const ScoredId& e) {
    return e.distance > reach && hnsw_detail::names(d.list(d.find(e.id), 0), x);
  });
  return found;
}

// Asks for the lists that named_nearby_twice(d, x, 0, except) reads, for every x of `members`:
// x's own, the first member of it other than `except` (nearly always one that names x back),
// and the first member of that one's list other than x and `except` (nearly always one that
// names it in turn); the last two are scanned whole, up to `bound` members. They lie far apart,
// and check_behind asks about some five hundred nodes a put: asked for a step at a time across
// all of `members`, the loads of one step overlap instead of each waiting for the one before
// (the check was a tenth of a put's time, most of it spent waiting on these). An x that
// `passed_at` or more lists name is passed over, as check_behind passes it (kBehindNamers).
// Nothing is decided here.
inline void prefetch_named_twice(const HnswSearchIndex& d, std::span<const uint32_t> members,
                                 uint32_t except, size_t bound, uint32_t passed_at) {
  thread_local std::vector<uint32_t> first;
  first.assign(members.size(), HnswSearchIndex::kNone);
  for (const uint32_t x : members) {
    if (d.named_count(x) < passed_at) d.prefetch_list(x);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (d.named_count(members[i]) >= passed_at) continue;
    for (const uint32_t z : d.list(members[i], 0)) {
      if (z == except) continue;
      d.prefetch_list_lines(z, bound);
      first[i] = z;
      break;
    }
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (first[i] == HnswSearchIndex::kNone) continue;
    for (const uint32_t u : d.list(first[i], 0)) {
      if (u == members[i] || u == except) continue;
      d.prefetch_list_lines(u, bound);
      break;
    }
  }
}

// The level-1 part of check_roads_through_new, for a new node p of level 1 or more (slot p, vector
// pv): the far nodes whose descent p may now end on level 1. A list of level 1 that took p leads to
// it every descent nearer to it than to the member y the descent took from there before, and the
// descent then goes on by p's own level-1 list, not y's. In the case traced, a new node in the
// cluster of such a member, a hair nearer to two nodes of another cluster than that member, whose
// level-1 list held the one long link into that cluster, ended their descent at itself: its own
// list held no node there, and no level-0 list of its cluster led there. A node u that the level-1
// list of a member y names, where p's own level-1 list names y too and y lies within p's reach
// (kStrayFactor times its nearest link: a member p stands in for), is at risk when it lies far from
// p (the far sign), no farther from p than from y and from every other way of that list's node,
// give or take twice its nearest link (as for the levels above), p's road stops there (no member of
// p's own level-1 list lies within u's reach, or nearer than p to every vector within its nearest
// link of u), and u's own level-0 list names no node beyond its reach (a neighbourhood that only a
// road above leads into names none; over 50k x 64 clusters, which lie close enough to link on level
// 0, nine in ten nodes left at risk before that test named one). Looking behind every member, on
// level 1 and level 0 and without the last two tests, made live puts of uniform vectors some tenth
// slower and clustered ones half again slower; with them but behind members of other neighbourhoods
// too, 50k x 64 clustered puts were still a sixth slower, nearly all of it in these tests, for some
// 1,000 searches per 2,000 puts that all found the node reached. Not a proof, and left for later (a
// seam): a list naming a far node is a way out of u's neighbourhood, taken as a way in (back-links
// mostly make one), members that p's list does not name or that lie beyond its reach are not looked
// behind, and the margins are measured, not derived. Each node found goes into `risky` (its id),
// for the searches of check_roads_through_new.
template <Metric M>
void roads_behind_level_one(const HnswSearchIndex& d, uint32_t p, std::span<const float> pv,
                            const ListPicks* picks, std::vector<uint64_t>& risky) {
  if (d.num_levels(p) < 2) return;
  const std::span<const uint32_t> own = d.list(p, 1);
  // (member y, list's node x that took p and names y on level 1).
  thread_local std::vector<std::pair<uint32_t, uint32_t>> ways;
  ways.clear();
  for (const uint32_t x : own) {
    if (!hnsw_detail::names(d.list(x, 1), p)) continue;
    for (const uint32_t y : d.list(x, 1)) {
      if (y != p) ways.emplace_back(y, x);
    }
  }
  std::sort(ways.begin(), ways.end());
  ways.erase(std::unique(ways.begin(), ways.end()), ways.end());
  // Only the roads of members p stands in for: those its own level-1 list names, within its own
  // reach. p takes the descent from a member of another neighbourhood only for vectors that lie
  // nearer to its own, and reading behind every member of every list that took p cost a put of
  // uniform vectors a tenth more, in the nearest links of the nodes behind.
  const float p_reach = kStrayFactor * nearest_apart<M>(d, p, picks);
  {
    size_t kept = 0;
    for (size_t i = 0, j = 0; i < ways.size(); i = j) {
      const uint32_t y = ways[i].first;
      while (j < ways.size() && ways[j].first == y) ++j;
      if (!hnsw_detail::names(own, y)) continue;
      const auto yv = d.vec(y);
      if (!yv || metric_distance<M>(pv, *yv) > p_reach) continue;
      for (size_t k = i; k < j; ++k) ways[kept++] = ways[k];
    }
    ways.resize(kept);
  }
  // Whether p, at from_new from a vector within `reach` of zv, may lie nearer to it than x and
  // every other member of x's level-1 list.
  auto taken_at = [&](std::span<const float> zv, float from_new, float reach, uint32_t x) {
    const auto xv = d.vec(x);
    if (xv && !(from_new < metric_distance<M>(zv, *xv) + reach)) return false;
    for (const uint32_t w : d.list(x, 1)) {
      if (w == p) continue;
      const auto wv = d.vec(w);
      if (wv && !(from_new < metric_distance<M>(zv, *wv) + reach)) return false;
    }
    return true;
  };
  // (u, y): each node u that a member y's level-1 list names, taken once per u for what
  // depends on u alone (most are named by several members).
  thread_local std::vector<std::pair<uint32_t, uint32_t>> behind;
  behind.clear();
  for (size_t i = 0; i < ways.size(); ++i) {
    const uint32_t y = ways[i].first;
    if (i > 0 && ways[i - 1].first == y) continue;
    for (const uint32_t u : d.list(y, 1)) {
      if (u != p) behind.emplace_back(u, y);
    }
  }
  std::sort(behind.begin(), behind.end());
  behind.erase(std::unique(behind.begin(), behind.end()), behind.end());
  for (size_t i = 0, j = 0; i < behind.size(); i = j) {
    const uint32_t u = behind[i].first;
    while (j < behind.size() && behind[j].first == u) ++j;
    const auto uv = d.vec(u);
    if (!uv) continue;
    const float from_new = metric_distance<M>(pv, *uv);
    const float apart = nearest_apart<M>(d, u, picks);
    if (!(apart > 0.0f && from_new > kStrayFactor * apart)) continue;
    const float reach = 2 * apart;
    // p's road goes on: a member of its list lies in u's neighbourhood, or nearer than p to
    // every vector within its nearest link of u, so that the descent does not stop at p.
    const bool goes_on = std::any_of(own.begin(), own.end(), [&](uint32_t v) {
      const auto vv = d.vec(v);
      if (!vv) return false;
      const float dv = metric_distance<M>(*uv, *vv);
      return !(dv > kStrayFactor * apart) || dv + reach < from_new;
    });
    if (goes_on) continue;
    // u's neighbourhood keeps a way of level 0 to the rest: its list names a node beyond it.
    const bool way_out = std::any_of(d.list(u, 0).begin(), d.list(u, 0).end(), [&](uint32_t v) {
      const auto vv = d.vec(v);
      return vv && metric_distance<M>(*uv, *vv) > kStrayFactor * apart;
    });
    if (way_out) continue;
    bool taken = false;
    for (size_t k = i; k < j && !taken; ++k) {
      const uint32_t y = behind[k].second;
      const auto yv = d.vec(y);
      if (!yv || !(from_new < metric_distance<M>(*uv, *yv) + reach)) continue;
      auto w = std::lower_bound(ways.begin(), ways.end(), std::pair<uint32_t, uint32_t>{y, 0});
      for (; w != ways.end() && w->first == y && !taken; ++w) {
        taken = taken_at(*uv, from_new, reach, w->second);
      }
    }
    if (taken) risky.push_back(d.id(u));
  }
}

// A put that changes the lists of the levels above moves the descent of vectors that never
// lay near it, though no level-0 list naming them changes. A list of level l that took the new
// node now leads to it every descent that lies nearer to it than to the member the descent took
// from that list before, and the descent goes on from the new node's own lists instead of that
// member's; a member a list let go leaves the descent where the list's node stands. Where tight
// clusters lie far apart and a cluster's level-0 ways in come only from far nodes, such a
// cluster is then met only while its descent still goes the old way: a new node two levels up,
// a hair nearer to half of a cluster of 225 than the member whose level-2 list led into it,
// ended their descent far away; one three levels up lost five whose road had gone on from such
// a member one level down; and a member let go on level 1 was the road into a cluster whose
// other nodes then came down at the list's node. The nodes at risk are those far from the new node
// (a long link into a tight neighbourhood: more than kStrayFactor times as far from it as from
// their own nearest level-0 member, no copy) among: the members let go above level 0; and, for a
// new node above level 1, the nodes that the members of the lists it entered on a level l >= 2 lead
// to on levels l and l - 1, where they lie no farther from the new node than from that member and
// from every other way the descent had at a list's node that took the new node, give or take their
// nearest link (some vector near them may lie nearer to the new node). Each is
// sought on level 0 from the new node and from where the descent for its vector through the new
// node ends: vectors a hair apart go different roads from there, and ends that differ from its
// own lie near the new node. One not reached from either is linked
// from the nodes on that side nearest to it (ensure_found), which gives its neighbourhood a way
// in from where the diverted descents now end. The representatives' own descents were not
// enough: each came down among its own while its neighbours' went elsewhere (a re-choice on
// level 4 let go the road into a cluster of 30 nodes; the member stayed found by a road a hair
// apart from its neighbours'). A member let go above level 0 is itself searched for by its own
// vector when its list lets it go (reconnect_neighbours); descents from the entry point for it
// and its nearest level-0 members once more, after the level-0 repairs, linked no node in 4,000
// puts of clustered vectors (50k x 64 and x 128) and cost about as much as this check. Over uniform
// vectors the far sign seldom shows, and a put pays a distance per node looked at. Level 1,
// where most links between clusters lie and the far sign alone is too coarse, has a narrower
// rule of its own (roads_behind_level_one).
template <Metric M, VectorSource S>
void check_roads_through_new(HnswGraph& g, const S& store, uint64_t id,
                             const HnswGraph::Levels& dropped, uint64_t ef) {
  auto node = g.nodes.find(id);
  if (node == g.nodes.end() || (node->second.size() < 2 && dropped.size() < 2)) return;
  thread_local std::vector<uint64_t> risky;
  risky.clear();
  {
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    const uint32_t p = d->find(id);
    const auto pv = p == HnswSearchIndex::kNone ? std::nullopt : d->vec(p);
    if (!pv) return;
    // (node behind, member it lies behind, level of the list that led to the member; 0 for a
    // member let go, which is its own node behind).
    struct Behind {
      uint32_t z, y;
      uint64_t l;
      auto operator<=>(const Behind&) const = default;
    };
    thread_local std::vector<Behind> behind;
    behind.clear();
    for (uint64_t l = 1; l < dropped.size(); ++l) {
      for (const uint64_t w : dropped[l]) {
        const uint32_t ws = d->find(w);
        if (ws != HnswSearchIndex::kNone && d->num_levels(ws) > l) behind.push_back({ws, ws, 0});
      }
    }
    // (level, member, list's node x that took the new node and names the member there).
    thread_local std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> roads;
    roads.clear();
    thread_local std::vector<uint32_t> members;
    for (uint64_t l = 2; l < d->num_levels(p); ++l) {
      members.clear();
      for (const uint32_t x : d->list(p, l)) {
        if (!hnsw_detail::names(d->list(x, l), p)) continue;
        for (const uint32_t y : d->list(x, l)) {
          members.push_back(y);
          if (y != p) roads.emplace_back(l, y, x);
        }
      }
      std::sort(members.begin(), members.end());
      members.erase(std::unique(members.begin(), members.end()), members.end());
      for (const uint32_t y : members) {
        if (y == p) continue;
        for (const uint32_t z : d->list(y, l)) behind.push_back({z, y, l});
        for (const uint32_t z : d->list(y, l - 1)) behind.push_back({z, y, l});
      }
    }
    std::sort(roads.begin(), roads.end());
    std::sort(behind.begin(), behind.end());
    behind.erase(std::unique(behind.begin(), behind.end()), behind.end());
    // Whether a vector within `reach` of z may take the new node at x on level l: a descent
    // there moves to the nearest of x and its list, so the new node takes it over only where
    // it lies nearer than all the others, not merely nearer than the member the road went on
    // to (over clusters, the members lie in clusters about as far as the new node's).
    auto taken_at = [&](std::span<const float> zv, float from_new, float reach, uint32_t x,
                        uint64_t l) {
      const auto xv = d->vec(x);
      if (xv && !(from_new < metric_distance<M>(zv, *xv) + reach)) return false;
      for (const uint32_t w : d->list(x, l)) {
        if (w == p) continue;
        const auto wv = d->vec(w);
        if (wv && !(from_new < metric_distance<M>(zv, *wv) + reach)) return false;
      }
      return true;
    };
    for (size_t i = 0, j = 0; i < behind.size(); i = j) {
      const uint32_t z = behind[i].z;
      while (j < behind.size() && behind[j].z == z) ++j;
      const auto zv = d->vec(z);
      if (!zv || z == p) continue;
      const float from_new = metric_distance<M>(*pv, *zv);
      const float apart = nearest_apart<M>(*d, z, &g.dense_cache.picks);
      if (!(apart > 0.0f && from_new > kStrayFactor * apart)) continue;
      // A vector within z's nearest link of it may lie nearer to the new node than to the
      // others though z itself does not. Twice kStrayFactor links of margin (what the far sign
      // allows) outweighed every difference between far clusters, so that nearly all nodes
      // behind a level-2 list came out at risk, and their searches (some five hundred a put of
      // level 2 over 50k x 64 clusters, none of which found a node unreached) made clustered
      // puts a fifth slower.
      const float reach = 2 * apart;
      bool at_risk = false;
      for (size_t k = i; k < j && !at_risk; ++k) {
        const uint32_t y = behind[k].y;
        if (y == z) {
          at_risk = true;
          break;
        }
        const auto yv = d->vec(y);
        if (!yv || !(from_new < metric_distance<M>(*zv, *yv) + reach)) continue;
        const uint64_t l = behind[k].l;
        auto r = std::lower_bound(roads.begin(), roads.end(), std::make_tuple(l, y, uint32_t{0}));
        for (; r != roads.end() && std::get<0>(*r) == l && std::get<1>(*r) == y; ++r) {
          if (taken_at(*zv, from_new, reach, std::get<2>(*r), l)) {
            at_risk = true;
            break;
          }
        }
      }
      if (at_risk) risky.push_back(d->id(z));
    }
    roads_behind_level_one<M>(*d, p, *pv, &g.dense_cache.picks, risky);
  }
  if (risky.empty()) return;
  std::sort(risky.begin(), risky.end());
  risky.erase(std::unique(risky.begin(), risky.end()), risky.end());
  std::vector<ScoredId> found;
  // The nodes sought so far with the reach of their neighbourhood (kStrayFactor times their
  // nearest level-0 member's distance): the risky nodes of one put come in a few groups, each
  // a neighbourhood that a search reaching one of them reaches as a whole, and a search for
  // each made clustered puts half again slower.
  thread_local std::vector<std::pair<uint64_t, float>> sought;
  sought.clear();
  for (const uint64_t y : risky) {
    if (g.entry_point && g.entry_point->first == y) continue;
    const auto yv = store.vector_of(y);
    if (!g.nodes.contains(y) || !yv) continue;
    if (std::any_of(sought.begin(), sought.end(), [&](const std::pair<uint64_t, float>& e) {
          return !(metric_distance<M>(*yv, *store.vector_of(e.first)) > e.second);
        })) {
      continue;
    }
    // Where the descent for its own vector ends, and the new node itself: vectors a hair apart
    // go down different roads from the new node, and those that end elsewhere than the node's
    // own end mostly near the new node (a cluster's node whose descent through the new node
    // still came down among its own left five others a level lower ending far away).
    uint64_t ends[2] = {id, id};
    {
      const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
      const uint32_t p = d->find(id), ys = d->find(y);
      if (p == HnswSearchIndex::kNone || ys == HnswSearchIndex::kNone) continue;
      const auto q = d->vec(ys);
      if (!q || !d->vec(p)) continue;
      const uint32_t e = descend_to_level<M>(*d, *q, d->norm(ys), p, d->num_levels(p) - 1, 0,
                                             repair_scratch());
      if (e != ys && !hnsw_detail::names(d->list(e, 0), ys)) ends[1] = d->id(e);
    }
    for (size_t k = 0; k < (ends[1] == ends[0] ? 1u : 2u); ++k) {
      if (reached_from<M>(g, ends[k], y, store, std::min(ef, kNamingBreadth), found)) continue;
      ensure_found<M>(g, y, store, ef, found);
    }
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    const uint32_t ys = d->find(y);
    if (ys != HnswSearchIndex::kNone) {
      sought.push_back({y, kStrayFactor * nearest_apart<M>(*d, ys, &g.dense_cache.picks)});
    }
  }
}

// A node taken out was the road of searches that went on through its neighbours' lists, two
// steps and more: a node that one member of such a list alone names among its own members came
// to be met by no search for its vector, though no list naming it changed (a re-put moved a node
// off the road to another's only namer, three steps from it). Adds those nodes to `behind`, for
// check_behind's first round, and empties the log of neighbours; only removals and re-puts pay
// for it, which are few beside puts.
template <VectorSource S>
void behind_unlinked(const HnswGraph& g, const S& store, std::vector<uint64_t>& behind) {
  std::vector<uint64_t>& unlinked = let_go_log().unlinked;
  if (unlinked.empty()) return;
  const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
  for (const uint64_t w : unlinked) {
    const uint32_t ws = d->find(w);
    if (ws == HnswSearchIndex::kNone) continue;
    for (const uint32_t x : d->list(ws, 0)) {
      for (const uint32_t y : d->list(x, 0)) {
        if (y != ws && !named_nearby(*d, y, 0, x)) behind.push_back(d->id(y));
      }
    }
  }
  unlinked.clear();
}

// named_nearby_twice as lists as short as kShortList need it: the member z that names x back
// counts only among the kNamingMembers nearest of x's own list, and the one that names z in turn
// only among z's nearest that lie no farther from z than x does. There the members of a list are
// a handful spread far apart, and a node behind a let-go member was taken as named nearby by a
// far member that named it back, itself named back by farther ones: the let-go member had been
// the road into a node and its one namer, which the nearer nodes around named neither (a put
// let go the link from a node three steps before the lost one; a re-put moved away the one near
// namer of a node whose pair, named by each other, was named otherwise only from hundreds of
// nodes off). The node that names z in turn is no exact copy of x either: a group of copies name
// one another, so each vouched for the others, and three copies whose one way in from the rest
// of level 0 was the let-go member's list were lost together by the put that let it go.
template <Metric M>
bool named_near_twice(const HnswSearchIndex& d, uint32_t x, uint32_t except,
                      const ListPicks* picks) {
  const auto xv = d.vec(x);
  if (!xv) return true;
  Scored<uint32_t> near[hnsw_detail::kNamingMembers];
  const size_t n = hnsw_detail::nearest_members<M>(d, x, *xv, near, picks);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t z = near[i].id;
    if (z == except || !hnsw_detail::names(d.list(z, 0), x)) continue;
    const auto zv = d.vec(z);
    if (!zv) continue;
    Scored<uint32_t> around[hnsw_detail::kNamingMembers];
    const size_t k = hnsw_detail::nearest_members<M>(d, z, *zv, around, picks);
    for (size_t j = 0; j < k; ++j) {
      const uint32_t u = around[j].id;
      if (around[j].distance > near[i].distance) break;
      if (u == x || u == except || !hnsw_detail::names(d.list(u, 0), z)) continue;
      const auto uv = d.vec(u);
      if (uv && hnsw_detail::same_vector(*uv, *xv)) continue;
      return true;
    }
  }
  return false;
}

// Above kBehindShortList, a node behind a let-go member that at least this many level-0 lists
// name (the member's among them) passes check_behind without its lists being read. Over
// uniform vectors at M 16 (2,000 puts into 50k, 64-d and 128-d) no node that
// named_nearby_twice turned down was named by more than five lists, while more than nine in ten
// of the some five hundred nodes asked about a put were named by eight or more; reading their
// lists was most of check_behind's time. Measured, not derived (a seam): a node named by many
// far lists and by no near one passes (named_within_reach's case, which the build's repair
// looks for).
constexpr uint32_t kBehindNamers = 8;

// The nodes that check_behind checks behind member slot ws of `d` (g's dense form), which a
// list let go, into `behind`.
template <Metric M>
void behind_member(const HnswGraph& g, const HnswSearchIndex& d, uint32_t ws,
                   std::vector<uint64_t>& behind, bool let_go_by_change) {
  const bool short_lists = g.m_max0 <= kBehindShortList;
  // In lists of kShortList a node that names the let-go member back is searched for however it
  // is named: its own search likely came to it through that member, so the let-go link may have
  // been that search's road and not its namers' (a put let a node's fifth nearest go from the
  // list that was the way in; the node, named by its second nearest and that one by a nearer
  // node, passed, while the search for its vector then ended by its nearest, which names it
  // not, and met neither namer). ensure_found links only a node its search misses. Taken only
  // for the members a put's insertion let go from the lists it re-chose (log_let_go_by_change):
  // not for those the repair's own links let go (reconnect_neighbours' chains, the second namers
  // of name_apart_after and what they set off), nor for a taken-out node's former neighbours,
  // which behind_unlinked looks past. Where a few nodes take one list place from one another,
  // each node searched behind one of their members started their chain again, to its bound, and
  // its links let the same members go for the next check_behind: taken for every member of
  // check_behind's first rounds, the rule made the test of chains cut short (re-puts and
  // removals at M 4) take about three times as long as taken so; taken in every round, it lost a
  // kept case's node as well.
  const bool every_mutual = let_go_by_change && g.m_max0 <= kShortList;
  for (const uint32_t x : d.list(ws, 0)) {
    if (every_mutual && hnsw_detail::names(d.list(x, 0), ws)) {
      behind.push_back(d.id(x));
      continue;
    }
    if (!short_lists && d.named_count(x) >= kBehindNamers) continue;
    const bool vouched = short_lists ? named_near_twice<M>(d, x, ws, &g.dense_cache.picks)
                                     : named_nearby_twice(d, x, 0, ws);
    if (!vouched) behind.push_back(d.id(x));
  }
}

// How many rounds check_behind takes: the links it makes may let further members go, and a
// round checks the nodes behind those; the rounds after the first seldom find any.
constexpr int kBehindRounds = 4;

// A member that a list let go may have been the one way to nodes that only it names: a search
// for such a node came to it through that member, and with the link gone it may come there no
// more, though no list naming the node changed and the member itself is still found. Each node
// that a let-go member names, and that none of its own list members (other than the let-go one)
// names back, is checked as any node that lost a link (ensure_found). A member that names it
// back counts only when a further node names that member in turn: two nodes that are all of
// each other's ways in name each other, and the let-go member's link was the pair's one way in
// from the rest of level 0 (a put of uniform vectors with copies lost such a pair so, neither
// of whose lists had changed). In lists as short as kBehindShortList both namers must lie near
// (named_near_twice). The members come from let_go_log(), which the checks' own links add to; it
// is left empty.
template <Metric M, VectorSource S>
void check_behind(HnswGraph& g, const S& store, uint64_t ef) {
  std::vector<uint64_t>& log = let_go_log().members;
  thread_local std::vector<uint64_t> members, behind;
  for (int round = 0; round < kBehindRounds && !log.empty(); ++round) {
    members.swap(log);
    log.clear();
    if (g.m_max0 <= kApartShortList) {
      let_go_log().behind_done.insert(let_go_log().behind_done.end(), members.begin(),
                                      members.end());
    }
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    behind.clear();
    {
      const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
      for (const uint64_t w : members) {
        const uint32_t ws = d->find(w);
        if (ws == HnswSearchIndex::kNone) continue;
        const std::span<const uint32_t> lw = d->list(ws, 0);
        prefetch_named_twice(*d, lw, ws, g.m_max0,
                             g.m_max0 <= kBehindShortList ? UINT32_MAX : kBehindNamers);
        behind_member<M>(g, *d, ws, behind,
                         std::binary_search(let_go_log().by_change.begin(),
                                            let_go_log().by_change.end(), w));
      }
    }
    let_go_log().by_change.clear();
    if (round == 0) behind_unlinked(g, store, behind);
    std::sort(behind.begin(), behind.end());
    behind.erase(std::unique(behind.begin(), behind.end()), behind.end());
    for (const uint64_t x : behind) {
      if (g.entry_point && g.entry_point->first == x) continue;
      if (!g.nodes.contains(x) || !store.vector_of(x)) continue;
      ensure_found<M>(g, x, store, ef);
    }
  }
  // The last round's links let members go that no round looks behind; in short lists each of them
  // lost a namer all the same, and goes on to name_apart_after, which gives it a second one when it
  // has fewer than two apart. Dropped, such a member was left as it stood: a chain of link_left_out
  // ran to its bound in the last round, and the member its last step put out of its nearest's list,
  // named then by one far node only, was met by no search for its vector a few puts later.
  if (g.m_max0 <= kApartShortList) {
    let_go_log().behind_done.insert(let_go_log().behind_done.end(), log.begin(), log.end());
  }
  log.clear();
}

// How many rounds name_apart_after makes of second namers and of the check behind the members
// that gave way for them.
constexpr int kApartRounds = 3;

// The end of a live change in lists as short as kApartShortList: every node that lost a namer in
// it (each member check_behind looked behind, which is every member let go), and `added`, the
// new node of a put, is given a second namer apart from its first when it has none
// (name_apart_twice); the members those links let go are searched for (ensure_found) and checked
// behind in turn, and lost a namer too. Left for later (a seam): the members that the last
// round's links let go are searched for and looked behind, but get no second namer.
template <Metric M, VectorSource S>
void name_apart_after(HnswGraph& g, const S& store, std::optional<uint64_t> added, uint64_t ef) {
  std::vector<uint64_t> sought;
  for (int round = 0; round < kApartRounds; ++round) {
    sought.clear();
    sought.swap(let_go_log().behind_done);
    if (round == 0 && added) sought.push_back(*added);
    if (sought.empty()) break;
    for (const uint64_t w : name_apart_twice<M>(g, store, std::move(sought), ef)) {
      if (g.entry_point && g.entry_point->first == w) continue;
      if (!g.nodes.contains(w) || !store.vector_of(w)) continue;
      ensure_found<M>(g, w, store, ef);
    }
    check_behind<M>(g, store, ef);
  }
}

// How many nodes each live change in lists as short as kApartShortList checks in turn (see
// check_rotation), and the breadth of those checks' searches.
constexpr size_t kRotationPerChange = 16;
constexpr uint64_t kRotationBreadth = 64;

// The next `count` nodes of the rotation into `out`, g.rotation_at moved on past them. A round
// takes the graph's ids in id order as they stand when it begins, so each node present then
// comes round once in it, and one added later in the next; the order depends on nothing but the
// graph's nodes (not on the dense form, whose slots a graph made again numbers otherwise).
inline void rotation_next(HnswGraph& g, size_t count, std::vector<uint64_t>& out) {
  out.clear();
  for (size_t i = 0; i < count && i < g.nodes.size(); ++i) {
    if (g.rotation_at >= g.rotation.size()) {
      g.rotation.clear();
      g.rotation_at = 0;
      for (const auto& [id, levels] : g.nodes) g.rotation.push_back(id);
      std::sort(g.rotation.begin(), g.rotation.end());
    }
    out.push_back(g.rotation[g.rotation_at++]);
  }
}

// Whether node `id`, come round in the rotation, is one check_rotation links again: a node with
// a vector in the graph, other than the entry point, that the search a query makes for its
// vector at kRotationBreadth does not meet. `nearest` then takes what that search found on
// level 0, nearest first.
template <Metric M, VectorSource S>
bool rotation_unmet(const HnswGraph& g, const S& store, uint64_t id,
                    std::vector<ScoredId>& nearest) {
  nearest.clear();
  if (!g.entry_point || g.entry_point->first == id) return false;
  if (!g.nodes.contains(id) || !store.vector_of(id)) return false;
  return !meets_or_nearest<M>(g, *g.dense(store), id, kRotationBreadth, nearest);
}

// In lists as short as kApartShortList a live change also checks the next kRotationPerChange
// nodes of a rotation over all of them, whatever the change did near them, and links from its
// nearest found (ensure_found) each one that a search for its own vector no longer meets at
// kRotationBreadth. The checks keyed to what a change touched leave a node alone whose namers'
// lists no change touched, while changes elsewhere move the road of the searches for it: over
// hundreds of puts those searches met it ever later, and a put far off left it unmet at the
// guarantee's breadth. Such a node falls out of the narrow search long before it falls out of the
// wide one, and the rotation comes round to it in between: a margin, not a proof (a seam). A
// put in a crowded part of the graph moved one node from its search's 11th expansion to its
// 381st at once (a chain of link_left_out ran to its bound, leaving that node out last), and
// the searches for it met it ever later over the next 230 puts: a round must come round sooner
// than that, and at 16 nodes a change a round of a graph of 3,500 takes some 220. Left for later
// (a seam): a round grows with the graph, while those 230 puts were measured at 3,500 nodes only;
// drift comes from changes near a node, which a larger graph spreads thinner, but that is not
// measured. Replays of put cases at M 4 and M 6 took 10% to 33% longer with the rotation.
template <Metric M, VectorSource S>
void check_rotation(HnswGraph& g, const S& store, uint64_t ef) {
  thread_local std::vector<uint64_t> next;
  std::vector<ScoredId> nearest;
  rotation_next(g, kRotationPerChange, next);
  for (const uint64_t x : next) {
    if (rotation_unmet<M>(g, store, x, nearest)) ensure_found<M>(g, x, store, ef, nearest);
  }
}

}  // namespace hnsw_repair_detail

template <Metric M, VectorSource S>
void put_live(HnswGraph& g, const S& store, uint64_t id, uint64_t before, uint64_t ef) {
  const hnsw_repair_detail::LetGoLogged logged;
  g.store_moved_on(before, store);
  // A re-put first takes the node out, as a removal does: left in place, a re-put entry point
  // would keep no links and strand every later search there. The level draw still counts the
  // entry it took out.
  std::optional<uint64_t> draw_count;
  // The nodes its lists named are linked again only once the node is back in the graph: until
  // then lists that named it one way still lead into it, and a search for one of them that
  // came there found the node's vector and no list (a re-put cut a node off so, whose own search
  // found nothing else to link it from).
  std::optional<HnswGraph::Levels> lost = g.unlink(id, store);
  if (lost) {
    draw_count = g.nodes.size() + 1;
    hnsw_repair_detail::log_unlinked(*lost);
  }
  // A list the insertion re-chose may have dropped some node's last near link, and the new
  // node's new neighbours may all have pruned it away again.
  HnswGraph::Levels dropped;
  std::vector<ScoredId> reached;
  // Dropped members the insertion's marks show named near them: each is searched for once the
  // chains are done (below).
  thread_local std::vector<uint64_t> unsure;
  unsure.clear();
  // Members let go, with the node whose list they left (see below).
  thread_local std::vector<std::pair<uint64_t, uint64_t>> left_from;
  left_from.clear();
  // An insertion into an empty graph searches nothing, and its working arrays hold another's.
  const bool searched = g.entry_point.has_value() && store.vector_of(id).has_value();
  const size_t logged_before = hnsw_repair_detail::let_go_log().members.size();
  g.insert<M>(store, id, ef, draw_count, &dropped, &reached, &unsure, &left_from,
              &hnsw_repair_detail::let_go_log().members);
  // Only lists as short as kShortList look behind these (behind_member): longer ones skip the
  // copy and sort on every put.
  if (g.m_max0 <= hnsw_repair_detail::kShortList) {
    hnsw_repair_detail::log_let_go_by_change(logged_before);
  }
  // Read before any search of the repair overwrites the insertion's results.
  float stray_from = 0.0f;
  if (searched) {
    const hnsw_detail::InsertScratch& sc = hnsw_repair_detail::repair_scratch();
    const std::shared_ptr<HnswSearchIndex> d = g.dense(store);
    if (hnsw_repair_detail::looks_stray<M>(*d, sc.found, &g.dense_cache.picks)) {
      stray_from = sc.found.front().distance;
    }
  }
  const bool unnamed = !dropped.empty() && std::erase(dropped[0], id) != 0;
  // A member a back-link dropped that the insertion could not show named from near it is
  // nearly always (24 times in 25 over uniform vectors) named near it by none: its own search
  // then only found where to link it, at some two thousand distances, and those searches were
  // most of a put's time. It lies two steps from the new node, near what the insertion's
  // level-0 search found (left in the insertion's working arrays, which nothing has used
  // since), so it is linked from the nearest of those to it: a few hundred distances measured as
  // one batch from vectors just read. Its chain goes on as any other.
  thread_local std::vector<uint32_t> around;
  around.clear();
  if (!dropped.empty() && !dropped[0].empty()) hnsw_repair_detail::insertion_found(around);
  reconnect_neighbours<M>(g, dropped, store, ef, around, g.dense(store).get());
  if (lost) reconnect_neighbours<M>(g, *lost, store, ef);
  if (unnamed && !(g.entry_point && g.entry_point->first == id)) {
    ensure_found<M>(g, id, store, ef, reached);
  }
  // Searched for on the graph the put leaves, so that no chain above undoes what the search
  // shows: each member is then named near it, or linked from what its own search found and its
  // chain goes on, as any member that gave way. At 100k x128 uniform one put in ten has such a
  // member, and more than half of them were named near them by none after the put.
  for (const uint64_t w : unsure) {
    if (g.entry_point && g.entry_point->first == w) continue;
    if (!g.nodes.contains(w) || !store.vector_of(w)) continue;
    ensure_found<M>(g, w, store, ef);
  }
  // A member a re-choice let go, which no member kept names, may be named near it and still
  // cut off: that shows only that a search which has come to its side meets it. With tight
  // clusters, whose members name one another, the link was now and then the last way from the
  // rest of level 0 into the member's cluster, which was then met only while the descent
  // through the levels above happened to end in it (one put cut off half of a graph's level 0
  // so, and a later one lost a whole cluster). The member must still be reached from the node
  // that let it go; if not, it is linked from the nodes on that side nearest to it, which
  // restores a way in.
  std::vector<ScoredId> found;
  // Over uniform vectors a put lets each such member go from two lists on average (the new
  // node lies nearer to it than either): once a search from one of those sides reaches it, the
  // member has a way in from the rest of level 0 again, and the searches from the others were
  // a quarter of a put's time and linked nothing.
  thread_local std::vector<uint64_t> reached_once;
  reached_once.clear();
  for (const auto& [n, w] : left_from) {
    if (g.entry_point && g.entry_point->first == w) continue;
    if (!g.nodes.contains(n) || !g.nodes.contains(w) || !store.vector_of(w)) continue;
    if (hnsw_repair_detail::lists(g, n, 0, w)) continue;
    if (std::find(reached_once.begin(), reached_once.end(), w) != reached_once.end()) continue;
    if (hnsw_repair_detail::member_reached<M>(g, store, n, w, ef, found)) {
      reached_once.push_back(w);
      // Reached from the side that let it go is not found: a member spared as named near it by
      // one of its nearest, which the insertion's marks never showed, had no search for its own
      // vector yet, and the one that named it may lie off that search's road (a re-choice let
      // go a member whose other way in was a node that it and only one other named; a search
      // from the list's node still came there, none from the entry point did). One search from
      // the entry point settles it, as for any member let go.
      if (!std::binary_search(dropped[0].begin(), dropped[0].end(), w) &&
          std::find(unsure.begin(), unsure.end(), w) == unsure.end() &&
          !hnsw_repair_detail::named_back_twice(g, store, w)) {
        ensure_found<M>(g, w, store, ef);
      }
      continue;
    }
    ensure_found<M>(g, w, store, ef, found);
  }
  // A node that came down in another cluster than its own (looks_stray) is linked from its own
  // as well, when the wider descent finds nodes nearer to it than its insertion did and the
  // nearest of them does not name it yet; the lists that named it stay, so a descent that still
  // ends where its insertion's did finds it as before.
  if (stray_from > 0.0f && g.nodes.contains(id) && !(g.entry_point && g.entry_point->first == id)) {
    std::vector<ScoredId> wide = hnsw_repair_detail::found_by_wide_descent<M>(
        g, id, store, hnsw_repair_detail::kStraySearch);
    if (!wide.empty() && wide.front().distance < stray_from &&
        !hnsw_repair_detail::lists(g, wide.front().id, 0, id)) {
      ensure_found<M>(g, id, store, ef, wide);
    }
  }
  hnsw_repair_detail::check_roads_through_new<M>(g, store, id, dropped, ef);
  if (g.m_max0 <= hnsw_repair_detail::kApartShortList) {
    hnsw_repair_detail::check_rotation<M>(g, store, ef);
  }
  hnsw_repair_detail::check_behind<M>(g, store, ef);
  if (g.m_max0 <= hnsw_repair_detail::kApartShortList) {
    hnsw_repair_detail::name_apart_after<M>(g, store, id, ef);
  }
}

template <Metric M, VectorSource S>
bool remove_live(HnswGraph& g, const S& store, uint64_t id, uint64_t before, uint64_t ef) {
  const hnsw_repair_detail::LetGoLogged logged;
  g.store_moved_on(before, store);
  std::optional<HnswGraph::Levels> lost = g.unlink(id, store);
  if (!lost) return false;
  hnsw_repair_detail::log_unlinked(*lost);
  reconnect_neighbours<M>(g, *lost, store, ef);
  if (g.m_max0 <= hnsw_repair_detail::kApartShortList) {
    hnsw_repair_detail::check_rotation<M>(g, store, ef);
  }
  hnsw_repair_detail::check_behind<M>(g, store, ef);
  if (g.m_max0 <= hnsw_repair_detail::kApartShortList) {
    hnsw_repair_detail::name_apart_after<M>(g, store, std::nullopt, ef);
  }
  return true;
}

}  // namespace qv

