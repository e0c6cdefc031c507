// The record readers of a mapped "spatialgrid.bin": the geospatial layer's grid looks up a
// cell's node ids and a node's spatial summary directly on the file bytes. The file's
// header, writer and the checks that build this view belong to the loader and the grid;
// here is only what the lookups read.
//
// Entry records (56 bytes, sorted by node id as u64): u64 id, then the six f64 of the
// node's spatial summary. Cell records (20 bytes, sorted by (row, column) as i32, row
// first): i32 row, i32 column, u64 offset of the cell's ids in the id blob, u32 id count.
// The id blob is a run of u64 node ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv {

inline constexpr size_t kGridEntrySize = 56;
inline constexpr size_t kGridCellSize = 20;

// centroid_lat, centroid_lon, bbox_min_lat, bbox_min_lon, bbox_max_lat, bbox_max_lon: the
// fields of the geospatial layer's SpatialMeta in its field order (seam: the grid converts).
using SpatialMetaValues = std::array<double, 6>;

struct SpatialGridFile {
  std::span<const uint8_t> bytes;  // the whole mapped file
  double cell_size = 0.0;
  uint64_t entry_count = 0;
  uint64_t entries_offset = 0;
  uint64_t cell_count = 0;
  uint64_t cells_offset = 0;
  uint64_t id_blob_offset = 0;
  uint64_t id_blob_len = 0;

  // The ids of the cell, cut short where the list runs past the blob; absent when the cell
  // has no record or a table or the blob does not fit the bytes.
  std::optional<std::vector<uint64_t>> cell_lookup(int32_t row, int32_t col) const;
  // The node's six values; absent when it has no record or the table does not fit.
  std::optional<SpatialMetaValues> entry(uint64_t node_id) const;
};

// The little-endian u32 at pos; a byte outside `bytes` is a FatalError (index out of
// bounds). Callers check their regions first, so a failure means such a check was missed.
uint32_t spatial_read_u32(std::span<const uint8_t> bytes, uint64_t pos);

}  // namespace qv
