#include "geo/geodesic.h"

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/GeodesicLine.hpp>
#include <GeographicLib/Gnomonic.hpp>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace qv {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// WGS-84, as Vincenty's formula uses it.
constexpr double kFlattening = 0.0033528106647474805;
constexpr double kOneMinusF = 0.9966471893352525;
constexpr double kFOver16 = 0.00020955066654671753;
constexpr double kSemiMinor = 6356752.314245179;
constexpr double kSemiMinorSq = 40408299984661.445;
constexpr double kAxesSqDiff = 272331606107.5547;  // a² − b²

constexpr double kHaversineRadius = 6371.0 * 1000.0;
// The cross-track angles use the mean radius, while the distances they are derived from
// come from the haversine sphere; the mismatch is part of the measure and kept.
constexpr double kCrossTrackRadius = 6371008.8;

constexpr int kMaxIterations = 200;
constexpr double kLambdaTolerance = 1e-12;

// Karney's solution of the inverse problem converges for every pair of points, the nearly
// antipodal ones included, where Vincenty's iteration oscillates and its last iterate can
// be tens of kilometres short.
double karney_distance(double lat1, double lon1, double lat2, double lon2) {
  double s12 = std::numeric_limits<double>::quiet_NaN();
  GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, s12);
  return s12;
}

double initial_bearing(double lat1_rad, double lat2_rad, double dlon_rad) {
  return std::atan2(std::sin(dlon_rad) * std::cos(lat2_rad),
                    std::cos(lat1_rad) * std::sin(lat2_rad) -
                        std::sin(lat1_rad) * std::cos(lat2_rad) * std::cos(dlon_rad));
}

const GeographicLib::Gnomonic& gnomonic() {
  static const GeographicLib::Gnomonic plane(GeographicLib::Geodesic::WGS84());
  return plane;
}

constexpr int kFootRounds = 8;

// The sphere's estimate of an edge is within 0.6 % of the ellipsoid's distance where the
// great circle and the geodesic coincide (the meridian and prime vertical radii lie within
// that of 6371 km); the two paths part by far less than a hundredth of the edge's length.
// Below this, an edge cannot be nearer than the estimate says.
double estimate_floor(double estimate, double edge_length) {
  return estimate * 0.99 - 0.01 * edge_length - 1.0;
}

struct EdgeEstimate {
  double floor;
  GeoPoint a, b;
};

// The edges of the rings (or lines), each with the least it can measure, nearest first. A
// ring or line of one point is an edge from that point to itself.
std::vector<EdgeEstimate> ranked_edges(std::span<const Ring> rings, double lat, double lon) {
  std::vector<EdgeEstimate> out;
  for (const Ring& ring : rings) {
    if (ring.size() == 1) {
      out.push_back({estimate_floor(haversine_distance(lat, lon, ring[0].lat, ring[0].lon), 0.0),
                     ring[0], ring[0]});
    }
    for (size_t k = 0; k + 1 < ring.size(); ++k) {
      const GeoPoint a = ring[k], b = ring[k + 1];
      const double est = spherical_segment_distance(lat, lon, a, b);
      const double len = haversine_distance(a.lat, a.lon, b.lat, b.lon);
      // A NaN estimate floors at -inf, so such an edge is measured rather than passed over.
      const double f = estimate_floor(est, len);
      out.push_back({std::isnan(f) ? -std::numeric_limits<double>::infinity() : f, a, b});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const EdgeEstimate& x, const EdgeEstimate& y) { return x.floor < y.floor; });
  return out;
}

// The least distance to the ranked edges, measuring them nearest first until the next one's
// floor passes the best so far; stops early once the best is at most `enough`.
std::optional<double> least_edge_distance(std::span<const EdgeEstimate> edges, double lat,
                                          double lon, double enough) {
  if (edges.empty()) return std::nullopt;
  double best = std::numeric_limits<double>::infinity();
  for (const EdgeEstimate& e : edges) {
    if (e.floor > best) break;
    const double d = point_segment_distance(lat, lon, e.a, e.b);
    if (d < best) best = d;  // a NaN never wins
    if (best <= enough) break;
  }
  if (std::isinf(best)) return std::numeric_limits<double>::quiet_NaN();
  return best;
}

}  // namespace

