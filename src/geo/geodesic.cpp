#include "geo/geodesic.h"

#include <GeographicLib/Geodesic.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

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

double point_segment_distance(double lat, double lon, GeoPoint a, GeoPoint b) {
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

double point_polygon_distance(std::span<const Ring> rings, double lat, double lon) {
  constexpr double kFar = std::numeric_limits<double>::max();
  if (rings.empty()) return kFar;
  for (const Ring& ring : rings) {
    if (ring.size() >= 3 && point_in_ring(ring, lat, lon)) return 0.0;
  }
  double best = kFar;
  for (const Ring& ring : rings) {
    for (size_t k = 0; k + 1 < ring.size(); ++k) {
      const double d = point_segment_distance(lat, lon, ring[k], ring[k + 1]);
      if (d < best) best = d;  // a NaN never wins
    }
  }
  return best;
}

}  // namespace qv
