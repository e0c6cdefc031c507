// Geodesic primitives: ellipsoidal and spherical distances, the distance from a point to an
// edge or a polygon, and the planar even-odd containment test. Pure functions that never
// allocate and never fail; the GeoJSON predicates, the spatial grid and the query executor's
// spatial steps are built on them. Distances are metres, coordinates degrees.
#pragma once

#include <optional>
#include <span>

#include "geo/geo_point.h"

namespace qv {

// Metres between two points on the WGS-84 ellipsoid by Vincenty's inverse formula, with
// point 1 as the start. Coincident points give exactly 0. When the iteration does not
// settle (nearly antipodal points) the distance comes from Karney's method instead.
double vincenty_distance(double lat1, double lon1, double lat2, double lon2);

// Whether vincenty_distance of the points is at most d, when cheap bounds settle it; none
// when it is too close to call. The ellipsoid is the sphere of radius a squeezed along the
// axis by b / a, which takes each point of the sphere at the reduced latitude to the
// ellipsoid's point: no path grows, none shrinks by more than b / a, so the geodesic lies
// between b and a times the central angle of the reduced points. A millimetre and a part in
// 10^9 of slack cover the formula's own error.
std::optional<bool> within_distance_by_bounds(double lat1, double lon1, double lat2, double lon2,
                                              double d);

// Metres on the sphere of radius 6371 km.
double haversine_distance(double lat1, double lon1, double lat2, double lon2);

// Metres from the point (lat, lon) to the great-circle edge from a to b. A point whose
// projection falls beyond either end of the edge measures to the nearer end point.
double point_segment_distance(double lat, double lon, GeoPoint a, GeoPoint b);

// Even-odd ray test in the plane of degrees (latitude vertical, longitude horizontal).
// The ring is closed implicitly; a ring of fewer than 3 points contains nothing.
bool point_in_ring(std::span<const GeoPoint> ring, double lat, double lon);

// Metres from the point to the polygon given by its rings: 0 when some ring of at least
// 3 points contains it (each ring on its own, so a hole counts as inside), else the least
// distance to an edge between consecutive points (no closing edge is measured). The largest
// finite f64 when there is no ring with an edge.
double point_polygon_distance(std::span<const Ring> rings, double lat, double lon);

}  // namespace qv
