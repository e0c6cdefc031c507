/*
 * Checks the serialized form of the grid byte by byte, and the behaviour of a grid loaded from it.
 * Grids are made by `SpatialGrid::build` or by pairs of `insert` and `store_entry`, turned into a
 * string by `image`, then loaded either straight from those bytes or from a file in a
 * `ScratchDir`. A file holds a header, entries sorted by id, cell records sorted by cell, and one
 * id array that the cells' runs point into. The later tests damage one small image whose field
 * offsets can be computed by hand, so a change of the layout has to be carried into those offsets
 * as well.
 */
#include "geo/spatial_grid_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/mapped_file.h"

namespace qv {
namespace {

using Ids = std::vector<uint64_t>;

// The centroid and both corners of the box coincide, so the entry occupies a single cell.
SpatialMeta point(double lat, double lon) { return {lat, lon, lat, lon, lat, lon}; }

class ScratchDir {
 public:
  ScratchDir() {
    // `mkdtemp` replaces the six X's in place, so the template has to be a writable string, not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvgrid-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    // With an `error_code`, a failed cleanup is ignored instead of throwing a filesystem error out
    // of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of this statement, so a load that
  // follows sees all the bytes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string image(const SpatialGrid& g) {
  std::string out;
  g.write(out);
  return out;
}

// 36 bytes are the fixed parts alone: 8 magic, 4 version, 8 cell size, 4 entry count, 4 cell count
// and 8 for the length of the id array.
TEST(SpatialGridFile, EmptyGridIs36BytesAndLoads) {
  const std::string bytes = image(SpatialGrid::build({}));
  std::string expect = "QVGRID01";
  append_u32_le(expect, 1);
  append_f64_le(expect, 0.01);
  append_u32_le(expect, 0);
  append_u32_le(expect, 0);
  append_u64_le(expect, 0);
  EXPECT_EQ(bytes, expect);
  ASSERT_EQ(bytes.size(), 36u);

  ScratchDir dir;
  write_file(dir.file("spatialgrid.bin"), bytes);
  std::optional<SpatialGrid> g = load_spatial_grid_file(dir.file("spatialgrid.bin"));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->has_file());
  EXPECT_EQ(g->entry_count(), 0u);
  EXPECT_EQ(g->cell_size(), 0.01);
  EXPECT_TRUE(g->query_box(-90, -180, 90, 180).empty());
  EXPECT_TRUE(g->knn_search(0, 0, 3).empty());
}

TEST(SpatialGridFile, ByteLayout) {
  // Unsigned id order, signed cell order, runs in cell order, ids in the grid's order
  // within a run, and an id listed in two cells stored twice.
  SpatialGrid g;
  // The id with the top bit set would come first if ids were compared as signed. It is inserted
  // before id 1, so its run must read 2^63, 1 while the entry table reads 1, 2^63.
  g.insert(uint64_t{1} << 63, point(-0.005, 0.055));  // cell (-1, 5)
  g.store_entry(uint64_t{1} << 63, point(-0.005, 0.055));
  for (uint64_t id : {7, 3}) {
    // With 0.01 cells, -0.025 / 0.01 = -2.5 floors to -3 and -0.015 / 0.01 = -1.5 floors to -2, so
    // this one entry is listed in two cells.
    const SpatialMeta m{0.005, -0.025, 0.005, -0.025, 0.005, -0.015};  // cells (0,-3), (0,-2)
    g.insert(id, m);
    g.store_entry(id, m);
  }
  g.insert(1, point(-0.005, 0.055));
  g.store_entry(1, point(-0.005, 0.055));

  std::string expect = "QVGRID01";
  append_u32_le(expect, 1);
  append_f64_le(expect, 0.01);
  append_u32_le(expect, 4);
  auto entry = [&](uint64_t id, const SpatialMeta& m) {
    append_u64_le(expect, id);
    for (double v : {m.centroid_lat, m.centroid_lon, m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat,
                     m.bbox_max_lon}) {
      append_f64_le(expect, v);
    }
  };
  const SpatialMeta line{0.005, -0.025, 0.005, -0.025, 0.005, -0.015};
  entry(1, point(-0.005, 0.055));
  entry(3, line);
  entry(7, line);
  entry(uint64_t{1} << 63, point(-0.005, 0.055));
  append_u32_le(expect, 3);
  // A cell record takes 20 bytes: two signed indexes stored as their 32-bit patterns, the byte
  // offset of its run in the id array, and the number of ids in the run.
  auto cell = [&](int32_t a, int32_t b, uint64_t off, uint32_t n) {
    append_u32_le(expect, static_cast<uint32_t>(a));
    append_u32_le(expect, static_cast<uint32_t>(b));
    append_u64_le(expect, off);
    append_u32_le(expect, n);
  };
  // Offsets count bytes, not ids: each run has two 8-byte ids, so the runs start at 0, 16 and 32
  // and the array is 48 bytes long.
  cell(-1, 5, 0, 2);
  cell(0, -3, 16, 2);
  cell(0, -2, 32, 2);
  append_u64_le(expect, 48);
  for (uint64_t id :
       {uint64_t{1} << 63, uint64_t{1}, uint64_t{7}, uint64_t{3}, uint64_t{7}, uint64_t{3}}) {
    append_u64_le(expect, id);
  }
  EXPECT_EQ(image(g), expect);
}

TEST(SpatialGridFile, RoundTripThroughAMappedFile) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> lat(-60, 60), lon(-170, 170), size(0, 0.3);
  std::vector<SpatialEntry> entries;
  for (uint64_t i = 0; i < 500; ++i) {
    const double a = lat(rng), b = lon(rng), h = size(rng), w = size(rng);
    // Ids come from the whole 64-bit range, in no order, so the sort by id in the file is
    // exercised too.
    entries.push_back({rng(), {a, b, a - h, b - w, a + h, b + w}});
  }
  const SpatialGrid built = SpatialGrid::build(entries);
  ScratchDir dir;
  write_file(dir.file("spatialgrid.bin"), image(built));
  std::optional<SpatialGrid> loaded = load_spatial_grid_file(dir.file("spatialgrid.bin"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cell_size(), built.cell_size());
  EXPECT_EQ(loaded->entry_count(), entries.size());
  for (const auto& [id, m] : entries) {
    EXPECT_EQ(loaded->entry(id), m);
    for (const CellKey& key : SpatialGrid::cells_for_bbox(m, built.cell_size())) {
      EXPECT_EQ(loaded->cell_ids(key), built.cell_ids(key));
    }
  }
  // Written again, the loaded grid is the grid its entries build, taken in id order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The image of `built` would not do for this comparison, because runs keep the order in which
  // entries were given and that order was random.
  EXPECT_EQ(image(*loaded), image(SpatialGrid::build(entries)));
}

TEST(SpatialGridFile, OverlayAndWritesOverTheFile) {
  std::vector<SpatialEntry> file_entries = {{1, point(10, 10)}, {2, point(10.5, 10.5)}};
  std::optional<SpatialGrid> g = load_spatial_grid_bytes(image(SpatialGrid::build(file_entries)));
  ASSERT_TRUE(g);
  const double cs = g->cell_size();

  // Nodes the file knows come from the file only; the others are added in memory.
  std::vector<SpatialEntry> nodes = {
      {1, point(-30, -30)}, {2, point(10.5, 10.5)}, {3, point(10.2, 10.2)}};
  g->overlay_entries(nodes);
  EXPECT_EQ(g->entry(1), point(10, 10));
  EXPECT_EQ(g->entry(3), point(10.2, 10.2));
  EXPECT_EQ(g->entry_count(), 3u);
  // Latitudes 10 and 10.2 share a cell, while 10.5 lies in the next one, so id 2 is absent.
  EXPECT_EQ((std::vector<uint64_t>{1, 3}),  // the file's ids first
            g->cell_ids({SpatialGrid::cell_index(10.2, cs), SpatialGrid::cell_index(10.2, cs)}));

  // A file id removed is gone from every query, though its file cell still lists it.
  g->remove(1);
  EXPECT_FALSE(g->entry(1));
  EXPECT_EQ(g->entry_count(), 2u);
  EXPECT_EQ(g->query_point(10, 10), Ids{});
  EXPECT_EQ(g->knn_search(10, 10, 5).size(), 2u);
  // A file id put again answers where it now is, and only there.
  g->remove(2);
  // `insert` only lists the id in its cells and `store_entry` supplies the box that queries test;
  // an id without a stored entry is skipped by them.
  g->insert(2, point(-5, -5));
  g->store_entry(2, point(-5, -5));
  EXPECT_EQ(g->entry_count(), 2u);
  EXPECT_EQ(g->query_point(-5, -5), Ids{2});
  EXPECT_EQ(g->query_point(10.5, 10.5), Ids{});
  EXPECT_EQ(g->query_box(-90, -180, 90, 180).size(), 2u);

  // Written out, it holds exactly what it answers with.
  std::optional<SpatialGrid> again = load_spatial_grid_bytes(image(*g));
  ASSERT_TRUE(again);
  std::vector<SpatialEntry> all = again->all_entries();
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(all, (std::vector<SpatialEntry>{{2, point(-5, -5)}, {3, point(10.2, 10.2)}}));
}

TEST(SpatialGridFile, OversizedBoxInTheFileIsFoundEverywhere) {
  // Built alongside dense points, a later big box is filed under its centroid's cell only;
  // after a write and a load, queries far from that cell must still meet it.
  std::vector<SpatialEntry> entries;
  // The points span 0.0099°, which gives cells of a few thousandths of a degree at most. A 10° box
  // would cover far more than the 10000 cells an entry may be listed in.
  for (uint64_t i = 0; i < 100; ++i) entries.push_back({i, point(i * 1e-4, i * 1e-4)});
  const SpatialMeta big{5, 5, 0, 0, 10, 10};
  SpatialGrid g = SpatialGrid::build(entries);
  g.insert(500, big);
  g.store_entry(500, big);
  ASSERT_EQ(SpatialGrid::cells_for_bbox(big, g.cell_size()).size(), 1u);
  std::optional<SpatialGrid> loaded = load_spatial_grid_bytes(image(g));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->cell_size(), g.cell_size());
  // Both queries lie beyond the dense points, which end at 0.0099, and away from the cell at (5,
  // 5), so only the separate handling of oversized boxes can find id 500.
  EXPECT_EQ(loaded->query_point(9.9, 0.1), Ids{500});
  EXPECT_EQ(loaded->query_box(9, 9, 9.5, 9.5), Ids{500});
}

// One-degree cells put the three points in three cells, (-3, 4), (1, 1) and (1, 2) in file order,
// with one id in each run.
std::string valid_image() {
  std::vector<SpatialEntry> e = {{1, point(1, 1)}, {5, point(1.5, 2)}, {9, point(-3, 4)}};
  return image(SpatialGrid::build(e));
}

TEST(SpatialGridFile, RefusesDamagedFiles) {
  const std::string good = valid_image();
  ASSERT_TRUE(check_spatial_grid_file(byte_span(good)));

  // Every truncation, the last byte of the id array included.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(check_spatial_grid_file(byte_span(std::string_view(good).substr(0, n)))) << n;
  }
  // Trailing bytes after the id array are tolerated.
  EXPECT_TRUE(check_spatial_grid_file(byte_span(good + "xx")));

