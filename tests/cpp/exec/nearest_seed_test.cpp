#include "exec/nearest_seed.h"

#include <fmt/format.h>

#include <random>
#include <string>

#include "exec/spatial_steps.h"
#include "exec/step_run.h"
#include "exec_fixture.h"

namespace qv {
namespace {

using testing_exec::coll;
using testing_exec::ExecTest;
using V = std::vector<uint64_t>;

std::string point(double lat, double lon) {
  return fmt::format(R"({{"type":"Point","coordinates":[{},{}]}})", lon, lat);
}

std::string text_of(const Step& s) {
  std::string out;
  s.write_json(out);
  return out;
}

Step nearest_sort(double lat, double lon, bool ascending = true, std::string field = "geometry") {
  return Step::SortByExpr{ScoreExpr::StDistance{std::move(field), lat, lon}, ascending};
}

class NearestSeedTest : public ExecTest {
 protected:
  // The full sort's answer (no grid) beside the shortcut's, which must be taken.
  void expect_shortcut_equals_full_sort(double lat, double lon, uint64_t n,
                                        std::string field = "geometry") {
    std::vector<Step> steps = {Step::Collection{coll("c")}, nearest_sort(lat, lon, true, field),
                               Step::Take{n}};
    std::optional<SpatialGrid> grid = std::move(db.spatial_grid);
    db.spatial_grid.reset();
    const V full = run(steps);
    db.spatial_grid = std::move(grid);
    std::optional<SeedResult> seed =
        nearest_neighbour_seed(db, coll("c"), std::span(steps).subspan(1), false);
    ASSERT_TRUE(seed.has_value()) << field << " " << lat << " " << lon << " n=" << n;
    EXPECT_EQ(seed->ids, full) << field << " " << lat << " " << lon << " n=" << n;
    EXPECT_EQ(seed->answered, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(run(steps), full);
  }
};

// Points on a coarse lattice (many equal distances), duplicates, polygons and lines, members
// without geometry, geometry in another member, and a nearer collection that is not asked.
TEST_F(NearestSeedTest, RandomizedAgainstTheFullSortWithTiesAndMissingGeometry) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat_d(40.0, 50.0), lon_d(-10.0, 10.0);
  for (int i = 0; i < 3000; ++i) {
    double lat = lat_d(rng), lon = lon_d(rng);
    if (i % 4 == 0) {
      lat = std::round(lat * 5) / 5;
      lon = std::round(lon * 5) / 5;
    }
    std::string key = fmt::format("k{}", i);
    switch (i % 9) {
      case 0:
        put_c(key, R"("name":"no geometry")");
        break;
      case 1:
        put_c(key, fmt::format(R"("loc":{})", point(lat, lon)));
        break;
      case 2:
        put(fmt::format("o/{}", key),
            fmt::format(R"({{"_collection":"o","geometry":{}}})", point(lat, lon)));
        break;
      case 3:
        put_c(key, fmt::format(
                       R"("geometry":{{"type":"Polygon","coordinates":[[[{0},{1}],[{2},{1}],[{2},{3}],[{0},{1}]]]}})",
                       lon, lat, lon + 0.05, lat + 0.05));
        break;
      case 4:
        put_c(key, fmt::format(R"("geometry":{{"type":"LineString","coordinates":[[{},{}],[{},{}]]}})",
                               lon, lat, lon + 0.2, lat - 0.1));
        break;
      default:
        put_c(key, fmt::format(R"("geometry":{})", point(lat, lon)));
    }
  }
  db.rebuild_spatial_grid();
  // Re-puts and removals after the build go through the grid's upkeep.
  for (int i = 5; i < 3000; i += 50) put_c(fmt::format("k{}", i), R"("name":"moved away")");
  for (int i = 6; i < 3000; i += 50) db.apply_remove(fmt::format("c/k{}", i));
  for (int q = 0; q < 150; ++q) {
    double lat = lat_d(rng) + 1.0, lon = lon_d(rng) * 1.1;
    if (q % 3 == 0) {  // on the lattice: ties at distance 0 and beyond
      lat = std::round(lat * 5) / 5;
      lon = std::round(lon * 5) / 5;
    }
    const uint64_t n = std::array<uint64_t, 4>{1, 3, 10, 40}[q % 4];
    expect_shortcut_equals_full_sort(lat, lon, n);
  }
  // Far from every document: the search widens until it is sure.
  expect_shortcut_equals_full_sort(-40.0, 120.0, 5);
  expect_shortcut_equals_full_sort(89.0, 179.0, 2);
}

TEST_F(NearestSeedTest, ItWidensPastNearerDocumentsOfOtherCollections) {
  for (int i = 0; i < 200; ++i) {
    put(fmt::format("o/{}", i),
        fmt::format(R"({{"_collection":"o","geometry":{}}})", point(10.0 + i * 1e-4, 20.0)));
  }
  for (int i = 0; i < 5; ++i) {
    put_c(fmt::format("{}", i), fmt::format(R"("geometry":{})", point(12.0 + i, 20.0)));
  }
  db.rebuild_spatial_grid();
  expect_shortcut_equals_full_sort(10.0, 20.0, 5);
}

TEST_F(NearestSeedTest, DeclinesWhereTheFullSortMustRun) {
  for (int i = 0; i < 20; ++i) {
    put_c(fmt::format("{}", i), fmt::format(R"("geometry":{},"n":{})", point(i * 0.1, 0.0), i));
  }
  put_c("loose", R"("name":"no geometry")");
  db.rebuild_spatial_grid();
  const Step coll_c = Step::Collection{coll("c")};
  struct Case {
    const char* why;
    std::vector<Step> steps;
    bool rows_counted = false;
  };
  const Case cases[] = {
      {"descending", {coll_c, nearest_sort(0, 0, false), Step::Take{3}}},
      {"skip", {coll_c, nearest_sort(0, 0), Step::Skip{1}, Step::Take{3}}},
      {"filter", {coll_c, Step::WhereEq{"n", JsonValue::from_f64(3)}, nearest_sort(0, 0), Step::Take{3}}},
      {"take 0", {coll_c, nearest_sort(0, 0), Step::Take{0}}},
      {"no take", {coll_c, nearest_sort(0, 0)}},
      {"take before sort", {coll_c, Step::Take{3}, nearest_sort(0, 0)}},
      {"two sorts", {coll_c, nearest_sort(1, 1), nearest_sort(0, 0), Step::Take{3}}},
      {"a member no document holds", {coll_c, nearest_sort(0, 0, true, "loc"), Step::Take{3}}},
      {"point off the globe", {coll_c, nearest_sort(95, 0), Step::Take{3}}},
      {"distinct rows", {coll_c, nearest_sort(0, 0), Step::Take{3}}, true},
      // Only 20 members have a distance: the 21st is the one without, in member order.
      {"more than the grid holds", {coll_c, nearest_sort(0, 0), Step::Take{21}}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(nearest_neighbour_seed(db, coll("c"), std::span(c.steps).subspan(1), c.rows_counted))
        << c.why;
  }
  // With another collection's entry the grid holds 21, but only 20 members have a distance:
  // the 21st nearest is the member without one, which only the full sort places (last).
  put("o/x", R"({"_collection":"o","geometry":{"type":"Point","coordinates":[50,50]}})");
  std::vector<Step> all = {coll_c, nearest_sort(0, 0), Step::Take{21}};
  EXPECT_FALSE(nearest_neighbour_seed(db, coll("c"), std::span(all).subspan(1), false));
  V got = run(all);
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got.back(), testing_exec::id_of("c/loose"));

  db.spatial_grid.reset();
  std::vector<Step> plain = {coll_c, nearest_sort(0, 0), Step::Take{3}};
  EXPECT_FALSE(nearest_neighbour_seed(db, coll("c"), std::span(plain).subspan(1), false));
}

// A longitude of 370 measures as 10, but its box lies off the globe where no radius box
// reaches: such a grid proves nothing, and the full sort answers.
TEST_F(NearestSeedTest, AGridWithABoxOffTheGlobeHandsOver) {
  put_c("wrapped", R"("geometry":{"type":"Point","coordinates":[370,0]})");
  put_c("far", R"("geometry":{"type":"Point","coordinates":[12,0]})");
  db.rebuild_spatial_grid();
  ASSERT_FALSE(db.spatial_grid->boxes_on_globe());
  std::vector<Step> steps = {Step::Collection{coll("c")}, nearest_sort(0, 10), Step::Take{1}};
  EXPECT_FALSE(nearest_neighbour_seed(db, coll("c"), std::span(steps).subspan(1), false));
  EXPECT_EQ(run(steps), V{testing_exec::id_of("c/wrapped")});
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A spatial filter right after the collection starts from the members among the grid's
// candidates; its answer, order included, is the one over the whole listing without a grid.
TEST_F(NearestSeedTest, CandidateSeedGivesTheFullListingsAnswerInMemberOrder) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> lat_d(40.0, 41.0), lon_d(10.0, 11.0);
  for (int i = 0; i < 600; ++i) {
    const double lat = lat_d(rng), lon = lon_d(rng);
    if (i % 5 == 0) {
      put(fmt::format("o/{}", i), fmt::format(R"({{"_collection":"o","geometry":{}}})", point(lat, lon)));
    } else if (i % 7 == 0) {
      put_c(fmt::format("{}", i), R"("name":"none")");
    } else {
      put_c(fmt::format("{}", i), fmt::format(R"("geometry":{})", point(lat, lon)));
    }
  }
  // Re-puts move members to the end of the member order.
  for (int i = 1; i < 600; i += 40) {
    if (i % 5 != 0 && i % 7 != 0) {
      put_c(fmt::format("{}", i), fmt::format(R"("geometry":{})", point(40.5, 10.5)));
    }
  }
  const Polygon square = {{40.2, 10.2}, {40.2, 10.6}, {40.6, 10.6}, {40.6, 10.2}};
  const std::vector<std::vector<Step>> pipelines = {
      {Step::Collection{coll("c")}, Step::StDWithin{40.5, 10.5, 20000}},
      {Step::Collection{coll("c")}, Step::StWithin{square}},
      {Step::Collection{coll("c")}, Step::StIntersects{square}},
      {Step::Collection{coll("c")}, Step::StDistance{"geometry", 40.5, 10.5, 15000}},
      // No member near: the filter is answered empty, and the next spatial step keeps the
      // set empty, with a grid or without.
      {Step::Collection{coll("c")}, Step::StDWithin{0.0, 0.0, 1000},
       Step::StDWithin{40.5, 10.5, 5000}},
  };
  for (const auto& steps : pipelines) {
    db.spatial_grid.reset();
    const V full = run(steps);
    db.rebuild_spatial_grid();
    std::optional<SeedResult> seed = spatial_candidate_seed(db, coll("c"), std::span(steps).subspan(1));
    ASSERT_TRUE(seed.has_value());
    EXPECT_LT(seed->ids.size(), 400u);
    if (steps.size() == 2) {
      // Two empty answers would agree whatever the seed kept.
      EXPECT_FALSE(full.empty()) << text_of(steps[1]);
      EXPECT_EQ(run(steps), full) << text_of(steps[1]);
      continue;
    }
    EXPECT_EQ(seed->ids, V{});
    EXPECT_EQ(seed->answered, std::vector<size_t>{0});
    EXPECT_EQ(run(steps), V{});
    EXPECT_EQ(full, V{});
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A member other than "geometry" is measured from boxes of its own: a document whose
// find_geometry pick is its "geometry" far away, and whose `loc` lies beside the point, is
// found by a nearest search on `loc`, before and after writes the grids catch up with.
TEST_F(NearestSeedTest, NearestOnAnotherMemberTakesThatMembersBoxes) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> lat_d(40.0, 42.0), lon_d(10.0, 12.0);
  auto doc = [&](int i) {
    const double lat = lat_d(rng), lon = lon_d(rng);
    switch (i % 6) {
      case 0:  // the pick is "geometry", on the other side of the globe
        return fmt::format(R"("geometry":{},"loc":{})", point(-lat, lon - 150.0), point(lat, lon));
      case 1:
        return fmt::format(R"("loc":{{"type":"LineString","coordinates":[[{},{}],[{},{}]]}})", lon,
                           lat, lon + 0.3, lat + 0.1);
      case 2:
        return fmt::format(R"("geometry":{})", point(lat, lon));
      case 3:
        return std::string(R"("loc":"not a geometry")");
      default:
        return fmt::format(R"("loc":{})", point(lat, lon));
    }
  };
  for (int i = 0; i < 1200; ++i) put_c(fmt::format("k{}", i), doc(i));
  // Another collection's points right where the queries look.
  for (int i = 0; i < 600; ++i) {
    put(fmt::format("o/{}", i), fmt::format(R"({{"_collection":"o","loc":{}}})",
                                            point(lat_d(rng), lon_d(rng))));
  }
  db.rebuild_spatial_grid();
  auto queries = [&](std::string_view when) {
    SCOPED_TRACE(when);
    for (int q = 0; q < 40; ++q) {
      const uint64_t n = std::array<uint64_t, 4>{1, 3, 10, 40}[q % 4];
      expect_shortcut_equals_full_sort(lat_d(rng), lon_d(rng), n, "loc");
    }
  };
  queries("built");
  // Moves, removals, a document that loses its `loc` and one that gains it: each is taken
  // up by the next query.
  for (int i = 0; i < 1200; i += 37) put_c(fmt::format("k{}", i), doc(i + 1));
  for (int i = 4; i < 1200; i += 41) db.apply_remove(fmt::format("c/k{}", i));
  for (int i = 5; i < 1200; i += 43) put_c(fmt::format("k{}", i), R"("name":"moved away")");
  for (int i = 0; i < 50; ++i) put_c(fmt::format("new{}", i), doc(4));
  queries("after writes");
  for (int i = 1; i < 1200; i += 29) put_c(fmt::format("k{}", i), doc(0));
  queries("after more writes");
}

// A collection's spatial candidates are its own documents: 2,000 points of another
// collection around the query point are not among them, and the answer is the full scan's.
TEST_F(NearestSeedTest, ACollectionsCandidatesLeaveOtherCollectionsOut) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> near(-0.05, 0.05), far(-2.0, 2.0);
  for (int i = 0; i < 2000; ++i) {
    put(fmt::format("o/{}", i), fmt::format(R"({{"_collection":"o","geometry":{}}})",
                                            point(45.0 + near(rng), 7.0 + near(rng))));
  }
  for (int i = 0; i < 60; ++i) {
    const bool close = i % 4 == 0;
    put_c(fmt::format("{}", i), fmt::format(R"("geometry":{},"open":{})",
                                            point(45.0 + (close ? near(rng) : far(rng)),
                                                  7.0 + (close ? near(rng) : far(rng))),
                                            i % 3 != 0));
  }
  db.rebuild_spatial_grid();
  const Step within = Step::StDWithin{45.0, 7.0, 8000};
  auto check = [&](std::string_view when) {
    SCOPED_TRACE(when);
    std::optional<std::vector<uint64_t>> cands = spatial_step_candidates(db, within, coll("c"));
    ASSERT_TRUE(cands.has_value());
    for (uint64_t id : *cands) EXPECT_EQ(db.node(id)->collection, "c");
    std::vector<Step> steps = {Step::Collection{coll("c")}, within};
    std::optional<SpatialGrid> grid = std::move(db.spatial_grid);
    db.spatial_grid.reset();
    const V full = run(steps);
    db.spatial_grid = std::move(grid);
    EXPECT_FALSE(full.empty());
    EXPECT_EQ(run(steps), full);
    // Every member the scan keeps was a candidate.
    for (uint64_t id : full) EXPECT_NE(std::find(cands->begin(), cands->end(), id), cands->end());
    for (uint64_t n : {1, 3, 10}) expect_shortcut_equals_full_sort(45.0, 7.0, n);
  };
  check("built");
  // A member moves next to the point, another collection's document joins this one, and a
  // near member leaves.
  put_c("1", R"("geometry":{"type":"Point","coordinates":[7.001,45.001]},"open":true)");
  db.apply_remove("o/5");
  put("o/7", R"({"_collection":"c","geometry":{"type":"Point","coordinates":[7.0002,45.0002]}})");
  db.apply_remove("c/0");
  check("after writes");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A collection that holds every box of the database is served by the spatial grid itself,
// until another collection's document arrives beside the query point.
TEST_F(NearestSeedTest, TheOnlyCollectionsGridStopsServingWhenAnotherArrives) {
  for (int i = 0; i < 50; ++i) {
    put_c(fmt::format("{}", i), fmt::format(R"("geometry":{})", point(10.001 + i * 0.01, 20.0)));
  }
  db.rebuild_spatial_grid();
  const Step within = Step::StDWithin{10.0, 20.0, 3000};
  auto c_candidates = [&] {
    std::optional<std::vector<uint64_t>> got = spatial_step_candidates(db, within, coll("c"));
    return got ? *got : V{};
  };
  EXPECT_FALSE(c_candidates().empty());
  expect_shortcut_equals_full_sort(10.0, 20.0, 3);
  put("o/near", R"({"_collection":"o","geometry":{"type":"Point","coordinates":[20.0,10.0]}})");
  for (uint64_t id : c_candidates()) EXPECT_NE(id, testing_exec::id_of("o/near"));
  expect_shortcut_equals_full_sort(10.0, 20.0, 3);
  // And a member written since is found.
  put_c("late", R"("geometry":{"type":"Point","coordinates":[20.0,10.0]})");
  expect_shortcut_equals_full_sort(10.0, 20.0, 1);
  EXPECT_EQ(run({Step::Collection{coll("c")}, nearest_sort(10.0, 20.0), Step::Take{1}}),
            V{testing_exec::id_of("c/late")});
}

}  // namespace
}  // namespace qv
