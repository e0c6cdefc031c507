#include "exec/vector_steps.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <utility>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "exec/field_index.h"
#include "exec/index_answer.h"
#include "exec/score_steps.h"
#include "exec/step_executor.h"
#include "exec/step_run.h"
#include "exec/vector_access.h"
#include "exec/vector_columns.h"
#include "query/merge_sort.h"
#include "storage/vecstore.h"
#include "vector/compact.h"
#include "vector/distance.h"
#include "vector/hnsw_graph.h"
#include "vector/hnsw_search_index.h"

namespace qv {

namespace {

using IdDistance = std::pair<uint64_t, float>;

// Ascending distance, stable; NaN is unordered and so keeps its place.
void sort_by_distance(std::vector<IdDistance>& pairs) {
  stable_merge_sort(std::span(pairs), [](const IdDistance& a, const IdDistance& b) {
    if (a.second < b.second) return -1;
    if (a.second > b.second) return 1;
    return 0;
  });
}

// The first k of sort_by_distance's order without sorting the rest: the k nearest, ties in
// their original order. A NaN distance has no place in a partial order, so then the whole
// array is sorted as sort_by_distance sorts it.
void sort_first_by_distance(std::vector<IdDistance>& pairs, uint64_t k) {
  bool nan = false;
  for (const IdDistance& p : pairs) nan |= p.second != p.second;
  if (nan || k >= pairs.size() / 4) {
    sort_by_distance(pairs);
    return;
  }
  std::vector<std::pair<IdDistance, size_t>> keyed;
  keyed.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) keyed.push_back({pairs[i], i});
  const auto mid = keyed.begin() + static_cast<ptrdiff_t>(k);
  std::partial_sort(keyed.begin(), mid, keyed.end(), [](const auto& x, const auto& y) {
    if (x.first.second != y.first.second) return x.first.second < y.first.second;
    return x.second < y.second;
  });
  pairs.resize(static_cast<size_t>(k));
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = keyed[i].first;
}

std::vector<uint64_t> first_ids(const std::vector<IdDistance>& pairs, uint64_t k) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(k, pairs.size()));
  std::vector<uint64_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(pairs[i].first);
  return out;
}

// Every stored vector of the field in the store's order. Records a disk store appended
// after its last mapping are read by copy: a query must see every acknowledged put.
template <typename F>
void for_each_vector(const VectorStore& store, F&& f) {
  if (store.kind() == VectorStore::Kind::Memory) {
    for (const auto& [id, v] : store.ids()) f(id, v);
    return;
  }
  for (const auto& [id, off] : store.offsets()) {
    (void)off;
    if (auto v = store.vector_of(id)) {
      f(id, *v);
    } else if (auto copy = store.get(id)) {
      f(id, std::span<const float>(*copy));
    }
  }
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// The search breadth of an approximate way: the override when set, else max(50, 3k); never
// below k (nor below 8k for the compact index, whose candidates are re-ranked) and never
// above the index's node count, so that a huge override reserves nothing it cannot use.
uint64_t search_breadth(const Database& db, uint64_t k, bool rerank, uint64_t nodes) {
  uint64_t ef = db.ef_search_override ? *db.ef_search_override
                                      : std::max<uint64_t>(50, saturating_mul(3, k));
  ef = std::max(ef, k);
  if (rerank) ef = std::max(ef, saturating_mul(8, k));
  return std::max<uint64_t>(1, std::min(ef, nodes));
}

// Starts the fetch of a node's stored document: its first lines, where a projection looks
// first, and its last, where a system member such as _key usually stands.
void prefetch_payload(const Database& db, const Node& node) {
  constexpr size_t kHeadBytes = 256;
  std::optional<std::string_view> bytes = db.payload_store.view(node.payload_offset, node.payload_len);
  if (!bytes || bytes->empty()) return;
  for (size_t at = 0; at < bytes->size() && at < kHeadBytes; at += 64) {
    __builtin_prefetch(bytes->data() + at);
  }
  __builtin_prefetch(bytes->data() + bytes->size() - 1);
}

uint8_t quantize(float x, float minimum, float step) {
  float c = std::round((x - minimum) * (1.0f / step));
  if (!(c >= 0.0f)) return 0;  // NaN as well
  return c >= 255.0f ? 255 : static_cast<uint8_t>(c);
}

}  // namespace

Metric field_metric(const Database& db, std::string_view field) {
  auto it = db.hnsw_metrics.find(absl_view(field));
  return it == db.hnsw_metrics.end() ? Metric::Cosine : it->second;
}

namespace {

// hnsw_nearest's answer. `in_order`, when given, is set when the search gave it nearest first
// with every distance a number: then the answer for fewer than k at the same breadth is its
// prefix, since the search's answer for any count is a prefix of every result of its walk.
std::vector<uint64_t> walk_nearest(const HnswGraph& graph, const VectorStore& store,
                                   Metric metric, std::span<const float> q, uint64_t k,
                                   uint64_t ef, bool* in_order) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(k, SIZE_MAX));
  const std::shared_ptr<const HnswSearchIndex> dense = graph.dense(store);
  std::vector<ScoredId> found = with_metric(metric, [&]<Metric M>(MetricTag<M>) {
    return dense->search_counting_copies_once<M>(q, want, ef);
  });
  // The search gives its results nearest first; when every distance is a number in that
  // order, the stable sort below would leave them as they are.
  bool ordered = true;
  for (size_t i = 0; i < found.size() && ordered; ++i) {
    const float d = found[i].distance;
    ordered = d == d && (i == 0 || !(d < found[i - 1].distance));
  }
  if (in_order != nullptr) *in_order = ordered;
  if (ordered) {
    std::vector<uint64_t> out(std::min(want, found.size()));
    for (size_t i = 0; i < out.size(); ++i) out[i] = found[i].id;
    return out;
  }
  std::vector<IdDistance> pairs;
  pairs.reserve(found.size());
  for (const ScoredId& s : found) pairs.emplace_back(s.id, s.distance);
  sort_by_distance(pairs);
  return first_ids(pairs, k);
}

}  // namespace

std::vector<uint64_t> hnsw_nearest(const HnswGraph& graph, const VectorStore& store,
                                   Metric metric, std::span<const float> q, uint64_t k,
                                   uint64_t ef) {
  return walk_nearest(graph, store, metric, q, k, ef, nullptr);
}

std::vector<uint64_t> compact_nearest(const CompactVectorIndex& index, const VectorStore& store,
                                      Metric metric, std::span<const float> q, uint64_t k,
                                      uint64_t ef) {
  if (k == 0 || index.size() == 0) return {};
  // Over the common length of query and codes: no read goes past a code.
  const size_t len = std::min<size_t>(q.size(), index.dim());
  std::vector<uint8_t> code(len);
  for (size_t i = 0; i < len; ++i) code[i] = quantize(q[i], index.quant_min(), index.quant_scale());
  auto dist = [&](uint32_t node) {
    return quantized_l2_sq(code, index.code(node).first(len));
  };

  uint32_t cur = index.entry_node();
  uint32_t best = dist(cur);
  // A node's upper lists number at most 255 (a one-byte count): a larger recorded top level
  // would only spin through empty levels.
  const uint64_t top = std::min<uint64_t>(index.top_level(), 255);
  for (uint64_t level = top; level >= 1; --level) {
    bool changed = true;
    while (changed) {
      changed = false;
      for (uint32_t n : index.neighbours(cur, level)) {
        const uint32_t d = dist(n);
        if (d < best) {
          best = d;
          cur = n;
          changed = true;
        }
      }
    }
  }

  // Level 0, best-first; (distance, node) pairs ordered by distance, then node number.
  using Cand = std::pair<uint32_t, uint32_t>;
  std::priority_queue<Cand, std::vector<Cand>, std::greater<>> candidates;
  std::priority_queue<Cand> results;
  absl::flat_hash_set<uint32_t> visited;
  visited.reserve(static_cast<size_t>(ef));
  visited.insert(cur);
  candidates.emplace(best, cur);
  results.emplace(best, cur);
  while (!candidates.empty()) {
    const Cand c = candidates.top();
    candidates.pop();
    if (results.size() >= ef && c.first > results.top().first) break;
    for (uint32_t n : index.neighbours(c.second, 0)) {
      if (!visited.insert(n).second) continue;
      const Cand e{dist(n), n};
      if (results.size() < ef || e.first < results.top().first) {
        candidates.push(e);
        results.push(e);
        if (results.size() > ef) results.pop();
      }
    }
  }
  std::vector<Cand> ranked;
  ranked.reserve(results.size());
  while (!results.empty()) {
    ranked.push_back(results.top());
    results.pop();
  }
  std::reverse(ranked.begin(), ranked.end());

  // Only the best 8k go on to the exact distances of the stored vectors.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(ranked.size(), saturating_mul(8, k)));
  std::vector<IdDistance> pairs;
  pairs.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    if (auto d = node_vector_distance(store, metric, q, index.id(ranked[i].second))) {
      pairs.push_back(*d);
    }
  }
  sort_by_distance(pairs);
  return first_ids(pairs, k);
}

