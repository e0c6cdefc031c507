#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/json_writer.h"
#include "exec/spatial_steps.h"
#include "exec_fixture.h"
#include "geo/geodesic.h"

namespace qv {
namespace {

using testing_exec::ExecTest;
using testing_exec::id_of;
using V = std::vector<uint64_t>;

std::string point_doc(double lat, double lon) {
  return fmt::format(R"({{"geometry":{{"type":"Point","coordinates":[{},{}]}}}})", lon, lat);
}

std::string text_of(const Step& s) {
  std::string out;
  s.write_json(out);
  return out;
}

V sorted(V v) {
  std::sort(v.begin(), v.end());
  return v;
}

class SpatialStepsTest : public ExecTest {
 protected:
  // The ids a pipeline keeps without a grid and with a fresh one; both must agree as sets.
  V both_ways(const std::vector<Step>& steps) {
    db.spatial_grid.reset();
    V plain = run(steps);
    db.rebuild_spatial_grid();
    V grid = run(steps);
    EXPECT_EQ(sorted(plain), sorted(grid));
    for (uint64_t id : plain) {
      if (std::find(grid.begin(), grid.end(), id) == grid.end()) {
        ADD_FAILURE() << "missed " << write_json_value(*db.node_payload(id));
      }
    }
    return sorted(plain);
  }
};

TEST_F(SpatialStepsTest, DistanceBoundsAreInclusiveForDWithinAndStrictForDistance) {
  const uint64_t a = put("a", point_doc(50.0, 10.0));
  const uint64_t b = put("b", point_doc(50.01, 10.0));
  const double d = vincenty_distance(50.0, 10.0, 50.01, 10.0);
  struct Case {
    Step step;
    V keep;
  };
  const Case cases[] = {
      {Step::StDWithin{50.0, 10.0, d}, {a, b}},
      {Step::StDWithin{50.0, 10.0, std::nextafter(d, 0.0)}, {a}},
      {Step::StDistance{"geometry", 50.0, 10.0, d}, {a}},
      {Step::StDistance{"geometry", 50.0, 10.0, std::nextafter(d, 1e9)}, {a, b}},
      // The named field must hold a geometry object itself.
      {Step::StDistance{"other", 50.0, 10.0, 1e9}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(c.step));
    EXPECT_EQ(both_ways({c.step}), sorted(c.keep));
  }
}

TEST_F(SpatialStepsTest, PolygonsAndLinesAreJudgedByTheirEdges) {
  // A square whose centroid is ~5.5 km from the query point but whose edge is ~550 m away,
  // and a line through the point whose centroid lies far off and whose vertices 1.1 km: the
  // line passes through the point, so it is 0 m away.
  const uint64_t square = put("square", R"({"geometry":{"type":"Polygon","coordinates":
      [[[10.0,50.005],[10.1,50.005],[10.1,50.1],[10.0,50.1],[10.0,50.005]]]}})");
  const uint64_t line = put("line", R"({"geometry":{"type":"LineString","coordinates":
      [[10.05,49.99],[10.05,50.2]]}})");
  put("bare", R"({"type":"Point","coordinates":[10.05,50.0]})");
  EXPECT_EQ(both_ways({Step::StDWithin{50.0, 10.05, 1000}}), sorted(V{square, line}));
  // Inside the square the distance is 0, and the point lies on the line.
  EXPECT_EQ(both_ways({Step::StDWithin{50.095, 10.05, 1}}), sorted(V{square, line}));
  // Beside the line's middle, 3.6 km east of it, and beside the square's eastern edge.
  EXPECT_EQ(both_ways({Step::StDWithin{50.15, 10.1, 3500}}), (V{}));
  EXPECT_EQ(both_ways({Step::StDWithin{50.15, 10.1, 3700}}), (V{line}));
  // 556 m from the line's first vertex, 1.1 km from the square.
  EXPECT_EQ(both_ways({Step::StDWithin{49.995, 10.05, 600}}), (V{line}));
}

