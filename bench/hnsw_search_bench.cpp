// The search index's per-query cost on its own: one graph over the given vectors (cosine, M 16,
// ef_construction 200, as CREATE INDEX builds it), searched one query at a time at a sweep of
// breadths. The graph is kept in a file so that two builds of the search code (the old and the
// new of a change) are timed over the same graph and must give the same answers: each breadth
// prints a hash of every id and distance bit found.
//
//   hnsw_search_bench BASE.f32 QUERIES.f32 DIM GRAPH_FILE EF[,EF...] [MIN_SECONDS]
//
// GRAPH_FILE is made when missing. Output: one line per breadth, "ef ns/query hash".
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/seahash.h"
#include "raw_arrays.h"
#include "vector/hnsw_builder.h"
#include "vector/hnsw_graph.h"
#include "vector/hnsw_repair.h"
#include "vector/hnsw_search_index.h"
#include "vector/vector_map.h"

namespace {

constexpr qv::Metric kMetric = qv::Metric::Cosine;

// The graph as a flat run of u64 words: entry (present, id, level), node count, then per node
// its id, level count and each level's length and ids.
void save(const qv::HnswGraph& g, const char* path) {
  std::vector<uint64_t> w;
  w.push_back(g.entry_point ? 1 : 0);
  w.push_back(g.entry_point ? g.entry_point->first : 0);
  w.push_back(g.entry_point ? g.entry_point->second : 0);
  w.push_back(g.nodes.size());
  for (const auto& [id, levels] : g.nodes) {
    w.push_back(id);
    w.push_back(levels.size());
    for (const auto& l : levels) {
      w.push_back(l.size());
      w.insert(w.end(), l.begin(), l.end());
    }
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(w.data()),
            static_cast<std::streamsize>(w.size() * sizeof(uint64_t)));
}

qv::HnswGraph load(const char* path) {
  const auto w = read_all<uint64_t>(path, "hnsw_search_bench");
  qv::HnswGraph g;
  size_t i = 0;
  if (w[i++] != 0) g.entry_point = std::pair{w[i], w[i + 1]};
  i += 2;
  const uint64_t count = w[i++];
  for (uint64_t n = 0; n < count; ++n) {
    const uint64_t id = w[i++];
    qv::HnswGraph::Levels levels(w[i++]);
    for (auto& l : levels) {
      const uint64_t len = w[i++];
      l.assign(w.begin() + static_cast<ptrdiff_t>(i), w.begin() + static_cast<ptrdiff_t>(i + len));
      i += len;
    }
    g.nodes.emplace(id, std::move(levels));
  }
  return g;
}

// The thread's own processor time: other work on a shared machine takes the processor away
// at times, and those stretches would otherwise count as search time.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: hnsw_search_bench BASE.f32 QUERIES.f32 DIM GRAPH_FILE EF[,EF...] "
                 "[MIN_SECONDS]\n");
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
  const double min_seconds = argc == 7 ? std::stod(argv[6]) : 0.5;
  const size_t n = base.size() / dim, nq = queries.size() / dim;

  std::vector<uint64_t> ids(n);
  qv::VectorMap store;
  for (size_t i = 0; i < n; ++i) {
    ids[i] = qv::seahash("doc:" + std::to_string(i));
    store.put(ids[i], std::vector<float>(base.begin() + i * dim, base.begin() + (i + 1) * dim));
  }
  qv::HnswGraph g;
  if (std::ifstream(argv[4]).good()) {
    g = load(argv[4]);
  } else {
    g = qv::HnswBuilder::build_parallel<kMetric>(base, dim, ids, 16, 200);
    qv::repair_reachability<kMetric>(g, store, 200);
    save(g, argv[4]);
  }
  const qv::HnswSearchIndex index = qv::HnswSearchIndex::from_graph(g, store);

  auto query = [&](size_t q) { return std::span(queries).subspan(q * dim, dim); };
  for (uint64_t ef : efs) {
    uint64_t hash = 1469598103934665603ULL;
    for (size_t q = 0; q < nq; ++q) {
      for (const auto& r : index.search<kMetric>(query(q), 10, ef)) {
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
        auto r = index.search<kMetric>(query(q), 10, ef);
        asm volatile("" : : "r"(r.data()) : "memory");
      }
      done += nq;
      dt = thread_seconds() - t0;
    } while (dt < min_seconds);
    std::printf("%llu %.1f %016llx\n", static_cast<unsigned long long>(ef), dt * 1e9 / done,
                static_cast<unsigned long long>(hash));
  }
  return 0;
}
