#include "vector/hnsw_search_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "common/pool_handoff.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace qv {

namespace {

template <Metric M>
float norm_of_query(std::span<const float> query) {
  return M == Metric::Cosine ? cosine_norm(query) : 0.0f;
}

// One per thread, reached through a call (see hnsw_detail::thread_scratch).
[[gnu::noinline]] VisitedMarks& thread_visited() {
  thread_local VisitedMarks visited;
  return visited;
}

// What the query road (HnswSearchIndex::search) keeps per thread between searches, so that a
// search allocates only its answer.
struct QueryScratch {
  VisitedMarks visited;
  std::vector<Scored<uint32_t>> candidates;
  std::vector<Scored<uint32_t>> found;
  std::vector<Scored<uint32_t>> best;
  std::vector<uint32_t> ids;
  std::vector<std::span<const float>> vecs;
  std::vector<float> dists;

  // Room for a list of `width` entries in the per-expansion arrays.
  void fit(size_t width) {
    if (ids.size() < width) {
      ids.resize(width);
      vecs.resize(width);
      dists.resize(width);
    }
  }
};

[[gnu::noinline]] QueryScratch& query_scratch() {
  thread_local QueryScratch scratch;
  return scratch;
}

// Asks for every line of a vector and, for the cosine metric, its kept norm. Written out here
// and always inlined: GCC takes a function that does nothing but prefetch for one without
// effects, and drops a call to it that it has not inlined yet.
template <Metric M>
[[gnu::always_inline]] inline void ask_for_node(const float* v, size_t dim, const float* norm) {
  const char* p = reinterpret_cast<const char*>(v);
  for (size_t off = 0; off < dim * sizeof(float); off += 64) __builtin_prefetch(p + off);
  if constexpr (M == Metric::Cosine) __builtin_prefetch(norm);
}

// Whether a search's guesses of the node it expands next have been right often enough to ask
// for that node's vectors ahead. Where the guess mostly holds (clustered data: three times in
// four and more) the early vectors save the search a wait per expansion; where it fails as
// often as it holds (uniform data, whose expansions also meet many more new nodes) the lines
// asked for in vain crowd out the ones it needs. A miss counts twice a hit, and a guess must
// first have held once.
class NextGuess {
 public:
  // The node now expanded, to be told against the last guess.
  void met(uint32_t s) {
    if (guessed_ == kNone) return;
    trust_ = guessed_ == s ? std::min(trust_ + 1, 3) : std::max(trust_ - 2, -3);
    guessed_ = kNone;
  }
  // The node likely expanded next; whether to ask for its vectors.
  bool next(uint32_t s) {
    guessed_ = s;
    return trust_ > 0;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  uint32_t guessed_ = kNone;
  int trust_ = 0;
};

// Level-0 lists hold 2*m entries plus the one a back-link adds before the list is chosen again;
// the slots start at that and widen when a longer list arrives (a parallel build's, a file's).
constexpr size_t kFirstSlot = 33;
// Lists above level 0 hold m entries (16 by default) plus a back-link's; wider ones widen the
// runs as at level 0.
constexpr size_t kFirstUpperSlot = 17;

}  // namespace

// Most ids of a list were met before, and which ones is not predictable: the marks are read and
// set for every id, each id written out, and the count advanced only for a first meeting.
template <Metric M>
size_t HnswDenseAccess<M>::fresh(std::span<const uint32_t> list, uint32_t* ids,
                                 std::span<const float>* vecs) {
  uint16_t* marks = visited.marks.data();
  const uint16_t epoch = visited.epoch;
  size_t n = 0;
  for (const uint32_t u : list) {
    const bool first = marks[u] != epoch;
    marks[u] = epoch;
    ids[n] = u;
    n += first ? 1 : 0;
  }
  size_t kept = 0;
  for (size_t j = 0; j < n; ++j) {
    const uint32_t u = ids[j];
    const std::optional<std::span<const float>> v = ix.vec(u);
    if (!v) continue;
    if (M != Metric::Cosine || kept < HnswSearchIndex::kMeasureGroup || !ix.staggered()) {
      prefetch_node(u, *v);
    } else {
      // The first line only (its page found); measure asks for the rest a batch ahead.
      __builtin_prefetch(v->data());
      ix.prefetch_norm(u);
    }
    ids[kept] = u;
    vecs[kept] = *v;
    ++kept;
  }
  return kept;
}

template <Metric M>
void HnswDenseAccess<M>::measure(std::span<const float> query, std::span<const uint32_t> slots,
                                 std::span<const std::span<const float>> vecs, float* out) const {
  ix.measure<M>(query, query_norm, slots, vecs, out);
}

template struct HnswDenseAccess<Metric::Cosine>;
template struct HnswDenseAccess<Metric::L2>;
template struct HnswDenseAccess<Metric::Dot>;
template struct HnswDenseAccess<Metric::L1>;

uint32_t HnswSearchIndex::add_slot(uint64_t id) {
  if (ids_.size() >= kNone) throw std::length_error("HNSW index: too many nodes for 32-bit slots");
  const auto s = static_cast<uint32_t>(ids_.size());
  ++rows_version_;
  if (stride0_ == 1) stride0_ = kFirstSlot + 1;
  ids_.push_back(id);
  slot_of_.emplace(id, s);
  levels_.push_back(0);
  named0_.push_back(0);
  level0_.resize(level0_.size() + stride0_, 0);
  upper_at_.push_back(kNone);
  state_.push_back(kNoVector);
  norm_.push_back(0.0f);
  if (dim_ != 0) arena_.resize(arena_.size() + dim_);
  return s;
}

std::optional<std::span<const float>> HnswSearchIndex::vec_apart(uint32_t s) const {
  if (state_[s] == kOdd) return std::span<const float>(odd_.find(s)->second);
  return std::nullopt;
}

void HnswSearchIndex::set_vector(uint32_t s, std::optional<std::span<const float>> v) {
  ++rows_version_;
  if (state_[s] != kNoVector) --with_vector_;
  if (state_[s] == kOdd) odd_.erase(s);
  state_[s] = kNoVector;
  norm_[s] = 0.0f;
  if (!v) return;
  ++with_vector_;
  norm_[s] = cosine_norm(*v);
  if (dim_ == 0 && !v->empty()) {
    dim_ = v->size();
    arena_.assign(ids_.size() * dim_, 0.0f);
  }
  if (v->size() == dim_) {
    std::copy(v->begin(), v->end(), arena_.begin() + static_cast<ptrdiff_t>(size_t{s} * dim_));
    state_[s] = kArena;
  } else {
    odd_.insert_or_assign(s, std::vector<float>(v->begin(), v->end()));
    state_[s] = kOdd;
  }
}

void HnswSearchIndex::widen_level0(size_t count) {
  const size_t stride = std::max(count, 2 * (stride0_ - 1)) + 1;
  LargePageArray<uint32_t> wider(ids_.size() * stride, 0);
  for (size_t s = 0; s < ids_.size(); ++s) {
    const uint32_t* from = level0_.data() + s * stride0_;
    std::copy(from, from + 1 + *from, wider.begin() + static_cast<ptrdiff_t>(s * stride));
  }
  level0_ = std::move(wider);
  stride0_ = stride;
}

void HnswSearchIndex::reset_levels(uint32_t s, size_t count) {
  if (count > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("HNSW index: too many levels");
  }
  levels_[s] = static_cast<uint32_t>(count);
  for (const uint32_t x : list(s, 0)) --named0_[x];
  level0_[size_t{s} * stride0_] = 0;
  const size_t above = count > 1 ? count - 1 : 0;
  uint32_t at = upper_at_[s];
  if (above > 0 && (at == kNone || upper_[at + 1] < above)) {
    if (upper_stride_ == 1) upper_stride_ = kFirstUpperSlot + 1;
    const size_t end = upper_.size() + kBlockHead + above * upper_stride_;
    if (end >= kNone) throw std::length_error("HNSW index: too many upper-level lists");
    at = static_cast<uint32_t>(upper_.size());
    upper_.resize(end, 0);
    upper_[at + 1] = static_cast<uint32_t>(above);
    upper_at_[s] = at;
  }
  if (at != kNone) {
    upper_[at] = static_cast<uint32_t>(above);
    for (size_t l = 0; l < above; ++l) upper_[at + kBlockHead + l * upper_stride_] = 0;
  }
  if (count > 0) max_level_ = std::max<uint64_t>(max_level_, count - 1);
  set_entry(entry_id_);
}

void HnswSearchIndex::set_list(uint32_t s, uint64_t level, std::span<const uint32_t> slots) {
  if (level == 0) {
    if (slots.size() + 1 > stride0_) widen_level0(slots.size());
    uint32_t* p = level0_.data() + size_t{s} * stride0_;
    const std::span<const uint32_t> before(p + 1, *p);
    // Most changes put one member in and, past the bound, drop the last: the lists' members
    // before and after it are one run shifted by one place, and only the member put in and the
    // one dropped change their counts, each a load from far apart. Any other change counts every
    // member out and in.
    size_t same = 0;
    while (same < before.size() && same < slots.size() && before[same] == slots[same]) ++same;
    const size_t shifted = slots.size() == before.size() ? before.size() - 1 : before.size();
    const bool one_in = same < slots.size() && shifted >= same &&
                        slots.size() - before.size() <= 1 &&
                        std::equal(before.begin() + static_cast<ptrdiff_t>(same),
                                   before.begin() + static_cast<ptrdiff_t>(shifted),
                                   slots.begin() + static_cast<ptrdiff_t>(same) + 1);
    if (one_in) {
      ++named0_[slots[same]];
      if (shifted != before.size()) --named0_[before.back()];
    } else if (before.size() != slots.size() || same != before.size()) {
      for (const uint32_t x : before) --named0_[x];
      for (const uint32_t x : slots) ++named0_[x];
    }
    *p = static_cast<uint32_t>(slots.size());
    std::copy(slots.begin(), slots.end(), p + 1);
    return;
  }
  if (slots.size() + 1 > upper_stride_) widen_upper(slots.size());
  uint32_t* p = upper_.data() + upper_at_[s] + kBlockHead + (level - 1) * upper_stride_;
  *p = static_cast<uint32_t>(slots.size());
  std::copy(slots.begin(), slots.end(), p + 1);
}

void HnswSearchIndex::widen_upper(size_t count) {
  const size_t stride = std::max(count, 2 * (upper_stride_ - 1)) + 1;
  // Every block anew at its room's size; the blocks left behind are dropped.
  size_t words = 0;
  for (const uint32_t at : upper_at_) {
    if (at != kNone) words += kBlockHead + upper_[at + 1] * stride;
  }
  if (words >= kNone) throw std::length_error("HNSW index: too many upper-level lists");
  std::vector<uint32_t> wider(words, 0);
  size_t to = 0;
  for (uint32_t& at : upper_at_) {
    if (at == kNone) continue;
    const uint32_t* from = upper_.data() + at;
    wider[to] = from[0];
    wider[to + 1] = from[1];
    for (size_t l = 0; l < from[1]; ++l) {
      const uint32_t* run = from + kBlockHead + l * upper_stride_;
      std::copy(run, run + 1 + *run,
                wider.begin() + static_cast<ptrdiff_t>(to + kBlockHead + l * stride));
    }
    at = static_cast<uint32_t>(to);
    to += kBlockHead + from[1] * stride;
  }
  upper_ = std::move(wider);
  upper_stride_ = stride;
}

void HnswSearchIndex::set_entry(std::optional<std::pair<uint64_t, uint64_t>> entry) {
  entry_id_ = entry;
  entry_.reset();
  if (!entry) return;
  const uint32_t s = find(entry->first);
  // A level above every node's lists only ever evaluates the entry itself, so the descent may
  // start at the highest level any node has.
  if (s != kNone) entry_ = std::pair{s, std::min(entry->second, max_level_)};
}

HnswSearchIndex HnswSearchIndex::from_build(
    std::span<const uint64_t> ids, LargePageArray<float>&& vectors, size_t dim,
    std::span<const uint64_t> top_levels,
    const std::function<std::span<const uint32_t>(uint32_t, uint64_t)>& list,
    std::optional<std::pair<uint64_t, uint64_t>> entry, std::vector<float>&& norms) {
  HnswSearchIndex index;
  const size_t n = ids.size();
  if (n >= kNone) throw std::length_error("HNSW index: too many nodes for 32-bit slots");
  if (n == 0 || dim == 0 || vectors.size() < n * dim) return index;
  index.ids_.assign(ids.begin(), ids.end());
  index.slot_of_.reserve(n);
  size_t longest = 0, longest_upper = 0, upper_runs = 0, upper_nodes = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (!index.slot_of_.emplace(ids[s], s).second) return HnswSearchIndex();
    if (top_levels[s] >= std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("HNSW index: too many levels");
    }
    index.max_level_ = std::max(index.max_level_, top_levels[s]);
    longest = std::max(longest, list(s, 0).size());
    for (uint64_t l = 1; l <= top_levels[s]; ++l) {
      longest_upper = std::max(longest_upper, list(s, l).size());
    }
    upper_runs += top_levels[s];
    upper_nodes += top_levels[s] != 0 ? 1 : 0;
  }
  // The upper blocks one after another in slot order, each with room for its levels.
  index.upper_at_.assign(n, kNone);
  if (upper_nodes != 0) {
    index.upper_stride_ = std::max(longest_upper, kFirstUpperSlot) + 1;
    const size_t words = upper_nodes * kBlockHead + upper_runs * index.upper_stride_;
    if (words >= kNone) throw std::length_error("HNSW index: too many upper-level lists");
    index.upper_.assign(words, 0);
    size_t at = 0;
    for (uint32_t s = 0; s < n; ++s) {
      if (top_levels[s] == 0) continue;
      index.upper_at_[s] = static_cast<uint32_t>(at);
      index.upper_[at] = index.upper_[at + 1] = static_cast<uint32_t>(top_levels[s]);
      at += kBlockHead + top_levels[s] * index.upper_stride_;
    }
  }
  // The run width from_graph's slots would widen to for the longest list.
  index.stride0_ = kFirstSlot + 1;
  if (longest + 1 > index.stride0_) index.stride0_ = std::max(longest, 2 * kFirstSlot) + 1;
  index.levels_.resize(n);
  index.level0_.resize(n * index.stride0_);
  index.state_.assign(n, kArena);
  const bool norms_given = norms.size() == n;
  if (norms_given) {
    index.norm_ = std::move(norms);
  } else {
    index.norm_.resize(n);
  }
  index.dim_ = dim;
  vectors.resize(n * dim);
  index.arena_ = std::move(vectors);
  index.with_vector_ = n;
  const std::span<const float> rows(index.arena_);
  PoolHandoff handoff;
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, static_cast<uint32_t>(n)),
                    [&](const tbb::blocked_range<uint32_t>& r) {
                      PoolHandoff::Task task(handoff);
                      for (uint32_t s = r.begin(); s < r.end(); ++s) {
                        if (!norms_given) {
                          index.norm_[s] = cosine_norm(rows.subspan(size_t{s} * dim, dim));
                        }
                        index.levels_[s] = static_cast<uint32_t>(top_levels[s] + 1);
                        const std::span<const uint32_t> l0 = list(s, 0);
                        uint32_t* p = index.level0_.data() + size_t{s} * index.stride0_;
                        *p = static_cast<uint32_t>(l0.size());
                        std::copy(l0.begin(), l0.end(), p + 1);
                        for (uint64_t l = 1; l <= top_levels[s]; ++l) {
                          const std::span<const uint32_t> up = list(s, l);
                          uint32_t* run = index.upper_.data() + index.upper_at_[s] + kBlockHead +
                                          (l - 1) * index.upper_stride_;
                          *run = static_cast<uint32_t>(up.size());
                          std::copy(up.begin(), up.end(), run + 1);
                        }
                      }
                    });
  handoff.joined();
  index.named0_.assign(n, 0);
  for (uint32_t s = 0; s < n; ++s) {
    for (const uint32_t x : index.list(s, 0)) ++index.named0_[x];
  }
  index.set_entry(entry);
  return index;
}