double vincenty_distance(double lat1, double lon1, double lat2, double lon2) {
  const double big_l = (lon2 - lon1) * kDegToRad;
  const double u1 = std::atan(kOneMinusF * std::tan(lat1 * kDegToRad));
  const double u2 = std::atan(kOneMinusF * std::tan(lat2 * kDegToRad));
  const double sin_u1 = std::sin(u1), cos_u1 = std::cos(u1);
  const double sin_u2 = std::sin(u2), cos_u2 = std::cos(u2);
  const double cos_u1_sin_u2 = cos_u1 * sin_u2;
  const double sin_u1_cos_u2 = sin_u1 * cos_u2;
  const double sin_u1_sin_u2 = sin_u1 * sin_u2;
  const double cos_u1_cos_u2 = cos_u1 * cos_u2;
  const double two_sin_u1_sin_u2 = 2.0 * sin_u1_sin_u2;

  double lambda = big_l;
  double sin_sigma = 0.0, cos_sigma = 0.0, sigma = 0.0;
  double cos_sq_alpha = 0.0, cos_2sigma_m = 0.0;
  bool converged = false;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    const double sin_lambda = std::sin(lambda), cos_lambda = std::cos(lambda);
    const double t1 = cos_u2 * sin_lambda;
    const double t2 = cos_u1_sin_u2 - sin_u1_cos_u2 * cos_lambda;
    const double sin_sq_sigma = t1 * t1 + t2 * t2;
    if (sin_sq_sigma == 0.0) return 0.0;
    sin_sigma = std::sqrt(sin_sq_sigma);
    cos_sigma = sin_u1_sin_u2 + cos_u1_cos_u2 * cos_lambda;
    sigma = std::atan2(sin_sigma, cos_sigma);
    const double sin_alpha = cos_u1_cos_u2 * sin_lambda / sin_sigma;
    cos_sq_alpha = 1.0 - sin_alpha * sin_alpha;
    cos_2sigma_m = cos_sq_alpha == 0.0 ? 0.0 : cos_sigma - two_sin_u1_sin_u2 / cos_sq_alpha;
    const double c = kFOver16 * cos_sq_alpha * (4.0 + kFlattening * (4.0 - 3.0 * cos_sq_alpha));
    const double lambda_next =
        big_l + (1.0 - c) * kFlattening * sin_alpha *
                    (sigma + c * sin_sigma *
                                 (cos_2sigma_m +
                                  c * cos_sigma * (-1.0 + 2.0 * cos_2sigma_m * cos_2sigma_m)));
    if (std::abs(lambda_next - lambda) < kLambdaTolerance) {
      converged = true;
      break;
    }
    lambda = lambda_next;
  }
  if (!converged) return karney_distance(lat1, lon1, lat2, lon2);

  const double u_sq = cos_sq_alpha * kAxesSqDiff / kSemiMinorSq;
  const double big_a =
      1.0 + u_sq / 16384.0 * (4096.0 + u_sq * (-768.0 + u_sq * (320.0 - 175.0 * u_sq)));
  const double big_b = u_sq / 1024.0 * (256.0 + u_sq * (-128.0 + u_sq * (74.0 - 47.0 * u_sq)));
  const double cos_sq_2sigma_m = cos_2sigma_m * cos_2sigma_m;
  const double delta_sigma =
      big_b * sin_sigma *
      (cos_2sigma_m + big_b / 4.0 *
                          (cos_sigma * (-1.0 + 2.0 * cos_sq_2sigma_m) -
                           big_b / 6.0 * cos_2sigma_m * (-3.0 + 4.0 * sin_sigma * sin_sigma) *
                               (-3.0 + 4.0 * cos_sq_2sigma_m)));
  return kSemiMinor * big_a * (sigma - delta_sigma);
}

std::optional<bool> within_distance_by_bounds(double lat1, double lon1, double lat2, double lon2,
                                              double d) {
  constexpr double kSemiMajor = 6378137.0;
  const double b1 = std::atan(kOneMinusF * std::tan(lat1 * kDegToRad));
  const double b2 = std::atan(kOneMinusF * std::tan(lat2 * kDegToRad));
  const double sdb = std::sin((b2 - b1) / 2);
  const double sdl = std::sin((lon2 - lon1) * kDegToRad / 2);
  const double h = sdb * sdb + std::cos(b1) * std::cos(b2) * sdl * sdl;
  const double sigma = 2 * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0)));
  if (!std::isfinite(sigma) || !std::isfinite(d)) return std::nullopt;
  constexpr double kRelative = 1e-9;
  constexpr double kAbsolute = 1e-3;
  const double upper = kSemiMajor * sigma;
  const double lower = kSemiMinor * sigma;
  if (upper * (1 + kRelative) + kAbsolute <= d) return true;
  if (lower * (1 - kRelative) - kAbsolute > d) return false;
  return std::nullopt;
}

