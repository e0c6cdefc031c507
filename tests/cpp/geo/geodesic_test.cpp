#include "geo/geodesic.h"

#include <gtest/gtest.h>

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/GeodesicLine.hpp>
#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace qv {
namespace {

constexpr double kFar = std::numeric_limits<double>::max();

double karney(double lat1, double lon1, double lat2, double lon2) {
  double s12 = 0.0;
  GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, s12);
  return s12;
}

// Vincenty's formula is good to well under a millimetre where it converges; where it does
// not, the distance is Karney's own.
TEST(VincentyDistance, MatchesKarneyOnKnownPairs) {
  struct Case {
    const char* what;
    double lat1, lon1, lat2, lon2;
  };
  const std::vector<Case> cases = {
      {"one degree on the equator", 0, 0, 0, 1},
      {"pole to pole", 90, 0, -90, 0},
      {"equator to pole", 0, 0, 90, 0},
      {"across a pole", 85, 0, 85, 180},
      {"across the antimeridian", 10, 179.5, 10, -179.5},
      {"longitudes beyond ±180", 10, 359.5, 10, -359.5},
      {"london to paris", 51.5074, -0.1278, 48.8566, 2.3522},
      {"sydney to new york", -33.8688, 151.2093, 40.7128, -74.006},
      {"nearly antipodal, converging", 0, 0, 0.5, 179.0},
      {"nearly antipodal, not converging", 0, 0, 0.5, 179.7},
      {"antipodal on the equator", 0, 0, 0, 180},
      {"antipodal off the equator", 30, 20, -30, -160},
      {"a millimetre apart", 45, 45, 45, 45.00000001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double ours = vincenty_distance(c.lat1, c.lon1, c.lat2, c.lon2);
    EXPECT_NEAR(ours, karney(c.lat1, c.lon1, c.lat2, c.lon2), 1e-3);
  }
}

TEST(VincentyDistance, KnownValues) {
  // a · π/180 along the equator.
  EXPECT_NEAR(vincenty_distance(0, 0, 0, 1), 111319.490793, 1e-6);
  // A quarter meridian of WGS-84.
  EXPECT_NEAR(vincenty_distance(0, 0, 90, 0), 10001965.729, 1e-3);
  // The last iterate of the oscillating iteration is about 100 km short here; half the
  // meridian is the shortest path between antipodes on the equator.
  EXPECT_NEAR(vincenty_distance(0, 0, 0, 180), 20003931.4586, 1e-3);
}

TEST(VincentyDistance, CoincidentPointsGiveExactlyZero) {
  EXPECT_EQ(vincenty_distance(0, 0, 0, 0), 0.0);
  EXPECT_EQ(vincenty_distance(52.25, 10.5, 52.25, 10.5), 0.0);
  EXPECT_EQ(vincenty_distance(-33.5, -70.25, -33.5, -70.25), 0.0);
  // Both poles under different longitudes are one point.
  EXPECT_LT(vincenty_distance(90, 0, 90, 123), 1e-6);
}

TEST(VincentyDistance, RandomPairsWithinAMillimetreOfKarney) {
  std::mt19937_64 rng(20240613);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180), near(-1, 1);
  for (int i = 0; i < 20000; ++i) {
    const double lat1 = lat(rng), lon1 = lon(rng);
    double lat2, lon2;
    if (i % 4 == 0) {
      // Close to the antipode, where the iteration struggles.
      lat2 = std::clamp(-lat1 + near(rng), -90.0, 90.0);
      lon2 = lon1 + 180 + near(rng);
    } else {
      lat2 = lat(rng);
      lon2 = lon(rng);
    }
    const double ours = vincenty_distance(lat1, lon1, lat2, lon2);
    const double want = karney(lat1, lon1, lat2, lon2);
    ASSERT_NEAR(ours, want, 1e-3) << lat1 << "," << lon1 << " " << lat2 << "," << lon2;
  }
}