template <Metric M>
std::vector<Scored<uint64_t>> HnswSearchIndex::search_level(std::span<const float> query,
                                                            uint32_t entry, uint64_t ef,
                                                            uint64_t level) const {
  VisitedMarks& visited = thread_visited();
  visited.start(ids_.size());
  HnswDenseAccess<M> access{*this, visited, norm_of_query<M>(query)};
  const auto found = layer_search<M, uint32_t>(access, query, entry, ef, level);
  std::vector<Scored<uint64_t>> out;
  out.reserve(found.size());
  for (const auto& e : found) out.push_back({ids_[e.id], e.distance});
  return out;
}

template <Metric M>
void HnswSearchIndex::measure_slots(std::span<const float> query, float query_norm,
                                    std::span<const uint32_t> slots, std::span<const float>* vecs,
                                    float* out) const {
  const float* arena = arena_.data();
  if (M != Metric::L1 && odd_.empty() && query.size() == dim_) {
    if constexpr (M == Metric::L2) {
      l2_distance_sq_rows(query, arena, dim_, slots, out);
    } else if constexpr (M == Metric::Dot) {
      dot_product_rows(query, arena, dim_, slots, out);
      for (size_t j = 0; j < slots.size(); ++j) out[j] = -out[j];
    } else if constexpr (M == Metric::Cosine) {
      // Far rows: eight at a time, the next eight's asked for meanwhile (see measure), in the
      // kernel's own loop.
      static_assert(kMeasureGroup == 8);
      cosine_from_dot_rows(query, query_norm, arena, dim_, norm_.data(), slots, out, staggered());
    }
    return;
  }
  for (size_t j = 0; j < slots.size(); ++j) {
    const uint32_t u = slots[j];
    vecs[j] = state_[u] == kArena ? std::span<const float>(arena + size_t{u} * dim_, dim_)
                                  : *vec_apart(u);
  }
  measure<M>(query, query_norm, slots, {vecs, slots.size()}, out);
}