double haversine_distance(double lat1, double lon1, double lat2, double lon2) {
  const double s_lat = std::sin((lat2 - lat1) * kDegToRad * 0.5);
  const double s_lon = std::sin((lon2 - lon1) * kDegToRad * 0.5);
  const double h =
      s_lat * s_lat + std::cos(lat1 * kDegToRad) * std::cos(lat2 * kDegToRad) * s_lon * s_lon;
  return 2.0 * std::asin(std::sqrt(h)) * 6371.0 * 1000.0;
}

double spherical_segment_distance(double lat, double lon, GeoPoint a, GeoPoint b) {
  const double d1 = haversine_distance(a.lat, a.lon, lat, lon);
  const double d_ab = haversine_distance(a.lat, a.lon, b.lat, b.lon);
  if (d_ab < 1e-6) return d1;
  const double delta13 = d1 / kCrossTrackRadius;
  const double phi_a = a.lat * kDegToRad, phi_b = b.lat * kDegToRad, phi_p = lat * kDegToRad;
  const double theta13 = initial_bearing(phi_a, phi_p, (lon - a.lon) * kDegToRad);
  const double theta12 = initial_bearing(phi_a, phi_b, (b.lon - a.lon) * kDegToRad);
  const double dtheta = theta13 - theta12;
  const double delta_xt = std::asin(std::sin(dtheta) * std::sin(delta13));
  const double delta_at = std::acos(std::cos(delta13) / std::cos(delta_xt));
  if (!std::isfinite(delta_at) || delta_at < 0.0) return d1;
  // acos loses the sign of the along-track angle: a point behind the start lies on the
  // edge's great circle too, and its cross-track distance would be near 0. The sign is
  // that of cos(θ13 − θ12); such a point measures to the nearer end point.
  if (std::cos(dtheta) < 0.0) return std::min(d1, haversine_distance(lat, lon, b.lat, b.lon));
  if (delta_at > d_ab / kCrossTrackRadius) return haversine_distance(lat, lon, b.lat, b.lon);
  return std::abs(delta_xt) * kCrossTrackRadius;
}


namespace {

double short_segment_distance(double lat, double lon, GeoPoint a, GeoPoint b);

// Longer edges are measured piece by piece: the gnomonic plane below holds only what lies
// within a quarter of the globe of its centre, and is nearly flat only near it.
constexpr double kLongestPiece = 1'000'000.0;

}  // namespace

double point_segment_distance(double lat, double lon, GeoPoint a, GeoPoint b) {
  if (a == b || haversine_distance(a.lat, a.lon, b.lat, b.lon) <= kLongestPiece) {
    return short_segment_distance(lat, lon, a, b);
  }
  const GeographicLib::GeodesicLine line =
      GeographicLib::Geodesic::WGS84().InverseLine(a.lat, a.lon, b.lat, b.lon);
  const double length = line.Distance();
  if (!std::isfinite(length)) return short_segment_distance(lat, lon, a, b);
  const int pieces = static_cast<int>(std::min(std::ceil(length / kLongestPiece), 64.0));
  double best = std::numeric_limits<double>::infinity();
  GeoPoint from = a;
  for (int i = 1; i <= pieces; ++i) {
    GeoPoint to = b;
    if (i < pieces) line.Position(length * i / pieces, to.lat, to.lon);
    const double d = short_segment_distance(lat, lon, from, to);
    if (d < best) best = d;  // a NaN never wins
    from = to;
  }
  return best;
}

