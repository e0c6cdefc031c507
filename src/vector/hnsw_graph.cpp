/*
 * Draws node levels and takes nodes out of the id lists, work that needs neither metric nor
 * vectors. Both unlink overloads go through unlink_lists and differ in whether the dense form is
 * dropped or kept in step.
 */
#include "vector/hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

uint64_t draw_level(uint64_t count, uint64_t id, double level_mult) {
  uint64_t x = count * 0x5851f42d4c957f2dULL + id;
  x ^= 0x9e3779b97f4a7c15ULL;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  const uint64_t y = x * 0x2545f4914f6cdd1dULL;
  const double u = static_cast<double>(y >> 11) * 0x1.0p-53;
  // The floor keeps the log finite at u = 0; for m 16 it caps the level at 12 (34.54 * 0.3607 =
  // 12.46), while u below 1/16 gives level 1 or more.
  const double v = -std::log(std::max(u, 1e-15)) * level_mult;
  if (!(v > 0.0)) return 0;  // negative, zero or NaN
  // Casting 2^64 or more to uint64_t is undefined.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

HnswGraph HnswGraph::with_m(uint64_t m) {
  HnswGraph g;
  g.m = std::max<uint64_t>(m, 2);
  g.m_max0 = 2 * g.m;
  g.level_mult = 1.0 / std::log(static_cast<double>(g.m));
  return g;
}

std::optional<HnswGraph::Levels> HnswGraph::unlink(uint64_t id) {
  if (!nodes.contains(id)) return std::nullopt;
  touched();
  return unlink_lists(id);
}

std::optional<HnswGraph::Levels> HnswGraph::unlink_lists(uint64_t id) {
  auto it = nodes.find(id);
  if (it == nodes.end()) return std::nullopt;
  Levels levels = std::move(it->second);
  nodes.erase(it);
  for (size_t l = 0; l < levels.size(); ++l) {
    for (uint64_t n : levels[l]) {
      auto nt = nodes.find(n);
      // A one-way link can name a node since removed or re-added with fewer levels.
      if (nt == nodes.end() || l >= nt->second.size()) continue;
      std::erase(nt->second[l], id);
    }
  }
  if (entry_point && entry_point->first == id) {
    entry_point.reset();
    // The smallest id wins ties, so the map's unspecified iteration order cannot affect the
    // choice.
    for (const auto& [n, lists] : nodes) {
      const uint64_t top = lists.empty() ? 0 : lists.size() - 1;
      if (!entry_point || top > entry_point->second ||
          (top == entry_point->second && n < entry_point->first)) {
        entry_point = std::pair{n, top};
      }
    }
  }
  return levels;
}

}  // namespace qv