TEST(VincentyDistance, NonFiniteInputGivesNaN) {
  EXPECT_TRUE(std::isnan(vincenty_distance(std::nan(""), 0, 1, 1)));
  EXPECT_TRUE(std::isnan(vincenty_distance(0, 0, 1, std::numeric_limits<double>::infinity())));
}

TEST(HaversineDistance, SphereOf6371Km) {
  const double per_degree = 6371000.0 * std::numbers::pi / 180.0;
  EXPECT_NEAR(haversine_distance(0, 0, 0, 1), per_degree, 1e-6);
  EXPECT_NEAR(haversine_distance(-10, 33, 20, 33), 30 * per_degree, 1e-6);
  EXPECT_NEAR(haversine_distance(0, 0, 0, 180), 180 * per_degree, 1e-6);
  EXPECT_NEAR(haversine_distance(10, 179.5, 10, -179.5), haversine_distance(10, 0, 10, 1), 1e-6);
  // At latitude 60 the great circle is a little shorter than the parallel's half degree.
  const double d60 = haversine_distance(60, 0, 60, 1);
  EXPECT_LT(d60, per_degree / 2);
  EXPECT_GT(d60, per_degree / 2 * 0.9999);
  EXPECT_EQ(haversine_distance(12, 34, 12, 34), 0.0);
}

// Brute force on the haversine sphere: the least distance from p to points spread densely
// along the great-circle arc from a to b.
double arc_distance_by_sampling(GeoPoint p, GeoPoint a, GeoPoint b) {
  auto to_vec = [](GeoPoint q) {
    const double la = q.lat * std::numbers::pi / 180, lo = q.lon * std::numbers::pi / 180;
    return std::array<double, 3>{std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo),
                                 std::sin(la)};
  };
  const auto va = to_vec(a), vb = to_vec(b);
  const double omega =
      std::acos(std::clamp(va[0] * vb[0] + va[1] * vb[1] + va[2] * vb[2], -1.0, 1.0));
  double best = kFar;
  constexpr int kSteps = 20000;
  for (int i = 0; i <= kSteps; ++i) {
    const double t = static_cast<double>(i) / kSteps;
    const double wa = std::sin((1 - t) * omega) / std::sin(omega);
    const double wb = std::sin(t * omega) / std::sin(omega);
    const double x = wa * va[0] + wb * vb[0], y = wa * va[1] + wb * vb[1],
                 z = wa * va[2] + wb * vb[2];
    const double lat = std::asin(std::clamp(z, -1.0, 1.0)) * 180 / std::numbers::pi;
    const double lon = std::atan2(y, x) * 180 / std::numbers::pi;
    best = std::min(best, haversine_distance(p.lat, p.lon, lat, lon));
  }
  return best;
}

TEST(SphericalSegmentDistance, AgreesWithSamplingTheArc) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(-70, 70), lon(-180, 180), off(-3, 3);
  for (int i = 0; i < 300; ++i) {
    const GeoPoint a{lat(rng), lon(rng)};
    const GeoPoint b{a.lat + off(rng), a.lon + off(rng)};
    // Points around the edge: beside it, behind its start and beyond its end.
    const GeoPoint p{a.lat + off(rng) * 1.5, a.lon + off(rng) * 1.5};
    const double want = arc_distance_by_sampling(p, a, b);
    const double got = spherical_segment_distance(p.lat, p.lon, a, b);
    ASSERT_NEAR(got, want, std::max(2.0, want * 2e-5))
        << "p " << p.lat << "," << p.lon << " a " << a.lat << "," << a.lon << " b " << b.lat << ","
        << b.lon;
  }
}