namespace {

double short_segment_distance(double lat, double lon, GeoPoint a, GeoPoint b) {
  // Measured from the shape's side, as a vertex is, so that an end and a vertex agree.
  const double to_a = vincenty_distance(a.lat, a.lon, lat, lon);
  if (a == b) return to_a;
  const double ends = std::fmin(to_a, vincenty_distance(b.lat, b.lon, lat, lon));
  // The foot of the perpendicular, found in the gnomonic projection centred on the current
  // guess: there geodesics through the centre are straight and keep their azimuths, so the
  // guess is the foot once the point's perpendicular onto the projected edge lands on the
  // centre itself; the edge is nearly straight near it, and a few rounds settle to well
  // under a millimetre. The first guess comes from a flat picture of the edge.
  const GeographicLib::Gnomonic& plane = gnomonic();
  const double slope = std::cos((a.lat + b.lat) * 0.5 * kDegToRad);
  const double ex = std::remainder(b.lon - a.lon, 360.0) * slope, ey = b.lat - a.lat;
  const double px = std::remainder(lon - a.lon, 360.0) * slope, py = lat - a.lat;
  const double t0 = std::clamp((px * ex + py * ey) / (ex * ex + ey * ey), 0.0, 1.0);
  double clat = a.lat + t0 * ey;
  double clon = a.lon + t0 * std::remainder(b.lon - a.lon, 360.0);
  bool found = false;
  for (int round = 0; round < kFootRounds; ++round) {
    double xa = 0, ya = 0, xb = 0, yb = 0, xp = 0, yp = 0;
    plane.Forward(clat, clon, a.lat, a.lon, xa, ya);
    plane.Forward(clat, clon, b.lat, b.lon, xb, yb);
    plane.Forward(clat, clon, lat, lon, xp, yp);
    // A point a quarter of the globe or more from the guess has no image: its distance is
    // then the nearer end's, which over an edge of 100 km is off by a few parts in 10^5.
    if (!std::isfinite(xa + ya + xb + yb + xp + yp)) break;
    const double dx = xb - xa, dy = yb - ya;
    const double t = ((xp - xa) * dx + (yp - ya) * dy) / (dx * dx + dy * dy);
    // The foot falls before the start or past the end: the nearer end is the answer.
    if (!(t > 0.0 && t < 1.0)) return ends;
    double nlat = 0, nlon = 0;
    plane.Reverse(clat, clon, xa + t * dx, ya + t * dy, nlat, nlon);
    if (!std::isfinite(nlat) || !std::isfinite(nlon)) break;
    const double moved = std::abs(nlat - clat) + std::abs(std::remainder(nlon - clon, 360.0));
    clat = nlat;
    clon = nlon;
    found = true;
    if (moved < 1e-11) break;  // about a micrometre
  }
  if (!found) return ends;
  return std::fmin(ends, vincenty_distance(clat, clon, lat, lon));
}

}  // namespace

bool point_in_ring(std::span<const GeoPoint> ring, double lat, double lon) {
  if (ring.size() < 3) return false;
  bool inside = false;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const GeoPoint& pi = ring[i];
    const GeoPoint& pj = ring[j];
    if ((lat < pi.lat) != (lat < pj.lat) &&
        lon < (lat - pi.lat) * (pj.lon - pi.lon) / (pj.lat - pi.lat) + pi.lon) {
      inside = !inside;
    }
  }
  return inside;
}

bool point_in_polygon(std::span<const Ring> rings, double lat, double lon) {
  if (rings.empty() || !point_in_ring(rings[0], lat, lon)) return false;
  return std::none_of(rings.begin() + 1, rings.end(),
                      [&](const Ring& hole) { return point_in_ring(hole, lat, lon); });
}

std::optional<double> point_polygon_distance(std::span<const Ring> rings, double lat,
                                             double lon) {
  if (point_in_polygon(rings, lat, lon)) return 0.0;
  return least_edge_distance(ranked_edges(rings, lat, lon), lat, lon,
                             -std::numeric_limits<double>::infinity());
}

std::optional<double> point_line_distance(std::span<const GeoPoint> line, double lat,
                                          double lon) {
  const Ring one(line.begin(), line.end());
  return least_edge_distance(ranked_edges(std::span<const Ring>(&one, 1), lat, lon), lat, lon,
                             -std::numeric_limits<double>::infinity());
}

namespace {

bool edges_within(std::span<const Ring> rings, double lat, double lon, double d) {
  const std::vector<EdgeEstimate> edges = ranked_edges(rings, lat, lon);
  if (edges.empty() || edges.front().floor > d) return false;
  const std::optional<double> best = least_edge_distance(edges, lat, lon, d);
  return best && *best <= d;
}

}  // namespace

bool polygon_within_distance(std::span<const Ring> rings, double lat, double lon, double d) {
  if (point_in_polygon(rings, lat, lon)) return 0.0 <= d;
  return edges_within(rings, lat, lon, d);
}

bool line_within_distance(std::span<const GeoPoint> line, double lat, double lon, double d) {
  const Ring one(line.begin(), line.end());
  return edges_within(std::span<const Ring>(&one, 1), lat, lon, d);
}

}  // namespace qv
