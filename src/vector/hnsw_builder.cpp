#include "vector/hnsw_builder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/pool_handoff.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/enumerable_thread_specific.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/partitioner.h"
#include "oneapi/tbb/task_arena.h"
#include "vector/pruned_list.h"
#include "vector/visited_marks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qv {

void FlatVectors::add(uint64_t id, std::span<const float> vector) {
  if (vector.empty()) {
    if (dim_ == 0) {
      pending_empty_.push_back(id);
    } else {
      ++skipped_;
    }
    return;
  }
  if (dim_ == 0) {
    dim_ = vector.size();
    ids_.reserve(expected_);
    values_.reserve(expected_ * dim_);
  }
  if (vector.size() != dim_) {
    ++skipped_;
    return;
  }
  ids_.push_back(id);
  values_.insert(values_.end(), vector.begin(), vector.end());
}

std::vector<uint64_t> FlatVectors::ids() const { return dim_ == 0 ? pending_empty_ : ids_; }

namespace {

// ---------------------------------------------------------------------------------------------
// Serial build

template <Metric M>
HnswGraph build_serial(const VectorMap& map) {
  // Vectors whose length differs from the field's dimension are refused at input; any that
  // slip through stay out of the graph here too, as in the parallel build.
  size_t dim = 0;
  for (const auto& [id, v] : map.map()) {
    if (!v.empty()) {
      dim = v.size();
      break;
    }
  }
  HnswGraph g = HnswGraph::with_m(HnswBuilder::kSerialM);
  for (const auto& [id, v] : map.map()) {
    if (v.size() != dim) continue;
    g.insert<M>(map, id, HnswBuilder::kSerialEfConstruction);
  }
  return g;
}

// ---------------------------------------------------------------------------------------------
// Parallel build

// A reader-writer spin lock over one word of the caller's, with the poison flag of a lock whose
// writer failed while holding it. The word lives beside the data it guards (a node's level-0
// list), so taking the lock brings that data's cache line along. Contention is per node and
// short, so spinning beats a kernel wait; after a while the waiter yields so that an
// oversubscribed machine still makes progress.
class NodeLock {
 public:
  explicit NodeLock(uint32_t& word) : state_(word) {}

  void lock_shared() {
    for (unsigned spins = 0;; ++spins) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      check(s);
      if (!(s & kWriter) && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed)) {
        return;
      }
      backoff(spins);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

  void lock() {
    for (unsigned spins = 0;; ++spins) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      check(s);
      if ((s & ~kPoison) == 0 &&
          state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      backoff(spins);
    }
  }
  void unlock() { state_.fetch_and(~kWriter, std::memory_order_release); }
  void poison() { state_.fetch_or(kPoison, std::memory_order_release); }
  // Fatal when a writer failed while holding the lock.
  void check() const { check(state_.load(std::memory_order_relaxed)); }

