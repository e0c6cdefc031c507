// What a field's build hands its first live puts: the graph over the first PRELOAD vectors is
// built on the pool as CREATE INDEX builds it (with the store's generation, so that the dense
// form and the records of the build's choices come along) and repaired, then COUNT vectors are
// put one at a time as Database::put_vector puts them (cosine, M 16, ef_construction 200).
//
//   hnsw_handover_bench BASE.f32 DIM PRELOAD COUNT [QUERIES [ab]]
//
// Output, one line each:
//   build <process cpu s> <wall s> <hash>       the build and repair, and the graph's hash
//   records <recorded lists> <full level-0 lists>
//   recall <ef>:<recall@10> ...                 QUERIES vectors past the puts' (default none),
//                                               over the built graph against exact neighbours
//   puts <count> <ns/put> <hash>                the putting thread's own processor time
// Two builds that choose the same neighbours print the same hashes. With "ab", the puts go
// into the built graph and into a copy of it that starts without the build's records (and
// makes its dense form from the graph), each put into both, which goes first alternating by
// blocks; the line is "ab <count> <ns/put with records> <ns/put without> <hash> same|DIFFERENT",
// the records being right only when both end as the same graph.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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
constexpr uint64_t kM = 16;
constexpr uint64_t kEf = 200;
constexpr size_t kK = 10;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7 || (argc == 7 && std::string(argv[6]) != "ab")) {
    std::fprintf(stderr,
                 "usage: hnsw_handover_bench BASE.f32 DIM PRELOAD COUNT [QUERIES [ab]]\n");
    return 2;
  }
  const auto base = read_all<float>(argv[1], "hnsw_handover_bench");
  const size_t dim = std::stoul(argv[2]);
  const size_t preload = std::stoul(argv[3]);
  const size_t count = std::stoul(argv[4]);
  const size_t queries = argc >= 6 ? std::stoul(argv[5]) : 0;
  const bool ab = argc == 7;
  if (preload == 0 || (preload + count + queries) * dim > base.size()) {
    std::fprintf(stderr, "hnsw_handover_bench: fewer than PRELOAD + COUNT + QUERIES vectors\n");
    return 2;
  }
  auto id_of = [](size_t i) { return qv::seahash("v/" + std::to_string(i)); };
  auto row = [&](size_t i) { return std::span(base).subspan(i * dim, dim); };

  qv::VectorMap store;
  std::vector<uint64_t> ids(preload);
  for (size_t i = 0; i < preload; ++i) {
    ids[i] = id_of(i);
    store.put(ids[i], std::vector<float>(row(i).begin(), row(i).end()));
  }
  const double c0 = process_seconds();
  const auto w0 = std::chrono::steady_clock::now();
  qv::HnswGraph g = qv::HnswBuilder::build_parallel<kMetric>(
      std::span(base).subspan(0, preload * dim), dim, ids, kM, kEf, store.generation());
  qv::repair_reachability<kMetric>(g, store, kEf);
  const double build_cpu = process_seconds() - c0;
  const double build_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  std::printf("build %.2f %.2f %016llx\n", build_cpu, build_wall,
              static_cast<unsigned long long>(graph_hash(g)));

  const std::shared_ptr<qv::HnswSearchIndex> d = g.dense(store);
  size_t recorded = 0, full = 0;
  for (uint32_t s = 0; s < d->slots(); ++s) {
    recorded += g.dense_cache.picks.of(s) ? 1 : 0;
    full += d->list(s, 0).size() == g.m_max0 ? 1 : 0;
  }
  std::printf("records %zu %zu\n", recorded, full);

  if (queries > 0) {
    // Exact neighbours by the graph's own measure.
    std::vector<std::vector<uint64_t>> truth(queries);
    std::vector<qv::Scored<uint64_t>> all(preload);
    for (size_t q = 0; q < queries; ++q) {
      const auto qv_ = row(preload + count + q);
      for (size_t i = 0; i < preload; ++i) {
        all[i] = {ids[i], qv::metric_distance<kMetric>(qv_, row(i))};
      }
      std::partial_sort(all.begin(), all.begin() + kK, all.end(),
                        [](const auto& a, const auto& b) { return a.distance < b.distance; });
      for (size_t k = 0; k < kK; ++k) truth[q].push_back(all[k].id);
    }
    std::printf("recall");
    for (uint64_t ef : {10, 16, 24, 32, 48, 64, 128}) {
      size_t hit = 0;
      for (size_t q = 0; q < queries; ++q) {
        for (const auto& h : d->search<kMetric>(row(preload + count + q), kK, ef)) {
          hit += std::find(truth[q].begin(), truth[q].end(), h.id) != truth[q].end();
        }
      }
      std::printf(" %llu:%.4f", static_cast<unsigned long long>(ef),
                  static_cast<double>(hit) / static_cast<double>(queries * kK));
    }
    std::printf("\n");
  }

  if (ab) {
    qv::HnswGraph bare = g;
    bare.dense(store);
    double with = 0, without = 0;
    constexpr size_t kBlock = 50;
    for (size_t i = preload; i < preload + count; ++i) {
      const uint64_t id = id_of(i);
      const uint64_t before = store.generation();
      store.put(id, std::vector<float>(row(i).begin(), row(i).end()));
      for (int k = 0; k < 2; ++k) {
        const bool recorded = (k == 0) == ((i - preload) / kBlock % 2 == 0);
        const double t0 = thread_seconds();
        qv::put_live<kMetric>(recorded ? g : bare, store, id, before, kEf);
        (recorded ? with : without) += thread_seconds() - t0;
      }
    }
    const uint64_t h = graph_hash(g);
    std::printf("ab %zu %.0f %.0f %016llx %s\n", count, with * 1e9 / static_cast<double>(count),
                without * 1e9 / static_cast<double>(count), static_cast<unsigned long long>(h),
                h == graph_hash(bare) ? "same" : "DIFFERENT");
    return 0;
  }
  double spent = 0;
  for (size_t i = preload; i < preload + count; ++i) {
    const uint64_t id = id_of(i);
    std::vector<float> v(row(i).begin(), row(i).end());
    const double t0 = thread_seconds();
    const uint64_t before = store.generation();
    store.put(id, std::move(v));
    qv::put_live<kMetric>(g, store, id, before, kEf);
    spent += thread_seconds() - t0;
  }
  if (count > 0) {
    std::printf("puts %zu %.0f %016llx\n", count, spent * 1e9 / static_cast<double>(count),
                static_cast<unsigned long long>(graph_hash(g)));
  }
  return 0;
}
