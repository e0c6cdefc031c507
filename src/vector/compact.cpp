/*
 * Opens a vector index inside a mapped file without copying its codes, ids or level-0 links. The
 * decoder works out where each section starts, checks the bounds and node numbers, and copies only
 * the upper-level neighbour lists into memory. The accessors then read at the recorded positions,
 * relying on those checks and testing just the node and level they are given.
 */
#include "vector/compact.h"

#include "common/byte_order.h"
#include "common/errors.h"

namespace qv {

namespace {

[[noreturn]] void truncated() { throw IoError(IoErrorKind::InvalidData, "truncated vec blob"); }
[[noreturn]] void out_of_bounds() {
  throw IoError(IoErrorKind::InvalidData, "vec blob out of bounds");
}

// a + b and a * b, or a failure for a sum or product past 64 bits.
uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) truncated();
  return r;
}
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) truncated();
  return r;
}

}  // namespace

// Returns the index and the blob's length in bytes, found by walking to the end of the last
// upper-level record. Positions are relative to `offset`, not to the file.
std::pair<CompactVectorIndex, uint64_t> CompactVectorIndex::decode(
    std::shared_ptr<const MappedFile> map, uint64_t offset) {
  const uint64_t size = map->size();
  if (offset > size) throw IoError(IoErrorKind::InvalidData, "vec blob range");
  const uint64_t r = size - offset;
  const uint8_t* b = map->data() + offset;
  if (r < 28) truncated();
  CompactVectorIndex x;
  x.dim_ = load_u32_le(b);
  x.quant_min_ = load_f32_le(b + 4);
  x.quant_scale_ = load_f32_le(b + 8);
  x.entry_node_ = load_u32_le(b + 12);
  x.top_level_ = load_u32_le(b + 16);
  x.n_ = load_u64_le(b + 20);
  // With n = 2 and dim = 3, codes start at 28, ids at 34, offsets at 50, the link count at 62 and
  // links at 70.
  x.ids_at_ = add(28, mul(x.n_, x.dim_));
  x.offsets_at_ = add(x.ids_at_, mul(8, x.n_));
  const uint64_t t_at = add(x.offsets_at_, mul(4, add(x.n_, 1)));
  x.links_at_ = add(t_at, 8);
  // Must precede the read of the link count and the offsets loop, since both lie below links_at_.
  if (x.links_at_ > r) truncated();
  x.t_ = load_u64_le(b + t_at);
  const uint64_t u_at = add(x.links_at_, mul(4, x.t_));
  if (add(u_at, 4) > r) truncated();
  // Every number a search follows must name a node, and every level-0 range must lie
  // inside the neighbour array.
  if (x.n_ > 0 && x.entry_node_ >= x.n_) out_of_bounds();
  uint32_t prev = 0;
  // There are n + 1 offsets, so the last node's range has an end too.
  for (uint64_t i = 0; i <= x.n_; ++i) {
    const uint32_t o = load_u32_le(b + x.offsets_at_ + 4 * i);
    if (o < prev || o > x.t_) out_of_bounds();
    prev = o;
  }
  for (uint64_t i = 0; i < x.t_; ++i) {
    if (load_u32_le(b + x.links_at_ + 4 * i) >= x.n_) out_of_bounds();
  }
  const uint32_t u = load_u32_le(b + u_at);
  uint64_t q = u_at + 4;
  for (uint32_t rec = 0; rec < u; ++rec) {
    if (add(q, 5) > r) truncated();
    const uint32_t node = load_u32_le(b + q);
    const uint8_t k = b[q + 4];
    if (node >= x.n_) out_of_bounds();
    q += 5;
    std::vector<std::vector<uint32_t>> levels(k);
    for (auto& list : levels) {
      if (add(q, 4) > r) truncated();
      const uint32_t n = load_u32_le(b + q);
      // Checked before the resize, so a corrupt count cannot ask for more entries than the blob
      // has bytes for.
      if (add(add(q, 4), mul(4, n)) > r) truncated();
      list.resize(n);
      for (uint32_t j = 0; j < n; ++j) {
        list[j] = load_u32_le(b + q + 4 + 4 * uint64_t{j});
        if (list[j] >= x.n_) out_of_bounds();
      }
      q += 4 + 4 * uint64_t{n};
    }
    // A node listed twice keeps its later record.
    x.upper_levels_.insert_or_assign(node, std::move(levels));
  }
  x.base_ = b;
  x.blob_len_ = q;
  // Holding the mapping keeps base_ valid for the index's lifetime.
  x.map_ = std::move(map);
  return {std::move(x), q};
}

std::span<const uint8_t> CompactVectorIndex::code(uint32_t node) const {
  if (node >= n_) return {};
  return {base_ + 28 + uint64_t{node} * dim_, dim_};
}

// An out-of-range node gives 0, which looks the same as a stored id of 0.
uint64_t CompactVectorIndex::id(uint32_t node) const {
  return node < n_ ? load_u64_le(base_ + ids_at_ + 8 * uint64_t{node}) : 0;
}

std::vector<uint32_t> CompactVectorIndex::neighbours(uint32_t node, uint64_t level) const {
  if (node >= n_) return {};
  if (level >= 1) {
    // Level 1 sits at index 0 of the node's lists; a level above its top one gives an empty
    // result.
    auto it = upper_levels_.find(node);
    if (it == upper_levels_.end() || it->second.size() < level) return {};
    return it->second[level - 1];
  }
  // The decoder checked that offsets never decrease and stay within T.
  const uint32_t a = load_u32_le(base_ + offsets_at_ + 4 * uint64_t{node});
  const uint32_t e = load_u32_le(base_ + offsets_at_ + 4 * (uint64_t{node} + 1));
  // Offsets 3 and 5 give two neighbours, links 3 and 4; equal offsets give none.
  std::vector<uint32_t> out(e - a);
  for (uint32_t i = a; i < e; ++i) out[i - a] = load_u32_le(base_ + links_at_ + 4 * uint64_t{i});
  return out;
}

}  // namespace qv