  static void backoff(unsigned spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kPoison = 1u << 30;

  static void check(uint32_t s) {
    if (s & kPoison) fatal("quorvel: HNSW build lock poisoned by a failed insertion");
  }

  std::atomic_ref<uint32_t> state_;
};

// Lock guards that are no-ops on the serial path, where no lock is taken.
class ReadGuard {
 public:
  ReadGuard(uint32_t& word, bool on) : l_(word), on_(on) {
    if (on_) l_.lock_shared();
  }
  ~ReadGuard() {
    if (on_) l_.unlock_shared();
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  NodeLock l_;
  bool on_;
};

// A writer that leaves by an exception poisons the lock: the data it guards may be half done.
// With a `version` word the data is also read without the lock (BuildLists::copy): the word is
// odd while the writer holds the lock and moves on by two with every write, so a reader that
// saw it even and unchanged around its copy read no write half done. A failed writer leaves it
// odd, and the readers waiting on it find the lock poisoned.
class WriteGuard {
 public:
  WriteGuard(uint32_t& word, bool on, uint32_t* version = nullptr)
      : l_(word), on_(on), version_(on ? version : nullptr),
        exceptions_(std::uncaught_exceptions()) {
    if (!on_) return;
    l_.lock();
    if (version_ != nullptr) {
      std::atomic_ref<uint32_t> v(*version_);
      v.store(v.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
    }
  }
  ~WriteGuard() {
    if (!on_) return;
    if (std::uncaught_exceptions() > exceptions_) {
      l_.poison();
    } else if (version_ != nullptr) {
      std::atomic_ref<uint32_t> v(*version_);
      v.store(v.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    l_.unlock();
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  NodeLock l_;
  bool on_;
  uint32_t* version_;
  int exceptions_;
};

// An array of plain values on the search arrays' pages whose allocation writes nothing: its
// owner writes each place before reading it, on the pool, where a vector would first fill it on
// the calling thread.
template <class T>
class UnfilledArray {
 public:
  UnfilledArray() = default;
  explicit UnfilledArray(size_t n) : n_(n), p_(n == 0 ? nullptr : Alloc().allocate(n)) {}
  ~UnfilledArray() {
    if (p_ != nullptr) Alloc().deallocate(p_, n_);
  }
  UnfilledArray(UnfilledArray&& o) noexcept
      : n_(std::exchange(o.n_, 0)), p_(std::exchange(o.p_, nullptr)) {}
  UnfilledArray& operator=(UnfilledArray&& o) noexcept {
    std::swap(n_, o.n_);
    std::swap(p_, o.p_);
    return *this;
  }
  T* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  using Alloc = LargePageArrayAllocator<T>;
  size_t n_ = 0;
  T* p_ = nullptr;
};

// Every node's neighbour lists during a build, with every node's lock word. Level 0, which every
// insertion's search walks, sits in one flat array: per node its lock word, its version word
// (WriteGuard), its list length and room for the most indices a level-0 list can hold: m0 + 1,
// as a back-link past the bound goes in before the re-choice (link_to, link_own). The smaller
// the block, the more of the lists stay in the core's caches. The block begins with a copy of
// the node's vector: a search measures a node's vector and then reads its list, and with both
// side by side the node costs it one region of memory instead of two far apart (the build's
// working set outgrows a core's cache from a few thousand vectors on). The levels above, which
// few nodes have, lie in a flat array of their own; every level lies in vectors when m0 is too
// large for a fixed slot to be worth its memory (the blocks then hold no vector either). A list
// last set by a re-choice also records how many of its members the heuristic kept
// (pruned_list.h; in the flat arrays, in the high half of its length word) and their distances
// from the node, so that the next back-link places its member; any other change forgets it. A
// level-0 list outside the flat array keeps no record.
class BuildLists {
 public:
  // `vectors` holds levels.size() vectors of `dim` values each. Lists above level 0 hold up to
  // m members, level 0's up to m0, and each one more while a re-choice brings it back.
  BuildLists(std::span<const uint64_t> levels, uint64_t m, uint64_t m0,
             std::span<const float> vectors, size_t dim)
      : levels_(levels) {
    const size_t n = levels.size();
    inline0_ = m0 <= kInlineM0;
    cap0_ = inline0_ ? m0 + 1 : 0;
    // Vectors and blocks start on cache lines, so that a vector of 64 bytes' multiple takes no
    // line more than it fills.
    constexpr size_t kLine = 64 / sizeof(uint32_t);
    auto lines = [](size_t words) { return (words + kLine - 1) / kLine * kLine; };
    head_ = inline0_ && dim > 0 ? lines(dim) : 0;
    stride_ = head_ == 0 ? kHead + cap0_ : lines(head_ + kHead + cap0_);
    storage_ = UnfilledArray<std::byte>((n * stride_ + kLine) * sizeof(uint32_t));
    const auto at = reinterpret_cast<uintptr_t>(storage_.data());
    words_ = reinterpret_cast<uint32_t*>(storage_.data() + (-at & 63));
    m0_ = inline0_ ? m0 : 0;
    // Written only by a re-choice before kept() lets any of it be read.
    dists0_ = UnfilledArray<float>(n * m0_);
    if (inline0_) {
      // m is at most m0, so capu_ fits the length word as cap0_ does. Each run takes whole
      // cache lines: the top levels' few lists are read by every insertion, and a write to
      // another node's list on the same line would send it from core to core.
      m_ = m;
      capu_ = m + 1;
      ustride_ = lines(1 + capu_);
      upper_first_.resize(n);
      uint32_t runs = 0;
      for (size_t i = 0; i < n; ++i) {
        upper_first_[i] = runs;
        runs += static_cast<uint32_t>(levels[i]);
      }
      upper_.assign(size_t{runs} * ustride_ + kLine, 0);
      const auto upper_at = reinterpret_cast<uintptr_t>(upper_.data());
      upper_words_ = upper_.data() + (-upper_at & 63) / sizeof(uint32_t);
      upper_dists_.resize(size_t{runs} * m_);
    } else {
      other_.resize(n);
    }
    // Each block is written once, whole, on the pool: filled on the calling thread, the blocks
    // (and the first touch of each of their pages, which the system clears first) kept the
    // pool waiting some 6 to 30 ms over 30,000 vectors of 64.
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      PoolHandoff::Task task(handoff);
      for (size_t i = r.begin(); i < r.end(); ++i) {
        uint32_t* block = words_ + i * stride_;
        if (head_ != 0) std::memcpy(block, vectors.data() + i * dim, dim * sizeof(float));
        const size_t from = head_ != 0 ? dim : 0;
        std::memset(block + from, 0, (stride_ - from) * sizeof(uint32_t));
        if (!inline0_) other_[i].resize(levels[i] + 1);
      }
    });
    handoff.joined();
  }

  // Where node i's vector lies, `row_stride` floats after node i - 1's; none when the blocks
  // hold no vectors.
  const float* rows() const {
    return head_ == 0 ? nullptr : reinterpret_cast<const float*>(words_);
  }
  size_t row_stride() const { return stride_; }

  uint32_t& lock_word(uint32_t i) { return block(i)[0]; }
  // The version word of node i's lists, which every write to any of them moves on (WriteGuard);
  // none when they lie outside the flat arrays, where copy() cannot read them.
  uint32_t* version_word(uint32_t i) {
    return inline0_ ? block(i) + 1 : nullptr;
  }
  // Copies node i's list at level l, where version_word has one, into `out` while writers may
  // change it: readers take no lock, so they never write the lock's cache line and never wait
  // for each other. Level 0's lists are the searches' hottest, and the few lists of the top
  // levels are read by every insertion's descent. The copy is retried until no write
  // overlapped it.
  void copy(uint32_t i, uint64_t l, std::vector<uint32_t>& out) {
    uint32_t* block = this->block(i);
    uint32_t* run = this->run(i, l);
    const uint32_t cap = static_cast<uint32_t>(l == 0 ? cap0_ : capu_);
    std::atomic_ref<uint32_t> version(block[1]);
    for (unsigned spins = 0;; ++spins) {
      const uint32_t before = version.load(std::memory_order_acquire);
      if (before & 1) {
        NodeLock(block[0]).check();
        NodeLock::backoff(spins);
        continue;
      }
      const uint32_t len = std::min<uint32_t>(
          std::atomic_ref<uint32_t>(run[0]).load(std::memory_order_relaxed) & kLengthMask,
          cap);
      out.resize(len);
      for (uint32_t k = 0; k < len; ++k) {
        out[k] = std::atomic_ref<uint32_t>(run[1 + k]).load(std::memory_order_relaxed);
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (version.load(std::memory_order_relaxed) == before) return;
    }
  }
  // A hint that node i's list at level l is about to be read: its lock word, length and first
  // members (a bound of 32 in all) share the block's first three cache lines. Always inlined,
  // or GCC drops the call (a function that only prefetches counts as one without effects).
  [[gnu::always_inline]] void prefetch(uint32_t i, uint64_t l) const {
    if (l != 0 || !inline0_) return;
    const char* p = reinterpret_cast<const char*>(block(i));
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 128);
  }
  // The same for a back-link into node i's list at level l, which also reads the distances the
  // list's last re-choice recorded.
  [[gnu::always_inline]] void prefetch_link(uint32_t i, uint64_t l) const {
    if (l != 0 || !inline0_) return;
    prefetch(i, l);
    const char* d = reinterpret_cast<const char*>(dists0_.data() + size_t{i} * m0_);
    for (size_t off = 0; off < m0_ * sizeof(float); off += 64) __builtin_prefetch(d + off);
  }
  // For hints: calls f on each kept member of node i's level-0 list when the list holds `full`
  // members and a re-choice set it. Read while writers may change it, unchecked: it may mix two
  // states of the list, yet every word ever stored in it names a node.
  template <class F>
  [[gnu::always_inline]] void for_kept_hint(uint32_t i, uint64_t full, F&& f) const {
    if (!inline0_) return;
    uint32_t* p = run(i, 0);
    const uint32_t w = std::atomic_ref<uint32_t>(*p).load(std::memory_order_relaxed);
    if ((w & kLengthMask) != full || (w >> 16) == 0) return;
    const uint32_t kept = std::min<uint32_t>((w >> 16) - 1, static_cast<uint32_t>(full));
    for (uint32_t t = 0; t < kept; ++t) {
      f(std::atomic_ref<uint32_t>(p[1 + t]).load(std::memory_order_relaxed));
    }
  }
  bool has(uint32_t i, uint64_t l) const { return l <= levels_[i]; }
  size_t num_levels(uint32_t i) const { return levels_[i] + 1; }

  // The list of node i at level l, which it has; the caller holds node i's lock as needed.
  std::span<const uint32_t> list(uint32_t i, uint64_t l) const {
    if (inline0_) {
      const uint32_t* p = run(i, l);
      return {p + 1, *p & kLengthMask};
    }
    return other_[i][l].ids;
  }
  // How many members of the list the re-choice that set it kept; none when something else
  // changed it last (or it is a level-0 list outside the flat array, which keeps no record).
  std::optional<uint32_t> kept(uint32_t i, uint64_t l) const {
    if (l == 0 && !inline0_) return std::nullopt;
    const uint32_t w = inline0_ ? *run(i, l) >> 16 : other_[i][l].kept;
    if (w == 0) return std::nullopt;
    return w - 1;
  }
  // Writes to a list in the flat arrays are atomic (relaxed): lock-free readers may copy it
  // meanwhile, and drop that copy when the version word shows the write.
  void push(uint32_t i, uint64_t l, uint32_t x) {
    if (inline0_) {
      uint32_t* p = run(i, l);
      const uint32_t len = *p & kLengthMask;
      if (len == (l == 0 ? cap0_ : capu_)) fatal("quorvel: HNSW build list overflow");
      std::atomic_ref<uint32_t>(p[1 + len]).store(x, std::memory_order_relaxed);
      std::atomic_ref<uint32_t>(*p).store(len + 1, std::memory_order_relaxed);
      return;
    }
    OtherList& o = other_[i][l];
    o.ids.push_back(x);
    o.kept = 0;
  }
  // The distances from node i of the members of its list at level l, in list order, as the
  // re-choice that set the list gave them: empty when `kept` has none.
  std::span<const float> dists(uint32_t i, uint64_t l) const {
    if (!kept(i, l)) return {};
    if (!inline0_) return other_[i][l].dists;
    return {dists_at(i, l), list(i, l).size()};
  }
  // Replaces the list with `xs`, which holds at most the list's bound, of which the re-choice
  // kept the first `kept`; `ds` holds their distances from node i.
  void assign(uint32_t i, uint64_t l, std::span<const uint32_t> xs, uint32_t kept,
              std::span<const float> ds) {
    if (inline0_) {
      std::copy(ds.begin(), ds.end(), dists_at(i, l));
      uint32_t* p = run(i, l);
      std::atomic_ref<uint32_t>(*p).store(static_cast<uint32_t>(xs.size()) | ((kept + 1) << 16),
                                          std::memory_order_relaxed);
      for (size_t k = 0; k < xs.size(); ++k) {
        std::atomic_ref<uint32_t>(p[1 + k]).store(xs[k], std::memory_order_relaxed);
      }
      return;
    }
    OtherList& o = other_[i][l];
    o.ids.assign(xs.begin(), xs.end());
    o.dists.assign(ds.begin(), ds.end());
    o.kept = kept + 1;
  }

 private:
  // cap0_ = 2 * kInlineM0 + 1 fits the low half of the length word.
  static constexpr uint64_t kInlineM0 = 256;
  // Lock word, version word, length word.
  static constexpr size_t kHead = 3;
  static constexpr uint32_t kLengthMask = 0xFFFF;
  uint32_t* block(uint32_t i) const { return words_ + size_t{i} * stride_ + head_; }
  // The length word of node i's list at level l, its members after it (inline0_ only).
  uint32_t* run(uint32_t i, uint64_t l) const {
    if (l == 0) return block(i) + kHead - 1;
    return upper_words_ + (size_t{upper_first_[i]} + l - 1) * ustride_;
  }
  float* dists_at(uint32_t i, uint64_t l) const {
    if (l == 0) return dists0_.data() + size_t{i} * m0_;
    return const_cast<float*>(upper_dists_.data()) + (size_t{upper_first_[i]} + l - 1) * m_;
  }

  std::span<const uint64_t> levels_;
  bool inline0_ = true;
  uint64_t cap0_ = 0;
  // Words per node, and where in them its lock word lies (its vector comes first).
  size_t stride_ = 0;
  size_t head_ = 0;
  // Per node room for m0 distances of its level-0 list, kept apart from the lists that the
  // searches read: only a writer reads them, under the node's lock (on large pages too: a
  // back-link reads them at random places).
  uint64_t m0_ = 0;
  UnfilledArray<float> dists0_;
  // Read at random places by every search: on large pages (see large_page_arrays.h). Bytes, in
  // which the vectors' floats and the lists' words each lie in their own places; `words_` is
  // the first line of them.
  UnfilledArray<std::byte> storage_;
  uint32_t* words_ = nullptr;
  // With level 0 in the blocks, the lists above it lie in place too, so that copy() reads them
  // as it reads level 0's: node i's list at level l is run upper_first_[i] + l - 1 of
  // `upper_words_`, ustride_ words each, its length word as level 0's (kept + 1 in the high
  // half) and room for capu_ members; the distances its last re-choice recorded are run
  // upper_first_[i] + l - 1 of `upper_dists_`, m_ each.
  uint64_t m_ = 0;
  uint64_t capu_ = 0;
  size_t ustride_ = 0;
  std::vector<uint32_t> upper_first_;
  std::vector<uint32_t> upper_;
  uint32_t* upper_words_ = nullptr;
  std::vector<float> upper_dists_;
  // Without (m0 past kInlineM0), every list of node i is other_[i][l], with the record of the
  // re-choice that set it last (kept + 1 in `kept`, 0 when something else changed it since).
  struct OtherList {
    std::vector<uint32_t> ids;
    std::vector<float> dists;
    uint32_t kept = 0;
  };
  std::vector<std::vector<OtherList>> other_;
};

// The entry point: its node and level in one word, which every insertion reads and the rare
// insertion of a new top level moves on. It is read without a lock: behind one, every
// insertion wrote the lock's word twice, and that line went from core to core with every
// read. It lies on a line of its own, so that no move costs the other threads the fields they
// read beside it. A level fits 32 bits: draw_level's levels stay below 64.
class alignas(64) BuildEntry {
 public:
  uint32_t node() const { return static_cast<uint32_t>(read()); }
  uint64_t level() const { return read() >> 32; }
  // Both from one read.
  std::pair<uint32_t, uint64_t> get() const {
    const uint64_t w = read();
    return {static_cast<uint32_t>(w), w >> 32};
  }
  void set(uint32_t node, uint64_t level) {
    word_.store(pack(node, level), std::memory_order_release);
  }
  // Node i at `level` becomes the entry point unless one at that level or higher is already.
  void raise(uint32_t node, uint64_t level) {
    uint64_t w = read();
    while ((w >> 32) < level &&
           !word_.compare_exchange_weak(w, pack(node, level), std::memory_order_release,
                                        std::memory_order_acquire)) {
    }
  }

 private:
  static uint64_t pack(uint32_t node, uint64_t level) { return level << 32 | node; }
  uint64_t read() const { return word_.load(std::memory_order_acquire); }
  std::atomic<uint64_t> word_{0};
};

struct BuildContext {
  // Vector i's dim values at rows + i * stride: the lists' blocks (BuildLists), or the input.
  const float* rows = nullptr;
  size_t stride = 0;
  size_t dim = 0;
  size_t n = 0;
  std::vector<uint64_t> levels;
  std::optional<BuildLists> lists;
  BuildEntry entry;
  uint64_t ef_construction = 0;
  uint64_t m = 0;
  uint64_t m0 = 0;
  bool locked = false;
  tbb::enumerable_thread_specific<VisitedMarks> visited;
  // Of a cosine build, cosine_norm of every node's vector: a pair is measured as the graph
  // measures it, the dot product finished with both norms, so the distances the build records
  // are the ones the graph would measure, bit for bit, at the cost of a dot product.
  std::vector<float> norms;

  std::span<const float> vec(uint32_t i) const { return {rows + size_t{i} * stride, dim}; }

  // The norm last looked up, by the address of its vector: a caller measures one vector against
  // many in a row, and finding a vector's node takes a division.
  struct NormCache {
    const float* at = nullptr;
    float norm = 0.0f;
  };

  // out[j] = metric_distance<M>(a, vecs[j]), vecs[j] being node ids[j]'s vector and `a` any
  // node's vector (or, should it lie elsewhere, any vector of the build's length). The vectors
  // are read by node from the build's array through the row kernels, whose values are the
  // single-pair ones, with no view per vector; a cosine pair's product is finished in the same
  // pass (cosine_from_dot_rows): a group of fewer than eight repeats a row it has in the cache,
  // which costs less than the calls of a separate pass of fours and single pairs and then the
  // finish.
  template <Metric M>
  void measure(std::span<const float> a, std::span<const uint32_t> ids,
               std::span<const std::span<const float>> vecs, float* out, NormCache& cache) const {
    if (a.size() == dim && dim > 0) {
      if constexpr (M == Metric::Cosine) {
        if (!norms.empty()) {
          if (a.data() != cache.at) {
            cache.at = a.data();
            cache.norm = norm_of(a);
          }
          cosine_from_dot_rows(a, cache.norm, rows, stride, norms.data(), ids, out);
          return;
        }
      } else if constexpr (M == Metric::L2) {
        l2_distance_sq_rows(a, rows, stride, ids, out);
        return;
      } else if constexpr (M == Metric::Dot) {
        dot_product_rows(a, rows, stride, ids, out);
        for (size_t j = 0; j < ids.size(); ++j) out[j] = -out[j];
        return;
      }
    }
    metric_distances<M>(a, vecs, out);
  }

 private:
  float norm_of(std::span<const float> a) const {
    const auto base = reinterpret_cast<uintptr_t>(rows);
    const auto at = reinterpret_cast<uintptr_t>(a.data());
    const size_t row_bytes = stride * sizeof(float);
    if (at >= base && (at - base) % row_bytes == 0 && (at - base) / row_bytes < n) {
      return norms[(at - base) / row_bytes];
    }
    return cosine_norm(a);
  }
};

// One thread's view of the build for a layer search: neighbour lists are copied out under the
// node's read lock and examined after it is released.
template <Metric M>
struct BuildAccess {
  BuildAccess(BuildContext& c, VisitedMarks& v) : ctx(c), visited(v) {}

  BuildContext& ctx;
  VisitedMarks& visited;
  std::vector<uint32_t> copy;
  // The insertion's working arrays, kept across the thread's insertions so that one allocates
  // only the lists it keeps.
  std::vector<Scored<uint32_t>> found;
  std::vector<std::span<const float>> vecs;
  std::vector<float> dists;
  PruneScratch prune;
  std::vector<uint32_t> selected;
  // A node's own list with its selections (link_own).
  std::vector<uint32_t> own;
  std::vector<uint32_t> kept;
  std::vector<float> kept_dists;
  // A round node's earlier nodes as candidates, and its candidates merged with them.
  std::vector<Scored<uint32_t>> earlier;
  std::vector<Scored<uint32_t>> merged;
  std::vector<uint32_t> ids;
  // A layer search's sorted array (pool_search_into) and one expansion's fresh members.
  std::vector<Scored<uint32_t>> pool;
  std::vector<uint32_t> fresh_ids;
  std::vector<std::span<const float>> fresh_vecs;
  std::vector<float> fresh_dists;

  std::optional<std::span<const float>> vector(uint32_t i) const { return ctx.vec(i); }
  std::span<const uint32_t> list(uint32_t i, uint64_t level) {
    BuildLists& lists = *ctx.lists;
    // Every node has level 0; asking would read the node's level, at a random place, per
    // expansion.
    if (level != 0 && !lists.has(i, level)) return {};
    // Without locks no list changes while a search reads it: one thread's insertion searches
    // before it links, and a round links only once its searches are done.
    if (!ctx.locked) return lists.list(i, level);
    if (lists.version_word(i) != nullptr) {
      lists.copy(i, level, copy);
      return copy;
    }
    ReadGuard g(lists.lock_word(i), true);
    const std::span<const uint32_t> src = lists.list(i, level);
    copy.assign(src.begin(), src.end());
    return copy;
  }
  bool visit(uint32_t i) { return visited.visit(i); }
  void prefetch_ids(std::span<const uint32_t>) const {}
  void prefetch(std::span<const float> v) const { prefetch_vector(v); }
  // Every node has its vector, so the fresh members of a list are the ones not visited yet;
  // writing them straight into the search's arrays spares a push per member.
  // Whether a member was met before follows no pattern, so the marks are read without a branch:
  // every member is written and only a fresh one is counted, and the loads of the marks run
  // ahead instead of waiting on a mispredicted jump each. What the loops read is taken into
  // locals first: their stores of marks and views could alias the epoch and the context's
  // sizes, which the compiler would otherwise load again per member.
  size_t fresh(std::span<const uint32_t> list, uint32_t* ids, std::span<const float>* vecs) {
    uint16_t* const marks = visited.marks.data();
    const uint16_t epoch = visited.epoch;
    size_t n = 0;
    for (uint32_t u : list) {
      const bool met = marks[u] == epoch;
      marks[u] = epoch;
      ids[n] = u;
      n += met ? 0 : 1;
    }
    const float* const rows = ctx.rows;
    const size_t stride = ctx.stride;
    const size_t dim = ctx.dim;
    [[maybe_unused]] const float* const norms = ctx.norms.data();
    for (size_t j = 0; j < n; ++j) {
      const std::span<const float> v(rows + size_t{ids[j]} * stride, dim);
      // The first two lines of each: asked for all at once, the lines of a whole list of long
      // vectors overfill the core's queue of misses and the asking stalls (64 values measured
      // about 4 % faster so); the hardware fetches the lines that follow.
      __builtin_prefetch(v.data());
      if (dim > 16) __builtin_prefetch(v.data() + 16);
      if constexpr (M == Metric::Cosine) __builtin_prefetch(norms + ids[j]);
      vecs[j] = v;
    }
    return n;
  }
  void prefetch_list(uint32_t i, uint64_t level) const { ctx.lists->prefetch(i, level); }
  void measure(std::span<const float> q, std::span<const uint32_t> ids,
               std::span<const std::span<const float>> vecs, float* out) {
    ctx.measure<M>(q, ids, vecs, out, norm);
  }
  // A member's vector to a list's re-choice (pruned_list.h), which measures through `measure`.
  struct Members {
    const BuildContext& ctx;
    BuildContext::NormCache& norm;
    std::span<const float> operator()(uint32_t y) const { return ctx.vec(y); }
    void measure(std::span<const float> a, std::span<const uint32_t> ids,
                 std::span<const std::span<const float>> vecs, float* out) const {
      ctx.measure<M>(a, ids, vecs, out, norm);
    }
  };
  BuildContext::NormCache norm;
};

// Node s's list at level lc takes x (unless it holds it already); a list that passes its bound
// is re-chosen with the selection heuristic over its members, nearest first (ties in list
// order). Keeping merely the `bound` nearest would drop the long links between dense regions:
// on clustered data whole clusters become unreachable and recall stops rising with ef. A list
// that a re-choice set has x placed among its members (pruned_list.h), with the same outcome.
template <Metric M>
void link_to(BuildContext& ctx, uint32_t s, uint64_t lc, uint32_t x, BuildAccess<M>& access) {
  BuildLists& lists = *ctx.lists;
  if (!lists.has(s, lc)) return;
  const uint64_t bound = lc == 0 ? ctx.m0 : ctx.m;
  WriteGuard g(lists.lock_word(s), ctx.locked, lists.version_word(s));
  const std::span<const uint32_t> list = lists.list(s, lc);
  if (std::find(list.begin(), list.end(), x) != list.end()) return;
  if (list.size() < bound) {
    lists.push(s, lc, x);
    return;
  }
  const typename BuildAccess<M>::Members vec{ctx, access.norm};
  const std::span<const float> sv = ctx.vec(s);
  std::vector<uint32_t>& kept = access.kept;
  std::vector<float>& kept_dists = access.kept_dists;
  if (const std::optional<uint32_t> k = lists.kept(s, lc); k && list.size() == bound) {
    if (const auto placed = place_member<M>(sv, list, *k, x, bound, vec, kept, access.prune,
                                            lists.dists(s, lc), &kept_dists)) {
      lists.assign(s, lc, kept, *placed, kept_dists);
      return;
    }
  }
  lists.push(s, lc, x);
  const uint32_t k =
      choose_list<M>(sv, lists.list(s, lc), bound, vec, kept, access.prune, &kept_dists, s);
  lists.assign(s, lc, kept, k, kept_dists);
}

// Node i's list at lc takes its own selections. In a concurrent build it may hold back-links
// already (an insertion whose search began at node i, through a level above, chose it); past
// the bound, the whole is re-chosen at once, as a back-link past it is, so that no list ever
// holds more than its bound and one (the room BuildLists keeps).
template <Metric M>
void link_own(BuildContext& ctx, uint32_t i, uint64_t lc, std::span<const uint32_t> selected,
              BuildAccess<M>& access) {
  BuildLists& lists = *ctx.lists;
  WriteGuard g(lists.lock_word(i), ctx.locked, lists.version_word(i));
  const std::span<const uint32_t> held = lists.list(i, lc);
  if (held.empty()) {
    for (uint32_t s : selected) {
      const std::span<const uint32_t> own = lists.list(i, lc);
      if (std::find(own.begin(), own.end(), s) == own.end()) lists.push(i, lc, s);
    }
    return;
  }
  std::vector<uint32_t>& own = access.own;
  own.assign(held.begin(), held.end());
  const size_t had = own.size();
  for (uint32_t s : selected) {
    if (std::find(own.begin(), own.end(), s) == own.end()) own.push_back(s);
  }
  const uint64_t bound = lc == 0 ? ctx.m0 : ctx.m;
  if (own.size() <= bound) {
    for (size_t k = had; k < own.size(); ++k) lists.push(i, lc, own[k]);
    return;
  }
  const typename BuildAccess<M>::Members vec{ctx, access.norm};
  const uint32_t k = choose_list<M>(ctx.vec(i), own, bound, vec, access.kept, access.prune,
                                    &access.kept_dists, i);
  lists.assign(i, lc, access.kept, k, access.kept_dists);
}

// The greedy descent of an insertion of q at `level` from the entry point through the levels
// above its own: moves to any strictly nearer neighbour, rescanning from the new node until
// nothing nearer is listed. Returns the node it ends on and the entry point's level.
template <Metric M>
std::pair<uint32_t, uint64_t> descend(BuildContext& ctx, std::span<const float> q, uint64_t level,
                                      BuildAccess<M>& access) {
  const auto [entry_node, top] = ctx.entry.get();
  uint32_t cur = entry_node;
  float d = metric_distance<M>(q, ctx.vec(cur));

  std::vector<std::span<const float>>& descent_vecs = access.vecs;
  std::vector<float>& descent_dists = access.dists;
  for (uint64_t l = top; l > level; --l) {
    bool changed = true;
    while (changed) {
      changed = false;
      const std::span<const uint32_t> list = access.list(cur, l);
      // The distances to q do not depend on cur, so they are taken as one batch.
      descent_vecs.clear();
      for (uint32_t x : list) descent_vecs.push_back(ctx.vec(x));
      descent_dists.resize(list.size());
      access.measure(q, list, descent_vecs, descent_dists.data());
      for (size_t t = 0; t < list.size(); ++t) {
        const uint32_t x = list[t];
        const float dx = descent_dists[t];
        if (dx < d) {
          d = dx;
          cur = x;
          changed = true;
        }
      }
    }
  }
  return {cur, top};
}

// The ef-bounded best-first search of one layer (layer_search_into's rule) over one array kept
// sorted by distance, in place of its two heaps: the candidates still to expand are the entries
// not yet expanded, which is the same set. The heap search's candidate heap also holds what the
// result heap let go, but such an entry lies farther than every result, so meeting it nearest
// is meeting the stop; the array expands the same nodes in the same order and stops at the same
// point. The answer comes out sorted, where the heaps' result array was sorted after;
// a pop and a push of a heap of ef entries cost more than moving the entries behind a new one
// down one place. The top bit of an entry's id marks it expanded, so node indices stay below
// 2^31 (build_search_into takes the heaps above that).
constexpr uint32_t kExpanded = 1u << 31;

// False, with `out` unspecified, when a distance is NaN or two entries' distances tie: the heaps
// order those in a way of their own (a tie by the larger id, in the candidates, and by where
// each entry lies in the result heap), and the caller runs the search through them, so that the
// build's graph is the heap search's in every case.
template <Metric M>
bool pool_search_into(BuildAccess<M>& access, std::span<const float> q, uint32_t entry,
                      uint64_t ef, uint64_t level, std::vector<Scored<uint32_t>>& out) {
  using E = Scored<uint32_t>;
  std::vector<E>& pool = access.pool;
  // The array never holds more entries than there are nodes, whatever the breadth asked.
  const size_t bound = static_cast<size_t>(std::min<uint64_t>(ef, access.ctx.n));
  if (pool.size() < bound + 1) pool.resize(bound + 1);
  E* const p = pool.data();
  access.visit(entry);
  const float d0 = metric_distance<M>(q, access.ctx.vec(entry));
  if (d0 != d0) return false;
  p[0] = E{entry, d0};
  size_t size = 1;
  // Every entry before `cursor` is expanded.
  size_t cursor = 0;
  for (;;) {
    while (cursor < size && (p[cursor].id & kExpanded) != 0) ++cursor;
    if (cursor == size) break;
    const uint32_t c = p[cursor].id;
    p[cursor].id = c | kExpanded;
    const std::span<const uint32_t> list = access.list(c, level);
    if (access.fresh_ids.size() < list.size()) {
      access.fresh_ids.resize(list.size());
      access.fresh_vecs.resize(list.size());
      access.fresh_dists.resize(list.size());
    }
    const size_t n = access.fresh(list, access.fresh_ids.data(), access.fresh_vecs.data());
    if (n == 0) continue;
    const uint32_t* const ids = access.fresh_ids.data();
    float* const dists = access.fresh_dists.data();
    access.measure(q, std::span<const uint32_t>(ids, n),
                   std::span<const std::span<const float>>(access.fresh_vecs.data(), n), dists);
    for (size_t j = 0; j < n; ++j) {
      const float d = dists[j];
      if (d != d) return false;
      // As the heap search: taken while there is room, or when nearer than the farthest held.
      if (size >= bound && !(p[size - 1].distance > d)) continue;
      access.prefetch_list(ids[j], level);
      // Behind every entry of at most d's distance: a search without jumps, whose way through
      // the array no branch predictor could learn. The array is never empty.
      const E* b = p;
      for (size_t len = size; len > 1;) {
        const size_t half = len / 2;
        b += b[half].distance <= d ? half : 0;
        len -= half;
      }
      const size_t at = static_cast<size_t>(b - p) + (b->distance <= d ? 1 : 0);
      if (at != 0 && p[at - 1].distance == d) return false;
      if (size < bound) ++size;
      std::memmove(p + at + 1, p + at, (size - 1 - at) * sizeof(E));
      p[at] = E{ids[j], d};
      cursor = std::min(cursor, at);
    }
  }
  out.resize(size);
  for (size_t k = 0; k < size; ++k) out[k] = E{p[k].id & ~kExpanded, p[k].distance};
  return true;
}

// A layer search of the build: through the sorted array where it applies, else through the
// heaps.
template <Metric M>
void build_search_into(BuildAccess<M>& access, std::span<const float> q, uint32_t entry,
                       uint64_t ef, uint64_t level, std::vector<Scored<uint32_t>>& out) {
  if (ef != 0 && access.ctx.n <= kExpanded) {
    if (pool_search_into<M>(access, q, entry, ef, level, out)) return;
    // The marks of the abandoned search are dropped with a fresh epoch.
    access.visited.start(access.ctx.n);
  }
  layer_search_into<M, uint32_t>(access, q, entry, ef, level, out);
}

// A back-link into a full list that a re-choice set measures the list's kept members against
// the new one: their vectors, at random places, are asked for one back-link ahead, once the
// list itself has come in (BuildLists::prefetch_link). In a concurrent build another thread may
// be writing the list meanwhile; a hint read amiss only asks for the wrong vectors.
inline void prefetch_kept(const BuildContext& ctx, uint32_t s, uint64_t lc) {
  if (lc != 0) return;
  ctx.lists->for_kept_hint(s, ctx.m0, [&ctx](uint32_t x) {
    const char* v = reinterpret_cast<const char*>(ctx.rows + size_t{x} * ctx.stride);
    __builtin_prefetch(v);
    if (ctx.dim > 16) __builtin_prefetch(v + 64);
  });
}

template <Metric M>
void insert_node(BuildContext& ctx, uint32_t i, BuildAccess<M>& access) {
  BuildLists& lists = *ctx.lists;
  const std::span<const float> q = ctx.vec(i);
  const uint64_t level = ctx.levels[i];
  const auto [start, top] = descend<M>(ctx, q, level, access);
  uint32_t cur = start;

  auto vector_of = [&](uint32_t x) { return std::optional<std::span<const float>>(ctx.vec(x)); };
  auto metric_measure = [&access](uint32_t, std::span<const float> cv,
                                  std::span<const uint32_t> kept_ids,
                                  std::span<const std::span<const float>> kept, float* out) {
    access.measure(cv, kept_ids, kept, out);
  };
  std::vector<Scored<uint32_t>>& w = access.found;
  for (uint64_t lc = std::min(level, top) + 1; lc-- > 0;) {
    access.visited.start(ctx.n);
    build_search_into<M>(access, q, cur, ctx.ef_construction, lc, w);
    const uint32_t next = w.front().id;
    // A concurrent insertion can link this node before its own search of the layer, so the
    // search may meet the node itself; a node is never its own neighbour.
    std::erase_if(w, [i](const Scored<uint32_t>& e) { return e.id == i; });
    const uint64_t bound = lc == 0 ? ctx.m0 : ctx.m;
    std::vector<uint32_t>& selected = access.selected;
    select_heuristic_into<M, uint32_t>(std::span<const Scored<uint32_t>>(w), bound, vector_of,
                                       metric_measure, selected, nullptr,
                                       [i](uint32_t x) { return hnsw_detail::copy_rank(i, x); });
    link_own<M>(ctx, i, lc, selected, access);
    // Each back-link reads its list's block and the record of its last re-choice, at random
    // places: the next few lists' are asked for while one is linked.
    constexpr size_t kLinksAhead = 3;
    for (size_t k = 0; k < std::min(kLinksAhead, selected.size()); ++k) {
      lists.prefetch_link(selected[k], lc);
    }
    for (size_t k = 0; k < selected.size(); ++k) {
      if (k + kLinksAhead < selected.size()) lists.prefetch_link(selected[k + kLinksAhead], lc);
      if (k + 1 < selected.size()) prefetch_kept(ctx, selected[k + 1], lc);
      link_to<M>(ctx, selected[k], lc, i, access);
    }
    cur = next;
  }

  if (level > top) ctx.entry.raise(i, level);
}

// Each pool thread's BuildAccess, kept from one task to the next: a task that made its own grew
// its working arrays from nothing, and a build runs thousands of tasks.
template <Metric M>
using AccessPerThread = tbb::enumerable_thread_specific<BuildAccess<M>>;

template <Metric M>
AccessPerThread<M> access_per_thread(BuildContext& ctx) {
  return AccessPerThread<M>([&ctx] { return BuildAccess<M>{ctx, ctx.visited.local()}; });
}

template <Metric M>
void insert_batch(uint32_t start, uint32_t end, BuildContext& ctx, AccessPerThread<M>& accesses) {
  BuildAccess<M>& access = accesses.local();
  for (uint32_t i = start; i < end; ++i) insert_node<M>(ctx, i, access);
}

// ---------------------------------------------------------------------------------------------
// Deterministic parallel build in rounds

// A round takes the next done/kRoundShare nodes (at most kRoundMost): their searches run side by
// side over the graph as the round found it, each node's candidates also hold the round's
// earlier nodes, and the links then go into each list in the order one-by-one insertion in index
// order gives them. What a round reads does not change while it runs, so the graph does not
// depend on the threads.
constexpr uint32_t kRoundShare = 8;
constexpr uint32_t kRoundMost = 512;
// A round of fewer nodes runs on the calling thread: it cannot fill the pool, and its searches,
// over a graph of a few dozen nodes, take less than handing them over and waiting for the last
// pool thread, which on a busy machine is a time slice. The outcome is the same either way.
constexpr uint32_t kPoolRoundLeast = 8;

// One node of a round: its candidates by level (index lc, up to its own level or the entry
// point's, whichever is lower), then its selections.
struct RoundNode {
  std::vector<std::vector<Scored<uint32_t>>> found;
  std::vector<std::vector<uint32_t>> selected;
};

template <Metric M>
void search_round_node(BuildContext& ctx, uint32_t i, uint32_t round_start,
                       BuildAccess<M>& access, RoundNode& out) {
  const std::span<const float> q = ctx.vec(i);
  const uint64_t level = ctx.levels[i];
  auto [cur, top] = descend<M>(ctx, q, level, access);
  const uint64_t levels = std::min(level, top) + 1;
  out.found.resize(levels);
  out.selected.resize(levels);
  for (uint64_t lc = levels; lc-- > 0;) {
    access.visited.start(ctx.n);
    build_search_into<M>(access, q, cur, ctx.ef_construction, lc, out.found[lc]);
    if (!out.found[lc].empty()) cur = out.found[lc].front().id;
  }
  // The round's earlier nodes are candidates too, as they would be to a serial insertion.
  std::vector<std::span<const float>>& vecs = access.vecs;
  std::vector<float>& dists = access.dists;
  std::vector<uint32_t>& ids = access.ids;
  vecs.clear();
  ids.clear();
  for (uint32_t j = round_start; j < i; ++j) {
    vecs.push_back(ctx.vec(j));
    ids.push_back(j);
  }
  dists.resize(vecs.size());
  access.measure(q, ids, vecs, dists.data());
  auto vector_of = [&](uint32_t x) { return std::optional<std::span<const float>>(ctx.vec(x)); };
  auto metric_measure = [&access](uint32_t, std::span<const float> cv,
                                  std::span<const uint32_t> kept_ids,
                                  std::span<const std::span<const float>> kept, float* out) {
    access.measure(cv, kept_ids, kept, out);
  };
  std::vector<Scored<uint32_t>>& earlier = access.earlier;
  std::vector<Scored<uint32_t>>& merged = access.merged;
  for (uint64_t lc = 0; lc < levels; ++lc) {
    std::vector<Scored<uint32_t>>& w = out.found[lc];
    earlier.clear();
    for (uint32_t j = round_start; j < i; ++j) {
      if (ctx.levels[j] >= lc) earlier.push_back({j, dists[j - round_start]});
    }
    // As a stable sort of the search's result followed by the earlier nodes: the result is in
    // that order already, so the earlier nodes are sorted alone and merged in behind the
    // result's entries of equal distance. A NaN orders nothing, and the whole is sorted as it
    // comes.
    bool nan = false;
    for (const Scored<uint32_t>& e : w) nan |= e.distance != e.distance;
    for (const Scored<uint32_t>& e : earlier) nan |= e.distance != e.distance;
    if (nan) {
      w.insert(w.end(), earlier.begin(), earlier.end());
      hnsw_detail::sort_by_distance(w);
    } else {
      hnsw_detail::sort_by_distance(earlier);
      merged.resize(w.size() + earlier.size());
      std::merge(w.begin(), w.end(), earlier.begin(), earlier.end(), merged.begin(),
                 [](const Scored<uint32_t>& x, const Scored<uint32_t>& y) {
                   return x.distance < y.distance;
                 });
      w.swap(merged);
    }
    if (w.size() > ctx.ef_construction) w.resize(ctx.ef_construction);
    const uint64_t bound = lc == 0 ? ctx.m0 : ctx.m;
    select_heuristic_into<M, uint32_t>(std::span<const Scored<uint32_t>>(w), bound, vector_of,
                                       metric_measure, out.selected[lc], nullptr,
                                       [i](uint32_t x) { return hnsw_detail::copy_rank(i, x); });
  }
}

// One link a round adds: `member` into the list of `list` at `level`.
struct RoundLink {
  uint32_t list;
  uint32_t level;
  uint32_t member;
};

// Calls f on each link the round's nodes (node `first` the first of them) add, in the order a
// serial insertion would add them to each list: a round node's own selection first, then the
// later nodes that link back.
template <typename F>
void for_each_round_link(std::span<const RoundNode> round, uint32_t first, F&& f) {
  for (uint32_t r = 0; r < round.size(); ++r) {
    const uint32_t i = first + r;
    const RoundNode& node = round[r];
    for (uint32_t lc = 0; lc < node.selected.size(); ++lc) {
      for (uint32_t s : node.selected[lc]) f(RoundLink{i, lc, s});
      for (uint32_t s : node.selected[lc]) f(RoundLink{s, lc, i});
    }
  }
}

// Gathers the round's links by the node whose list they go into: `grouped` holds the nodes one
// after the other, in the order each first appears, and each node's links in the order given;
// node g's are grouped[starts[g], starts[g + 1]). A node's lists on different levels are apart,
// so only the order within a node matters. `group` is scratch with an entry per node, kNoGroup
// between calls. A counting sort straight from the round's selections: it runs alone between the
// round's parallel steps, where a comparison sort of the links took three times as long.
constexpr uint32_t kNoGroup = UINT32_MAX;
void group_links(std::span<const RoundNode> round, uint32_t first, uint32_t n,
                 std::vector<uint32_t>& group, std::vector<RoundLink>& grouped,
                 std::vector<size_t>& starts) {
  if (group.size() < n) group.assign(n, kNoGroup);
  starts.clear();
  size_t total = 0;
  for_each_round_link(round, first, [&](const RoundLink& k) {
    uint32_t& g = group[k.list];
    if (g == kNoGroup) {
      g = static_cast<uint32_t>(starts.size());
      starts.push_back(0);
    }
    ++starts[g];
    ++total;
  });
  size_t at = 0;
  for (size_t& s : starts) at += std::exchange(s, at);
  grouped.resize(total);
  for_each_round_link(round, first,
                      [&](const RoundLink& k) { grouped[starts[group[k.list]]++] = k; });
  // Each start has moved on to its node's end, which is the next node's start.
  starts.insert(starts.begin(), 0);
  for (size_t g = 0; g + 1 < starts.size(); ++g) group[grouped[starts[g]].list] = kNoGroup;
}

template <Metric M>
void build_in_rounds(BuildContext& ctx) {
  const uint32_t n = static_cast<uint32_t>(ctx.n);
  AccessPerThread<M> accesses = access_per_thread<M>(ctx);
  // The calling thread's, for what it does alone; it is also its own in the rounds it shares.
  BuildAccess<M>& serial = accesses.local();
  std::vector<RoundNode> round;
  std::vector<RoundLink> grouped;
  std::vector<uint32_t> group;
  std::vector<size_t> starts;
  for (uint32_t done = 1; done < n;) {
    const uint32_t size = std::clamp<uint32_t>(done / kRoundShare, 1, kRoundMost);
    const uint32_t end = std::min(n, done + size);
    if (size == 1) {
      insert_node<M>(ctx, done++, serial);
      continue;
    }
    round.resize(end - done);
    const bool on_pool = size >= kPoolRoundLeast;
    if (on_pool) {
      PoolHandoff handoff;
      tbb::parallel_for(tbb::blocked_range<uint32_t>(done, end),
                        [&](const tbb::blocked_range<uint32_t>& r) {
                          PoolHandoff::Task task(handoff);
                          BuildAccess<M>& access = accesses.local();
                          for (uint32_t i = r.begin(); i < r.end(); ++i) {
                            search_round_node<M>(ctx, i, done, access, round[i - done]);
                          }
                        });
      handoff.joined();
    } else {
      for (uint32_t i = done; i < end; ++i) {
        search_round_node<M>(ctx, i, done, serial, round[i - done]);
      }
    }
    for (uint32_t i = done; i < end; ++i) {
      ctx.entry.raise(i, ctx.levels[i]);
    }
    // Each list takes its new members in the order a serial insertion would add them. Lists
    // are independent of each other (a re-choice reads only vectors), so on the pool each list
    // takes its members on its own thread.
    if (on_pool) {
      group_links(round, done, n, group, grouped, starts);
      PoolHandoff links_handoff;
      tbb::parallel_for(tbb::blocked_range<size_t>(0, starts.size() - 1),
                        [&](const tbb::blocked_range<size_t>& r) {
                          PoolHandoff::Task task(links_handoff);
                          BuildAccess<M>& access = accesses.local();
                          for (size_t k = starts[r.begin()]; k < starts[r.end()]; ++k) {
                            link_to<M>(ctx, grouped[k].list, grouped[k].level,
                                       grouped[k].member, access);
                          }
                        });
      links_handoff.joined();
    } else {
      for_each_round_link(round, done, [&](const RoundLink& k) {
        link_to<M>(ctx, k.list, k.level, k.member, serial);
      });
    }
    done = end;
  }
}

// The most insertions a pool thread takes at once in a concurrent build (each about a fifth of
// a millisecond at 30,000 vectors of 64).
constexpr uint32_t kInsertRun = 8;

// Fills `ctx` and builds its lists over n vectors (n >= 1) under metric M, levels drawn with
// `level_mult`.
template <Metric M>
void build_lists(BuildContext& ctx, std::span<const float> vectors, size_t dim,
                 std::span<const uint64_t> ids, uint64_t m, uint64_t m0, uint64_t ef_construction,
                 double level_mult) {
  const size_t n = ids.size();
  ctx.dim = dim;
  ctx.n = n;
  ctx.m = m;
  ctx.m0 = m0;
  ctx.ef_construction = ef_construction;
  ctx.levels.resize(n);
  {
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      PoolHandoff::Task task(handoff);
      for (size_t i = r.begin(); i < r.end(); ++i) {
        ctx.levels[i] = draw_level(i, ids[i], level_mult);
      }
    });
    handoff.joined();
  }
  const bool rounds = n < HnswBuilder::kParallelThreshold;
  const bool alone = tbb::this_task_arena::max_concurrency() < 2;
  ctx.lists.emplace(ctx.levels, ctx.m, ctx.m0, vectors, dim);
  // The build reads the vectors its lists' blocks hold, where they do.
  ctx.rows = ctx.lists->rows() != nullptr ? ctx.lists->rows() : vectors.data();
  ctx.stride = ctx.lists->rows() != nullptr ? ctx.lists->row_stride() : dim;
  if constexpr (M == Metric::Cosine) {
    if (dim > 0) {
      ctx.norms.resize(n);
      PoolHandoff handoff;
      tbb::parallel_for(tbb::blocked_range<uint32_t>(0, static_cast<uint32_t>(n)),
                        [&](const tbb::blocked_range<uint32_t>& r) {
                          PoolHandoff::Task task(handoff);
                          for (uint32_t i = r.begin(); i < r.end(); ++i) {
                            ctx.norms[i] = cosine_norm(ctx.vec(i));
                          }
                        });
      handoff.joined();
    }
  }
  ctx.entry.set(0, ctx.levels[0]);

