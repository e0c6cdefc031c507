// A compact 8-bit index blob, as "vecidx.bin" holds one, made from a graph and its store:
// the fixture of the tests that search compact indexes or feed damaged ones to the decoder.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "storage/vecstore.h"
#include "vector/hnsw_graph.h"

namespace qv {

// A compact index blob made from the field's graph, numbering nodes in ascending id order and
// coding every component over the range of all of them.
inline std::string compact_blob(const HnswGraph& g, const VectorStore& store) {
  std::vector<uint64_t> ids;
  for (const auto& [id, levels] : g.nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  absl::flat_hash_map<uint64_t, uint32_t> number;
  for (size_t i = 0; i < ids.size(); ++i) number[ids[i]] = static_cast<uint32_t>(i);
  const size_t dim = store.dim();
  float lo = std::numeric_limits<float>::max();
  float hi = std::numeric_limits<float>::lowest();
  for (uint64_t id : ids) {
    const std::span<const float> v = *store.vector_of(id);
    for (float x : v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  }
  const float step = (hi - lo) / 255.0f;
  std::string out;
  append_u32_le(out, static_cast<uint32_t>(dim));
  append_u32_le(out, std::bit_cast<uint32_t>(lo));
  append_u32_le(out, std::bit_cast<uint32_t>(step));
  append_u32_le(out, number.at(g.entry_point->first));
  append_u32_le(out, static_cast<uint32_t>(g.entry_point->second));
  append_u64_le(out, ids.size());
  for (uint64_t id : ids) {
    const std::span<const float> v = *store.vector_of(id);
    for (float x : v) {
      out += static_cast<char>(std::clamp(std::round((x - lo) / step), 0.0f, 255.0f));
    }
  }
  for (uint64_t id : ids) append_u64_le(out, id);
  std::vector<uint32_t> links;
  append_u32_le(out, 0);
  for (uint64_t id : ids) {
    for (uint64_t n : g.nodes.at(id)[0]) {
      if (number.contains(n)) links.push_back(number.at(n));
    }
    append_u32_le(out, static_cast<uint32_t>(links.size()));
  }
  append_u64_le(out, links.size());
  for (uint32_t l : links) append_u32_le(out, l);
  std::string records;
  uint32_t count = 0;
  for (uint64_t id : ids) {
    const auto& levels = g.nodes.at(id);
    if (levels.size() < 2) continue;
    ++count;
    append_u32_le(records, number.at(id));
    records += static_cast<char>(levels.size() - 1);
    for (size_t l = 1; l < levels.size(); ++l) {
      std::vector<uint32_t> list;
      for (uint64_t n : levels[l]) {
        if (number.contains(n)) list.push_back(number.at(n));
      }
      append_u32_le(records, static_cast<uint32_t>(list.size()));
      for (uint32_t x : list) append_u32_le(records, x);
    }
  }
  append_u32_le(out, count);
  return out + records;
}

}  // namespace qv
