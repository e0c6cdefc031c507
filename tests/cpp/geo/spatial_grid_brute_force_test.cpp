// Every grid query against a plain scan of the same entries, over randomized data that
// reaches the poles and the antimeridian, with oversized boxes, polygons, a grid loaded from
// its file with writes on top, and nearest neighbours far from the data.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "geo/geodesic.h"
#include "geo/geojson.h"
#include "geo/spatial_grid.h"
#include "geo/spatial_grid_file.h"

namespace qv {
namespace {

using Ids = std::vector<uint64_t>;
using Truth = std::map<uint64_t, SpatialMeta>;

class Scenario {
 public:
  explicit Scenario(uint64_t seed) : rng_(seed) {}

  double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  SpatialMeta point(double lat, double lon) { return {lat, lon, lat, lon, lat, lon}; }
  SpatialMeta box(double lat, double lon, double h, double w) {
    const double a = std::clamp(lat - h, -90.0, 90.0), b = std::clamp(lat + h, -90.0, 90.0);
    return {(a + b) / 2, lon, a, lon - w, b, lon + w};
  }
  // A polygon document around the point, read the way documents are.
  JsonValue polygon_doc(double lat, double lon, double radius) {
    std::string coords;
    const int n = 3 + pick(5);
    std::string first;
    for (int i = 0; i < n; ++i) {
      const double t = 2 * M_PI * i / n + uni(0, 0.5);
      const double r = radius * uni(0.3, 1.0);
      const std::string pos = fmt::format("[{},{}]", lon + r * std::cos(t),
                                          std::clamp(lat + r * std::sin(t), -90.0, 90.0));
      if (i == 0) first = pos;
      coords += pos + ",";
    }
    return parse_json(fmt::format(R"({{"geometry":{{"type":"Polygon","coordinates":[[{}{}]]}}}})",
                                  coords, first));
  }

  // Somewhere anywhere, near a pole, or near the antimeridian.
  std::pair<double, double> place() {
    switch (pick(4)) {
      case 0:
        return {uni(-90, 90), uni(-180, 180)};
      case 1:
        return {(pick(2) ? 1 : -1) * uni(87, 90), uni(-180, 180)};
      case 2:
        return {uni(-80, 80), (pick(2) ? 1 : -1) * uni(178.5, 180)};
      default:
        return {uni(-60, 60), uni(-60, 60)};
    }
  }