  if (rounds) {
    build_in_rounds<M>(ctx);
  } else if (alone) {
    // A pool of one thread (one core, or the process pinned to one) inserts one node after
    // another: no list changes while a search reads it, so the searches read the lists where
    // they lie and no insertion takes a lock.
    AccessPerThread<M> accesses = access_per_thread<M>(ctx);
    insert_batch<M>(1, static_cast<uint32_t>(n), ctx, accesses);
  } else {
    ctx.locked = true;
    AccessPerThread<M> accesses = access_per_thread<M>(ctx);
    PoolHandoff handoff;
    // Taken in small runs: the pool's own split hands out runs of up to a few hundred
    // insertions (tens of milliseconds), and whichever ends last keeps the other threads
    // waiting.
    tbb::parallel_for(
        tbb::blocked_range<uint32_t>(1, static_cast<uint32_t>(n), kInsertRun),
        [&](const tbb::blocked_range<uint32_t>& r) {
          PoolHandoff::Task task(handoff);
          insert_batch<M>(r.begin(), r.end(), ctx, accesses);
        },
        tbb::simple_partitioner());
    handoff.joined();
  }
}

template <Metric M>
void hand_over(HnswGraph& graph, BuildContext& ctx, LargePageArray<float>&& rows,
               std::span<const uint64_t> ids, uint64_t store_generation);

}  // namespace

template <Metric M>
HnswGraph HnswBuilder::build(const VectorMap& map) {
  return build_serial<M>(map);
}

template <Metric M>
HnswGraph HnswBuilder::build_parallel(std::span<const float> vectors, size_t dim,
                                      std::span<const uint64_t> ids, uint64_t m,
                                      uint64_t ef_construction,
                                      std::optional<uint64_t> store_generation) {
  size_t n = ids.size();
  if (dim > 0) n = std::min(n, vectors.size() / dim);
  LargePageArray<float> rows(vectors.begin(), vectors.begin() + static_cast<ptrdiff_t>(n * dim));
  return build_parallel<M>(std::move(rows), dim, ids, m, ef_construction, store_generation);
}

template <Metric M>
HnswGraph HnswBuilder::build_parallel(LargePageArray<float>&& rows, size_t dim,
                                      std::span<const uint64_t> ids, uint64_t m,
                                      uint64_t ef_construction,
                                      std::optional<uint64_t> store_generation) {
  HnswGraph graph = HnswGraph::with_m(m);
  size_t n = ids.size();
  if (dim > 0) n = std::min(n, rows.size() / dim);
  // Node indices are 32-bit.
  n = std::min<size_t>(n, UINT32_MAX);
  if (n == 0) return graph;
  ids = ids.first(n);

  // The build reads the vectors at random places, as searches do: it runs on them on large
  // pages, and the dense form then takes them over as its own.
  rows.resize(n * dim);
  BuildContext ctx;
  build_lists<M>(ctx, rows, dim, ids, graph.m, graph.m_max0, ef_construction, graph.level_mult);

  graph.entry_point = std::pair{ids[ctx.entry.node()], ctx.entry.level()};
  // Each node's lists in ids are made side by side on the pool; only the map's inserts, which
  // move them in, run one by one.
  const BuildLists& lists = *ctx.lists;
  std::vector<HnswGraph::Levels> made(n);
  {
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, static_cast<uint32_t>(n)),
                      [&](const tbb::blocked_range<uint32_t>& r) {
                        PoolHandoff::Task task(handoff);
                        for (uint32_t i = r.begin(); i < r.end(); ++i) {
                          HnswGraph::Levels& levels = made[i];
                          levels.resize(lists.num_levels(i));
                          for (size_t l = 0; l < levels.size(); ++l) {
                            const std::span<const uint32_t> src = lists.list(i, l);
                            levels[l].resize(src.size());
                            for (size_t k = 0; k < src.size(); ++k) levels[l][k] = ids[src[k]];
                          }
                        }
                      });
    handoff.joined();
  }
  graph.nodes.reserve(n);
  for (uint32_t i = 0; i < n; ++i) graph.nodes.insert_or_assign(ids[i], std::move(made[i]));
  std::vector<HnswGraph::Levels>().swap(made);
  if (store_generation && dim > 0 && graph.nodes.size() == n) {
    hand_over<M>(graph, ctx, std::move(rows), ids, *store_generation);
  }
  return graph;
}

