// CompactVectorIndex: a read-only HNSW index whose nodes carry 8-bit codes, decoded from one
// blob of "vecidx.bin" and read in place from the file's shared mapping. Nodes are numbered
// 0..N-1; every link is a node number and `id(i)` gives the document's node id.
//
// Blob: u32 dim, f32 quant_min, f32 quant_scale, u32 entry_node, u32 top_level, u64 N,
// N*dim code bytes, N u64 ids, N+1 u32 level-0 offsets, u64 T, T u32 level-0 neighbours,
// u32 U, then U records (u32 node, u8 K, K lists of u32 n and n u32 node numbers for levels
// 1..K). Little-endian, unaligned, no checksum.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/mapped_file.h"

namespace qv {

class CompactVectorIndex {
 public:
  // The index of the blob at `offset` and the blob's length. Throws IoError (InvalidData)
  // "vec blob range" for an offset past the end, "truncated vec blob" for a part that ends
  // past it, and "vec blob out of bounds" for a node number at or above N (entry, links,
  // record keys) or level-0 offsets that decrease or pass T: such a blob would make every
  // later search read outside it.
  static std::pair<CompactVectorIndex, uint64_t> decode(std::shared_ptr<const MappedFile> map,
                                                        uint64_t offset);

  uint32_t dim() const { return dim_; }
  float quant_min() const { return quant_min_; }
  float quant_scale() const { return quant_scale_; }
  uint32_t entry_node() const { return entry_node_; }
  uint32_t top_level() const { return top_level_; }
  uint64_t size() const { return n_; }
  std::span<const uint8_t> code(uint32_t node) const;
  uint64_t id(uint32_t node) const;
  // The node's list on `level`: empty for a node number out of range or a level it lacks.
  std::vector<uint32_t> neighbours(uint32_t node, uint64_t level) const;
  // The blob's bytes in the mapping, for a writer that copies the index unchanged.
  std::span<const uint8_t> blob() const { return {base_, blob_len_}; }
  // The lists of levels 1 and above by node number, decoded from the blob; the codes, ids and
  // level-0 lists stay in the mapping.
  const absl::flat_hash_map<uint32_t, std::vector<std::vector<uint32_t>>>& upper_levels() const {
    return upper_levels_;
  }

 private:
  std::shared_ptr<const MappedFile> map_;
  const uint8_t* base_ = nullptr;  // the blob's first byte
  uint32_t dim_ = 0;
  float quant_min_ = 0;
  float quant_scale_ = 0;
  uint32_t entry_node_ = 0;
  uint32_t top_level_ = 0;
  uint64_t n_ = 0;
  uint64_t t_ = 0;
  uint64_t blob_len_ = 0;
  uint64_t ids_at_ = 0;
  uint64_t offsets_at_ = 0;
  uint64_t links_at_ = 0;
  absl::flat_hash_map<uint32_t, std::vector<std::vector<uint32_t>>> upper_levels_;
};

}  // namespace qv
