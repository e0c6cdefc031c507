/*
 * Checks lookups in the spatial grid file and the bounds checks of the 32-bit record readers, on
 * byte strings built in memory. make_grid lays out the tables and notes where each begins, and
 * view() turns that into a SpatialGridFile over the bytes. The tests then look up keys that are
 * present or absent, or alter one field of the view and expect the lookup to find nothing.
 */
#include "storage/spatialstore.h"

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "common/errors.h"
#include "storage/ginstore.h"
#include "storage/storage_test_util.h"

namespace qv {
namespace {

using Ids = std::vector<uint64_t>;

struct Cell {
  int32_t row, col;
  // Byte position of the cell's list within the id blob, not an index: 16 means the third id.
  uint64_t offset;
  uint32_t count;
};

// Entries at offset 24 (after a header the loader owns), then cells, then the id blob.
struct GridBytes {
  std::string data;
  // The span points into this object's own data, so it is set on each call; kept in v, it would
  // still refer to the original after a copy. The GridBytes must outlive the view.
  SpatialGridFile view() const {
    SpatialGridFile g = v;
    g.bytes = byte_span(data);
    return g;
  }
  SpatialGridFile v;
};

// Writes both tables in the order given, so callers pass them already sorted. An entry takes 8 + 6
// x 8 = 56 bytes, a cell 4 + 4 + 8 + 4 = 20.
GridBytes make_grid(const std::vector<std::pair<uint64_t, SpatialMetaValues>>& entries,
                    const std::vector<Cell>& cells, const Ids& blob) {
  GridBytes g;
  g.data.assign(24, '\0');
  for (const auto& [id, m] : entries) {
    append_u64_le(g.data, id);
    for (double x : m) append_f64_le(g.data, x);
  }
  uint64_t cells_at = g.data.size();
  for (const Cell& c : cells) {
    append_u32_le(g.data, static_cast<uint32_t>(c.row));
    append_u32_le(g.data, static_cast<uint32_t>(c.col));
    append_u64_le(g.data, c.offset);
    append_u32_le(g.data, c.count);
  }
  uint64_t blob_at = g.data.size();
  for (uint64_t id : blob) append_u64_le(g.data, id);
  g.v = {.bytes = {},
         .cell_size = 0.5,
         .entry_count = entries.size(),
         .entries_offset = 24,
         .cell_count = cells.size(),
         .cells_offset = cells_at,
         .id_blob_offset = blob_at,
         .id_blob_len = 8 * blob.size()};
  return g;
}

TEST(SpatialGridFile, CellLookup) {
  // Sorted by (row, col) as signed numbers: (-1, 5) < (0, -7) < (0, 3) < (2, 0).
  GridBytes g = make_grid({}, {{-1, 5, 0, 2}, {0, -7, 16, 1}, {0, 3, 24, 0}, {2, 0, 24, 3}},
                          {11, 12, 13, 14, 15});
  SpatialGridFile f = g.view();
  EXPECT_EQ(f.cell_lookup(-1, 5), (Ids{11, 12}));
  EXPECT_EQ(f.cell_lookup(0, -7), (Ids{13}));
  EXPECT_EQ(f.cell_lookup(0, 3), Ids{});  // a count of 0 is an empty list, not absent
  // The list runs past the blob: the ids inside it are returned.
  EXPECT_EQ(f.cell_lookup(2, 0), (Ids{14, 15}));
  // Keys between two stored cells, just before the first, past the last, and at the integer
  // limits.
  for (auto [r, c] : {std::pair{0, 0}, {-1, 4}, {5, 5}, {INT32_MIN, INT32_MIN}, {INT32_MAX, 0}}) {
    EXPECT_FALSE(f.cell_lookup(r, c)) << r << "," << c;
  }
}

TEST(SpatialGridFile, EntryLookup) {
  SpatialMetaValues a{1, 2, 3, 4, 5, 6}, b{-1, -2, -3, -4, -5, -6}, c{9, 9, 9, 9, 9, 9};
  // 2^63 and above sort after every smaller id.
  GridBytes g = make_grid({{5, a}, {uint64_t{1} << 62, b}, {uint64_t{1} << 63, c}}, {}, {});
  SpatialGridFile f = g.view();
  EXPECT_EQ(f.entry(5), a);
  EXPECT_EQ(f.entry(uint64_t{1} << 62), b);
  EXPECT_EQ(f.entry(uint64_t{1} << 63), c);
  EXPECT_FALSE(f.entry(0));
  EXPECT_FALSE(f.entry(6));
  EXPECT_FALSE(f.entry(UINT64_MAX));
}

TEST(SpatialGridFile, EmptyAndMisfitTables) {
  GridBytes empty = make_grid({}, {}, {});
  EXPECT_FALSE(empty.view().cell_lookup(0, 0));
  EXPECT_FALSE(empty.view().entry(0));

  GridBytes g = make_grid({{1, {}}}, {{0, 0, 0, 1}}, {42});
  SpatialGridFile f = g.view();
  ASSERT_EQ(f.cell_lookup(0, 0), Ids{42});
  SpatialGridFile bad = f;
  bad.cell_count = UINT64_MAX / 4;  // 20 x count overflows
  EXPECT_FALSE(bad.cell_lookup(0, 0));
  bad = f;
  bad.cells_offset = g.data.size();
  EXPECT_FALSE(bad.cell_lookup(0, 0));
  bad = f;
  bad.id_blob_len = 16;
  EXPECT_FALSE(bad.cell_lookup(0, 0));
  bad = f;
  // Adding the 8-byte blob length wraps to 5, which would pass a plain end-of-file comparison.
  bad.id_blob_offset = UINT64_MAX - 2;
  EXPECT_FALSE(bad.cell_lookup(0, 0));
  bad = f;
  bad.entry_count = 2;
  EXPECT_FALSE(bad.entry(1));
  bad = f;
  bad.entries_offset = UINT64_MAX - 10;
  EXPECT_FALSE(bad.entry(1));
}

TEST(RecordReaders, U32ReadsAreBoundsChecked) {
  std::string b = qv::testing::bytes({1, 2, 3, 4, 5});
  auto s = byte_span(b);
  EXPECT_EQ(spatial_read_u32(s, 0), 0x04030201u);
  EXPECT_EQ(gin_read_u32(s, 1), 0x05040302u);
  // Four bytes fit in five only at positions 0 and 1; UINT64_MAX - 1 plus 4 wraps to 2.
  for (uint64_t pos : {uint64_t{2}, uint64_t{5}, uint64_t{6}, UINT64_MAX - 1}) {
    EXPECT_THROW(spatial_read_u32(s, pos), FatalError) << pos;
    EXPECT_THROW(gin_read_u32(s, pos), FatalError) << pos;
  }
}

}  // namespace
}  // namespace qv
