// A field's build in its phases, as the database runs it at CREATE INDEX or REINDEX: the input
// gathered into FlatVectors, the parallel build with the store's generation (graph and hand-over
// to the dense form), then the reachability repair. Each phase is timed by the wall clock and by
// the processor time of the whole process (every pool thread's), so that a machine shared with
// other work still shows what the build itself spent; the graph's hash tells two builds apart.
// With THREADS 1 the pool runs one thread and the concurrent build inserts in index order, so
// that one input gives one graph: two versions of the builder that keep the same rules print the
// same hash. The input goes in index order: a store's own order changes from process to
// process, and with it the graph.
//
//   hnsw_build_bench BASE.f32 DIM N METRIC THREADS [QUERIES]
//
// METRIC is cosine or l2. With QUERIES, that many vectors after the first N are searched in the
// built graph and recall@10 against exact neighbours (by the graph's own measure) is printed
// per ef.
//
// Output, one line each:
//   input <wall s> <cpu s>
//   build <wall s> <cpu s> <hash>          build_parallel, the graph as the build made it
//   repair <wall s> <cpu s> <relinked> <hash>
//   total <wall s> <cpu s>
//   recall <ef>:<recall@10> ...
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/seahash.h"
#include "graph_file.h"
#include "oneapi/tbb/global_control.h"
#include "vector/hnsw_builder.h"
#include "vector/hnsw_graph.h"
#include "vector/hnsw_repair.h"
#include "vector/hnsw_search_index.h"
#include "vector/vector_map.h"

namespace {

constexpr uint64_t kM = 16;
constexpr uint64_t kEf = 200;
constexpr size_t kK = 10;

struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = process_seconds();
  std::pair<double, double> lap() {
    const auto now = std::chrono::steady_clock::now();
    const double c = process_seconds();
    const std::pair<double, double> out{std::chrono::duration<double>(now - wall).count(),
                                        c - cpu};
    wall = now;
    cpu = c;
    return out;
  }
};

template <qv::Metric M>
int run(const std::vector<float>& base, size_t dim, size_t n, size_t queries) {
  auto row = [&](size_t i) { return std::span(base).subspan(i * dim, dim); };
  qv::VectorMap store;
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i] = qv::seahash("v/" + std::to_string(i));
    store.put(ids[i], std::vector<float>(row(i).begin(), row(i).end()));
  }
  Clock all;
  Clock clock;
  qv::FlatVectors input;
  input.reserve(n);
  // In index order: the map's own order changes from process to process.
  for (size_t i = 0; i < n; ++i) input.add(ids[i], *store.vector_of(ids[i]));
  auto [iw, ic] = clock.lap();
  std::printf("input %.3f %.3f\n", iw, ic);
  qv::HnswGraph g = qv::build_hnsw_parallel(M, std::move(input), kM, kEf, store.generation());
  auto [bw, bc] = clock.lap();
  std::printf("build %.3f %.3f %016llx\n", bw, bc,
              static_cast<unsigned long long>(graph_hash(g)));
  const size_t relinked = qv::repair_reachability<M>(g, store, kEf);
  auto [rw, rc] = clock.lap();
  std::printf("repair %.3f %.3f %zu %016llx\n", rw, rc, relinked,
              static_cast<unsigned long long>(graph_hash(g)));
  auto [tw, tc] = all.lap();
  std::printf("total %.3f %.3f\n", tw, tc);

  if (queries > 0) {
    const std::shared_ptr<qv::HnswSearchIndex> d = g.dense(store);
    std::vector<std::vector<uint64_t>> truth(queries);
    std::vector<qv::Scored<uint64_t>> scored(n);
    for (size_t q = 0; q < queries; ++q) {
      const auto qv_ = row(n + q);
      for (size_t i = 0; i < n; ++i) scored[i] = {ids[i], qv::metric_distance<M>(qv_, row(i))};
      std::partial_sort(scored.begin(), scored.begin() + kK, scored.end(),
                        [](const auto& a, const auto& b) { return a.distance < b.distance; });
      for (size_t k = 0; k < kK; ++k) truth[q].push_back(scored[k].id);
    }
    std::printf("recall");
    for (uint64_t ef : {10, 16, 24, 32, 48, 64, 128}) {
      size_t hit = 0;
      for (size_t q = 0; q < queries; ++q) {
        for (const auto& h : d->search<M>(row(n + q), kK, ef)) {
          hit += std::find(truth[q].begin(), truth[q].end(), h.id) != truth[q].end();
        }
      }
      std::printf(" %llu:%.4f", static_cast<unsigned long long>(ef),
                  static_cast<double>(hit) / static_cast<double>(queries * kK));
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "usage: hnsw_build_bench BASE.f32 DIM N cosine|l2 THREADS [QUERIES]\n");
    return 2;
  }
  const auto base = read_all<float>(argv[1], "hnsw_build_bench");
  const size_t dim = std::stoul(argv[2]);
  const size_t n = std::stoul(argv[3]);
  const std::string metric = argv[4];
  const size_t threads = std::stoul(argv[5]);
  const size_t queries = argc == 7 ? std::stoul(argv[6]) : 0;
  if (n == 0 || dim == 0 || threads == 0 || (n + queries) * dim > base.size() ||
      (metric != "cosine" && metric != "l2")) {
    std::fprintf(stderr, "hnsw_build_bench: bad arguments or fewer than N + QUERIES vectors\n");
    return 2;
  }
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  return metric == "cosine" ? run<qv::Metric::Cosine>(base, dim, n, queries)
                            : run<qv::Metric::L2>(base, dim, n, queries);
}