TEST_F(SpatialStepsTest, GridStarterFollowsCandidateOrderAndFiltersKeepOrderAndDuplicates) {
  V all;
  for (int i = 0; i < 40; ++i) all.push_back(put(fmt::format("p{}", i), point_doc(i * 0.01, 0)));
  db.rebuild_spatial_grid();
  const Step step = Step::StDWithin{0.1, 0.0, 5000};
  V expected;
  for (uint64_t id : db.spatial_grid->query_radius(0.1, 0.0, 5.05)) {
    const auto m = db.spatial_grid->entry(id);
    if (vincenty_distance(m->centroid_lat, m->centroid_lon, 0.1, 0.0) <= 5000) {
      expected.push_back(id);
    }
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(run({step}), expected);

  // A working set keeps its own order and its repeats, with and without the grid.
  const V seeded = {all[12], all[0], all[12], all[30], all[9]};
  const V kept = {all[12], all[12], all[9]};
  EXPECT_EQ(run({Step::Many{seeded}, step}), kept);
  db.spatial_grid.reset();
  EXPECT_EQ(run({Step::Many{seeded}, step}), kept);
}

TEST_F(SpatialStepsTest, RemovedAndRePutDocumentsAreSeenAsTheyAreNow) {
  // A square and a triangle of the same box: the point sits in the square's corner only.
  const uint64_t id = put("shape", R"({"geometry":{"type":"Polygon","coordinates":
      [[[0,0],[1,0],[1,1],[0,1],[0,0]]]}})");
  db.rebuild_spatial_grid();  // caches the square's rings
  const Step corner = Step::StContainsPoint{0.9, 0.1};
  EXPECT_EQ(run({corner}), (V{id}));
  put("shape", R"({"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}})");
  EXPECT_EQ(run({corner}), V{});
  EXPECT_EQ(run({Step::StContainsPoint{0.1, 0.9}}), (V{id}));

  db.apply_remove("shape");
  EXPECT_FALSE(db.spatial_grid->entry(id).has_value());
  EXPECT_EQ(run({Step::StContainsPoint{0.1, 0.9}}), V{});
  // A stale grid entry whose document is gone is dropped, not reported.
  db.spatial_grid->insert(id, SpatialMeta{0.5, 0.5, 0, 0, 1, 1});
  db.spatial_grid->store_entry(id, SpatialMeta{0.5, 0.5, 0, 0, 1, 1});
  EXPECT_EQ(run({Step::StIntersects{{{0.5, 0.5}, {0.5, 2}, {2, 2}}}}), V{});
}

TEST_F(SpatialStepsTest, PolygonStepsWithoutPointsKeepNothing) {
  put("a", point_doc(1, 1));
  for (const Step& s : {Step(Step::StWithin{}), Step(Step::StContains{}), Step(Step::StIntersects{})}) {
    SCOPED_TRACE(text_of(s));
    EXPECT_EQ(both_ways({s}), V{});
  }
}

TEST_F(SpatialStepsTest, GeometryIsFoundWhereTheDocumentKeepsIt) {
  const uint64_t feature = put("feature", R"({"place":{"type":"Feature","geometry":
      {"type":"Point","coordinates":[5,5]}},"geometry":{"type":"Point","coordinates":[1,1]}})");
  const uint64_t column = put("column", R"({"loc":{"type":"Point","coordinates":[1,1]}})");
  put("bare", R"({"type":"Point","coordinates":[1,1]})");
  put("none", R"({"name":"x"})");
  EXPECT_EQ(both_ways({Step::StDWithin{1, 1, 10}}), sorted({feature, column}));
  const Polygon around = {{0, 0}, {0, 2}, {2, 2}, {2, 0}};
  EXPECT_EQ(both_ways({Step::StWithin{around}}), sorted({feature, column}));
  EXPECT_EQ(both_ways({Step::StIntersects{around}}), sorted({feature, column}));
  // ST_DISTANCE reads the named member, which must be a geometry: a location column
  // outside the grid's member is still measured.
  EXPECT_EQ(both_ways({Step::StDistance{"loc", 1, 1, 10}}), (V{column}));
}

