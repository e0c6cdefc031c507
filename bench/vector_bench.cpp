// Our half of the vector benchmark: reads the base vectors, queries and exact neighbours that
// bench/vectors.py wrote, builds the HNSW index with the parallel build and the reachability
// repair, makes the search index from the graph (counted in the build time), queries it on one
// thread at several ef values, and prints one JSON line per measurement for the driver. A few
// queries per ef are also answered by the graph itself, and the run fails should the two
// disagree.
//
//   vector_bench BASE.f32 QUERIES.f32 GT.i32 DIM M EF_CONSTRUCTION EF[,EF...]
//
// Files are raw little-endian arrays: f32 vectors of DIM values, and 10 i32 base indices per
// query for the exact neighbours.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/seahash.h"
#include "raw_arrays.h"
#include "vector/hnsw_builder.h"
#include "vector/hnsw_repair.h"
#include "vector/hnsw_search_index.h"
#include "vector/vector_map.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "vector_bench: run bench/vectors.py, which prepares the data and compares the "
                 "figures with hnswlib and faiss.\n");
    return 0;
  }
  const auto base = read_all<float>(argv[1], "vector_bench");
  const auto queries = read_all<float>(argv[2], "vector_bench");
  const auto gt = read_all<int32_t>(argv[3], "vector_bench");
  const size_t dim = std::stoul(argv[4]);
  const uint64_t m = std::stoull(argv[5]);
  const uint64_t efc = std::stoull(argv[6]);
  std::vector<uint64_t> efs;
  for (std::string s = argv[7]; !s.empty();) {
    const size_t comma = s.find(',');
    efs.push_back(std::stoull(s.substr(0, comma)));
    s = comma == std::string::npos ? "" : s.substr(comma + 1);
  }
  const size_t n = base.size() / dim, nq = queries.size() / dim;

  // Node ids as the engine makes them: the SeaHash of a document slug.
  std::vector<uint64_t> ids(n);
  absl::flat_hash_map<uint64_t, int32_t> index_of;
  qv::VectorMap store;  // stands in for the field's in-memory vector store
  for (size_t i = 0; i < n; ++i) {
    ids[i] = qv::seahash("doc:" + std::to_string(i));
    index_of[ids[i]] = static_cast<int32_t>(i);
    store.put(ids[i], std::vector<float>(base.begin() + i * dim, base.begin() + (i + 1) * dim));
  }

  auto t0 = std::chrono::steady_clock::now();
  // As the database builds: the graph comes with its search index, in step with the store.
  qv::HnswGraph g =
      qv::HnswBuilder::build_parallel<qv::Metric::L2>(base, dim, ids, m, efc, store.generation());
  // The database repairs every graph it builds; the build time includes it.
  qv::repair_reachability<qv::Metric::L2>(g, store, efc);
  const double graph_s = seconds_since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  const std::shared_ptr<qv::HnswSearchIndex> index = g.dense(store);
  const double index_s = seconds_since(t1);
  std::printf("{\"build_s\": %.4f, \"graph_s\": %.4f, \"index_s\": %.4f, \"threads\": %u}\n",
              graph_s + index_s, graph_s, index_s, std::thread::hardware_concurrency());

  for (uint64_t ef : efs) {
    size_t hits = 0;
    t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<qv::ScoredId>> results(nq);
    for (size_t q = 0; q < nq; ++q) {
      results[q] = index->search<qv::Metric::L2>(std::span(queries).subspan(q * dim, dim), 10, ef);
    }
    const double query_s = seconds_since(t0);
    for (size_t q = 0; q < std::min<size_t>(nq, 20); ++q) {
      const auto want =
          g.search<qv::Metric::L2>(std::span(queries).subspan(q * dim, dim), 10, ef, store);
      if (want != results[q]) {
        std::fprintf(stderr, "vector_bench: search index and graph disagree (query %zu)\n", q);
        return 1;
      }
    }
    for (size_t q = 0; q < nq; ++q) {
      for (const auto& r : results[q]) {
        const int32_t idx = index_of.at(r.id);
        for (size_t j = 0; j < 10; ++j) hits += gt[q * 10 + j] == idx;
      }
    }
    std::printf("{\"ef\": %llu, \"recall\": %.4f, \"qps\": %.1f}\n",
                static_cast<unsigned long long>(ef), static_cast<double>(hits) / (nq * 10.0),
                static_cast<double>(nq) / query_s);
  }
  return 0;
}
