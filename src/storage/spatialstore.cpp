/*
 * Answers point lookups on a mapped grid file by binary search over fixed-size sorted records,
 * reading the fields straight from the bytes. Both SpatialGridFile lookups first check that the
 * record table fits the bytes, so the search itself needs no further bounds checks. cell_lookup
 * then follows the found record into the id blob, while entry takes its values from the record
 * itself. A table that does not fit gives an absent result, whereas spatial_read_u32 ends in
 * fatal.
 */
#include "storage/spatialstore.h"

#include "common/byte_order.h"
#include "common/errors.h"

namespace qv {

namespace {

// Whether count records of `size` bytes from offset lie inside len bytes, without overflow.
bool table_fits(uint64_t offset, uint64_t count, uint64_t size, uint64_t len) {
  // Dividing the room left avoids a product that could wrap: 100 bytes with offset 24 leave 76,
  // which hold 3 records of 20 bytes.
  if (offset > len) return false;
  return count <= (len - offset) / size;
}

}  // namespace

std::optional<std::vector<uint64_t>> SpatialGridFile::cell_lookup(int32_t row, int32_t col) const {
  const uint64_t len = bytes.size();
  if (!table_fits(cells_offset, cell_count, kGridCellSize, len) || cell_count == 0) {
    return std::nullopt;
  }
  // Signed bounds, so that hi may step below 0.
  int64_t lo = 0, hi = static_cast<int64_t>(cell_count - 1);
  const uint8_t* found = nullptr;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    const uint8_t* rec = bytes.data() + cells_offset + kGridCellSize * static_cast<uint64_t>(mid);
    auto r = static_cast<int32_t>(load_u32_le(rec));
    auto c = static_cast<int32_t>(load_u32_le(rec + 4));
    if (r == row && c == col) {
      found = rec;
      break;
    }
    if (r < row || (r == row && c < col)) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (found == nullptr) return std::nullopt;
  if (id_blob_offset > len || id_blob_len > len - id_blob_offset) return std::nullopt;
  uint64_t d = load_u64_le(found + 8);
  uint32_t n = load_u32_le(found + 16);
  std::vector<uint64_t> ids;
  // Only what the blob can hold is taken: the count alone does not size anything.
  const uint64_t avail = d <= id_blob_len ? id_blob_len - d : 0;
  // With d = 16 in a blob of 40 bytes avail is 24, so at most 3 ids are read even if n says 10. A
  // d past the blob gives an empty list, not an absent one.
  for (uint64_t j = 0; j < n && 8 * j + 8 <= avail; ++j) {
    ids.push_back(load_u64_le(bytes.data() + id_blob_offset + d + 8 * j));
  }
  return ids;
}

std::optional<SpatialMetaValues> SpatialGridFile::entry(uint64_t node_id) const {
  const uint64_t len = bytes.size();
  if (!table_fits(entries_offset, entry_count, kGridEntrySize, len) || entry_count == 0) {
    return std::nullopt;
  }
  int64_t lo = 0, hi = static_cast<int64_t>(entry_count - 1);
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    const uint8_t* rec =
        bytes.data() + entries_offset + kGridEntrySize * static_cast<uint64_t>(mid);
    uint64_t id = load_u64_le(rec);
    if (id == node_id) {
      SpatialMetaValues m;
      for (size_t k = 0; k < 6; ++k) m[k] = load_f64_le(rec + 8 + 8 * k);
      return m;
    }
    if (id < node_id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return std::nullopt;
}

uint32_t spatial_read_u32(std::span<const uint8_t> bytes, uint64_t pos) {
  if (pos > bytes.size() || bytes.size() - pos < 4) {
    fatal("quorvel: spatial grid file: index out of bounds");
  }
  return load_u32_le(bytes.data() + pos);
}

}  // namespace qv