TEST_F(SpatialStepsTest, NotAndOrDecideSpatialStepsByMembership) {
  const uint64_t near = put("near", point_doc(0, 0));
  const uint64_t far = put("far", point_doc(10, 10));
  const uint64_t none = put("none", R"({"x":1})");
  const Step within = Step::StDWithin{0, 0, 1000};
  for (bool grid : {false, true}) {
    SCOPED_TRACE(grid);
    if (grid) db.rebuild_spatial_grid();
    EXPECT_EQ(sorted(run({Step::All{}, Step::WhereNot{within}})), sorted({far, none}));
    EXPECT_EQ(sorted(run({Step::All{}, Step::WhereOr{{{within}, {Step::WhereEq{"x", JsonValue::from_u64(1)}}}}})),
              sorted({near, none}));
  }
}

TEST_F(SpatialStepsTest, MeasuresOfANamedField) {
  const uint64_t multi = put("multi", R"({"g":{"type":"MultiLineString",
      "coordinates":[[[0,0],[0,1]],[[50,0],[50,1]]]}})");
  const uint64_t holed = put("holed", R"({"g":{"type":"Polygon","coordinates":[
      [[0,0],[1,0],[1,1],[0,1],[0,0]],[[0.1,0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9],[0.1,0.1]]]}})");
  const uint64_t open_ring = put("open", R"({"g":{"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1]]]}})");
  const uint64_t feature = put("feature", R"({"g":{"type":"Feature","geometry":
      {"type":"LineString","coordinates":[[0,0],[0,5]]}}})");
  put("missing", R"({"h":1})");
  const double line = vincenty_distance(0, 0, 1, 0);  // each part of the MultiLineString
  const double square_perimeter = 4 * line;           // about; the table brackets it
  struct Case {
    Step step;
    V keep;
  };
  const Case cases[] = {
      // The two lines add up, without the 50° jump between them.
      {Step::StLength{"g", 2 * line - 1}, {multi}},
      {Step::StLength{"g", 2 * line + 1}, {}},
      // Anything but a line measures 0, a missing field fails.
      {Step::StLength{"g", -1}, {multi, holed, open_ring, feature}},
      {Step::StPerimeter{"g", 0}, {holed, open_ring}},
      {Step::StPerimeter{"g", square_perimeter * 1.05}, {}},
      // The hole (64% of the square) comes off: the holed square is smaller than the
      // half-square triangle.
      {Step::StArea{"g", 6e9}, {open_ring}},
      {Step::StArea{"g", 4e9}, {holed, open_ring}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(c.step));
    EXPECT_EQ(both_ways({c.step}), sorted(c.keep));
  }
}

