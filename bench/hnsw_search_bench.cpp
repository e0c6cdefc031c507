// The search index's per-query cost on its own: one graph over the given vectors (cosine, M 16,
// ef_construction 200, as CREATE INDEX builds it), searched one query at a time at a sweep of
// breadths. The graph is kept in a file so that two builds of the search code (the old and the
// new of a change) are timed over the same graph and must give the same answers: each breadth
// prints a hash of every id and distance bit found.
//
//   hnsw_search_bench BASE.f32 QUERIES.f32 DIM GRAPH_FILE EF[,EF...] [MIN_SECONDS [noscan]]
//
// GRAPH_FILE is made when missing. Output: one line per breadth, "ef ns/query hash", then
// "scan ns/query hash" for the exact ranking of every row (left out with "noscan", so that a
// profile of the search is the search's alone).
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/seahash.h"
#include "graph_file.h"
#include "vector/hnsw_builder.h"
#include "vector/hnsw_graph.h"
#include "vector/hnsw_repair.h"
#include "vector/hnsw_search_index.h"
#include "vector/vector_map.h"

namespace {

constexpr qv::Metric kMetric = qv::Metric::Cosine;

// Thread time per query of `run` over the queries, repeated until `min_seconds` have passed,
// and a hash of every id and distance bit one pass answers, which tells two builds' answers
// apart.
template <typename Run>
std::pair<double, uint64_t> time_queries(size_t nq, double min_seconds, const Run& run) {
  uint64_t hash = 1469598103934665603ULL;
  for (size_t q = 0; q < nq; ++q) {
    for (const auto& r : run(q)) {
      uint32_t bits;
      std::memcpy(&bits, &r.distance, sizeof bits);
      hash = (hash ^ r.id) * 1099511628211ULL;
      hash = (hash ^ bits) * 1099511628211ULL;
    }
  }
  size_t done = 0;
  const double t0 = thread_seconds();
  double dt = 0;
  do {
    for (size_t q = 0; q < nq; ++q) {
      auto r = run(q);
      asm volatile("" : : "r"(r.data()) : "memory");
    }
    done += nq;
    dt = thread_seconds() - t0;
  } while (dt < min_seconds);
  return {dt * 1e9 / done, hash};
}

}  // namespace

int main(int argc, char** argv) {
  const bool scan = argc != 8 || std::string(argv[7]) != "noscan";
  if (argc < 6 || argc > 8 || (argc == 8 && scan)) {
    std::fprintf(stderr,
                 "usage: hnsw_search_bench BASE.f32 QUERIES.f32 DIM GRAPH_FILE EF[,EF...] "
                 "[MIN_SECONDS [noscan]]\n");
    return 2;
  }
  const auto base = read_all<float>(argv[1], "hnsw_search_bench");
  const auto queries = read_all<float>(argv[2], "hnsw_search_bench");
  const size_t dim = std::stoul(argv[3]);
  std::vector<uint64_t> efs;
  for (std::string s = argv[5]; !s.empty();) {
    const size_t comma = s.find(',');
    efs.push_back(std::stoull(s.substr(0, comma)));
    s = comma == std::string::npos ? "" : s.substr(comma + 1);
  }
  const double min_seconds = argc >= 7 ? std::stod(argv[6]) : 0.5;
  const size_t n = base.size() / dim, nq = queries.size() / dim;

  std::vector<uint64_t> ids(n);
  qv::VectorMap store;
  for (size_t i = 0; i < n; ++i) {
    ids[i] = qv::seahash("doc:" + std::to_string(i));
    store.put(ids[i], std::vector<float>(base.begin() + i * dim, base.begin() + (i + 1) * dim));
  }
  qv::HnswGraph g;
  if (std::ifstream(argv[4]).good()) {
    load_graph(g, argv[4], "hnsw_search_bench");
  } else {
    g = qv::HnswBuilder::build_parallel<kMetric>(base, dim, ids, 16, 200);
    qv::repair_reachability<kMetric>(g, store, 200);
    save_graph(g, argv[4]);
  }
  const qv::HnswSearchIndex index = qv::HnswSearchIndex::from_graph(g, store);

  auto query = [&](size_t q) { return std::span(queries).subspan(q * dim, dim); };
  for (uint64_t ef : efs) {
    const auto [ns, hash] = time_queries(
        nq, min_seconds, [&](size_t q) { return index.search<kMetric>(query(q), 10, ef); });
    std::printf("%llu %.1f %016llx\n", static_cast<unsigned long long>(ef), ns,
                static_cast<unsigned long long>(hash));
  }
  if (!scan) return 0;
  // The exact ranking of the same rows (nearest_by_scan, the 11 a k-10 query's tie check
  // reads), the road a small collection may take instead of the search.
  const auto [ns, hash] = time_queries(
      nq, min_seconds, [&](size_t q) { return *index.nearest_by_scan<kMetric>(query(q), 11); });
  std::printf("scan %.1f %016llx%s\n", ns, static_cast<unsigned long long>(hash),
              index.has_row_codes() ? " (from the rows' codes)" : "");
  return 0;
}