// With breadth 1 a level's search only ever expands the nearest node met so far: each node it
// admits is strictly nearer than every one before, so once an expansion admits none the next
// candidate is farther than the result and the search ends. That is a greedy walk, and it
// needs no heaps. A node met once need not be measured again on any level of the descent: it
// measures as before, no nearer than the best of that time, and the best only improves, level
// after level. So one set of marks serves the whole descent, and its nodes are measured once.
template <Metric M>
uint32_t HnswSearchIndex::descend(std::span<const float> query, float query_norm, uint32_t entry,
                                  float& dist, uint64_t top) const {
  QueryScratch& sc = query_scratch();
  if (top == 0) return entry;
  VisitedMarks& visited = sc.visited;
  visited.start(ids_.size());
  uint16_t* marks = visited.marks.data();
  const uint16_t epoch = visited.epoch;
  marks[entry] = epoch;
  for (uint64_t level = top; level >= 1; --level) {
    for (;;) {
      const std::span<const uint32_t> list = this->list(entry, level);
      sc.fit(list.size());
      size_t n = 0;
      for (const uint32_t u : list) {
        const bool first = marks[u] != epoch;
        marks[u] = epoch;
        sc.ids[n] = u;
        n += first && state_[u] != kNoVector ? 1 : 0;
      }
      measure_slots<M>(query, query_norm, {sc.ids.data(), n}, sc.vecs.data(), sc.dists.data());
      const uint32_t next = greedy_step(sc.ids.data(), sc.dists.data(), n, entry, dist);
      if (next == entry) break;
      entry = next;
    }
  }
  return entry;
}