namespace {

// What a field's vector query reads of the database, looked up by the field's name once per
// query: a small query's ranking costs only a few times what a name lookup does.
struct FieldWays {
  const VectorStore* store = nullptr;
  Metric metric = Metric::Cosine;
  const CompactVectorIndex* compact = nullptr;  // whatever its size
  bool pending = false;                         // a bulk scope's vectors wait for the graph
  const HnswGraph* graph = nullptr;             // whether or not it has an entry point
};

FieldWays field_ways(const Database& db, std::string_view field) {
  FieldWays w;
  w.store = field_vector_store(db, field);
  if (w.store == nullptr) return w;
  w.metric = field_metric(db, field);
  // Most databases keep no compact index and no pending vectors: no name is hashed for those.
  if (!db.compact_vector_indexes.empty()) {
    auto c = db.compact_vector_indexes.find(absl_view(field));
    if (c != db.compact_vector_indexes.end()) w.compact = &c->second;
  }
  w.pending = !db.pending_graph_vectors.empty() &&
              db.pending_graph_vectors.contains(absl_view(field));
  auto g = db.hnsw_indexes.find(absl_view(field));
  if (g != db.hnsw_indexes.end()) w.graph = &g->second;
  return w;
}

// The field's graph when it can be searched: built, with an entry point, and holding every
// vector (a bulk scope's vectors are not in it yet, and are ranked exactly with the rest).
const HnswGraph* searchable_graph(const FieldWays& w) {
  return w.pending || w.graph == nullptr || !w.graph->entry_point ? nullptr : w.graph;
}

// The graph walk's breadth when a query for the nearest k asks the graph for its nearest
// `fetch` (k or more, to be filtered). A first search that asks for up to 2k walks at the
// breadth of k: taken from what it fetched, a k of 1 that asked for 2 walked at 50 while a k of
// 10 that asked for 20 walked at 60, and the first answer of the narrower walk was sometimes
// farther than the wider one's. A search widened past that by what a filter let pass walks at
// the breadth of what it fetches: at the breadth of k, a walk that keeps no more than it
// returns, a quarter-passing filter's recall fell from 0.94 to 0.71. Never below fetch, which
// an override of the breadth may be.
uint64_t graph_breadth(const Database& db, uint64_t k, uint64_t fetch, uint64_t nodes) {
  const uint64_t of = fetch <= saturating_mul(2, k) ? std::min(k, fetch) : fetch;
  return std::max(search_breadth(db, of, false, nodes), std::min(fetch, nodes));
}

// The field's approximate nearest n from its compact index, else its HNSW graph, nearest first;
// none when the field has neither. `k` is the query's own k (n when it asks for no more).
std::optional<std::vector<uint64_t>> indexed_nearest(const Database& db, const FieldWays& w,
                                                     std::span<const float> q, uint64_t n,
                                                     uint64_t k = UINT64_MAX) {
  if (w.compact != nullptr && w.compact->size() > 0) {
    const CompactVectorIndex& index = *w.compact;
    return compact_nearest(index, *w.store, w.metric, q, n,
                           search_breadth(db, n, true, index.size()));
  }
  if (const HnswGraph* graph = searchable_graph(w)) {
    return hnsw_nearest(*graph, *w.store, w.metric, q, n,
                        graph_breadth(db, k, n, graph->nodes.size()));
  }
  return std::nullopt;
}

// Every result of a filtered query's last graph walk, nearest first, with the breadth it took:
// the approximate road widens its search after too few passed, and a widened search at the
// same breadth walks the same nodes again, so its answer is read from these instead.
struct WalkedNearest {
  uint64_t ef = 0;  // 0: none kept
  std::vector<uint64_t> ids;