// Random geometries and queries around awkward places: the grid must change no answer.
TEST_F(SpatialStepsTest, GridAnswersEqualDocumentAnswers) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  const double centres[][2] = {{0, 0}, {0, 179.99}, {0, -179.99}, {89.9, 0}, {-89.9, 40}, {48, 2}};
  auto around = [&](int c, double spread) {
    return std::pair<double, double>{
        // Shapes reach 0.03° north of their first point and stay on the globe.
        std::clamp(centres[c][0] + (u(rng) - 0.5) * spread, -90.0, 89.97),
        // Longitudes stay within ±180 (shapes reach 0.06° east of their first point).
        std::clamp(centres[c][1] + (u(rng) - 0.5) * spread, -180.0, 179.94)};
  };
  for (int i = 0; i < 1500; ++i) {
    const int c = static_cast<int>(rng() % 6);
    auto [lat, lon] = around(c, 0.4);
    const double r = 0.001 + u(rng) * 0.02;
    std::string doc;
    switch (rng() % 4) {
      case 0:
        doc = point_doc(lat, lon);
        break;
      case 1:
        doc = fmt::format(R"({{"geometry":{{"type":"LineString","coordinates":[[{},{}],[{},{}]]}}}})",
                          lon, lat, lon + r, lat + r);
        break;
      case 2:
        doc = fmt::format(
            R"({{"loc":{{"type":"Polygon","coordinates":[[[{0},{1}],[{2},{1}],[{2},{3}],[{0},{3}],[{0},{1}]]]}}}})",
            lon, lat, lon + r, lat + r);
        break;
      default:
        doc = fmt::format(
            R"({{"geometry":{{"type":"MultiPolygon","coordinates":[[[[{0},{1}],[{2},{1}],[{0},{3}]]],[[[{4},{1}],[{5},{1}],[{5},{3}]]]]}}}})",
            lon, lat, lon + r, lat + r, lon + 2 * r, lon + 3 * r);
    }
    put(fmt::format("d{}", i), doc);
  }
  size_t found = 0;
  for (int q = 0; q < 300; ++q) {
    const int c = static_cast<int>(rng() % 6);
    auto [lat, lon] = around(c, 0.4);
    const double metres = 100 + u(rng) * 20000;
    const double s = u(rng) * 0.2;
    const Polygon poly = {{lat, lon}, {lat, lon + s}, {lat + s, lon + s}, {lat + s, lon}};
    const Step steps[] = {Step::StDWithin{lat, lon, metres},
                          Step::StContainsPoint{lat, lon},
                          Step::StWithin{poly},
                          Step::StContains{{{lat, lon}, {lat + s / 10, lon + s / 10}}},
                          Step::StIntersects{poly},
                          Step::StDistance{"geometry", lat, lon, metres}};
    for (const Step& step : steps) {
      SCOPED_TRACE(text_of(step));
      found += both_ways({step}).size();
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(found, 1000u);  // the queries do meet the data
}

TEST(SpatialTrace, ElapsedTimes) {
  using std::chrono::nanoseconds;
  const std::pair<int64_t, const char*> cases[] = {
      {870, "870ns"}, {250000, "250µs"}, {1500000, "1.5ms"}, {3000512000, "3.000512s"},
      {1000, "1µs"},  {0, "0ns"},        {1000000001, "1.000000001s"}};
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_elapsed(nanoseconds(ns)), text);
}

TEST_F(SpatialStepsTest, ContainsPointTraceCountsCachedRings) {
  V ids;
  for (int i = 0; i < 10; ++i) {
    const double x = i * 2;
    // Three squares around (0.5, x+0.5); the other ids are points.
    ids.push_back(put(fmt::format("s{}", i),
                      i < 3 ? fmt::format(R"({{"geometry":{{"type":"Polygon","coordinates":[[[{0},0],[{1},0],[{1},1],[{0},1]]]}}}})",
                                          x, x + 1)
                            : point_doc(0.5, x)));
  }
  db.rebuild_spatial_grid();
  setenv("QV_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  // The query point sits in squares 0 and 1 only when they are shifted onto it: use the
  // point (0.5, 0.5) inside square 0 and list square 0 twice.
  V ws = {ids[0], ids[1], ids[2], ids[3], ids[4], ids[5], ids[6], ids[7], ids[8], ids[0]};
  V out = run({Step::Many{ws}, Step::StContainsPoint{0.5, 0.5}});
  std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("QV_DEBUG");
  EXPECT_EQ(out, (V{ids[0], ids[0]}));
  EXPECT_TRUE(err.starts_with("[QV_DEBUG] StContains FILTER n_in=10 cached_rings=4/10 out=2 "))
      << err;
  EXPECT_TRUE(err.ends_with("s\n")) << err;
  // Unset, nothing is written.
  ::testing::internal::CaptureStderr();
  run({Step::StContainsPoint{0.5, 0.5}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qv