#define QV_INSTANTIATE(M)                                     \
  template HnswGraph HnswBuilder::build<M>(const VectorMap&); \
  template HnswGraph HnswBuilder::build_parallel<M>(          \
      std::span<const float>, size_t, std::span<const uint64_t>, uint64_t, uint64_t, \
      std::optional<uint64_t>);                               \
  template HnswGraph HnswBuilder::build_parallel<M>(          \
      LargePageArray<float>&&, size_t, std::span<const uint64_t>, uint64_t, uint64_t, \
      std::optional<uint64_t>);
QV_INSTANTIATE(Metric::Cosine)
QV_INSTANTIATE(Metric::L2)
QV_INSTANTIATE(Metric::Dot)
QV_INSTANTIATE(Metric::L1)
#undef QV_INSTANTIATE

HnswGraph build_hnsw_serial(Metric metric, const VectorMap& map) {
  return with_metric(metric, [&]<Metric M>(MetricTag<M>) { return HnswBuilder::build<M>(map); });
}

HnswGraph build_hnsw_parallel(Metric metric, FlatVectors&& input, uint64_t m,
                              uint64_t ef_construction, std::optional<uint64_t> store_generation) {
  const std::vector<uint64_t> ids = input.ids();
  const size_t dim = input.dim();
  LargePageArray<float> values = std::move(input).take_values();
  return with_metric(metric, [&]<Metric M>(MetricTag<M>) {
    return HnswBuilder::build_parallel<M>(std::move(values), dim, ids, m, ef_construction,
                                          store_generation);
  });
}