  // Whether these answer a search for the nearest `fetch` at breadth `at`: all of the walk's
  // results or at least `fetch` of them.
  bool answers(uint64_t fetch, uint64_t at) const {
    return ef != 0 && ef == at && (ids.size() >= fetch || ids.size() < ef);
  }
};

// The breadth of the graph walk indexed_nearest takes for the nearest `fetch`; none where it
// would not walk the graph.
std::optional<uint64_t> walk_breadth(const Database& db, const FieldWays& w, uint64_t fetch,
                                     uint64_t k) {
  if (w.compact != nullptr && w.compact->size() > 0) return std::nullopt;
  const HnswGraph* graph = searchable_graph(w);
  if (graph == nullptr) return std::nullopt;
  return graph_breadth(db, k, fetch, graph->nodes.size());
}

// indexed_nearest's answer for the approximate road of a filtered query, from `walked` where it
// answers, else by a walk whose every result is kept there for the next.
std::optional<std::vector<uint64_t>> nearest_for_filter(const Database& db, const FieldWays& w,
                                                        std::span<const float> q,
                                                        uint64_t fetch, uint64_t k,
                                                        WalkedNearest& walked) {
  const std::optional<uint64_t> ef = walk_breadth(db, w, fetch, k);
  if (!ef) return indexed_nearest(db, w, q, fetch, k);
  if (!walked.answers(fetch, *ef)) {
    // The walk costs the same whatever it is asked to keep; a larger ask than its breadth
    // would widen it, and then its results are not those of the walk at that breadth.
    walked = {};
    if (fetch > *ef) return indexed_nearest(db, w, q, fetch, k);
    bool in_order = false;
    std::vector<uint64_t> all =
        walk_nearest(*searchable_graph(w), *w.store, w.metric, q, *ef, *ef, &in_order);
    if (!in_order) return indexed_nearest(db, w, q, fetch, k);
    walked.ef = *ef;
    walked.ids = std::move(all);
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(fetch, walked.ids.size()));
  return std::vector<uint64_t>(walked.ids.begin(), walked.ids.begin() + static_cast<ptrdiff_t>(n));
}

// Below this many candidates the exact ranking of a collection's members can beat a search.
constexpr size_t kExactPool = 2048;
// The same for a collection of every vector of the field, ranked from the graph copy's rows:
// at 4,096 rows of 64 or 128 uniform values the ranking still costs less than a walk at
// breadth 20 (by thread time, 7.4 against 9.9 us and 11.7 against 14.0 us).
constexpr size_t kExactRows = 4096;

// How many times less a vector costs when the graph copy's rows are ranked in order for the
// nearest k (dense_exact_nearest) than when the graph walk measures it. A cosine ranking of a
// few nearest reads the rows' 8-bit codes where the processor has their kernels and measures
// in full only the rows those cannot rule out: by thread time over pools of 1,500 and 2,048
// uniform rows (two runs), against the walk at breadth 20, 4 to 6.5 times less at 64 and 128
// values, about 2 at 768 (the codes rule out fewer long uniform rows). Read in full, as other
// metrics and processors without those kernels do, a row costs about what the walk's
// measuring does (1.5 times less at 64 values). The rule does not ask which processor runs:
// where it turns decides the answer (exact or searched), which stays the same everywhere.
uint64_t rows_cheaper(Metric metric, size_t length, uint64_t k) {
  if (metric != Metric::Cosine || k >= HnswSearchIndex::kCodedCount) return 1;
  return length <= 256 ? 4 : 2;
}

// Whether the field's graph search for the nearest `fetch` costs less than the exact ranking
// of `pool` candidates: its level-0 walk measures up to m_max0 neighbours of each of about ef
// expanded nodes. When it does not, the exact ranking answers better at no greater cost; when
// it does, the breadth asked for is the cheaper road. A vector of the exact ranking costs
// `discount` times less than one the walk measures (rows_cheaper; 1 for a pool ranked from
// the store).
bool graph_search_is_cheaper(const Database& db, const FieldWays& w, uint64_t k,
                             uint64_t fetch, uint64_t pool, uint64_t discount) {
  if (w.compact != nullptr) return false;
  const HnswGraph* found = searchable_graph(w);
  if (found == nullptr) return false;
  const HnswGraph& graph = *found;
  const uint64_t ef = graph_breadth(db, k, fetch, graph.nodes.size());
  const uint64_t walk = saturating_mul(ef, std::max<uint64_t>(graph.m_max0, 1));
  return saturating_mul(walk, discount) < pool;
}

// Where `id` stands in the store's order (the order for_each_vector visits), comparable with
// std::less between ids of one store; null without a vector. The store keeps its vectors (or
// their offsets) in an absl::flat_hash_map, whose iteration walks its slot array from the
// start: an entry's address is its place in that order.
const void* store_place(const VectorStore& store, uint64_t id) {
  if (store.kind() == VectorStore::Kind::Memory) {
    auto it = store.memory_vectors().find(id);
    return it == store.memory_vectors().end() ? nullptr : &*it;
  }
  auto it = store.offsets().find(id);
  return it == store.offsets().end() ? nullptr : &*it;
}

// The exact nearest k among the documents `member` admits, ranked from the rows of the field's
// graph copy when that copy holds every vector of the field: what exact_nearest gives for
// them, without a store lookup per document. None when it cannot vouch for that answer: the
// copy misses a vector or holds another length, a distance is not a number, one of the k + 1
// nearest of the whole field is not admitted (the documents are not every vector's), or the
// k-th and the (k + 1)-th share a distance (more rows than the k + 1 may share it, and which of
// them come first is the store's order). Equals among the first k are put in the store's order,
// as exact_nearest ranks them. `member` gives the node table entry of an admitted id, null for
// one it does not admit; with `entries`, the answer's entries are left there, one per id, so
// that its rows need not look the nodes up again.
template <typename Member>
std::optional<std::vector<uint64_t>> dense_exact_nearest(const FieldWays& w,
                                                         std::span<const float> q, uint64_t k,
                                                         const Member& member,
                                                         FoundNodes* entries) {
  const HnswGraph* graph = searchable_graph(w);
  if (k == 0 || graph == nullptr) return std::nullopt;
  const VectorStore& store = *w.store;
  const Metric metric = w.metric;
  const std::shared_ptr<const HnswSearchIndex> dense = graph->dense(store);
  if (dense->size() != store.size() || k >= dense->size()) return std::nullopt;
  std::optional<std::vector<ScoredId>> found = with_metric(metric, [&]<Metric M>(MetricTag<M>) {
    return dense->nearest_by_scan<M>(q, static_cast<size_t>(k) + 1);
  });
  if (!found || found->size() != k + 1) return std::nullopt;
  std::vector<ScoredId>& f = *found;
  // The entries in step with f; only the first k are the answer's.
  FoundNodes admitted(f.size());
  bool equals = false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) {
      // Not in order, or a NaN: the rows cannot vouch.
      if (!(f[i - 1].distance <= f[i].distance)) return std::nullopt;
      equals |= f[i - 1].distance == f[i].distance;
    }
    if ((admitted[i] = member(f[i].id)) == nullptr) return std::nullopt;
  }
  if (!(f[k - 1].distance < f[k].distance)) return std::nullopt;
  std::vector<uint64_t> out(static_cast<size_t>(k));
  for (size_t i = 0; i < out.size(); ++i) out[i] = f[i].id;
  admitted.resize(out.size());
  if (equals) {
    // Each run of equal distances in the store's order; the runs keep their places.
    for (size_t i = 0; i < out.size();) {
      size_t j = i + 1;
      while (j < out.size() && f[j].distance == f[i].distance) ++j;
      if (j - i > 1) {
        std::vector<std::pair<const void*, size_t>> run;
        for (size_t r = i; r < j; ++r) run.emplace_back(store_place(store, out[r]), r);
        std::sort(run.begin(), run.end(), [](const auto& a, const auto& b) {
          return std::less<const void*>()(a.first, b.first);
        });
        const FoundNodes run_entries(admitted.begin() + i, admitted.begin() + j);
        for (size_t r = i; r < j; ++r) {
          out[r] = f[run[r - i].second].id;
          admitted[r] = run_entries[run[r - i].second - i];
        }
      }
      i = j;
    }
  }
  if (entries != nullptr) *entries = std::move(admitted);
  return out;
}

// The index of the collection's field that answers the filter `f` exactly (an equality, IN or
// range on an indexed field that is not a declared Vector column); none where the filter
// must read the documents.
FieldIndexRef filter_index(const Database& db, uint64_t collection, const Step& f) {
  const std::string* field = nullptr;
  if (const auto* eq = f.get_if<Step::WhereEq>()) {
    field = &eq->field;
  } else if (const auto* in = f.get_if<Step::WhereIn>()) {
    field = &in->field;
  } else {
    field = range_field(f);
  }
  if (field == nullptr || vector_column_read(db, *field)) return {};
  return field_index(db, collection, *field);
}

// The documents of the collection that pass every filter after its own, when its field
// indexes answer each of those filters exactly (an equality, IN or range on an indexed field
// that is not a declared Vector column); none when one of them must read the documents. The
// ids of one index are members of its collection alone: the collection's filter is answered
// with them.
std::optional<std::vector<uint64_t>> indexed_passing(const Database& db, uint64_t collection,
                                                     std::span<const Step> after) {
  if (after.empty()) return std::nullopt;
  std::optional<std::vector<uint64_t>> passing;
  for (const Step& f : after) {
    const FieldIndexRef index = filter_index(db, collection, f);
    if (!index) return std::nullopt;
    std::optional<std::vector<uint64_t>> ids = index_filter_ids(index, f);
    if (!ids) return std::nullopt;
    if (!passing) {
      passing = std::move(ids);
    } else {
      absl::flat_hash_set<uint64_t> keep(ids->begin(), ids->end());
      std::erase_if(*passing, [&](uint64_t id) { return !keep.contains(id); });
    }
  }
  // An IN of two values equal as keys, or two ranges over one key, may name an id twice.
  if (after.size() > 1 || after.front().get_if<Step::WhereIn>() != nullptr) {
    absl::flat_hash_set<uint64_t> seen;
    std::erase_if(*passing, [&](uint64_t id) { return !seen.insert(id).second; });
  }
  return passing;
}

// What a vector the filtered walk (HnswSearchIndex::search_passing) measures costs beside what
// one more passing vector costs the exact ranking of the passing set (rank_passing_rows: a slot
// lookup and a row measured, less the lookup that puts its bit in the walk's bitmap). By the
// per-query times of the filtered bench's 50,000 64-d cosine vectors, a quarter passing, at
// breadth 64: the walk about 70 ns a measured vector (it measured 5,500 to 7,800), the exact
// ranking about 19 ns a passing vector, about half of it the lookup.
constexpr uint64_t kWalkVectorCost = 7;
// The share of its ef * m_max0 neighbours a walk's expansions meet for the first time.
constexpr uint64_t kFreshPercent = 70;