  std::mt19937_64 rng_;
};

Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

void expect_unique(const Ids& ids) {
  Ids s = sorted(ids);
  EXPECT_EQ(std::adjacent_find(s.begin(), s.end()), s.end()) << "an id came back twice";
}

std::vector<KnnPair> brute_knn(const Truth& truth, double lat, double lon, uint64_t k) {
  std::vector<KnnPair> all;
  for (const auto& [id, m] : truth) {
    all.push_back({vincenty_distance(lat, lon, m.centroid_lat, m.centroid_lon), id});
  }
  std::sort(all.begin(), all.end(), KnnPairLess{});
  if (all.size() > k) all.resize(k);
  return all;
}

// Whether an entry meets a query box, worked out here rather than by the grid's own helpers,
// which its box queries use: the box's latitudes overlap the entry's, and its longitudes do,
// either as written or, for a box narrower than 360° reaching past ±180°, its overhanging
// part moved by 360° to the other side of the antimeridian. Touching counts.
bool meets_query_box(const SpatialMeta& m, const GeoBox& b) {
  if (m.bbox_min_lat > b.max_lat || b.min_lat > m.bbox_max_lat) return false;
  auto overlaps = [&](double lo, double hi) { return m.bbox_min_lon <= hi && lo <= m.bbox_max_lon; };
  if (overlaps(b.min_lon, b.max_lon)) return true;
  if (b.max_lon - b.min_lon >= 360.0) return false;
  if (b.min_lon < -180.0 && overlaps(b.min_lon + 360.0, std::min(b.max_lon, -180.0) + 360.0)) {
    return true;
  }
  return b.max_lon > 180.0 && overlaps(std::max(b.min_lon, 180.0) - 360.0, b.max_lon - 360.0);
}

// Runs every kind of query at places chosen by `sc` and compares with the scan.
void compare_with_scan(const SpatialGrid& grid, const Truth& truth, Scenario& sc,
                       std::pair<double, double> hot_spot) {
  ASSERT_EQ(grid.entry_count(), truth.size());
  auto near_hot = [&] {
    return std::pair{hot_spot.first + sc.uni(-2, 2), hot_spot.second + sc.uni(-2, 2)};
  };

  // Queries of each kind that expect entries: agreeing on none shows nothing.
  int boxes_found = 0, points_found = 0, circles_found = 0;
  for (int q = 0; q < 150; ++q) {
    auto [lat, lon] = q % 3 == 0 ? near_hot() : sc.place();
    GeoBox b{lat, lon, lat + sc.uni(0, q % 5 == 0 ? 40 : 3), lon + sc.uni(0, q % 7 == 0 ? 90 : 4)};
    if (q % 10 == 0) b = {-90, -180, 90, 180};
    if (q % 10 == 1) b = {lat - 1, 175, lat + 1, 185};
    if (q % 10 == 2) b = {lat - 1, -186, lat + 1, -179};
    Ids expect;
    for (const auto& [id, m] : truth) {
      if (meets_query_box(m, b)) expect.push_back(id);
    }
    boxes_found += !expect.empty();
    const Ids got = grid.query_box(b.min_lat, b.min_lon, b.max_lat, b.max_lon);
    expect_unique(got);
    ASSERT_EQ(sorted(got), expect)
        << "box " << b.min_lat << " " << b.min_lon << " " << b.max_lat << " " << b.max_lon;
  }

  for (int q = 0; q < 150; ++q) {
    auto [lat, lon] = q % 2 ? near_hot() : sc.place();
    // Points on existing corners and edges, too.
    if (q % 5 == 0) {
      auto it = truth.begin();
      std::advance(it, sc.pick(static_cast<int>(truth.size())));
      lat = it->second.bbox_max_lat;
      lon = it->second.bbox_min_lon;
    }
    Ids expect;
    for (const auto& [id, m] : truth) {
      if (m.bbox_min_lat <= lat && lat <= m.bbox_max_lat && m.bbox_min_lon <= lon &&
          lon <= m.bbox_max_lon) {
        expect.push_back(id);
      }
    }
    points_found += !expect.empty();
    const Ids got = grid.query_point(lat, lon);
    expect_unique(got);
    ASSERT_EQ(sorted(got), expect) << "point " << lat << " " << lon;
  }

  for (int q = 0; q < 80; ++q) {
    auto [lat, lon] = q % 2 ? near_hot() : sc.place();
    const double r_km = q % 9 == 0 ? sc.uni(500, 3000) : sc.uni(0.5, 150);
    Ids expect;
    for (const auto& [id, m] : truth) {
      if (vincenty_distance(lat, lon, m.centroid_lat, m.centroid_lon) <= r_km * 1000) {
        expect.push_back(id);
      }
    }
    circles_found += !expect.empty();
    const Ids got = grid.query_radius(lat, lon, r_km);
    expect_unique(got);
    Ids within;
    for (uint64_t id : got) {
      const auto m = grid.entry(id);
      ASSERT_TRUE(m);
      if (vincenty_distance(lat, lon, m->centroid_lat, m->centroid_lon) <= r_km * 1000) {
        within.push_back(id);
      }
    }
    ASSERT_EQ(sorted(within), expect) << "radius " << lat << " " << lon << " " << r_km;
  }

  for (int q = 0; q < 60; ++q) {
    auto [lat, lon] = q % 3 == 0 ? near_hot() : sc.place();
    const uint64_t k = std::array<uint64_t, 4>{1, 3, 10, 40}[q % 4];
    const auto expect = brute_knn(truth, lat, lon, k);
    const auto got = grid.knn_search(lat, lon, k);
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].id, expect[i].id) << "knn " << lat << " " << lon << " k " << k << " #" << i;
      ASSERT_EQ(got[i].distance, expect[i].distance)
          << std::setprecision(17) << lat << " " << lon << " id " << got[i].id;
    }
  }
  // Floors, not targets: each call finds entries for at least 52 boxes of 150, 30 points
  // of 150 and 30 circles of 80.
  EXPECT_GE(boxes_found, 20);
  EXPECT_GE(points_found, 10);
  EXPECT_GE(circles_found, 10);
}