// Vectors far from the core's cache take a search most of its time to arrive, and an
// expansion can ask for them only once it has measured the one before. So while one node is
// expanded, the vectors of the nodes listed by the one likely expanded next (the next nearest
// candidate, unless this expansion admits a nearer one) that are not yet met are asked for
// already; a wrong guess costs only the lines asked for.
template <Metric M>
[[gnu::always_inline]] inline void HnswSearchIndex::prefetch_unmet(uint32_t s,
                                                                   const uint16_t* marks,
                                                                   uint16_t epoch) const {
  const uint32_t* list = level0_.data() + size_t{s} * stride0_;
  const uint32_t count = *list++;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t u = list[i];
    if (marks[u] == epoch) continue;
    ask_for_node<M>(arena_.data() + size_t{u} * dim_, dim_, norm_.data() + u);
  }
}

// One expansion of a level-0 search: the ids of slot c's list met for the first time that hold
// a vector, in list order, into `fresh` (room for a whole list), their distances into `dists`.
template <Metric M>
[[gnu::always_inline]] inline size_t HnswSearchIndex::expand(
    std::span<const float> query, float query_norm, uint32_t c, uint16_t* marks, uint16_t epoch,
    uint32_t* fresh, std::span<const float>* vecs, float* dists) const {
  const uint32_t* list = level0_.data() + size_t{c} * stride0_;
  const uint32_t count = *list++;
  // Most ids of a list were met before, and which ones is not predictable: every mark is
  // read and set, every id written out, and the count advanced only for a first meeting.
  // Four ids to a step, one after another (a list may name an id twice).
  size_t n = 0;
  auto meet = [&](uint32_t u) {
    const bool first = marks[u] != epoch;
    marks[u] = epoch;
    fresh[n] = u;
    n += first ? 1 : 0;
  };
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    meet(list[i]);
    meet(list[i + 1]);
    meet(list[i + 2]);
    meet(list[i + 3]);
  }
  for (; i < count; ++i) meet(list[i]);
  // Every slot holding a vector (the common case) spares the test per fresh node.
  if (!all_vectors()) {
    size_t kept = 0;
    for (size_t j = 0; j < n; ++j) {
      fresh[kept] = fresh[j];
      kept += state_[fresh[j]] != kNoVector ? 1 : 0;
    }
    n = kept;
  }
  // Far vectors were asked for while the node before was expanded (prefetch_unmet), and
  // measure_slots asks for the next batch's while it measures one: asking for all of them again
  // here, just before they are measured, only slows the search.
  measure_slots<M>(query, query_norm, {fresh, n}, vecs, dists);
  return n;
}