// exact_nearest's answer for `passing` read from the rows of the field's graph copy, which
// hold the store's vectors and measure them bit for bit as it does: the slots are all looked
// up first and the rows then measured in runs, where the store's lookups wait on each id's
// vector in turn. As set_nearest, an answer only when no two of the k + 1 nearest share a
// distance (the store's order would decide between them) and none is a NaN; none as well when
// the store holds a vector for an id that has no slot (the copy cannot vouch for it).
// The ranking is by (distance, id) whatever order the rows are measured in, so they are
// measured in slot order: the ids come in the order of whatever listed them (a collection's
// members), which scatters them over the arena, while rows taken in order stream from memory.
template <Metric M>
std::optional<std::vector<uint64_t>> rank_passing_rows(const HnswSearchIndex& dense,
                                                       const VectorStore& store,
                                                       std::span<const float> q, uint64_t k,
                                                       std::span<const uint64_t> passing) {
  // Many slots are put in order by a bitmap of them, few by a sort: a bitmap's words are
  // read whole, a 64th of the slots, however few are set.
  const bool by_bitmap = saturating_mul(passing.size(), 64) >= dense.slots();
  std::vector<uint64_t> bits(by_bitmap ? (dense.slots() + 63) / 64 : 0, 0);
  std::vector<uint32_t> slots;
  slots.reserve(passing.size());
  // The map's lines for a few ids on are asked for while this one is looked up: the ids are
  // scattered over it, and each lookup would wait on memory in turn.
  constexpr size_t kFindAhead = 8;
  for (size_t i = 0; i < passing.size(); ++i) {
    if (i + kFindAhead < passing.size()) dense.prefetch_find(passing[i + kFindAhead]);
    const uint64_t id = passing[i];
    const uint32_t s = dense.find(id);
    if (s == HnswSearchIndex::kNone) {
      // A document without a vector has no place in the ranking.
      const bool held = store.kind() == VectorStore::Kind::Memory
                            ? store.memory_vectors().contains(id)
                            : store.offsets().contains(id);
      if (held) return std::nullopt;
      continue;
    }
    if (by_bitmap) {
      bits[s / 64] |= uint64_t{1} << (s % 64);
    } else {
      slots.push_back(s);
    }
  }
  if (by_bitmap) {
    for (size_t w = 0; w < bits.size(); ++w) {
      for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
        slots.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
      }
    }
  } else {
    std::sort(slots.begin(), slots.end());
  }
  if (!dense.all_vectors()) {
    std::erase_if(slots, [&](uint32_t s) { return !dense.vec(s); });
  }
  const float query_norm = M == Metric::Cosine ? cosine_norm(q) : 0.0f;
  constexpr size_t kRun = 256;
  std::vector<std::span<const float>> vecs(kRun);
  std::vector<float> dists(slots.size());
  for (size_t at = 0; at < slots.size(); at += kRun) {
    const size_t len = std::min(kRun, slots.size() - at);
    dense.measure_slots<M>(q, query_norm, std::span<const uint32_t>(slots.data() + at, len),
                           vecs.data(), dists.data() + at);
  }
  std::vector<std::pair<float, uint64_t>> ranked(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (dists[i] != dists[i]) return std::nullopt;
    ranked[i] = {dists[i], dense.id(slots[i])};
  }
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k + 1, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(keep), ranked.end());
  for (size_t i = 1; i < keep; ++i) {
    if (ranked[i].first == ranked[i - 1].first) return std::nullopt;
  }
  std::vector<uint64_t> out(std::min<size_t>(keep, static_cast<size_t>(k)));
  for (size_t i = 0; i < out.size(); ++i) out[i] = ranked[i].second;
  return out;
}

// exact_nearest's answer for `passing` (ids each once), read from the rows of the field's graph
// copy where they can vouch for it.
std::vector<uint64_t> rank_exactly(const FieldWays& w, std::span<const float> q, uint64_t k,
                                   std::span<const uint64_t> passing) {
  const VectorStore& store = *w.store;
  if (const HnswGraph* graph = searchable_graph(w); graph != nullptr && k < passing.size()) {
    const std::shared_ptr<const HnswSearchIndex> dense = graph->dense(store);
    if (dense->size() == store.size()) {
      std::optional<std::vector<uint64_t>> ranked =
          with_metric(w.metric, [&]<Metric M>(MetricTag<M>) {
            return rank_passing_rows<M>(*dense, store, q, k, passing);
          });
      if (ranked) return std::move(*ranked);
    }
  }
  return exact_nearest(store, w.metric, q, k, passing);
}