HnswGraph build_hnsw_parallel(Metric metric, std::span<const float> vectors, size_t dim,
                              std::span<const uint64_t> ids, uint64_t m, uint64_t ef_construction,
                              std::optional<uint64_t> store_generation) {
  return with_metric(metric, [&]<Metric M>(MetricTag<M>) {
    return HnswBuilder::build_parallel<M>(vectors, dim, ids, m, ef_construction,
                                          store_generation);
  });
}

// ---------------------------------------------------------------------------------------------
// Hand-over to the live graph

namespace {

// The graph takes the build's arrays as its dense form, in step with the store's generation,
// and the records (ListPicks) of the full level-0 lists the build last re-chose: it kept their
// chosen order and distances, so a live back-link that overfills one is weighed against that
// choice instead of choosing again. They hold because the build measured every pair as the
// graph does, bit for bit (a cosine one through the kept norms, BuildContext::measure). A list
// not full needs no record: its next back-link only appends.
template <Metric M>
void hand_over(HnswGraph& graph, BuildContext& ctx, LargePageArray<float>&& rows,
               std::span<const uint64_t> ids, uint64_t store_generation) {
  const BuildLists& lists = *ctx.lists;
  const size_t n = ctx.n;
  // The dense form takes the rows the build ran on and a cosine build's norms, which are the
  // ones it would take: cosine_norm of each row.
  auto index = std::make_shared<HnswSearchIndex>(HnswSearchIndex::from_build(
      ids, std::move(rows), ctx.dim, ctx.levels,
      [&lists](uint32_t i, uint64_t l) { return lists.list(i, l); }, graph.entry_point,
      std::move(ctx.norms)));
  if (index->slots() != n) return;
  index->store_generation = store_generation;
  // Nearly every list is full: the records, a list's length of floats each, are copied on the
  // pool into arrays made once (one by one, growing as they went, they took some 10 ms over
  // 30,000 nodes while the pool waited).
  ListPicks picks;
  picks.reserve(n, ctx.m0);
  {
    PoolHandoff handoff;
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, static_cast<uint32_t>(n)),
                      [&](const tbb::blocked_range<uint32_t>& r) {
                        PoolHandoff::Task task(handoff);
                        for (uint32_t i = r.begin(); i < r.end(); ++i) {
                          const std::optional<uint32_t> kept = lists.kept(i, 0);
                          if (!kept || lists.list(i, 0).size() != ctx.m0) continue;
                          picks.set(i, *kept, lists.dists(i, 0));
                        }
                      });
    handoff.joined();
  }
  std::lock_guard lock(graph.dense_cache.mu);
  graph.dense_cache.index = std::move(index);
  graph.dense_cache.picks = std::move(picks);
}

}  // namespace

}  // namespace qv
