#include "geo/spatial_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "geo/geodesic.h"

namespace qv {
namespace {

using Ids = std::vector<uint64_t>;

SpatialMeta point(double lat, double lon) { return {lat, lon, lat, lon, lat, lon}; }
SpatialMeta box(double min_lat, double min_lon, double max_lat, double max_lon) {
  return {(min_lat + max_lat) / 2, (min_lon + max_lon) / 2, min_lat, min_lon, max_lat, max_lon};
}
Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SpatialGridBuild, CellSizeFollowsExtentAndCount) {
  EXPECT_EQ(SpatialGrid::build({}).cell_size(), 0.01);

  std::vector<SpatialEntry> one = {{1, point(10, 20)}};
  EXPECT_EQ(SpatialGrid::build(one).cell_size(), 0.0005);  // extent 0

  std::vector<SpatialEntry> four = {
      {1, point(0, 0)}, {2, point(10, 0)}, {3, point(0, 5)}, {4, point(5, 5)}};
  EXPECT_EQ(SpatialGrid::build(four).cell_size(), 1.0);  // 10 / 1, capped at 1

  std::vector<SpatialEntry> many;
  for (uint64_t i = 0; i < 400; ++i) many.push_back({i, point(i / 20 / 19.0, i % 20 / 19.0)});
  EXPECT_NEAR(SpatialGrid::build(many).cell_size(), 0.1, 1e-12);  // 1 / sqrt(100)

  std::vector<SpatialEntry> wide = {{1, point(-80, -170)}, {2, point(80, 170)}};
  EXPECT_EQ(SpatialGrid::build(wide).cell_size(), 1.0);

  // NaN is ignored in the extent, and an extent of nothing but NaN stays NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<SpatialEntry> partly = {{1, point(0, 0)}, {2, point(nan, 4)}};
  EXPECT_EQ(SpatialGrid::build(partly).cell_size(), 1.0);
  std::vector<SpatialEntry> all_nan = {{1, point(nan, nan)}};
  SpatialGrid g = SpatialGrid::build(all_nan);
  EXPECT_TRUE(std::isnan(g.cell_size()));
  EXPECT_EQ(g.cell_ids({0, 0}), Ids{1});
}

TEST(SpatialGridBuild, KeepsEntriesAndGivenOrderWithinCells) {
  std::vector<SpatialEntry> entries = {
      {9, point(0.2, 0.2)}, {3, point(0.3, 0.3)}, {5, point(9, 9)}};
  SpatialGrid g = SpatialGrid::build(entries);
  ASSERT_EQ(g.cell_size(), 1.0);
  EXPECT_EQ(g.cell_ids({0, 0}), (Ids{9, 3}));
  EXPECT_EQ(g.entry_count(), 3u);
  EXPECT_EQ(g.entry(5), point(9, 9));
  EXPECT_FALSE(g.entry(4));
  EXPECT_FALSE(g.cell_ids({1, 1}));
}

TEST(SpatialGridCells, ForBbox) {
  EXPECT_EQ(SpatialGrid::cells_for_bbox(point(0.5, -0.5), 1.0), (std::vector<CellKey>{{0, -1}}));
  EXPECT_EQ(SpatialGrid::cells_for_bbox(box(0.5, 0.5, 1.5, 2.5), 1.0),
            (std::vector<CellKey>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
  // 100 x 100 cells still fits; 101 x 100 goes to the centroid's cell alone.
  EXPECT_EQ(SpatialGrid::cells_for_bbox(box(0.5, 0.5, 99.5, 99.5), 1.0).size(), 10000u);
  EXPECT_EQ(SpatialGrid::cells_for_bbox(box(0.5, 0.5, 100.5, 99.5), 1.0),
            (std::vector<CellKey>{{50, 50}}));
  // An inverted box is filed under its centroid rather than nowhere.
  SpatialMeta inverted{3.5, 3.5, 5, 5, 1, 1};
  EXPECT_EQ(SpatialGrid::cells_for_bbox(inverted, 1.0), (std::vector<CellKey>{{3, 3}}));
}

TEST(SpatialGridCells, IndexSaturatesAndMapsNanToZero) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(SpatialGrid::cell_index(-0.0001, 0.01), -1);
  EXPECT_EQ(SpatialGrid::cell_index(1e300, 0.01), kMax);
  EXPECT_EQ(SpatialGrid::cell_index(-1e300, 0.01), kMin);
  EXPECT_EQ(SpatialGrid::cell_index(std::numeric_limits<double>::quiet_NaN(), 0.01), 0);
  EXPECT_EQ(SpatialGrid::cell_index(1.0, 0.0), kMax);

  // Queries next to the saturated edge neither overflow nor lose the entry.
  SpatialGrid g;
  g.insert(1, point(1e300, 1e300));
  g.store_entry(1, point(1e300, 1e300));
  EXPECT_EQ(g.cell_ids({kMax, kMax}), Ids{1});
  EXPECT_EQ(g.query_point(1e300, 1e300), Ids{1});
  EXPECT_EQ(g.knn_search(1e300, 1e300, 1).size(), 1u);
}

TEST(SpatialGridUpkeep, RemoveClearsEveryOccurrenceEntryAndRings) {
  SpatialGrid g;  // 0.01° cells
  g.insert(7, box(0.005, 0.005, 0.015, 0.005));
  g.insert(7, box(0.005, 0.005, 0.015, 0.005));
  g.insert(7, point(0.5, 0.5));  // a different box, not yet removed
  g.store_entry(7, point(0.5, 0.5));
  g.insert(8, point(0.005, 0.005));
  g.store_entry(8, point(0.005, 0.005));
  g.set_cached_rings(7, {{{{0, 0}, {0, 1}, {1, 1}}}});
  EXPECT_EQ(g.cell_ids({0, 0}), (Ids{7, 7, 8}));
  EXPECT_EQ(g.cell_ids({1, 0}), (Ids{7, 7}));

  g.remove(7);
  EXPECT_EQ(g.cell_ids({0, 0}), Ids{8});
  EXPECT_FALSE(g.cell_ids({1, 0}));
  EXPECT_FALSE(g.cell_ids({50, 50}));
  EXPECT_FALSE(g.entry(7));
  EXPECT_EQ(g.entry_count(), 1u);
  EXPECT_EQ(g.cached_rings_contain(7, 0.5, 0.5), 2);  // stale rings go with the document
  EXPECT_EQ(g.knn_search(0.5, 0.5, 5).size(), 1u);
  g.remove(12345);  // unknown ids are fine
}

TEST(SpatialGridQueries, BoxAndPointEdgeCases) {
  SpatialGrid g;
  g.insert(1, box(0.0, 0.0, 0.1, 0.1));  // 10 x 10 cells
  g.store_entry(1, box(0.0, 0.0, 0.1, 0.1));
  g.insert(2, box(0.1, 0.1, 0.2, 0.2));  // touches box 1 at a corner
  g.store_entry(2, box(0.1, 0.1, 0.2, 0.2));
  g.insert(3, point(-0.5, -0.5));
  g.store_entry(3, point(-0.5, -0.5));

  EXPECT_EQ(g.query_box(-1, -1, 1, 1).size(), 3u);  // each id once despite many cells
  EXPECT_EQ(sorted(g.query_box(0.05, 0.05, 0.1, 0.1)), (Ids{1, 2}));  // edge to edge
  EXPECT_EQ(g.query_box(0.2000001, 0.2, 0.3, 0.3), Ids{});
  EXPECT_EQ(g.query_box(1, 1, -1, -1), Ids{});  // inverted
  EXPECT_EQ(g.query_box(-0.5, -0.5, -0.5, -0.5), Ids{3});

  EXPECT_EQ(sorted(g.query_point(0.1, 0.1)), (Ids{1, 2}));  // on both edges
  EXPECT_EQ(g.query_point(0.0, 0.05), Ids{1});
  EXPECT_EQ(g.query_point(-0.5, -0.5), Ids{3});
  EXPECT_EQ(g.query_point(0.3, 0.3), Ids{});
  EXPECT_EQ(g.query_point(std::nan(""), 0.0), Ids{});
}

TEST(SpatialGridQueries, IdsWithoutEntryAreSkipped) {
  SpatialGrid g;
  g.insert(4, point(0.005, 0.005));  // registered, never stored
  EXPECT_EQ(g.cell_ids({0, 0}), Ids{4});
  EXPECT_EQ(g.query_box(0, 0, 1, 1), Ids{});
  EXPECT_EQ(g.query_point(0.005, 0.005), Ids{});
  EXPECT_TRUE(g.knn_search(0, 0, 3).empty());
}

TEST(SpatialGridQueries, OversizedBoxIsFoundAwayFromItsCentroid) {
  SpatialGrid g;  // 0.01° cells: a 10° box covers a million of them
  const SpatialMeta big = box(40, 0, 50, 10);
  g.insert(1, big);
  g.store_entry(1, big);
  g.insert(2, point(49.99, 9.99));
  g.store_entry(2, point(49.99, 9.99));
  const CellKey centre{SpatialGrid::cell_index(45, 0.01), SpatialGrid::cell_index(5, 0.01)};
  EXPECT_EQ(g.cell_ids(centre), Ids{1});  // registered at its centroid's cell only
  EXPECT_FALSE(g.cell_ids({4000, 0}));
  EXPECT_EQ(sorted(g.query_box(49.98, 9.98, 49.995, 9.995)), (Ids{1, 2}));
  EXPECT_EQ(g.query_point(40.001, 0.001), Ids{1});
  EXPECT_EQ(g.query_radius(40.0, -0.05, 10.0), Ids{1});
  g.remove(1);
  EXPECT_EQ(g.query_point(40.001, 0.001), Ids{});
}

TEST(SpatialGridQueries, UnknownSummaryIsEveryQuerysCandidateAndSizesNoCell) {
  // Ten points within a few hundredths of a degree, and a document whose summary is unknown.
  std::vector<SpatialEntry> entries;
  for (uint64_t i = 0; i < 10; ++i) entries.push_back({i, point(48.0 + i / 100.0, 2.0)});
  entries.push_back({99, unknown_spatial_meta()});
  SpatialGrid g = SpatialGrid::build(entries);
  EXPECT_LT(g.cell_size(), 0.1);  // sized by the points' 0.09°, not by the globe
  EXPECT_EQ(g.query_box(-10, 100, -9, 101), Ids{99});
  EXPECT_EQ(g.query_point(0.5, -170.0), Ids{99});
  EXPECT_EQ(g.query_radius(-60.0, 40.0, 1.0), Ids{99});
  EXPECT_EQ(g.query_arc_radius(70.0, 179.9, 1.0), Ids{99});
  EXPECT_EQ(sorted(g.query_radius(48.0, 2.0, 0.5)), (Ids{0, 99}));
  // No distance is taken from it: it is the farthest of a nearest search.
  const std::vector<KnnPair> all = g.knn_search(48.0, 2.0, 11);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.back().id, 99u);
}

TEST(SpatialGridQueries, BoxWrapsAtTheAntimeridian) {
  std::vector<SpatialEntry> e = {{1, point(10, -175)}, {2, point(10, 175)}, {3, point(10, 0)}};
  SpatialGrid g = SpatialGrid::build(e);
  EXPECT_EQ(sorted(g.query_box(0, 170, 20, 190)), (Ids{1, 2}));
  EXPECT_EQ(sorted(g.query_box(0, -190, 20, -170)), (Ids{1, 2}));
  EXPECT_EQ(g.query_box(0, -200, 20, -180.5), Ids{2});  // wholly past -180
  EXPECT_EQ(g.query_box(0, -400, 20, 400).size(), 3u);
}

TEST(SpatialGridQueries, RadiusCoversTheCircleAtPolesAndAntimeridian) {
  // Near the pole the 1 km circle around (89.9, 0) spans more than 5° of longitude.
  SpatialGrid g;
  const double rim_lon = 5.0;
  ASSERT_LT(vincenty_distance(89.9, 0, 89.9, rim_lon), 1000.0);
  g.insert(1, point(89.9, rim_lon));
  g.store_entry(1, point(89.9, rim_lon));
  EXPECT_EQ(g.query_radius(89.9, 0, 1.0), Ids{1});

  // Reaching the pole: every longitude.
  g.insert(2, point(89.5, 180));
  g.store_entry(2, point(89.5, 180));
  EXPECT_EQ(sorted(g.query_radius(89.5, 0, 120)), (Ids{1, 2}));

  // Across the antimeridian.
  g.insert(3, point(-20, -179.999));
  g.store_entry(3, point(-20, -179.999));
  EXPECT_EQ(g.query_radius(-20, 179.999, 1.0), Ids{3});
  EXPECT_EQ(g.query_radius(-20, -180.001, 1.0), Ids{3});

  // Due north at the equator, exactly r away: the box must not fall short of it.
  SpatialGrid h;
  const double r_km = 500.0;
  double lat = 0.0;
  for (double step = 8.0; step > 1e-12; step /= 2) {
    if (vincenty_distance(0, 0, lat + step, 0) <= r_km * 1000.0) lat += step;
  }
  h.insert(1, point(lat, 0));
  h.store_entry(1, point(lat, 0));
  EXPECT_EQ(h.query_radius(0, 0, r_km), Ids{1});

  EXPECT_EQ(h.query_radius(0, 0, -1.0), Ids{});
  EXPECT_EQ(h.query_radius(0, 0, std::nan("")), Ids{});
  EXPECT_EQ(h.query_radius(0, 0, std::numeric_limits<double>::infinity()), Ids{1});
}

TEST(SpatialGridQueries, WholeGlobeAtFineCellsScansEntries) {
  // 0.0005° cells: the globe is about 2.6e11 of them; this must answer at once.
  std::vector<SpatialEntry> e = {{1, point(10, 20)}, {2, point(10.0001, 20.0001)}};
  SpatialGrid g = SpatialGrid::build(e);
  ASSERT_EQ(g.cell_size(), 0.0005);
  EXPECT_EQ(sorted(g.query_box(-90, -180, 90, 180)), (Ids{1, 2}));
  EXPECT_EQ(sorted(g.query_radius(0, 0, 20000)), (Ids{1, 2}));
  EXPECT_EQ(g.query_box(-90, -180, 0, 180), Ids{});
}

TEST(SpatialGridRings, CachedRingsContain) {
  SpatialGrid g;
  EXPECT_EQ(g.cached_rings_contain(1, 0, 0), 2);
  g.set_cached_rings(1, {{{{0, 0}, {1, 1}}}});
  EXPECT_EQ(g.cached_rings_contain(1, 0.5, 0.5), 0);  // a 2-point ring holds nothing
  g.set_cached_rings(2, {});
  EXPECT_EQ(g.cached_rings_contain(2, 0, 0), 0);
  g.set_cached_rings(3, {{{{5, 5}, {5, 6}, {6, 6}}}, {{{0, 0}, {0, 2}, {2, 2}, {2, 0}}}});
  EXPECT_EQ(g.cached_rings_contain(3, 1, 1), 1);
  EXPECT_EQ(g.cached_rings_contain(3, 3, 3), 0);
  // A hole is outside its polygon; the other polygon of the document is not its hole.
  g.set_cached_rings(4, {{{{0, 0}, {0, 4}, {4, 4}, {4, 0}}, {{1, 1}, {1, 3}, {3, 3}, {3, 1}}},
                         {{{1.5, 1.5}, {1.5, 1.8}, {1.8, 1.8}, {1.8, 1.5}}}});
  EXPECT_EQ(g.cached_rings_contain(4, 0.5, 0.5), 1);
  EXPECT_EQ(g.cached_rings_contain(4, 2, 2), 0);
  EXPECT_EQ(g.cached_rings_contain(4, 1.6, 1.6), 1);  // an island inside the hole
  // A new version of the document drops the rings of the old one.
  g.remove(3);
  g.insert(3, point(1, 1));
  g.store_entry(3, point(1, 1));
  EXPECT_EQ(g.cached_rings_contain(3, 1, 1), 2);
}

TEST(SpatialGridKnn, VisitCellOffersEachIdOnceAndCountsFarOnesWithoutMeasuring) {
  SpatialGrid g;                                 // 0.01° cells
  g.insert(1, box(0.005, 0.005, 0.015, 0.005));  // spans cells (0, 0) and (1, 0)
  g.store_entry(1, box(0.005, 0.005, 0.015, 0.005));
  g.insert(2, point(5.005, 5.005));
  g.store_entry(2, point(5.005, 5.005));
  g.insert(3, point(5.006, 5.006));
  g.store_entry(3, point(5.006, 5.006));

  KnnSearch s{g, 0.0, 0.0, 1, std::numeric_limits<double>::infinity(), {}};
  KnnHeap heap;
  uint64_t visited = 0;
  g.knn_visit_cell(s, 0, 0, heap, visited);
  g.knn_visit_cell(s, 1, 0, heap, visited);
  EXPECT_EQ(visited, 1u);
  ASSERT_EQ(heap.size(), 1u);
  EXPECT_EQ(heap.top().id, 1u);
  EXPECT_EQ(s.kth_distance, vincenty_distance(0, 0, 0.01, 0.005));

  g.knn_visit_cell(s, 500, 500, heap, visited);  // far beyond the best: counted only
  EXPECT_EQ(visited, 3u);
  EXPECT_EQ(heap.size(), 1u);
  EXPECT_EQ(heap.top().id, 1u);
  g.knn_visit_cell(s, 42, 42, heap, visited);  // empty
  EXPECT_EQ(visited, 3u);
}

TEST(SpatialGridKnn, EdgeCases) {
  SpatialGrid empty;
  EXPECT_TRUE(empty.knn_search(0, 0, 3).empty());

  // A collection far from the point, at the finest cells: the rings cannot reach it.
  std::vector<SpatialEntry> e;
  for (uint64_t i = 0; i < 50; ++i) e.push_back({i, point(50 + i * 1e-5, 10 + i * 1e-5)});
  SpatialGrid g = SpatialGrid::build(e);
  ASSERT_EQ(g.cell_size(), 0.0005);
  auto far = g.knn_search(0, 0, 3);
  ASSERT_EQ(far.size(), 3u);
  EXPECT_EQ(far[0].id, 0u);
  EXPECT_EQ(far[1].id, 1u);
  EXPECT_EQ(far[2].id, 2u);
  EXPECT_EQ(g.knn_search(50, 10, 0).size(), 0u);
  EXPECT_EQ(g.knn_search(50, 10, 1000).size(), 50u);

  // Neighbours across the antimeridian come before nearer-looking cells on the same side.
  std::vector<SpatialEntry> w = {{1, point(0, -179.9)}, {2, point(0, 179.0)}, {3, point(0, 0)}};
  SpatialGrid gw = SpatialGrid::build(w);
  auto across = gw.knn_search(0, 179.95, 2);
  ASSERT_EQ(across.size(), 2u);
  EXPECT_EQ(across[0].id, 1u);
  EXPECT_EQ(across[1].id, 2u);

  // Equal distances: the smaller id wins.
  std::vector<SpatialEntry> tie = {{9, point(1, 0)}, {4, point(-1, 0)}};
  auto t = SpatialGrid::build(tie).knn_search(0, 0, 1);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, 4u);