// The nearest k among `passing` (ids the filters pass, each once): ranked exactly when they
// are few beside what a walk of the field's graph would measure to meet k of them, else by a
// walk that tests each node it meets against a bitmap of them, which the exact ranking
// replaces when the walk would cost more. The same rows as the approximate road over the
// same filters, in the same order, with a recall no lower: the exact ranking is that road's
// own last resort, and the walk keeps ef passing nodes where that road keeps those of ef.
std::vector<uint64_t> nearest_among_passing(const Database& db, const FieldWays& w,
                                            std::span<const float> q, uint64_t k,
                                            std::vector<uint64_t> passing) {
  if (passing.empty()) return {};
  const VectorStore& store = *w.store;
  const HnswGraph* graph = searchable_graph(w);
  const uint64_t p = passing.size();
  if (graph != nullptr && k < p) {
    const std::shared_ptr<const HnswSearchIndex> dense = graph->dense(store);
    const uint64_t total = std::max<uint64_t>(dense->size(), 1);
    const uint64_t ef = search_breadth(db, k, false, graph->nodes.size());
    // The walk measures about the fresh share of ef * m_max0 nodes to keep ef results; only a
    // share p / total of them passes, so it measures total / p times more to keep ef passing
    // ones. It pays when that costs less than ranking the passing vectors it spares: then
    // p * p > cost * ef * m_max0 * fresh * total. A filter that keeps a region far from the
    // query breaks the rule (the walk crosses most of the graph before it meets passing nodes):
    // past its budget the walk gives way to the exact ranking, so that such a query costs at
    // most about twice that ranking.
    const uint64_t walk = saturating_mul(
        saturating_mul(saturating_mul(ef, std::max<uint64_t>(graph->m_max0, 1)), total) / 100,
        kWalkVectorCost * kFreshPercent);
    if (saturating_mul(p, p) > walk) {
      std::vector<uint64_t> bits((dense->slots() + 63) / 64, 0);
      for (uint64_t id : passing) {
        const uint32_t s = dense->find(id);
        if (s != HnswSearchIndex::kNone) bits[s / 64] |= uint64_t{1} << (s % 64);
      }
      // About twice the vectors the rule above expects it to measure near the turn.
      const uint64_t budget = p / 4 + saturating_mul(ef, graph->m_max0);
      std::optional<std::vector<ScoredId>> found =
          with_metric(w.metric, [&]<Metric M>(MetricTag<M>) {
            return dense->search_passing<M>(q, static_cast<size_t>(k), ef, bits, budget);
          });
      if (found && found->size() == k) {
        std::vector<uint64_t> out(found->size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = (*found)[i].id;
        return out;
      }
    }
  }
  return rank_exactly(w, q, k, passing);
}

// The costs that choose a filtered query's road, in vectors a walk measures (search_cost). A
// filter read from a document a search found (its payload found and the step run on it) costs
// about kFilterReadCost of them, and one read by the exact road's scan of every member about
// kMemberScanCost: the scan reads the members' payloads in order, from locations it keeps
// between scans, where a search's finds lie anywhere. Over the filtered bench's 50,000
// documents on one core (a loaded machine, per-query phase times in one run each at breadths
// 50, 64 and 400), a search cost 60 to 120 ns per vector search_cost counts, the scan read a
// member in 135 to 240 ns (1.1 to 3.4 vectors) and the filter of a search's 400 finds took 380
// to 580 ns each (3.2 to 8 vectors). A member's collection is read from its node instead, at
// about one vector's cost.
constexpr uint64_t kFilterReadCost = 6;
constexpr uint64_t kMemberScanCost = 2;
constexpr uint64_t kNodeCheckCost = 1;
// An id of a field index's answer on the indexed road: copied out of the index, deduplicated
// where an IN or a second filter may name it twice, and its slot found for the walk's bitmap
// or the rows' ranking. By the filtered bench's per-query times (50,000 64-d vectors, one
// core), 27 ns an id for an equality ranked exactly (12,500 ids), about 75 ns for an IN of
// two values walked (25,000 ids). Weighed at 1, the indexed road took half the documents'
// ids at a breadth of 400, 3.1 ms against 0.9 ms for the searches it would have spared; at
// 2 the searches answer such a filter, and the index answers a quarter or less.
constexpr uint64_t kIndexedIdCost = 2;
// The searches of the approximate road may spend a share of what the road they would spare
// costs (the exact ranking of what passes, or the indexed road) before they hand over to it:
// half, the first search included, since most filters pass documents near the query and the
// next search, widened by the share that passed, is all but sure to meet k (a search of 20
// where half pass meets fewer than 10 four times in ten). Once searches have met none, a wider
// one must fit within a tenth: a filter that keeps a region far from the query, which no
// search of a few nearest meets, then costs that road and the first search. With a quarter, a
// second search of 400 ran there, and the query cost 1.2 to 1.6 times the filter's COUNT(*);
// a selective filter whose passing documents lie all over the field, and of which the first
// search met none, is handed to that road sooner.
constexpr double kSearchShare = 0.5;
constexpr double kSearchShareBlind = 0.1;
// How many more of a walk's results than it was asked for have their filter read when none
// of those asked for passed: whether any passes decides between the shares above.
constexpr size_t kBlindEvidence = 44;

// Whether the approximate road runs a search that costs `round` after spending `spent`, where
// the road it spares costs `fallback`, and `blind`: earlier searches met no passing document.
bool search_affordable(double spent, double round, double fallback, bool blind) {
  return spent + round <= fallback * (blind ? kSearchShareBlind : kSearchShare);
}

// The vectors a search of the field for its nearest `fetch` measures: about the fresh share of
// m_max0 neighbours of each of its ef expansions (the compact index links as the graph does),
// at the breadth the walk for a query's nearest `k` takes.
uint64_t search_cost(const Database& db, const FieldWays& w, uint64_t fetch, uint64_t k) {
  uint64_t ef = 0;
  uint64_t width = 32;
  if (w.compact != nullptr && w.compact->size() > 0) {
    ef = search_breadth(db, fetch, true, w.compact->size());
  } else if (const HnswGraph* graph = searchable_graph(w)) {
    ef = graph_breadth(db, k, fetch, graph->nodes.size());
    width = std::max<uint64_t>(graph->m_max0, 1);
  }
  return saturating_mul(saturating_mul(ef, width), kFreshPercent) / 100;
}

// The approximate road's next search after one of `fetch` of which `passed` passed: widened
// by the share that passed, so that the next finds about twice the k it needs.
uint64_t widened_fetch(uint64_t fetch, uint64_t passed, uint64_t k) {
  const uint64_t seen = passed == 0 ? 1 : passed;
  return std::max(saturating_mul(fetch, 2), saturating_mul(saturating_mul(fetch, 2), k) / seen);
}

// What the approximate road is expected to cost (in walk vectors) when the share `pass` of the
// field's `total` vectors passes evenly over the space: its searches, each with its filter
// read over what it found, until k pass, or `fallback` once they would spend more than
// search_affordable allows or cover a quarter of the field.
double expected_search_road(const Database& db, const FieldWays& w, uint64_t fetch, uint64_t k,
                            uint64_t total, double pass, uint64_t per_read, double fallback) {
  double spent = 0;
  bool met = false;
  for (bool first = true; saturating_mul(fetch, 4) < total; first = false) {
    const double round = static_cast<double>(search_cost(db, w, fetch, k)) +
                         static_cast<double>(saturating_mul(fetch, per_read));
    if (!search_affordable(spent, round, fallback, !first && !met)) break;
    spent += round;
    const double passed = static_cast<double>(fetch) * pass;
    if (passed >= static_cast<double>(k)) return spent;
    met = passed >= 1;
    fetch = widened_fetch(fetch, static_cast<uint64_t>(passed), k);
  }
  return spent + fallback;
}

// How many ids the indexes' answer to the filters after the collection's holds at most (the
// fewest of any one filter's): none when an index cannot say so cheaply, or when indexed_passing
// would not answer.
std::optional<uint64_t> indexed_passing_bound(const Database& db, uint64_t collection,
                                              std::span<const Step> after) {
  if (after.empty()) return std::nullopt;
  std::optional<uint64_t> bound;
  for (const Step& f : after) {
    const FieldIndexRef index = filter_index(db, collection, f);
    if (!index) return std::nullopt;
    std::optional<uint64_t> n = index_answer_count(index, f, bound.value_or(UINT64_MAX));
    if (!n) return std::nullopt;
    bound = std::min(bound.value_or(UINT64_MAX), *n);
  }
  return bound;
}

// What the indexed road costs for `p` passing ids (nearest_among_passing): the ids drawn from
// the indexes, then the cheaper of the filtered walk and the exact ranking of the p.
double indexed_road_cost(const Database& db, const FieldWays& w, uint64_t k, uint64_t p) {
  double cost = static_cast<double>(saturating_mul(p, kIndexedIdCost));
  const double rank = static_cast<double>(p) / kWalkVectorCost;
  const HnswGraph* graph = searchable_graph(w);
  if (graph == nullptr || p == 0) return cost + rank;
  // The walk measures total / p times what an unfiltered one does to keep ef passing nodes.
  const double walk = static_cast<double>(search_cost(db, w, k, k)) *
                      static_cast<double>(std::max<size_t>(w.store->size(), 1)) /
                      static_cast<double>(p);
  return cost + std::min(walk, rank);
}

// vector_near over the field's ways, looked up already.
std::vector<uint64_t> field_nearest(const Database& db, const FieldWays& w,
                                    std::span<const float> q, uint64_t k,
                                    std::span<const uint64_t> ws) {
  if (ws.empty()) {
    // Only an unfiltered nearest-k is answered approximately; a filtered one scans.
    if (auto found = indexed_nearest(db, w, q, k)) return std::move(*found);
  }
  return exact_nearest(*w.store, w.metric, q, k, ws);
}

}  // namespace

std::vector<uint64_t> vector_near(const Database& db, std::string_view field,
                                  std::span<const float> q, uint64_t k,
                                  std::span<const uint64_t> ws) {
  const FieldWays w = field_ways(db, field);
  if (w.store == nullptr || k == 0) return {};
  return field_nearest(db, w, q, k, ws);
}