// layer_search_into's rules over level 0, from an entry with a vector at distance `dist`; the
// results are left in the result heap's order. The heaps are RankHeap's sift rules over arrays
// sized here, room made once per expansion rather than checked per entry.
template <Metric M>
void HnswSearchIndex::search_bottom(std::span<const float> query, float query_norm,
                                    uint32_t entry, float dist, uint64_t ef,
                                    std::vector<Scored<uint32_t>>& out) const {
  using E = Scored<uint32_t>;
  QueryScratch& sc = query_scratch();
  VisitedMarks& visited = sc.visited;
  visited.start(ids_.size());
  const size_t width = stride0_ - 1;
  sc.fit(width);
  const uint64_t* ids = ids_.data();
  auto key = [ids](uint32_t s) { return ids[s]; };
  using Key = decltype(key);
  const hnsw_detail::CandidateRank<Key> nearer{key};
  const hnsw_detail::ResultRank<Key> farther{key};
  // A push past max(ef, 1) results is followed by a pop, and there are no more results than
  // nodes.
  const size_t room =
      static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(ef, 1), ids_.size())) + 1;
  if (out.size() < room) out.resize(room);
  std::vector<E>& cand_store = sc.candidates;
  if (cand_store.size() < width + 1) cand_store.resize(2 * width + 1);
  E* cand = cand_store.data();
  E* res = out.data();
  size_t cand_n = 0, res_n = 0;
  uint16_t* marks = visited.marks.data();
  const uint16_t epoch = visited.epoch;
  marks[entry] = epoch;
  hnsw_detail::heap_push(cand, cand_n++, E{entry, dist}, nearer);
  hnsw_detail::heap_push(res, res_n++, E{entry, dist}, farther);
  uint32_t* fresh = sc.ids.data();
  float* dists = sc.dists.data();
  const bool far = staggered();
  NextGuess guess;
  while (cand_n != 0) {
    const E c = hnsw_detail::heap_pop(cand, cand_n--, nearer);
    if (c.distance > res[0].distance && res_n >= ef) break;
    // See prefetch_unmet: the next candidate is the heap's new root.
    if (far) {
      guess.met(c.id);
      if (cand_n != 0 && guess.next(cand[0].id)) prefetch_unmet<M>(cand[0].id, marks, epoch);
    }
    const size_t n = expand<M>(query, query_norm, c.id, marks, epoch, fresh, sc.vecs.data(), dists);
    // Room for every entry this expansion may add.
    if (cand_store.size() < cand_n + n) {
      cand_store.resize(2 * (cand_n + n));
      cand = cand_store.data();
    }
    for (size_t j = 0; j < n; ++j) {
      const float d = dists[j];
      const size_t held = res_n;
      if (res[0].distance > d || held < ef) {
        // A candidate is likely expanded soon: its list's load starts now, whatever the size
        // of the graph. Even a graph the core's second-level cache holds makes each expansion
        // wait for its list from there at its very start, and most of them are the ones
        // admitted this way.
        prefetch_list(fresh[j]);
        hnsw_detail::heap_push(cand, cand_n++, E{fresh[j], d}, nearer);
        hnsw_detail::heap_push(res, res_n++, E{fresh[j], d}, farther);
        if (held >= ef) hnsw_detail::heap_pop(res, res_n--, farther);
      }
    }
  }
  out.resize(res_n);
}

// search_bottom at a breadth of at most kPoolBreadth, its two heaps replaced by one short array
// (the pool) of the results in ascending (distance, node id descending) order, each marked once
// expanded, and the first k of it written to `out` as node ids. It is the same search:
//   - the heaps' orders are total orders on entries with distinct ids, so which entries the
//     result heap holds after each step does not depend on how a heap keeps them;
//   - the candidate heap's nearest entry is the pool's first unexpanded one, or one the result
//     heap has let go. One it let go lies no nearer than the farthest result, which only
//     falls from then on: if strictly farther it would end the search when popped (and so does
//     a pool with nothing left to expand), and if at the same distance it would be expanded;
//   - the answer is the results by ascending distance, equal distances in the result heap's
//     array order, which the pool does not keep.
// So the pool answers only when no distance is a NaN (no order then), no entry let go ties the
// farthest result, and no two of the first k + 1 results tie; else it returns false having
// written nothing, and the heaps' search answers.
template <Metric M>
bool HnswSearchIndex::search_pool(std::span<const float> query, float query_norm, uint32_t entry,
                                  float dist, uint64_t ef, size_t k,
                                  std::vector<Scored<uint64_t>>& out) const {
  using E = Scored<uint32_t>;
  if (dist != dist) return false;
  QueryScratch& sc = query_scratch();
  VisitedMarks& visited = sc.visited;
  visited.start(ids_.size());
  sc.fit(stride0_ - 1);
  const uint64_t* ids = ids_.data();
  E pool[kPoolBreadth + 1];
  pool[0] = E{entry, dist};
  // Bit i: the entry at i was expanded. The pool holds at most 64 entries, the 65th of a full
  // pool only for as long as it takes to drop it.
  uint64_t done = 0;
  size_t size = 1;
  uint16_t* marks = visited.marks.data();
  const uint16_t epoch = visited.epoch;
  marks[entry] = epoch;
  uint32_t* fresh = sc.ids.data();
  float* dists = sc.dists.data();
  const bool far = staggered();
  NextGuess guess;
  for (;;) {
    const uint64_t unexpanded = ~done & (size >= 64 ? ~uint64_t{0} : (uint64_t{1} << size) - 1);
    if (unexpanded == 0) break;
    const size_t next = static_cast<size_t>(std::countr_zero(unexpanded));
    done |= uint64_t{1} << next;
    if (far) {
      guess.met(pool[next].id);
      if (const uint64_t later = unexpanded & (unexpanded - 1); later != 0) {
        const uint32_t likely = pool[std::countr_zero(later)].id;
        if (guess.next(likely)) prefetch_unmet<M>(likely, marks, epoch);
      }
    }
    const size_t n =
        expand<M>(query, query_norm, pool[next].id, marks, epoch, fresh, sc.vecs.data(), dists);
    for (size_t j = 0; j < n; ++j) {
      const float d = dists[j];
      const bool full = size >= ef;
      if (full && !(pool[size - 1].distance > d)) continue;
      if (d != d) return false;
      const uint32_t u = fresh[j];
      // See search_bottom.
      prefetch_list(u);
      // The place, found from the far end: an equal distance is ordered by node id.
      size_t pos = size;
      for (; pos > 0; --pos) {
        const E& e = pool[pos - 1];
        if (!(e.distance > d)) {
          if (e.distance != d || ids[e.id] >= ids[u]) [[likely]] break;
        }
        pool[pos] = e;
      }
      pool[pos] = E{u, d};
      const uint64_t below = (uint64_t{1} << pos) - 1;
      done = (done & below) | ((done & ~below) << 1);
      if (full) {
        if (pool[size].distance == pool[size - 1].distance) return false;
      } else {
        ++size;
      }
    }
  }
  const size_t kept = std::min(k, size);
  for (size_t i = 1; i < std::min(k + 1, size); ++i) {
    if (pool[i].distance == pool[i - 1].distance) return false;
  }
  out.resize(kept);
  for (size_t i = 0; i < kept; ++i) out[i] = {ids[pool[i].id], pool[i].distance};
  return true;
}

