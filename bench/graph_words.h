// A graph as a flat run of u64 words: entry (present, id, level), node count, then per node its
// id, level count and each level's length and ids. The C++ HNSW benches keep a graph in a file
// between runs in this form, and the repair test keeps one that lost a node for a replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vector/hnsw_graph.h"

inline void append_graph_words(const qv::HnswGraph& g, std::vector<uint64_t>& w) {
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
}

// The graph whose words start at w[i], into `g` (which may already hold its metric and
// parameters).
inline void read_graph_words(std::span<const uint64_t> w, size_t i, qv::HnswGraph& g) {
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
}
