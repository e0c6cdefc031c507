#include "geo/measures.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include "geo/geodesic.h"
#include "geo/geojson.h"

namespace qv {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// WGS-84 eccentricity and the authalic sphere.
constexpr double kE = 0.08181919084262149;
constexpr double kESq = 0.0066943799901413165;
constexpr double kOneMinusESq = 0.9933056200098587;
constexpr double kHalfOverE = 6.111035746634866;  // 1 / (2e)
constexpr double kQp = 1.9955310875028376;
constexpr double kAuthalicRadius = 6371007.18091847;

// Latitude on the sphere of equal area, in radians, from a latitude in degrees.
double authalic_latitude(double lat_deg) {
  const double s = std::sin(lat_deg * kDegToRad);
  const double q = kOneMinusESq * (s / (1.0 - kESq * s * s) -
                                   kHalfOverE * std::log((1.0 - kE * s) / (1.0 + kE * s)));
  return std::asin(std::clamp(q / kQp, -1.0, 1.0));
}

bool is_line(const JsonValue& v) {
  if (!v.is_object()) return false;
  const JsonValue* type = v.get("type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string_view name = type->as_string();
  return name == "LineString" || name == "MultiLineString";
}

}  // namespace

double path_length(std::span<const GeoPoint> points) {
  double total = 0.0;
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    total += vincenty_distance(points[i].lat, points[i].lon, points[i + 1].lat, points[i + 1].lon);
  }
  return total;
}

double ring_perimeter(std::span<const GeoPoint> ring) {
  double total = path_length(ring);
  if (ring.size() >= 2 && ring.front() != ring.back()) {
    total +=
        vincenty_distance(ring.back().lat, ring.back().lon, ring.front().lat, ring.front().lon);
  }
  return total;
}

double ring_area(std::span<const GeoPoint> ring) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  if (ring.size() < 3) return 0.0;
  // Each edge adds the signed area between itself and the equator (on the unit sphere).
  // tan(Δλ/2) makes the sum blind to how a longitude difference wraps, which is right
  // for an edge across the antimeridian; the winding counted alongside tells a ring that
  // goes around a pole, whose sum is then measured from the pole instead.
  double sum = 0.0;
  double winding = 0.0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const GeoPoint& p1 = ring[i];
    const GeoPoint& p2 = ring[i + 1 == ring.size() ? 0 : i + 1];
    const double dlon = (p2.lon - p1.lon) * kDegToRad;
    const double t1 = std::tan(authalic_latitude(p1.lat) / 2.0);
    const double t2 = std::tan(authalic_latitude(p2.lat) / 2.0);
    sum += 2.0 * std::atan2(std::tan(dlon / 2.0) * (t1 + t2), 1.0 + t1 * t2);
    winding += std::remainder(dlon, kTwoPi);
  }
  const double turns = std::round(winding / kTwoPi);
  double area = std::abs(sum);
  if (std::abs(turns) == 1.0) {
    // The region on the pole's side, and the rest of the sphere: take the smaller.
    const double cap = std::abs(turns * kTwoPi - sum);
    area = std::min(cap, 2.0 * kTwoPi - cap);
  }
  return area * kAuthalicRadius * kAuthalicRadius;
}

double geometry_length(const JsonValue& geometry) {
  if (!is_line(geometry)) return 0.0;
  // The parts of a MultiLineString are separate lines: the gap between two is no length.
  double total = 0.0;
  for (const Ring& line : geojson_lines(geometry)) total += path_length(line);
  return total;
}

std::optional<double> geometry_perimeter(const JsonValue& geometry) {
  const std::vector<Ring> rings = geojson_polygon_rings(geometry);
  if (rings.empty()) return std::nullopt;
  double total = 0.0;
  for (const Ring& r : rings) total += ring_perimeter(r);
  return total;
}

std::optional<double> geometry_area(const JsonValue& geometry) {
  const std::vector<std::vector<Ring>> polygons = geojson_polygons(geometry);
  if (polygons.empty()) return std::nullopt;
  double total = 0.0;
  for (const std::vector<Ring>& rings : polygons) {
    // A hole is land the polygon leaves out; holes larger than their outer ring (a malformed
    // polygon) leave nothing rather than a negative area.
    double area = ring_area(rings.front());
    for (size_t i = 1; i < rings.size(); ++i) area -= ring_area(rings[i]);
    total += std::max(area, 0.0);
  }
  return total;
}

}  // namespace qv