TEST(SphericalSegmentDistance, EndsAndShortEdges) {
  const GeoPoint a{0, 0}, b{0, 1};
  // Beside the middle: the cross-track distance, half a degree of latitude on the sphere.
  EXPECT_NEAR(spherical_segment_distance(0.5, 0.5, a, b), haversine_distance(0, 0, 0.5, 0), 2.0);
  // Beyond the far end: the distance to that end.
  EXPECT_DOUBLE_EQ(spherical_segment_distance(0, 1.5, a, b), haversine_distance(0, 1.5, 0, 1));
  EXPECT_DOUBLE_EQ(spherical_segment_distance(0.3, 1.4, a, b), haversine_distance(0.3, 1.4, 0, 1));
  // Behind the start, on the edge's great circle and beside it: the distance to the start,
  // not the near-zero distance to the great circle.
  EXPECT_DOUBLE_EQ(spherical_segment_distance(0, -0.5, a, b), haversine_distance(0, 0, 0, -0.5));
  EXPECT_DOUBLE_EQ(spherical_segment_distance(0.2, -0.5, a, b), haversine_distance(0, 0, 0.2, -0.5));
  // On the edge.
  EXPECT_LT(spherical_segment_distance(0, 0.25, a, b), 1e-6);
  // An edge shorter than a micrometre is its first point.
  const GeoPoint c{10, 10}, d{10, 10 + 1e-13};
  EXPECT_DOUBLE_EQ(spherical_segment_distance(11, 10, c, d), haversine_distance(10, 10, 11, 10));
}

// The ellipsoid's answer by brute force: the least Karney distance from p to points spread
// along the geodesic from a to b, then refined around the best sample.
double geodesic_distance_by_sampling(GeoPoint p, GeoPoint a, GeoPoint b) {
  const GeographicLib::GeodesicLine line =
      GeographicLib::Geodesic::WGS84().InverseLine(a.lat, a.lon, b.lat, b.lon);
  const double length = line.Distance();
  auto at = [&](double s) {
    double lat = 0, lon = 0;
    line.Position(std::clamp(s, 0.0, length), lat, lon);
    return karney(p.lat, p.lon, lat, lon);
  };
  constexpr int kSteps = 2000;
  double best_s = 0, best = at(0);
  for (int i = 1; i <= kSteps; ++i) {
    const double s = length * i / kSteps;
    if (const double d = at(s); d < best) best = d, best_s = s;
  }
  double lo = best_s - length / kSteps, hi = best_s + length / kSteps;
  for (int i = 0; i < 100; ++i) {
    const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
    (at(m1) < at(m2) ? hi : lo) = at(m1) < at(m2) ? m2 : m1;
  }
  return std::min(best, at((lo + hi) / 2));
}

TEST(PointSegmentDistance, AgreesWithTheEllipsoidsGeodesic) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> lat(-80, 80), lon(-180, 180), off(-0.6, 0.6);
  for (int i = 0; i < 200; ++i) {
    // Edges up to about 100 km, and points beside them, before their start, past their end.
    const GeoPoint a{lat(rng), lon(rng)};
    const GeoPoint b{a.lat + off(rng), a.lon + off(rng)};
    const GeoPoint p{a.lat + off(rng) * 2, a.lon + off(rng) * 2};
    const double want = geodesic_distance_by_sampling(p, a, b);
    const double got = point_segment_distance(p.lat, p.lon, a, b);
    ASSERT_NEAR(got, want, std::max(0.01, want * 1e-6))
        << "p " << p.lat << "," << p.lon << " a " << a.lat << "," << a.lon << " b " << b.lat << ","
        << b.lon;
  }
}

