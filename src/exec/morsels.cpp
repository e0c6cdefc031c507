#include "exec/morsels.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "common/forced_parallel.h"
#include "common/interrupt.h"
#include "common/pool_handoff.h"
#include "core/database.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace qv {

namespace {

// Morsels per thread: enough that a slow morsel (long documents, a busy core) does not
// leave the others idle at the end.
constexpr size_t kMorselsPerThread = 4;
// The forced road's morsel size: small enough that a test's few documents span several.
constexpr size_t kForcedMorsel = 3;

}  // namespace

size_t scan_threads() {
  if (const char* v = std::getenv("QV_QUERY_THREADS")) {
    std::string_view s(v);
    size_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && n > 0) return n;
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

std::vector<size_t> morsel_bounds(const Database& /*db*/, size_t n) {
  std::vector<size_t> bounds;
  if (n == 0) return bounds;
  size_t size = n;
  // A single position is one morsel on any road: the environment is not read for it.
  if (n >= 2 && forced_parallel()) {
    size = kForcedMorsel;
  } else if (n >= kParallelScanMin) {
    size_t threads = scan_threads();
    if (threads > 1) size = std::max(kMorselMin, n / (threads * kMorselsPerThread) + 1);
  }
  for (size_t b = 0; b < n; b += size) bounds.push_back(b);
  bounds.push_back(n);
  return bounds;
}

bool one_morsel(const Database& db, size_t n) {
  if (n < 2) return true;
  if (n < kParallelScanMin) return !forced_parallel();
  return morsel_bounds(db, n).size() <= 2;
}

void run_morsels(const std::vector<size_t>& bounds,
                 const std::function<void(size_t, size_t, size_t)>& run) {
  if (bounds.size() < 2) return;
  const size_t count = bounds.size() - 1;
  if (count == 1) {
    run(0, bounds[0], bounds[1]);
    return;
  }
  PoolHandoff handoff;
  // The pool's threads stop with the caller: a morsel waiting on an object store ends when
  // the caller is interrupted, not when its request times out.
  CallStop stop = current_call_stop();
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        PoolHandoff::Task task(handoff);
                        CallTask call(stop);
                        for (size_t k = r.begin(); k != r.end(); ++k) {
                          run(k, bounds[k], bounds[k + 1]);
                        }
                      });
  };
  const int threads = static_cast<int>(std::min<size_t>(scan_threads(), 1024));
  if (threads >= tbb::this_task_arena::max_concurrency()) {
    body();
    handoff.joined();
    return;
  }
  tbb::task_arena arena(threads);
  arena.execute(body);
  handoff.joined();
}

}  // namespace qv
