// "spatialgrid.bin": the spatial grid of a database directory, written by the checkpoint and
// mapped at open so that the grid need not be rebuilt from every document. The writer is
// SpatialGrid::write; the loader checks the whole layout and installs a grid that reads
// the file in place (the record lookups are SpatialGridFile's, storage/spatialstore.h).
//
// Layout, little-endian, unpadded:
//   "QVGRID01" | u32 version 1 | f64 cell size | u32 E | E entries of 56 bytes (u64 id and
//   the six f64 of its SpatialMeta), ascending by id | u32 C | C cells of 20 bytes (i32 lat
//   cell, i32 lon cell, u64 byte offset into the id array, u32 count), ascending by
//   (lat cell, lon cell) | u64 L | the id array, L bytes of u64 ids, the cells' runs back to
//   back in cell order.
//
// The checkpoint stages a fresh grid from collect_spatial_entries with the files it
// commits; a paged open calls load_spatial_grid_file, then overlay_entries with the node
// table's entries, and rebuilds the grid when it gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "geo/spatial_grid.h"
#include "storage/spatialstore.h"

namespace qv {

inline constexpr std::string_view kSpatialGridMagic = "QVGRID01";
inline constexpr uint32_t kSpatialGridVersion = 1;
inline constexpr uint64_t kSpatialGridHeaderSize = 24;  // magic, version, cell size, E

// The view of the bytes when they hold a whole, well-formed grid file: magic, version, a
// positive finite cell size, every region inside the bytes, entries ascending by id, cells
// ascending by key, and the cells' runs tiling the id array exactly. None otherwise.
std::optional<SpatialGridFile> check_spatial_grid_file(std::span<const uint8_t> bytes);

// Maps the file and installs a grid over it: the file's cell size, no in-memory entries, an
// empty ring cache. None when the file is missing, empty, unreadable or fails the checks;
// the caller then rebuilds the grid.
std::optional<SpatialGrid> load_spatial_grid_file(const std::string& path);

// The same over bytes already in memory; the grid keeps them.
std::optional<SpatialGrid> load_spatial_grid_bytes(std::string bytes);

}  // namespace qv