  // The cell records follow 24 header bytes, three 56-byte entries and the 4-byte cell count: 28 +
  // 168 = 196. Three 20-byte records later, at 256, stands the length of the id array.
  const uint64_t cells_at = 28 + 56 * 3;
  const uint64_t blob_len_at = cells_at + 20 * 3;
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
  };
  auto u32 = [](uint32_t v) {
    std::string s;
    append_u32_le(s, v);
    return s;
  };
  auto u64 = [](uint64_t v) {
    std::string s;
    append_u64_le(s, v);
    return s;
  };
  auto f64 = [](double v) {
    std::string s;
    append_f64_le(s, v);
    return s;
  };
  // Structural cases break one rule each. The second run starts at 8, so 16 leaves a gap; the
  // first run holds one id, so a count of 2 overlaps the next; a first id of 6 precedes 5; and a
  // first cell row of 100 precedes row 1.
  const std::vector<Case> cases = {
      {"magic", 0, "QVGRID02"},
      {"magic case", 0, "qvgrid01"},
      {"version 0", 8, u32(0)},
      {"version 2", 8, u32(2)},
      {"cell size 0", 12, f64(0)},
      {"negative cell size", 12, f64(-1)},
      {"NaN cell size", 12, f64(std::nan(""))},
      {"infinite cell size", 12, f64(INFINITY)},
      {"entry count past the end", 20, u32(1000)},
      {"entry count huge", 20, u32(0xffffffff)},
      {"cell count past the end", cells_at - 4, u32(4)},
      {"cell count huge", cells_at - 4, u32(0xffffffff)},
      {"id array length too long", blob_len_at, u64(8 * 3 + 8)},
      {"id array length huge", blob_len_at, u64(~uint64_t{0})},
      {"id array length short", blob_len_at, u64(8 * 2)},
      {"entries out of order", 24, u64(6)},
      {"duplicate entry", 24 + 56, u64(1)},
      {"run offset", cells_at + 20 + 8, u64(16)},
      {"run count", cells_at + 16, u32(2)},
      {"cells out of order", cells_at, u32(static_cast<uint32_t>(100))},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    // The replacement is as long as the field it overwrites, so the file keeps its size and a
    // refusal comes from the value, not from shifted data.
    bad.replace(c.at, c.bytes.size(), c.bytes);
    EXPECT_FALSE(check_spatial_grid_file(byte_span(bad))) << c.what;
    EXPECT_FALSE(load_spatial_grid_bytes(bad)) << c.what;
  }
}