  // A NaN centroid is never the nearest, and a NaN query point still answers.
  std::vector<SpatialEntry> nan_e = {{1, point(std::nan(""), std::nan(""))},
                                     {2, point(0.001, 0.001)}};
  SpatialGrid gn = SpatialGrid::build(nan_e);
  auto n = gn.knn_search(0, 0, 2);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].id, 2u);
  EXPECT_EQ(gn.knn_search(std::nan(""), 0, 2).size(), 2u);
}

TEST(KnnPairLessTest, TotalOrderThenId) {
  KnnPairLess less;
  EXPECT_TRUE(less({-0.0, 5}, {0.0, 1}));
  EXPECT_TRUE(less({1.0, 1}, {1.0, 2}));
  EXPECT_TRUE(less({std::numeric_limits<double>::infinity(), 9}, {-std::nan(""), 1}));
  EXPECT_TRUE(less({1e308, 9}, {std::nan(""), 1}));
  EXPECT_FALSE(less({2.0, 1}, {1.0, 2}));
}

TEST(SpatialGridArcs, BoxOfGreatCircleEdgesReachesPoleward) {
  // The vertex of the arc between (46, 0) and (46, 4): atan(tan 46° / cos 2°).
  const double rad = M_PI / 180;
  const double top = std::atan(std::tan(46.0 * rad) / std::cos(2.0 * rad)) / rad;
  GeoBox north = arc_box(box(45, 0, 46, 4));
  EXPECT_DOUBLE_EQ(north.max_lat, top);
  EXPECT_EQ(north.min_lat, 45.0);  // the south edge bulges into the box
  EXPECT_EQ(north.min_lon, 0.0);
  EXPECT_EQ(north.max_lon, 4.0);
  GeoBox south = arc_box(box(-46, 0, -45, 4));
  EXPECT_DOUBLE_EQ(south.min_lat, -top);
  EXPECT_EQ(south.max_lat, -45.0);
  GeoBox straddling = arc_box(box(-1, 10, 1, 12));
  EXPECT_GT(straddling.max_lat, 1.0);
  EXPECT_LT(straddling.min_lat, -1.0);
  // Half the globe apart: an edge may cross the pole or go the other way round.
  GeoBox wide = arc_box(box(-87.6, -130.1, -86.9, 57.9));
  EXPECT_EQ(wide.min_lat, -90.0);
  EXPECT_EQ(wide.max_lat, -86.9);
  EXPECT_EQ(wide.min_lon, -180.0);
  EXPECT_EQ(wide.max_lon, 180.0);
  // A point or a meridian has no bulge.
  GeoBox p = arc_box(point(46, 2));
  EXPECT_EQ(p.max_lat, 46.0);
  EXPECT_EQ(p.min_lat, 46.0);
}