namespace {

// The first k of `found` in the order sort_by_distance gives it (ascending distance, equal
// distances in array order), without ordering the rest: a breadth well above k would
// otherwise pay for sorting what is dropped.
void first_by_distance(std::vector<Scored<uint32_t>>& found, size_t k,
                       std::vector<Scored<uint32_t>>& best) {
  bool nan = false;
  for (const auto& e : found) nan |= e.distance != e.distance;
  if (nan || k >= found.size()) {
    hnsw_detail::sort_by_distance(found);
    best.assign(found.begin(), found.begin() + static_cast<ptrdiff_t>(std::min(k, found.size())));
    return;
  }
  const size_t n = found.size();
  if (n <= 64) {
    // A breadth of a few dozen: each entry's place in that order is the count of the entries
    // before it (nearer ones, and equal ones earlier in the array), taken without a jump per
    // pair, where an insertion's comparisons cannot be predicted. The places are distinct;
    // those past k all land in one spare entry.
    float d[64];
    for (size_t i = 0; i < n; ++i) d[i] = found[i].distance;
    best.resize(k + 1);
    for (size_t i = 0; i < n; ++i) {
      size_t place = 0;
      for (size_t j = 0; j < i; ++j) place += d[j] <= d[i] ? 1 : 0;
      for (size_t j = i + 1; j < n; ++j) place += d[j] < d[i] ? 1 : 0;
      best[std::min(place, k)] = found[i];
    }
    best.resize(k);
    return;
  }
  best.resize(k);
  size_t held = 0;
  for (const auto& e : found) {
    // A later entry never passes an equal one: it goes after it, or not in at all.
    if (held == k && !(e.distance < best[k - 1].distance)) continue;
    size_t j = held < k ? held++ : k - 1;
    for (; j > 0 && e.distance < best[j - 1].distance; --j) best[j] = best[j - 1];
    best[j] = e;
  }
}

}  // namespace

template <Metric M>
std::vector<Scored<uint64_t>> HnswSearchIndex::search(std::span<const float> query, size_t k,
                                                      uint64_t ef) const {
  if (!entry_) return {};
  auto [ep, top] = *entry_;
  const std::optional<std::span<const float>> ev = vec(ep);
  if (!ev) return {};
  const float query_norm = norm_of_query<M>(query);
  float dist = metric_distance<M>(query, *ev);
  ep = descend<M>(query, query_norm, ep, dist, top);
  std::vector<Scored<uint64_t>> out;
  if (ef >= 1 && ef <= kPoolBreadth && search_pool<M>(query, query_norm, ep, dist, ef, k, out)) {
    return out;
  }
  QueryScratch& sc = query_scratch();
  search_bottom<M>(query, query_norm, ep, dist, ef, sc.found);
  first_by_distance(sc.found, k, sc.best);
  out.resize(sc.best.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = {ids_[sc.best[i].id], sc.best[i].distance};
  return out;
}

template <Metric M>
std::vector<Scored<uint64_t>> HnswSearchIndex::search_counting_copies_once(
    std::span<const float> query, size_t k, uint64_t ef) const {
  // Every result of the walk, nearest first: its first k are what search gives for k.
  const size_t all = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(ef, k), SIZE_MAX));
  std::vector<Scored<uint64_t>> found = search<M>(query, all, ef);
  // Copies lie at one distance from the query, so only a run of equal distances is looked
  // into: each of its members against the distinct vectors the run has shown (usually one).
  size_t distinct = 0;
  std::vector<std::span<const float>> shown;
  for (size_t i = 0, end = 0; i < found.size(); i = end) {
    end = i + 1;
    while (end < found.size() && found[end].distance == found[i].distance) ++end;
    if (end - i == 1) {
      ++distinct;
      continue;
    }
    shown.clear();
    for (size_t j = i; j < end; ++j) {
      const uint32_t s = find(found[j].id);
      const std::optional<std::span<const float>> v = s == kNone ? std::nullopt : vec(s);
      if (!v) {
        ++distinct;
        continue;
      }
      bool copy = false;
      for (const std::span<const float>& seen : shown) copy = copy || hnsw_detail::same_vector(seen, *v);
      if (!copy) {
        shown.push_back(*v);
        ++distinct;
      }
    }
  }
  if (distinct != 0 && distinct < found.size()) {
    uint64_t product;
    if (__builtin_mul_overflow(ef, uint64_t{found.size()}, &product)) product = UINT64_MAX;
    const uint64_t wider = std::min<uint64_t>(product / distinct, std::max<uint64_t>(size(), 1));
    if (wider > ef) return search<M>(query, k, wider);
  }
  if (found.size() > k) found.resize(k);
  return found;
}