std::vector<uint64_t> filtered_vector_near(const Database& db, const Step::VectorNear& near,
                                           std::span<const Step> filters,
                                           FoundNodes* found_nodes) {
  const FieldWays ways = field_ways(db, near.field);
  const VectorStore* store = ways.store;
  if (store == nullptr || near.k == 0) return {};
  if (filters.empty()) return field_nearest(db, ways, near.query, near.k, {});
  const Metric metric = ways.metric;
  const uint64_t k = near.k;
  // The FROM collection's filter over what a search found is answered from the node table: a
  // document passes it exactly when it is a member, which its node records, and reading each
  // payload to see so costs more than the search. A paged database assembles its nodes, so
  // there the filter reads as usual.
  const JsonValue* in_collection = nullptr;
  if (const auto* eq = filters.front().get_if<Step::WhereEq>();
      eq != nullptr && eq->field == "_collection" && eq->value.is_string() && !db.has_topology()) {
    in_collection = &eq->value;
  }
  // With no filter but the collection's, what passes keeps the order found, and past the
  // first `enough` members nothing more is read: the answer takes only the first k.
  const bool collection_only = in_collection != nullptr && filters.size() == 1;
  // The entries of what the collection's filter alone passed, in step with its ids: the rows
  // are built from these nodes, found here once. They are written where the caller keeps
  // them; a set they do not match id for id is never built from them (execute_steps checks).
  FoundNodes* entries = collection_only ? found_nodes : nullptr;
  auto passing = [&](std::vector<uint64_t> ids, size_t from = 0, uint64_t enough = UINT64_MAX) {
    if (from == 0 && in_collection != nullptr) {
      const std::string& name = in_collection->as_string();
      const uint64_t stop = collection_only ? enough : UINT64_MAX;
      // Only a search's first few are kept (the exact road ranks its pool afresh): sized
      // once for the most that can pass, and cut to what did below.
      FoundNodes* found_here = stop != UINT64_MAX ? entries : nullptr;
      const FoundNode** entry = nullptr;
      if (found_here != nullptr) {
        found_here->resize(static_cast<size_t>(std::min<uint64_t>(ids.size(), stop)));
        entry = found_here->data();
      }
      // The nodes a search found are scattered: their slots are fetched together first, so
      // that the lookups below wait for memory once rather than once per node. Only as many
      // are asked for at a time as can still be kept: a search finds about twice the nodes
      // the answer takes, and the loads of the rest would hold up those of the first.
      constexpr uint64_t kPrefetched = 64;
      size_t asked = 0;
      size_t kept = 0;
      auto ask_ahead = [&] {
        const uint64_t more = std::min(stop - kept, kPrefetched);
        const size_t end = static_cast<size_t>(std::min<uint64_t>(ids.size(), asked + more));
        for (; asked < end; ++asked) db.nodes.prefetch(ids[asked]);
      };
      for (size_t i = 0; i < ids.size() && kept < stop; ++i) {
        if (i == asked) ask_ahead();
        // Without a paged topology every node is in the table.
        auto it = db.nodes.find(ids[i]);
        if (it == db.nodes.end()) continue;
        const Node* node = &it->second;
        if (node->collection != name) continue;
        if (entry != nullptr) entry[kept] = &*it;
        ids[kept++] = ids[i];
        // The rows of what passes are made next, from its payload: its first bytes are
        // fetched now, while the node that locates them is at hand.
        if (collection_only) prefetch_payload(db, *node);
      }
      ids.resize(kept);
      if (found_here != nullptr) found_here->resize(kept);
      from = 1;
    }
    for (const Step& f : filters.subspan(from)) {
      if (ids.empty()) break;
      ids = run_step_over(db, f, std::move(ids), 0, false);
    }
    return ids;
  };
  // A collection filter first (the FROM collection) names every document that can pass. Its
  // members are listed only when the exact road needs them: the approximate road only sizes its
  // search by their number, and listing a large collection would cost more than the search.
  std::optional<uint64_t> collection;
  if (const auto* eq = filters.front().get_if<Step::WhereEq>()) {
    if (eq->field == "_collection" && eq->value.is_string()) {
      collection = seahash(eq->value.as_string());
    }
  }
  std::optional<std::vector<uint64_t>> members;
  auto list_members = [&] {
    if (collection && !members) {
      members = db.collection_members(*collection).value_or(std::vector<uint64_t>{});
    }
  };
  std::optional<uint64_t> member_count;
  if (collection) {
    if (db.topology) {
      list_members();  // the paged members need the node table's corrections
      member_count = members->size();
    } else {
      auto it = db.collections.find(*collection);
      member_count = it == db.collections.end() ? 0 : it->second.size();
    }
  }
  // The approximate road: the nearest `fetch` of the whole field, filtered in rank order, and
  // widened by the share that passed until k pass. Once a search would cover a large part of
  // the field, or the index has no more to give, or the searches would cost more than their
  // share of the road they spare, the exact ranking of what passes answers.
  // The first search asks for 2k scaled by the field's vectors per member (k at least): a
  // collection holding every vector still asks for 2k, so a breadth the caller sets keeps
  // the recall it gives on this road.
  const uint64_t total = store->size();
  uint64_t fetch = k;
  if (member_count && *member_count != 0) {
    fetch = std::max(fetch, saturating_mul(saturating_mul(2, k), total) / *member_count);
  }
  // What the approximate road reads per document it tests, and what the exact ranking of what
  // passes costs: weighed by the filters asked, not by whether the node table answers the
  // collection's, so that a directory takes one road however it is opened. The exact road
  // scans a collection's members as its own scan does; without one it reads each document as
  // the searches read their finds.
  const uint64_t per_read = collection && filters.size() == 1 ? kNodeCheckCost : kFilterReadCost;
  const uint64_t per_member = per_read == kFilterReadCost && collection ? kMemberScanCost : per_read;
  double fallback_cost =
      static_cast<double>(saturating_mul(member_count.value_or(total), per_member));
  // Filters the collection's field indexes answer give the passing set up front: the search
  // then tests each node it meets against it, or ranks the set itself. Where the indexes say
  // how many pass, that road is weighed against the approximate one first: when most documents
  // pass, a search of a few nearest meets k of them for less than the indexes' ids cost to
  // draw, and the indexed road is kept for when the searches give out. The compact index
  // keeps the approximate road.
  bool indexed_fallback = false;
  if (collection && ways.compact == nullptr && filters.size() > 1) {
    const std::span<const Step> after = filters.subspan(1);
    bool indexed_first = true;
    if (const std::optional<uint64_t> bound = indexed_passing_bound(db, *collection, after)) {
      const double indexed = indexed_road_cost(db, ways, k, *bound);
      const double spared = std::min(fallback_cost, indexed);
      const double pass =
          static_cast<double>(*bound) / static_cast<double>(std::max<uint64_t>(total, 1));
      indexed_first =
          expected_search_road(db, ways, fetch, k, total, pass, per_read, spared) >= indexed;
      if (!indexed_first) {
        indexed_fallback = true;
        fallback_cost = spared;
      }
    }
    if (indexed_first) {
      if (std::optional<std::vector<uint64_t>> passing = indexed_passing(db, *collection, after)) {
        return nearest_among_passing(db, ways, near.query, k, std::move(*passing));
      }
    }
  }
  // Where the graph copy's rows rank the collection (see below). Weighed alike whether or not
  // the node table answers the collection's filter (a paged database reads it as usual), so
  // that one directory takes one road, and gives one answer, however it is opened.
  const bool every_vector = collection && filters.size() == 1 && member_count &&
                            *member_count >= total && total <= kExactRows;
  const uint64_t discount = every_vector ? rows_cheaper(metric, near.query.size(), k) : 1;
  const size_t exact_pool = every_vector ? kExactRows : kExactPool;
  const bool small_pool = member_count && *member_count <= exact_pool &&
                          !graph_search_is_cheaper(db, ways, k, fetch, *member_count, discount);
  // The searches spend at most a share of what the road they spare costs: past it, the road
  // that does not depend on where the passing documents lie answers. A query of the collection
  // alone has its first search weighed already (small_pool): only its widenings are.
  double spent = 0;
  bool met = false;
  WalkedNearest walked;
  for (bool first = true; !small_pool && saturating_mul(fetch, 4) < total; first = false) {
    const std::optional<uint64_t> breadth = walk_breadth(db, ways, fetch, k);
    const bool walks = !breadth || !walked.answers(fetch, *breadth);
    const double round =
        (walks ? static_cast<double>(search_cost(db, ways, fetch, k)) : 0.0) +
        static_cast<double>(saturating_mul(fetch, per_read));
    if (!(first && per_read == kNodeCheckCost) &&
        !search_affordable(spent, round, fallback_cost, !first && !met)) {
      break;
    }
    spent += round;
    std::optional<std::vector<uint64_t>> found =
        nearest_for_filter(db, ways, near.query, fetch, k, walked);
    if (!found) break;
    const size_t found_count = found->size();
    // Only the collection's filter reads what was found again below when too few pass.
    std::vector<uint64_t> passed =
        collection_only ? passing(std::move(*found), 0, k) : passing(*found, 0, k);
    if (passed.size() >= k && (collection_only || passed.size() == found_count)) {
      // What passed is in the order found (every one passed, or only the collection's filter
      // was asked): its first k are the answer.
      passed.resize(static_cast<size_t>(k));
      if (entries != nullptr) entries->resize(passed.size());
      return passed;
    }
    if (passed.size() >= k) {
      absl::flat_hash_set<uint64_t> keep(passed.begin(), passed.end());
      std::vector<uint64_t> out;
      out.reserve(static_cast<size_t>(k));
      for (uint64_t id : *found) {
        if (out.size() == k) break;
        if (keep.contains(id)) out.push_back(id);
      }
      return out;
    }
    if (found_count < fetch) break;
    met = !passed.empty();
    if (!met && !collection_only && walked.ids.size() > found_count) {
      // The walk found more than was asked of it: before the searches are taken for blind,
      // the filter is read over some of the rest too. A filter that passes 5% spread over
      // the field meets no passing document among 20 about a third of the times, among 50
      // (all a walk of the default breadth finds) one time in 13; a region far from the
      // query, among none.
      const size_t end = std::min(walked.ids.size(), found_count + kBlindEvidence);
      std::vector<uint64_t> rest(walked.ids.begin() + static_cast<ptrdiff_t>(found_count),
                                 walked.ids.begin() + static_cast<ptrdiff_t>(end));
      spent += static_cast<double>(saturating_mul(rest.size(), per_read));
      met = !passing(std::move(rest)).empty();
    }
    fetch = widened_fetch(fetch, passed.size(), k);
  }
  if (indexed_fallback) {
    if (std::optional<std::vector<uint64_t>> passing =
            indexed_passing(db, *collection, filters.subspan(1))) {
      return nearest_among_passing(db, ways, near.query, k, std::move(*passing));
    }
  }
  // A collection of every vector of a small field is ranked from the graph copy's rows.
  if (every_vector && in_collection != nullptr) {
    const std::string& name = in_collection->as_string();
    // Without a paged topology every node is in the table (in_collection says so).
    auto member = [&](uint64_t id) -> const FoundNode* {
      auto it = db.nodes.find(id);
      return it == db.nodes.end() || it->second.collection != name ? nullptr : &*it;
    };
    if (auto ranked =
            dense_exact_nearest(ways, near.query, k, member, entries)) {
      return std::move(*ranked);
    }
    if (entries != nullptr) entries->clear();
  }
  if (collection) {
    // The collection's filters run as a query's own scan of it runs them, at the cost of a
    // count of what passes: the members' payload locations kept between scans, and the
    // fields' indexes where they answer.
    std::vector<Step> scan;
    scan.reserve(filters.size());
    scan.emplace_back(Step::Collection{*collection});
    scan.insert(scan.end(), filters.begin() + 1, filters.end());
    std::vector<uint64_t> passed = execute_steps(db, scan);
    if (passed.empty()) return {};
    return rank_exactly(ways, near.query, k, passed);
  }
  list_members();
  std::vector<uint64_t> pool;
  if (members) {
    pool = std::move(*members);
  } else {
    pool.reserve(store->size());
    if (store->kind() == VectorStore::Kind::Memory) {
      for (const auto& [id, v] : store->ids()) pool.push_back(id);
    } else {
      for (const auto& [id, off] : store->offsets()) pool.push_back(id);
    }
  }
  // The collection's members pass its filter by definition: reading each one's payload to
  // see so would cost more than ranking them.
  std::vector<uint64_t> passed = passing(std::move(pool), members ? 1 : 0);
  if (passed.empty()) return {};
  return rank_exactly(ways, near.query, k, passed);
}