TEST(SpatialGridArcs, RadiusQueryOverArcsFindsWhatTheVertexBoxMisses) {
  std::vector<SpatialEntry> entries = {{1, box(45, 0, 46, 4)},
                                       {2, point(46.03, 2.0)},
                                       {3, box(-87.6, -130.1, -86.9, 37.9)},
                                       {4, point(10, 10)}};
  SpatialGrid grid = SpatialGrid::build(entries);
  // 3.3 km north of the box, 1.4 km from its north edge.
  EXPECT_EQ(sorted(grid.query_radius(46.03, 2.0, 1.5)), Ids({2}));
  EXPECT_EQ(sorted(grid.query_arc_radius(46.03, 2.0, 1.5)), Ids({1, 2}));
  // Near the south pole, beyond the box of a polygon whose long edge passes there.
  EXPECT_EQ(sorted(grid.query_radius(-89.28, -145.0, 100)), Ids());
  EXPECT_EQ(sorted(grid.query_arc_radius(-89.28, -145.0, 100)), Ids({3}));
  // Far from everything, nothing is offered.
  EXPECT_EQ(sorted(grid.query_arc_radius(30, 100, 10)), Ids());
  grid.remove(3);
  EXPECT_EQ(sorted(grid.query_arc_radius(-89.28, -145.0, 100)), Ids());
}

}  // namespace
}  // namespace qv