namespace {

// Bit j set for each of the eight distances at d that is not above `bound` (a NaN is not).
inline unsigned within(const float* d, float bound) {
#ifdef __SSE2__
  const __m128 b = _mm_set1_ps(bound);
  const __m128 lo = _mm_cmpngt_ps(_mm_load_ps(d), b), hi = _mm_cmpngt_ps(_mm_load_ps(d + 4), b);
  return static_cast<unsigned>(_mm_movemask_ps(lo) | (_mm_movemask_ps(hi) << 4));
#else
  unsigned bits = 0;
  for (unsigned j = 0; j < 8; ++j) bits |= !(d[j] > bound) ? 1u << j : 0u;
  return bits;
#endif
}

}  // namespace

std::shared_ptr<const RowCodes> HnswSearchIndex::row_codes() const {
  if (!RowCodes::available() || !rows_only() || !all_vectors() || dim_ > RowCodes::kMaxDim) {
    return nullptr;
  }
  return codes_.for_scan(rows_version_, [&] {
    return RowCodes::make(arena_.data(), dim_, ids_.size(), norm_.data());
  });
}

namespace {

struct CodedScratch {
  std::vector<uint32_t> slots;
  std::vector<float> dists;
};

CodedScratch& coded_scratch() {
  thread_local CodedScratch scratch;
  return scratch;
}

}  // namespace

// The rows are read in runs of kScanRun through the run kernels of distance.h. The kept
// entries sit in ascending (distance, id) order; only a distance that beats or ties the last
// kept one pays for an insertion.
template <Metric M>
std::optional<std::vector<Scored<uint64_t>>> HnswSearchIndex::nearest_by_scan(
    std::span<const float> query, size_t count) const {
  if constexpr (M == Metric::L1) {
    return std::nullopt;
  } else {
    if (!rows_only() || !all_vectors() || query.size() != dim_) return std::nullopt;
    std::vector<Scored<uint64_t>> best;
    const size_t n = ids_.size();
    if (count == 0 || n == 0) return best;
    constexpr size_t kScanRun = 256;
    constexpr float kFar = std::numeric_limits<float>::infinity();
    const float query_norm = norm_of_query<M>(query);
    if constexpr (M == Metric::Cosine) {
      // The rows the codes cannot rule out, measured by the kernel the full scan runs.
      if (count <= kCodedCount && count < n) {
        CodedScratch& sc = coded_scratch();
        const std::shared_ptr<const RowCodes> codes = row_codes();
        if (codes && codes->candidates(query, query_norm, count, sc.slots)) {
          sc.dists.resize(sc.slots.size());
          cosine_from_dot_rows(query, query_norm, arena_.data(), dim_, norm_.data(), sc.slots,
                               sc.dists.data());
          std::vector<Scored<uint64_t>> all(sc.slots.size());
          for (size_t j = 0; j < all.size(); ++j) {
            if (sc.dists[j] != sc.dists[j]) return std::nullopt;
            all[j] = {ids_[sc.slots[j]], sc.dists[j]};
          }
          const size_t keep = std::min(count, all.size());
          std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(keep), all.end(),
                            [](const auto& x, const auto& y) {
                              return x.distance < y.distance ||
                                     (x.distance == y.distance && x.id < y.id);
                            });
          all.resize(keep);
          return all;
        }
      }
    }
    // A short last run's group is read whole: the entries past the run are set, and not kept.
    alignas(32) float dists[kScanRun];
    best.reserve(count + 1);
    float bound = std::numeric_limits<float>::infinity();
    bool nan = false;
    for (size_t start = 0; start < n; start += kScanRun) {
      const size_t len = std::min(kScanRun, n - start);
      const float* rows = arena_.data() + start * dim_;
      if (len < kScanRun) std::fill(dists + len, dists + ((len + 7) & ~size_t{7}), kFar);
      if constexpr (M == Metric::L2) {
        l2_distance_sq_run(query, rows, dim_, len, dists);
      } else if constexpr (M == Metric::Dot) {
        dot_product_run(query, rows, dim_, len, dists);
        for (size_t j = 0; j < len; ++j) dists[j] = -dists[j];
      } else {
        cosine_from_dot_run(query, query_norm, rows, dim_, norm_.data() + start, len, dists);
      }
      // Eight at a time, one test for all eight: nearly every group holds none to keep.
      for (size_t g = 0; g < len; g += 8) {
        const unsigned live = len - g >= 8 ? 0xFFu : (1u << (len - g)) - 1;
        for (unsigned bits = within(dists + g, bound) & live; bits != 0; bits &= bits - 1) {
          const size_t j = g + static_cast<size_t>(std::countr_zero(bits));
          const float d = dists[j];
          // An earlier entry of the group may have lowered the bound.
          if (d > bound) continue;
          if (d != d) {
            nan = true;
            continue;
          }
          const Scored<uint64_t> e{ids_[start + j], d};
          auto place = std::upper_bound(best.begin(), best.end(), e, [](const auto& x, const auto& y) {
            return x.distance < y.distance || (x.distance == y.distance && x.id < y.id);
          });
          if (best.size() == count && place == best.end()) continue;
          best.insert(place, e);
          if (best.size() > count) best.pop_back();
          if (best.size() == count) bound = best.back().distance;
        }
      }
    }
    if (nan) return std::nullopt;
    return best;
  }
}