TEST(SpatialGridFile, MissingEmptyOrUnmappableFilesGiveNoGrid) {
  ScratchDir dir;
  EXPECT_FALSE(load_spatial_grid_file(dir.file("spatialgrid.bin")));
  write_file(dir.file("spatialgrid.bin"), "");
  EXPECT_FALSE(load_spatial_grid_file(dir.file("spatialgrid.bin")));
  // 50 bytes end inside the first entry, which occupies bytes 24 to 79.
  write_file(dir.file("spatialgrid.bin"), valid_image().substr(0, 50));
  EXPECT_FALSE(load_spatial_grid_file(dir.file("spatialgrid.bin")));
  write_file(dir.file("spatialgrid.bin"), valid_image());
  {
    // The same valid file is refused while this object lives and loads after the scope ends, which
    // shows that the mapping was the cause.
    MappedFile::RefuseForTesting refuse;
    EXPECT_FALSE(load_spatial_grid_file(dir.file("spatialgrid.bin")));
  }
  EXPECT_TRUE(load_spatial_grid_file(dir.file("spatialgrid.bin")));
  EXPECT_FALSE(load_spatial_grid_file(dir.file("")));  // a directory
}

// Random damage: the loader either refuses the bytes or gives a grid whose every query
// runs without reading outside them.
TEST(SpatialGridFile, RandomDamageNeverCrashes) {
  const std::string good = valid_image();
  std::mt19937_64 rng(99);
  int accepted = 0;
  const char* scale_env = std::getenv("QV_FUZZ_SCALE");  // as the storage decoders' fuzz
  // An unset, zero or non-numeric scale counts as 1, giving 3000 rounds. The fixed seed makes each
  // run repeat the same damage.
  const int rounds = 3000 * std::max(1, scale_env ? std::atoi(scale_env) : 1);
  for (int round = 0; round < rounds; ++round) {
    std::string bad = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // A chosen byte may be hit twice or receive its old value, so a round can change fewer bytes
    // than `flips`.
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<char>(rng());
    // About one round in four also cuts the image, to any length from nothing to its full size.
    if (rng() % 4 == 0) bad.resize(rng() % (bad.size() + 1));
    std::optional<SpatialGrid> g = load_spatial_grid_bytes(bad);
    if (!g) continue;
    ++accepted;
    (void)g->query_box(-90, -180, 90, 180);
    (void)g->query_box(-5, -5, 5, 5);
    (void)g->query_point(1, 1);
    (void)g->query_radius(1, 1, 500);
    (void)g->knn_search(1, 1, 2);
    // Removing an id makes the write below merge file data with a change in memory. If the damage
    // altered id 5, this removes an unknown id, which is allowed.
    g->remove(5);
    std::string out;
    g->write(out);
    // A rebuild over entries that are all NaN has NaN cells, which the loader refuses.
    EXPECT_TRUE(check_spatial_grid_file(byte_span(out)) ||
                std::isnan(load_f64_le(out.data() + 12)));
  }
  // Flips inside the f64 payloads leave well-formed files: the loop exercised both paths.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace qv