float vector_distance(Metric metric, std::span<const float> q, std::span<const float> v) {
  switch (metric) {
    case Metric::Cosine:
      return cosine_distance(q, v);
    case Metric::L2:
      return l2_distance_sq(q, v);
    case Metric::Dot:
      return -dot_product(q, v);
    case Metric::L1:
      return l1_distance(q, v);
  }
  return 0.0f;
}

float vector_score(Metric metric, std::span<const float> q, std::span<const float> v) {
  switch (metric) {
    case Metric::Cosine:
      return 1.0f - cosine_distance(q, v);
    case Metric::L2:
      return l2_distance_sq(q, v);
    case Metric::Dot:
      return dot_product(q, v);
    case Metric::L1:
      return l1_distance(q, v);
  }
  return 0.0f;
}

namespace {

// The k nearest met so far by (distance, order met): a max-heap of at most `cap` entries whose
// top is the worst kept. An entry met later at the worst's distance stays out, so over a scan
// in the store's order the survivors are the first `cap` of the stable ranking. A NaN distance
// orders nothing; it is only noted, and the caller ranks another way.
class NearestHeap {
 public:
  explicit NearestHeap(size_t cap) : cap_(cap) { heap_.reserve(cap + 1); }

  // Most offers of a long scan lose to the worst kept: that test stays in the caller's loop.
  void offer(uint64_t id, float d) {
    if (heap_.size() == cap_ && !(d < heap_.front().d)) {
      nan_ = nan_ || d != d;
      return;
    }
    admit(id, d);
  }
  bool saw_nan() const { return nan_; }
  // The kept entries, nearest first; `distinct` tells whether no two share a distance.
  std::vector<uint64_t> ranked(bool* distinct) {
    std::sort(heap_.begin(), heap_.end(), nearer);
    std::vector<uint64_t> out;
    out.reserve(heap_.size());
    *distinct = true;
    for (size_t i = 0; i < heap_.size(); ++i) {
      if (i > 0 && heap_[i].d == heap_[i - 1].d) *distinct = false;
      out.push_back(heap_[i].id);
    }
    return out;
  }

 private:
  struct Entry {
    float d;
    uint64_t seq;
    uint64_t id;
  };
  [[gnu::noinline]] void admit(uint64_t id, float d) {
    if (d != d) {
      nan_ = true;
      return;
    }
    const Entry e{d, seq_++, id};
    if (heap_.size() < cap_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end(), nearer);
    } else {
      std::pop_heap(heap_.begin(), heap_.end(), nearer);
      heap_.back() = e;
      std::push_heap(heap_.begin(), heap_.end(), nearer);
    }
  }
  static bool nearer(const Entry& a, const Entry& b) {
    return a.d < b.d || (a.d == b.d && a.seq < b.seq);
  }

  size_t cap_;
  uint64_t seq_ = 0;
  bool nan_ = false;
  std::vector<Entry> heap_;
};

// Distances of a run of stored vectors to one query, taken a block at a time through the batch
// kernels (each value exactly the single-pair one) and offered to the heap in the order added.
template <Metric M>
class DistanceBlocks {
 public:
  DistanceBlocks(std::span<const float> q, NearestHeap& sink) : q_(q), sink_(sink) {}