template <Metric M>
bool HnswSearchIndex::meets(uint32_t sought, std::span<const float> query, uint64_t ef) const {
  if (!entry_) return false;
  VisitedMarks& visited = thread_visited();
  HnswSeekingAccess<M> access{{*this, visited, norm_of_query<M>(query)}, sought};
  auto [ep, top] = *entry_;
  for (uint64_t l = top; l >= 1 && !access.met; --l) {
    visited.start(ids_.size());
    auto w = layer_search<M, uint32_t>(access, query, ep, 1, l);
    if (!w.empty()) ep = w.front().id;
  }
  if (access.met) return true;
  visited.start(ids_.size());
  layer_search<M, uint32_t>(access, query, ep, ef, 0);
  return access.met;
}

template <Metric M>
std::optional<std::vector<Scored<uint64_t>>> HnswSearchIndex::search_passing(
    std::span<const float> query, size_t k, uint64_t ef, std::span<const uint64_t> passes,
    uint64_t budget) const {
  using E = Scored<uint32_t>;
  std::vector<Scored<uint64_t>> out;
  if (!entry_) return out;
  auto [ep, top] = *entry_;
  const std::optional<std::span<const float>> ev = vec(ep);
  if (!ev) return out;
  const float query_norm = norm_of_query<M>(query);
  float dist = metric_distance<M>(query, *ev);
  ep = descend<M>(query, query_norm, ep, dist, top);
  if (dist != dist) return std::nullopt;
  auto passing = [&](uint32_t s) {
    const size_t word = s / 64;
    return word < passes.size() && ((passes[word] >> (s % 64)) & 1) != 0;
  };
  ef = std::max<uint64_t>(ef, std::max<size_t>(k, 1));
  QueryScratch& sc = query_scratch();
  VisitedMarks& visited = sc.visited;
  visited.start(ids_.size());
  const size_t width = stride0_ - 1;
  sc.fit(width);
  const uint64_t* ids = ids_.data();
  auto key = [ids](uint32_t s) { return ids[s]; };
  using Key = decltype(key);
  const hnsw_detail::CandidateRank<Key> nearer{key};
  const hnsw_detail::ResultRank<Key> farther{key};
  // The candidates are every node admitted, passing or not; the results only passing ones.
  // Until ef pass every node met is admitted, so the candidates may grow past ef.
  std::vector<E>& cand_store = sc.candidates;
  if (cand_store.size() < width + 1) cand_store.resize(2 * width + 1);
  std::vector<E>& res_store = sc.found;
  const size_t room = static_cast<size_t>(std::min<uint64_t>(ef, ids_.size())) + 1;
  if (res_store.size() < room) res_store.resize(room);
  E* cand = cand_store.data();
  E* res = res_store.data();
  size_t cand_n = 0, res_n = 0;
  uint16_t* marks = visited.marks.data();
  const uint16_t epoch = visited.epoch;
  marks[ep] = epoch;
  hnsw_detail::heap_push(cand, cand_n++, E{ep, dist}, nearer);
  if (passing(ep)) hnsw_detail::heap_push(res, res_n++, E{ep, dist}, farther);
  uint32_t* fresh = sc.ids.data();
  float* dists = sc.dists.data();
  uint64_t measured = 1;
  while (cand_n != 0) {
    const E c = hnsw_detail::heap_pop(cand, cand_n--, nearer);
    if (res_n >= ef && c.distance > res[0].distance) break;
    const size_t n = expand<M>(query, query_norm, c.id, marks, epoch, fresh, sc.vecs.data(), dists);
    measured += n;
    if (measured > budget) return std::nullopt;
    if (cand_store.size() < cand_n + n) {
      cand_store.resize(2 * (cand_n + n));
      cand = cand_store.data();
    }
    for (size_t j = 0; j < n; ++j) {
      const float d = dists[j];
      if (d != d) return std::nullopt;
      if (res_n < ef || res[0].distance > d) {
        prefetch_list(fresh[j]);
        hnsw_detail::heap_push(cand, cand_n++, E{fresh[j], d}, nearer);
        if (passing(fresh[j])) {
          hnsw_detail::heap_push(res, res_n++, E{fresh[j], d}, farther);
          if (res_n > ef) hnsw_detail::heap_pop(res, res_n--, farther);
        }
      }
    }
  }
  out.resize(res_n);
  for (size_t i = 0; i < res_n; ++i) out[i] = {ids[res[i].id], res[i].distance};
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return x.distance < y.distance || (x.distance == y.distance && x.id < y.id);
  });
  if (out.size() > k) out.resize(k);
  return out;
}

#define QV_INSTANTIATE(M)                                                                      \
  template std::vector<Scored<uint64_t>> HnswSearchIndex::search<M>(std::span<const float>,   \
                                                                    size_t, uint64_t) const;  \
  template std::vector<Scored<uint64_t>> HnswSearchIndex::search_counting_copies_once<M>(     \
      std::span<const float>, size_t, uint64_t) const;                                        \
  template std::optional<std::vector<Scored<uint64_t>>> HnswSearchIndex::search_passing<M>(   \
      std::span<const float>, size_t, uint64_t, std::span<const uint64_t>, uint64_t) const;   \
  template std::vector<Scored<uint64_t>> HnswSearchIndex::search_level<M>(                    \
      std::span<const float>, uint32_t, uint64_t, uint64_t) const;                            \
  template bool HnswSearchIndex::meets<M>(uint32_t, std::span<const float>, uint64_t) const; \
  template std::optional<std::vector<Scored<uint64_t>>> HnswSearchIndex::nearest_by_scan<M>(   \
      std::span<const float>, size_t) const;                                                 \
  template void HnswSearchIndex::measure_slots<M>(std::span<const float>, float,              \
                                                  std::span<const uint32_t>,                   \
                                                  std::span<const float>*, float*) const;
QV_INSTANTIATE(Metric::Cosine)
QV_INSTANTIATE(Metric::L2)
QV_INSTANTIATE(Metric::Dot)
QV_INSTANTIATE(Metric::L1)
#undef QV_INSTANTIATE

}  // namespace qv
