// What the C++ HNSW benches share: a graph kept in a file between runs, so a bench can time
// its work over the same graph again, a hash that tells two graphs apart, and the thread's own
// processor time, so that stretches a shared machine takes the processor away do not count as
// the work's.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "graph_words.h"
#include "raw_arrays.h"
#include "vector/hnsw_graph.h"

// The graph into a file, in the words of graph_words.h.
inline void save_graph(const qv::HnswGraph& g, const char* path) {
  std::vector<uint64_t> w;
  append_graph_words(g, w);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(w.data()),
            static_cast<std::streamsize>(w.size() * sizeof(uint64_t)));
}

// Into `g`, which may already hold its metric and parameters.
inline void load_graph(qv::HnswGraph& g, const char* path, const char* program) {
  read_graph_words(read_all<uint64_t>(path, program), 0, g);
}

// The records of the level-0 choices (ListPicks) that the graph's dense form `d` holds, by node
// id, beside the graph's file: per record the id, the picks' count, the member count and each
// member's distance as its bits. A build hands its records to the first live puts, and a back-link
// weighs against a record at a fraction of a full re-choice, so a bench over a kept graph times
// the puts a field sees only with them.
inline void save_picks(const qv::HnswGraph& g, const qv::HnswSearchIndex& d, const char* path) {
  std::vector<uint64_t> w;
  for (uint32_t s = 0; s < d.slots(); ++s) {
    const std::optional<qv::ListPicks::Choice> rec = g.dense_cache.picks.of(s);
    if (!rec) continue;
    w.push_back(d.id(s));
    w.push_back(rec->picked);
    w.push_back(rec->dists.size());
    for (float x : rec->dists) w.push_back(std::bit_cast<uint32_t>(x));
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(w.data()),
            static_cast<std::streamsize>(w.size() * sizeof(uint64_t)));
}

// Into the records of `g`, whose dense form `d` is (made after load_graph).
inline void load_picks(qv::HnswGraph& g, const qv::HnswSearchIndex& d, const char* path,
                       const char* program) {
  const auto w = read_all<uint64_t>(path, program);
  std::vector<float> dists;
  for (size_t i = 0; i + 3 <= w.size();) {
    const uint32_t s = d.find(w[i]);
    const size_t picked = w[i + 1];
    const size_t len = w[i + 2];
    i += 3;
    dists.clear();
    for (size_t j = 0; j < len; ++j) {
      dists.push_back(std::bit_cast<float>(static_cast<uint32_t>(w[i + j])));
    }
    i += len;
    if (s != qv::HnswSearchIndex::kNone) g.dense_cache.picks.set(s, picked, dists);
  }
}

inline double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The whole process's processor time, every thread's: a parallel build's cost on a machine
// that may not give it all its threads.
inline double process_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Over the node ids in ascending order, so that the hash does not depend on the map's order.
inline uint64_t graph_hash(const qv::HnswGraph& g) {
  std::vector<uint64_t> ids;
  for (const auto& [id, levels] : g.nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  uint64_t hash = 1469598103934665603ULL;
  auto mix = [&hash](uint64_t x) { hash = (hash ^ x) * 1099511628211ULL; };
  if (g.entry_point) {
    mix(g.entry_point->first);
    mix(g.entry_point->second);
  }
  for (uint64_t id : ids) {
    mix(id);
    for (const auto& l : g.nodes.find(id)->second) {
      mix(l.size());
      for (uint64_t x : l) mix(x);
    }
  }
  return hash;
}