  void add(uint64_t id, std::span<const float> v) {
    ids_[n_] = id;
    vecs_[n_] = v;
    if (++n_ == kBlock) flush();
  }
  // A vector that lives only for the call: measured alone, after the block so far.
  void add_now(uint64_t id, std::span<const float> v) {
    flush();
    sink_.offer(id, metric_distance<M>(q_, v));
  }
  void flush() {
    metric_distances<M>(q_, std::span<const std::span<const float>>(vecs_, n_), dists_);
    for (size_t i = 0; i < n_; ++i) sink_.offer(ids_[i], dists_[i]);
    n_ = 0;
  }

 private:
  static constexpr size_t kBlock = 32;
  std::span<const float> q_;
  NearestHeap& sink_;
  size_t n_ = 0;
  uint64_t ids_[kBlock];
  std::span<const float> vecs_[kBlock];
  float dists_[kBlock];
};

// The stable ranking of every (id, distance) pair in the store's order: the answer whenever
// the shortcuts below cannot vouch for theirs.
std::vector<uint64_t> stable_exact_nearest(const VectorStore& store, Metric metric,
                                           std::span<const float> q, uint64_t k,
                                           std::span<const uint64_t> ws) {
  std::vector<IdDistance> pairs;
  if (ws.empty()) {
    for_each_vector(store, [&](uint64_t id, std::span<const float> v) {
      pairs.emplace_back(id, vector_distance(metric, q, v));
    });
  } else {
    absl::flat_hash_set<uint64_t> set(ws.begin(), ws.end());
    for_each_vector(store, [&](uint64_t id, std::span<const float> v) {
      if (set.contains(id)) pairs.emplace_back(id, vector_distance(metric, q, v));
    });
  }
  sort_first_by_distance(pairs, k);
  return first_ids(pairs, k);
}

// The store's vectors in its order through the heap: the stable ranking's first k exactly,
// unless a distance is NaN.
template <Metric M>
std::optional<std::vector<uint64_t>> scan_nearest(const VectorStore& store,
                                                  std::span<const float> q, size_t k) {
  NearestHeap heap(k);
  DistanceBlocks<M> blocks(q, heap);
  if (store.kind() == VectorStore::Kind::Memory) {
    for (const auto& [id, v] : store.memory_vectors()) blocks.add(id, v);
  } else {
    for (const auto& [id, off] : store.offsets()) {
      (void)off;
      if (auto v = store.vector_of(id)) {
        blocks.add(id, *v);
      } else if (auto copy = store.get(id)) {
        blocks.add_now(id, *copy);
      }
    }
  }
  blocks.flush();
  if (heap.saw_nan()) return std::nullopt;
  bool distinct = false;
  return heap.ranked(&distinct);
}

// The set's ids looked up one by one in the set's order, which is not the store's: the first
// k + 1 by distance, the answer only when no two of them share a distance. Then the order of
// equals, the one thing the store's order decides, never arises; and an id the set names twice
// shows as two equal distances.
template <Metric M>
std::optional<std::vector<uint64_t>> set_nearest(const VectorStore& store, std::span<const float> q,
                                                 size_t k, std::span<const uint64_t> ws) {
  NearestHeap heap(k + 1);
  DistanceBlocks<M> blocks(q, heap);
  for (uint64_t id : ws) {
    if (auto v = store.vector_of(id)) {
      blocks.add(id, *v);
    } else if (store.kind() == VectorStore::Kind::Disk) {
      if (auto copy = store.get(id)) blocks.add_now(id, *copy);
    }
  }
  blocks.flush();
  if (heap.saw_nan()) return std::nullopt;
  bool distinct = false;
  std::vector<uint64_t> out = heap.ranked(&distinct);
  if (!distinct) return std::nullopt;
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace

std::vector<uint64_t> exact_nearest(const VectorStore& store, Metric metric,
                                    std::span<const float> q, uint64_t k,
                                    std::span<const uint64_t> ws) {
  if (k == 0) return {};
  // From the store's size on every vector is kept, which the full ranking does as well.
  if (k < store.size()) {
    const auto want = static_cast<size_t>(k);
    std::optional<std::vector<uint64_t>> found =
        with_metric(metric, [&]<Metric M>(MetricTag<M>) {
          return ws.empty() ? scan_nearest<M>(store, q, want) : set_nearest<M>(store, q, want, ws);
        });
    if (found) return std::move(*found);
  }
  return stable_exact_nearest(store, metric, q, k, ws);
}

std::vector<uint64_t> sort_ids_by_vector(const VectorStore& store, Metric metric,
                                         std::span<const float> q,
                                         std::span<const uint64_t> ws) {
  constexpr float kNoVector = std::numeric_limits<float>::max();
  std::vector<IdDistance> pairs;
  pairs.reserve(ws.size());
  for (uint64_t id : ws) {
    std::optional<std::pair<uint64_t, float>> d = node_vector_distance(store, metric, q, id);
    pairs.emplace_back(id, d ? d->second : kNoVector);
  }
  sort_by_distance(pairs);
  return first_ids(pairs, pairs.size());
}

void check_query_vector(const Database& db, std::string_view field, std::span<const float> q) {
  for (float x : q) {
    if (!std::isfinite(x)) {
      // put_vector's refusal: a query vector is held to what a stored one is.
      throw IoError(IoErrorKind::InvalidInput, "vector components must be finite numbers");
    }
  }
  const VectorStore* store = field_vector_store(db, field);
  if (store == nullptr || store->dim() == 0 || q.size() == store->dim()) return;
  throw IoError(IoErrorKind::InvalidInput,
                fmt::format("vector has {} components; this field's vectors have {}", q.size(),
                            store->dim()));
}

void check_query_vectors(const Database& db, std::span<const Step> steps) {
  for (const Step& step : steps) {
    if (const auto* s = step.get_if<Step::VectorNear>()) {
      check_query_vector(db, s->field, s->query);
    } else if (const auto* s = step.get_if<Step::SortByVector>()) {
      check_query_vector(db, s->field, s->query);
    } else if (const auto* s = step.get_if<Step::SortByExpr>()) {
      check_score_vectors(db, *s->expr);
    } else if (const auto* s = step.get_if<Step::ScoreProject>()) {
      for (const auto& [expr, name] : s->columns) check_score_vectors(db, expr);
    }
  }
}

const VectorStore* field_vector_store(const Database& db, std::string_view field) {
  auto it = db.vector_stores.find(absl_view(field));
  return it == db.vector_stores.end() ? nullptr : &it->second;
}

void add_vector_scores(const VectorStore& store, const VectorScoreKey& key,
                       VectorScoreTable& table) {
  const auto& [metric, field, query] = key;
  if (table.contains(key)) return;
  absl::flat_hash_map<uint64_t, float>& scores = table[key];
  for_each_vector(store, [&](uint64_t id, std::span<const float> v) {
    scores.emplace(id, vector_score(metric, query, v));
  });
}

void run_vector_step(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  if (const auto* s = step.get_if<Step::VectorNear>()) {
    // A set an earlier step emptied stays empty; only a first step ranks every vector.
    if (run.ws.empty() && pos != 0) return;
    if (run.ws.empty()) {
      // The first step ranks among the documents that pass the filters after it, so that k
      // of them come back whenever k pass; the filters are answered with it.
      size_t end = pos + 1;
      while (end < run.steps.size() && is_document_filter_step(run.steps[end])) ++end;
      run.ws = filtered_vector_near(run.db, *s, run.steps.subspan(pos + 1, end - pos - 1),
                                    &run.found);
      for (size_t p = pos + 1; p < end; ++p) run.answered.insert(p);
      return;
    }
    run.ws = vector_near(run.db, s->field, s->query, s->k, run.ws);
  } else if (const auto* s = step.get_if<Step::SortByVector>()) {
    const VectorStore* store = field_vector_store(run.db, s->field);
    if (store == nullptr) return;
    run.ws = sort_ids_by_vector(*store, s->metric, s->query, run.ws);
  }
}

}  // namespace qv