TEST(PointSegmentDistance, BesideMiddlesBeforeStartsPastEnds) {
  // A 10 km road along the 60th parallel: 111 m beside its middle, not 5 km to a corner.
  const GeoPoint a{60.0, 10.0}, b{60.0, 10.18};
  const double beside = point_segment_distance(59.999, 10.09, a, b);
  EXPECT_NEAR(beside, geodesic_distance_by_sampling({59.999, 10.09}, a, b), 0.01);
  EXPECT_LT(beside, 115.0);
  // Before the start and past the end, on the line's continuation and beside it: the end.
  struct Case {
    const char* what;
    GeoPoint p;
    GeoPoint end;
  };
  const std::vector<Case> cases = {
      {"before the start, in line", {60.0, 9.9}, a},
      {"before the start, beside", {60.01, 9.95}, a},
      {"past the end, in line", {60.0, 10.3}, b},
      {"past the end, beside", {59.98, 10.25}, b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(point_segment_distance(c.p.lat, c.p.lon, a, b),
              vincenty_distance(c.end.lat, c.end.lon, c.p.lat, c.p.lon));
  }
  // On the edge, and an edge of one point.
  EXPECT_LT(point_segment_distance(0, 0.25, {0, 0}, {0, 1}), 1e-3);
  EXPECT_EQ(point_segment_distance(11, 10, {10, 10}, {10, 10}), vincenty_distance(10, 10, 11, 10));
  // Across the antimeridian the short way round.
  EXPECT_NEAR(point_segment_distance(0.001, 180, {0, 179.9}, {0, -179.9}),
              geodesic_distance_by_sampling({0.001, 180}, {0, 179.9}, {0, -179.9}), 0.01);
}

TEST(PointInRing, EvenOddTable) {
  const Ring square = {{0, 0}, {0, 10}, {10, 10}, {10, 0}};
  const Ring closed = {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}};
  // A "U": the notch between its arms, lat 3..10 and lon 4..6, is outside.
  const Ring u_shape = {{0, 0}, {0, 10}, {10, 10}, {10, 6}, {3, 6}, {3, 4}, {10, 4}, {10, 0}};
  struct Case {
    const char* what;
    const Ring* ring;
    double lat, lon;
    bool inside;
  };
  const Ring two = {{0, 0}, {10, 10}};
  const std::vector<Case> cases = {
      {"centre", &square, 5, 5, true},           {"centre of the closed ring", &closed, 5, 5, true},
      {"west of it", &square, 5, -1, false},     {"north of it", &square, 11, 5, false},
      {"inside an arm", &u_shape, 8, 2, true},   {"in the notch", &u_shape, 8, 5, false},
      {"below the notch", &u_shape, 1, 5, true}, {"two points never contain", &two, 5, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(point_in_ring(*c.ring, c.lat, c.lon), c.inside);
  }
  EXPECT_FALSE(point_in_ring({}, 0, 0));
}

TEST(PointPolygonDistance, NoMeasurableRing) {
  EXPECT_FALSE(point_polygon_distance({}, 1, 1).has_value());
  const std::vector<Ring> empty = {{}, {}};
  EXPECT_FALSE(point_polygon_distance(empty, 5, 5).has_value());
  const std::vector<Ring> dot = {{{1, 1}}};
  EXPECT_EQ(point_polygon_distance(dot, 5, 5), vincenty_distance(1, 1, 5, 5));
}

TEST(PointPolygonDistance, AHoleIsOutside) {
  const std::vector<Ring> with_hole = {{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}},
                                       {{4, 4}, {4, 6}, {6, 6}, {6, 4}, {4, 4}}};
  EXPECT_TRUE(point_in_polygon(with_hole, 2, 2));
  EXPECT_FALSE(point_in_polygon(with_hole, 5, 5));
  EXPECT_EQ(point_polygon_distance(with_hole, 2, 2), 0.0);
  // In the middle of the hole: a degree from its nearest edge.
  const double in_hole = *point_polygon_distance(with_hole, 5, 5);
  EXPECT_NEAR(in_hole, geodesic_distance_by_sampling({5, 5}, {4, 4}, {4, 6}), 0.01);
  EXPECT_FALSE(polygon_within_distance(with_hole, 5, 5, in_hole - 1.0));
  EXPECT_TRUE(polygon_within_distance(with_hole, 5, 5, in_hole));
  // Outside the outer ring, beside the middle of its eastern edge.
  EXPECT_NEAR(*point_polygon_distance(with_hole, 5, 10.5),
              geodesic_distance_by_sampling({5, 10.5}, {0, 10}, {10, 10}), 0.01);
}