TEST(SpatialGridBruteForce, GlobeWithPolesAntimeridianAndPolygons) {
  Scenario sc(11);
  std::vector<SpatialEntry> entries;
  std::vector<std::pair<uint64_t, JsonValue>> polygons;
  for (uint64_t id = 1; id <= 2500; ++id) {
    auto [lat, lon] = sc.place();
    const int kind = sc.pick(10);
    if (kind < 6) {
      entries.push_back({id * 7919, sc.point(lat, lon)});
    } else if (kind < 8) {
      entries.push_back({id * 7919, sc.box(lat, lon, sc.uni(0, 2), sc.uni(0, 3))});
    } else {
      JsonValue doc = sc.polygon_doc(lat, lon, sc.uni(0.01, 2));
      auto meta = compute_spatial_meta(doc);
      ASSERT_TRUE(meta);
      entries.push_back({id * 7919, *meta});
      polygons.emplace_back(id * 7919, std::move(doc));
    }
  }
  entries.push_back({uint64_t{1} << 63, sc.point(0, 0)});
  SpatialGrid grid = SpatialGrid::build(entries);
  Truth truth(entries.begin(), entries.end());
  for (const auto& [id, doc] : polygons) {
    const JsonValue* g = find_geometry(doc);
    grid.set_cached_rings(id, g != nullptr ? geojson_polygons(*g) : std::vector<std::vector<Ring>>{});
  }
  compare_with_scan(grid, truth, sc, {0, 179.9});

  for (const auto& [id, doc] : polygons) {
    const SpatialMeta m = truth.at(id);
    for (int i = 0; i < 5; ++i) {
      const double lat = sc.uni(m.bbox_min_lat, m.bbox_max_lat);
      const double lon = sc.uni(m.bbox_min_lon, m.bbox_max_lon);
      ASSERT_EQ(grid.cached_rings_contain(id, lat, lon),
                polygon_contains_point(doc, lat, lon) ? 1 : 0);
    }
  }
}

// Dense data (fine cells) near the antimeridian, then writes the build did not see:
// boxes far too large for the cells, points across the antimeridian and on other continents.
void regional(Scenario& sc, std::vector<SpatialEntry>& built, std::vector<SpatialEntry>& later) {
  for (uint64_t id = 1; id <= 3000; ++id) {
    const double lat = sc.uni(60, 60.6), lon = sc.uni(179.3, 179.9);
    built.push_back({id, sc.pick(4) ? sc.point(lat, lon) : sc.box(lat, lon, 0.01, 0.02)});
  }
  uint64_t id = 100000;
  for (int i = 0; i < 30; ++i)
    later.push_back({id++, sc.box(sc.uni(50, 70), sc.uni(160, 180), 5, 5)});
  for (int i = 0; i < 40; ++i)
    later.push_back({id++, sc.point(sc.uni(59, 62), sc.uni(-180, -179.5))});
  for (int i = 0; i < 20; ++i)
    later.push_back({id++, sc.point(sc.uni(-50, -30), sc.uni(-70, -60))});
  for (int i = 0; i < 5; ++i)
    later.push_back({id++, sc.point(sc.uni(89.9, 90), sc.uni(-180, 180))});
}

void put(SpatialGrid& grid, Truth& truth, uint64_t id, const SpatialMeta& m) {
  grid.remove(id);
  grid.insert(id, m);
  grid.store_entry(id, m);
  truth[id] = m;
}

TEST(SpatialGridBruteForce, FineCellsWithLaterWritesInMemoryAndOverAFile) {
  Scenario sc(23);
  std::vector<SpatialEntry> built, later;
  regional(sc, built, later);

  SpatialGrid grid = SpatialGrid::build(built);
  ASSERT_LT(grid.cell_size(), 0.05);
  Truth truth(built.begin(), built.end());
  for (const auto& [id, m] : later) put(grid, truth, id, m);
  ASSERT_EQ(SpatialGrid::cells_for_bbox(later[0].second, grid.cell_size()).size(), 1u);
  compare_with_scan(grid, truth, sc, {60.3, 179.6});

  // The same data from a file, with a second round of writes on top: moves of file ids,
  // removals of file ids and of in-memory ids, and new ids.
  std::string bytes;
  SpatialGrid::build(built).write(bytes);
  std::optional<SpatialGrid> loaded = load_spatial_grid_bytes(bytes);
  ASSERT_TRUE(loaded);
  Truth ftruth(built.begin(), built.end());
  loaded->overlay_entries(later);
  for (const auto& e : later) ftruth.insert(e);
  for (int i = 0; i < 200; ++i) {
    const uint64_t id = 1 + sc.pick(3000);
    if (i % 3 == 0) {
      loaded->remove(id);
      ftruth.erase(id);
    } else {
      put(*loaded, ftruth, id, sc.point(sc.uni(60, 61), sc.uni(-180, 180)));
    }
  }
  for (int i = 0; i < 10; ++i) {
    const uint64_t id = later[sc.pick(static_cast<int>(later.size()))].first;
    loaded->remove(id);
    ftruth.erase(id);
  }
  for (uint64_t id = 200000; id < 200020; ++id) put(*loaded, ftruth, id, sc.box(60.3, 179.7, 8, 8));
  compare_with_scan(*loaded, ftruth, sc, {60.3, -179.9});

  // Written again, a grid over a file keeps every entry it answers with.
  std::string again;
  loaded->write(again);
  std::optional<SpatialGrid> reloaded = load_spatial_grid_bytes(again);
  ASSERT_TRUE(reloaded);
  compare_with_scan(*reloaded, ftruth, sc, {60.3, 179.6});
}

}  // namespace
}  // namespace qv
