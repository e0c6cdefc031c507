// Scans on every core: a step that reads the documents of a working set (filters, sort keys,
// grouping and aggregate values, projection) hands the scheduler a single-threaded function
// over a range of positions, and gets back that function's results for consecutive ranges
// (morsels), in member order, to merge as if one thread had run over the whole set.
//
//   1. split: sets below kParallelScanMin positions, and every set when one thread is
//      allowed, are one morsel run on the calling thread; larger ones are cut into morsels of
//      at least kMorselMin positions, a few per thread ............................ morsels.cpp
//   2. run: the morsels run on the data-parallel pool the HNSW builds use, at most
//      scan_threads() at once ..................................................... morsels.cpp
//   3. merge: the caller folds the parts in morsel order; the parts of a morsel depend only
//      on its range, so the answer and its order are the single thread's.
//
// Work given to the pool reads the database only (the query's shared borrow covers it) and
// never touches Python objects. A paged topology's files are read in place and check their
// bytes at the first read under a lock of their own; a remote store's block cache serialises
// its fetches and copies cached blocks outside its lock: both are scanned on every core too.
//
// Test-only setting: QV_FORCE_PARALLEL_SCAN=1 in the environment makes every set of two or
// more positions take the parallel road, in morsels of a few positions, so that tests over
// small collections check the merges.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <vector>

namespace qv {

class Database;

inline constexpr size_t kParallelScanMin = 8192;
inline constexpr size_t kMorselMin = 2048;

// The most threads one scan uses: QV_QUERY_THREADS when set to a positive number, else the
// machine's hardware threads.
size_t scan_threads();

// The morsel bounds for a set of n positions: [bounds[k], bounds[k + 1]) is morsel k. One
// morsel [0, n) when the set stays on one thread; none for n = 0.
std::vector<size_t> morsel_bounds(const Database& db, size_t n);

// Whether morsel_bounds(db, n) is the one morsel [0, n) run on the calling thread (or none):
// a caller with a small set then skips the bounds and parts.
bool one_morsel(const Database& db, size_t n);

// Runs run(k, begin, end) for every morsel k of `bounds`, on the pool when there is more
// than one; returns once all have run. An exception from a morsel is rethrown here.
void run_morsels(const std::vector<size_t>& bounds,
                 const std::function<void(size_t, size_t, size_t)>& run);

// The parts of f(begin, end) for each morsel of a set of n positions, in morsel order.
template <class Part, class F>
std::vector<Part> map_morsels(const Database& db, size_t n, F&& f) {
  std::vector<size_t> bounds = morsel_bounds(db, n);
  std::vector<Part> parts(bounds.empty() ? 0 : bounds.size() - 1);
  if (parts.size() == 1) {
    parts[0] = f(size_t{0}, n);
    return parts;
  }
  run_morsels(bounds, [&](size_t k, size_t begin, size_t end) { parts[k] = f(begin, end); });
  return parts;
}

// The parts' elements in one vector, in part order (the merge of parts that are lists).
template <class T>
std::vector<T> concat_parts(std::vector<std::vector<T>>&& parts) {
  if (parts.size() == 1) return std::move(parts[0]);
  size_t total = 0;
  for (const std::vector<T>& part : parts) total += part.size();
  std::vector<T> out;
  out.reserve(total);
  for (std::vector<T>& part : parts) {
    std::move(part.begin(), part.end(), std::back_inserter(out));
  }
  return out;
}

}  // namespace qv