TEST(PointPolygonDistance, MeasuresEdgesOnly) {
  const std::vector<Ring> closed = {{{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}}};
  // Half a degree west of the corner at (0, 0), in line with the southern edge.
  EXPECT_EQ(point_polygon_distance(closed, 0, -0.5), vincenty_distance(0, 0, 0, -0.5));
  // Without its closing point the ring still contains for the containment pass ...
  const std::vector<Ring> open = {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}};
  EXPECT_EQ(point_polygon_distance(open, 0.5, 0.5), 0.0);
  // ... but its last-to-first edge (the western side) is not measured: a point just west
  // of it measures to the southern or northern edge's start instead.
  EXPECT_GT(*point_polygon_distance(open, 0.5, -0.1), 50000.0);
  EXPECT_NEAR(*point_polygon_distance(closed, 0.5, -0.1),
              geodesic_distance_by_sampling({0.5, -0.1}, {1, 0}, {0, 0}), 0.01);
}

TEST(PointLineDistance, NearestSegmentOfMany) {
  // A zigzag whose vertices are all far from the point, but whose third segment passes close.
  const Ring line = {{0, 0}, {1, 1}, {0, 2}, {1, 3}};
  const double want = geodesic_distance_by_sampling({0.5, 2.45}, {0, 2}, {1, 3});
  EXPECT_NEAR(*point_line_distance(line, 0.5, 2.45), want, 0.01);
  EXPECT_TRUE(line_within_distance(line, 0.5, 2.45, want + 0.01));
  EXPECT_FALSE(line_within_distance(line, 0.5, 2.45, want - 0.01));
  EXPECT_FALSE(point_line_distance({}, 0, 0).has_value());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Wherever the bounds decide, they decide as the formula itself: over random pairs, pairs
// along the equator (where the upper bound is the distance), near the poles and nearly
// antipodal, with limits at, just around and far from the distance.
TEST(WithinDistanceByBounds, AgreesWithVincentyWhereverItDecides) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int decided = 0;
  for (int i = 0; i < 20000; ++i) {
    double lat1 = 180 * u(rng) - 90, lon1 = 360 * u(rng) - 180;
    double lat2 = 180 * u(rng) - 90, lon2 = 360 * u(rng) - 180;
    switch (i % 5) {
      case 0: lat1 = lat2 = 0; break;
      case 1: lat2 = std::clamp(lat1 + (u(rng) - 0.5) * 1e-3, -90.0, 90.0); lon2 = lon1 + u(rng) * 1e-3; break;
      case 2: lat1 = 89.9 + 0.1 * u(rng); lat2 = 89.0 + u(rng); break;
      case 3: lat2 = -lat1 + (u(rng) - 0.5) * 1e-2; lon2 = lon1 + 179.99; break;
      default: break;
    }
    const double v = vincenty_distance(lat1, lon1, lat2, lon2);
    for (double d : {v, std::nextafter(v, 0.0), v * (1 + 1e-12), v * 0.999, v * 1.004, v * 0.5,
                     v * 2, v - 0.01, v + 0.01, 0.0}) {
      if (std::optional<bool> sure = within_distance_by_bounds(lat1, lon1, lat2, lon2, d)) {
        ++decided;
        ASSERT_EQ(*sure, v <= d) << lat1 << "," << lon1 << " " << lat2 << "," << lon2 << " d=" << d;
      }
    }
  }
  EXPECT_GT(decided, 50000);  // the bounds settle most limits that are not at the distance
  EXPECT_FALSE(within_distance_by_bounds(0, 0, 0, 1, std::nan("")).has_value());
  EXPECT_EQ(within_distance_by_bounds(10, 10, 10, 10, 1.0), std::optional<bool>(true));
}

}  // namespace
}  // namespace qv
