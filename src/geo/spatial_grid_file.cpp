#include "geo/spatial_grid_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "common/mapped_file.h"
#include "storage/file_io.h"

namespace qv {

// ---- writer ----

void SpatialGrid::write(std::string& out) const {
  if (file_) {
    // Only a grid without a file part is written as it stands; one over a file is written
    // as the grid its entries build afresh.
    const std::vector<SpatialEntry> all = all_entries();
    SpatialGrid::build(all).write(out);
    return;
  }
  out.append(kSpatialGridMagic);
  append_u32_le(out, kSpatialGridVersion);
  append_f64_le(out, cell_size_);

  std::vector<SpatialEntry> entries(entries_.begin(), entries_.end());
  std::sort(entries.begin(), entries.end(),
            [](const SpatialEntry& a, const SpatialEntry& b) { return a.first < b.first; });
  append_u32_le(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [id, m] : entries) {
    append_u64_le(out, id);
    for (double v : {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat,
                     m.bbox_max_lon}) {
      append_f64_le(out, v);
    }
  }

  std::vector<const std::pair<const CellKey, std::vector<uint64_t>>*> cells;
  cells.reserve(cells_.size());
  for (const auto& cell : cells_) cells.push_back(&cell);
  std::sort(cells.begin(), cells.end(), [](const auto* a, const auto* b) {
    return a->first < b->first;  // lat cell, then lon cell, signed
  });
  append_u32_le(out, static_cast<uint32_t>(cells.size()));
  std::string ids;
  for (const auto* cell : cells) {
    append_u32_le(out, static_cast<uint32_t>(cell->first.lat));
    append_u32_le(out, static_cast<uint32_t>(cell->first.lon));
    append_u64_le(out, ids.size());
    append_u32_le(out, static_cast<uint32_t>(cell->second.size()));
    for (uint64_t id : cell->second) append_u64_le(ids, id);
  }
  append_u64_le(out, ids.size());
  out.append(ids);
}

// ---- reader ----

std::optional<SpatialGridFile> check_spatial_grid_file(std::span<const uint8_t> bytes) {
  const uint64_t len = bytes.size();
  if (len < kSpatialGridHeaderSize) return std::nullopt;
  if (char_view(bytes.first(8)) != kSpatialGridMagic) return std::nullopt;
  if (spatial_read_u32(bytes, 8) != kSpatialGridVersion) return std::nullopt;
  SpatialGridFile f;
  f.bytes = bytes;
  f.cell_size = load_f64_le(bytes.data() + 12);
  // Cells of no size, negative or unbounded size would order keys wrongly or not at all.
  if (!(f.cell_size > 0.0) || !std::isfinite(f.cell_size)) return std::nullopt;

  // E and C are u32, so none of these sums can overflow.
  f.entry_count = spatial_read_u32(bytes, 20);
  f.entries_offset = kSpatialGridHeaderSize;
  if (28 + kGridEntrySize * f.entry_count > len) return std::nullopt;
  f.cell_count = spatial_read_u32(bytes, 24 + kGridEntrySize * f.entry_count);
  f.cells_offset = 28 + kGridEntrySize * f.entry_count;
  const uint64_t blob_len_at = f.cells_offset + kGridCellSize * f.cell_count;
  if (blob_len_at + 8 > len) return std::nullopt;
  f.id_blob_len = load_u64_le(bytes.data() + blob_len_at);
  f.id_blob_offset = blob_len_at + 8;
  if (f.id_blob_len > len - f.id_blob_offset) return std::nullopt;

  // The lookups binary-search both tables and read the runs by offset: a file whose order
  // or runs are broken would silently miss ids, so it is refused like a truncated one.
  const uint8_t* rec = bytes.data() + f.entries_offset;
  for (uint64_t i = 1; i < f.entry_count; ++i, rec += kGridEntrySize) {
    if (load_u64_le(rec) >= load_u64_le(rec + kGridEntrySize)) return std::nullopt;
  }
  uint64_t run = 0;
  std::optional<CellKey> prev;
  rec = bytes.data() + f.cells_offset;
  for (uint64_t i = 0; i < f.cell_count; ++i, rec += kGridCellSize) {
    const CellKey key{static_cast<int32_t>(load_u32_le(rec)),
                      static_cast<int32_t>(load_u32_le(rec + 4))};
    if (prev && !(*prev < key)) return std::nullopt;
    prev = key;
    if (load_u64_le(rec + 8) != run) return std::nullopt;
    run += 8 * static_cast<uint64_t>(load_u32_le(rec + 16));  // at most 2^32 · 2^35
  }
  if (run != f.id_blob_len) return std::nullopt;
  return f;
}

std::optional<SpatialGrid> install_spatial_grid_file(std::shared_ptr<const void> owner,
                                                     std::span<const uint8_t> bytes) {
  std::optional<SpatialGridFile> file = check_spatial_grid_file(bytes);
  if (!file) return std::nullopt;
  SpatialGrid grid;
  grid.cell_size_ = file->cell_size;
  grid.file_owner_ = std::move(owner);
  // Boxes too large for their cells are filed under their centroid's cell only; the queries
  // must meet them wherever they reach, so they are listed apart, as on insert.
  const uint8_t* rec = bytes.data() + file->entries_offset;
  for (uint64_t i = 0; i < file->entry_count; ++i, rec += kGridEntrySize) {
    SpatialMeta m{load_f64_le(rec + 8),  load_f64_le(rec + 16), load_f64_le(rec + 24),
                  load_f64_le(rec + 32), load_f64_le(rec + 40), load_f64_le(rec + 48)};
    grid.note_box(load_u64_le(rec), m);
    if (SpatialGrid::spans_too_many_cells(m, grid.cell_size_)) {
      grid.file_oversized_.push_back(load_u64_le(rec));
    }
  }
  rec = bytes.data() + file->cells_offset;
  for (uint64_t i = 0; i < file->cell_count; ++i, rec += kGridCellSize) {
    grid.widen_key_extent(
        {static_cast<int32_t>(load_u32_le(rec)), static_cast<int32_t>(load_u32_le(rec + 4))});
  }
  grid.file_ = file;
  return grid;
}

std::optional<SpatialGrid> load_spatial_grid_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  std::optional<MappedFile> mapped = MappedFile::map(fd.get(), static_cast<size_t>(st.st_size));
  if (!mapped) return std::nullopt;
  auto owner = std::make_shared<MappedFile>(std::move(*mapped));
  const std::span<const uint8_t> bytes = owner->bytes();
  return install_spatial_grid_file(std::move(owner), bytes);
}

std::optional<SpatialGrid> load_spatial_grid_bytes(std::string bytes) {
  auto owner = std::make_shared<std::string>(std::move(bytes));
  const std::span<const uint8_t> view = byte_span(*owner);
  return install_spatial_grid_file(std::move(owner), view);
}

}  // namespace qv
