/*
 * Checks lengths, perimeters and areas on the earth at two levels. ring_area, path_length and
 * ring_perimeter get latitude-first rings and are compared with GeographicLib, within tolerances
 * that suit the size of the shape. The geometry functions get bare GeoJSON, longitude first, and
 * are compared with sums and differences of the lower-level functions, so those checks are worth
 * no more than the ones before them.
 */
#include "geo/measures.h"

#include <gtest/gtest.h>

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/PolygonArea.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "geo/geodesic.h"

namespace qv {
namespace {

JsonValue J(const std::string& text) { return parse_json(text); }

// Karney's area of the geodesic polygon, the smaller side of the ring.
double karney_area(const Ring& ring) {
  // GeographicLib closes the polygon itself, so an open ring needs no repeated first vertex.
  GeographicLib::PolygonArea poly(GeographicLib::Geodesic::WGS84());
  for (const GeoPoint& p : ring) poly.AddPoint(p.lat, p.lon);
  double perimeter = 0.0, area = 0.0;
  // The flags ask for no reversal and for a signed area, negative for a clockwise ring. Without
  // the sign, a clockwise ring would give the area of the rest of the earth; with it, abs gives
  // the same size for both directions.
  poly.Compute(false, true, perimeter, area);
  return std::abs(area);
}

double karney_perimeter(const Ring& ring) {
  GeographicLib::PolygonArea poly(GeographicLib::Geodesic::WGS84());
  for (const GeoPoint& p : ring) poly.AddPoint(p.lat, p.lon);
  double perimeter = 0.0, area = 0.0;
  poly.Compute(false, true, perimeter, area);
  return perimeter;
}

// Areas are taken on the authalic sphere with great-circle edges, which departs from the
// ellipsoid's geodesic polygon by a relative 1e-6 for a degree-sized ring and below 1e-3
// for rings spanning tens of degrees.
TEST(RingArea, MatchesKarneyWithinStatedTolerance) {
  struct Case {
    const char* what;
    Ring ring;
    // A fraction of the reference area: one degree at the equator is about 1.23e10 square metres,
    // so 1e-6 allows about 12,300.
    double rel_tol;
  };
  // The rows also vary how a ring is written: open or closed, in both directions, with a longitude
  // step from 170 to -170 that means 20 degrees and not 340, and with the pole given as two
  // vertices, (90,180) and (90,-180), that are one place.
  const std::vector<Case> cases = {
      {"one degree at the equator", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, 1e-6},
      {"one degree in Germany, closed", {{50, 10}, {50, 11}, {51, 11}, {51, 10}, {50, 10}}, 1e-6},
      {"clockwise", {{50, 10}, {51, 10}, {51, 11}, {50, 11}}, 1e-6},
      {"a city block", {{48.85, 2.35}, {48.85, 2.36}, {48.86, 2.36}, {48.86, 2.35}}, 1e-5},
      {"ten degrees", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 1e-4},
      {"across the antimeridian", {{-10, 170}, {-10, -170}, {10, -170}, {10, 170}}, 1e-4},
      {"concave", {{0, 0}, {0, 3}, {3, 3}, {3, 2}, {1, 2}, {1, 1}, {3, 1}, {3, 0}}, 1e-5},
      {"around the north pole", {{80, 0}, {80, 90}, {80, 180}, {80, -90}}, 1e-4},
      {"around the south pole", {{-80, 0}, {-80, -90}, {-80, 180}, {-80, 90}}, 1e-4},
      {"polar cap through the pole",
       {{80, -180}, {80, -90}, {80, 0}, {80, 90}, {80, 180}, {90, 180}, {90, -180}},
       1e-4},
      {"triangle around the pole", {{60, 0}, {60, 120}, {60, -120}}, 2e-3},
      {"an eighth of the globe", {{0, 0}, {0, 90}, {90, 0}}, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double want = karney_area(c.ring);
    EXPECT_NEAR(ring_area(c.ring), want, want * c.rel_tol);
  }
}

// Too few distinct vertices give exactly 0. Three along the equator are distinct, so that check
// leaves room for a rounding remainder.
TEST(RingArea, DegenerateRings) {
  EXPECT_EQ(ring_area(Ring{}), 0.0);
  EXPECT_EQ(ring_area(Ring{{0, 0}, {1, 1}}), 0.0);
  EXPECT_EQ(ring_area(Ring{{0, 0}, {1, 1}, {0, 0}}), 0.0);
  EXPECT_LT(ring_area(Ring{{0, 0}, {0, 1}, {0, 2}}), 1e-3);  // collinear
  EXPECT_EQ(ring_area(Ring{{5, 5}, {5, 5}, {5, 5}}), 0.0);
  // Closing the ring explicitly changes nothing.
  const Ring open = {{50, 10}, {50, 11}, {51, 11}, {51, 10}};
  Ring closed = open;
  closed.push_back(open.front());
  EXPECT_DOUBLE_EQ(ring_area(open), ring_area(closed));
}

TEST(PathLength, SumsVincentyLegs) {
  const Ring path = {{0, 0}, {0, 1}, {1, 1}, {10, 179.5}, {10, -179.5}, {90, 0}};
  double want = 0.0;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    double s12 = 0.0;
    GeographicLib::Geodesic::WGS84().Inverse(path[i].lat, path[i].lon, path[i + 1].lat,
                                             path[i + 1].lon, s12);
    want += s12;
  }
  // Six points allow 6 mm in total. The leg from longitude 179.5 to -179.5 must count as 1 degree,
  // not 359.
  EXPECT_NEAR(path_length(path), want, 1e-3 * path.size());
  EXPECT_EQ(path_length(Ring{{3, 4}}), 0.0);
  EXPECT_EQ(path_length(Ring{}), 0.0);
}

// ring_perimeter adds the leg back to the start; in a ring already closed that leg has length 0,
// so both forms agree.
TEST(RingPerimeter, ClosesOpenRings) {
  const Ring open = {{50, 10}, {50, 11}, {51, 11}, {51, 10}};
  Ring closed = open;
  closed.push_back(open.front());
  EXPECT_NEAR(ring_perimeter(open), karney_perimeter(open), 1e-3);
  EXPECT_DOUBLE_EQ(ring_perimeter(open), ring_perimeter(closed));
  // Across the antimeridian and around a pole.
  const Ring dateline = {{-10, 170}, {-10, -170}, {10, -170}, {10, 170}};
  EXPECT_NEAR(ring_perimeter(dateline), karney_perimeter(dateline), 1e-2);
  const Ring polar = {{80, 0}, {80, 90}, {80, 180}, {80, -90}};
  EXPECT_NEAR(ring_perimeter(polar), karney_perimeter(polar), 1e-2);
}

TEST(GeometryMeasures, OfFieldValues) {
  const JsonValue line = J(R"({"type":"LineString","coordinates":[[0,0],[1,0],[1,1]]})");
  EXPECT_DOUBLE_EQ(geometry_length(line),
                   vincenty_distance(0, 0, 0, 1) + vincenty_distance(0, 1, 1, 1));
  // A MultiLineString's lines are measured apart: the jump between them is no length.
  const JsonValue multi =
      J(R"({"type":"MultiLineString","coordinates":[[[0,0],[1,0]],[[5,0],[5,1]],[[9,9]]]})");
  // The third line, [9,9] alone, has no leg and adds 0.
  EXPECT_DOUBLE_EQ(geometry_length(multi),
                   vincenty_distance(0, 0, 0, 1) + vincenty_distance(0, 5, 1, 5));
  // Length answers 0 where it does not apply, while area and perimeter further down answer with an
  // empty optional. None of them opens a Feature.
  for (const char* zero : {R"({"type":"Point","coordinates":[1,2]})",
                           R"({"type":"Feature","geometry":{"type":"LineString",
                                "coordinates":[[0,0],[1,0]]}})",
                           R"({"type":"LineString","coordinates":[[0,0]]})", R"("LineString")"}) {
    SCOPED_TRACE(zero);
    EXPECT_EQ(geometry_length(J(zero)), 0.0);
  }

  // A hole takes its area off the polygon; the perimeter keeps the outer ring only. A
  // MultiPolygon adds its polygons.
  const JsonValue holed = J(R"({"type":"Polygon","coordinates":[
      [[10,50],[11,50],[11,51],[10,51],[10,50]],[[10.2,50.2],[10.4,50.2],[10.4,50.4],[10.2,50.2]]]})");
  const Ring outer = {{50, 10}, {50, 11}, {51, 11}, {51, 10}, {50, 10}};
  const Ring hole = {{50.2, 10.2}, {50.2, 10.4}, {50.4, 10.4}, {50.2, 10.2}};
  // If the hole measured 0, the subtraction below would pass without showing that holes are taken
  // off.
  EXPECT_GT(ring_area(hole), 0.0);
  EXPECT_DOUBLE_EQ(*geometry_area(holed), ring_area(outer) - ring_area(hole));
  EXPECT_DOUBLE_EQ(*geometry_perimeter(holed), ring_perimeter(outer));
  const JsonValue two = J(R"({"type":"MultiPolygon","coordinates":[
      [[[10,50],[11,50],[11,51],[10,51]]],[[[0,0],[1,0],[1,1]]],[[[0,0],[1,1]]]]})");
  // The third polygon has two vertices and adds no area. The closed outer matches the document's
  // open ring because closing does not change the area.
  EXPECT_DOUBLE_EQ(*geometry_area(two), ring_area(outer) + ring_area(Ring{{0, 0}, {0, 1}, {1, 1}}));

  for (const char* none : {R"({"type":"LineString","coordinates":[[0,0],[1,0],[1,1],[0,0]]})",
                           R"({"type":"Polygon","coordinates":[]})",
                           R"({"type":"Feature","geometry":{"type":"Polygon",
                                "coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}})"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(geometry_area(J(none)).has_value());
    EXPECT_FALSE(geometry_perimeter(J(none)).has_value());
  }
  // A polygon whose outer ring is malformed still has a ring, of no area.
  EXPECT_EQ(geometry_area(J(R"({"type":"Polygon","coordinates":["x"]})")), 0.0);
}

}  // namespace
}  // namespace qv
