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

// Metres on the sphere of radius 6371 km from the point (lat, lon) to the great-circle edge
// from a to b; a point whose projection falls beyond either end measures to the nearer end.
// Within about half a percent of the ellipsoid: cheap enough to rank every edge of a shape
// before the few nearest are measured properly.
double spherical_segment_distance(double lat, double lon, GeoPoint a, GeoPoint b);

// Metres on WGS-84 from the point (lat, lon) to the geodesic from a to b: to its nearest
// point, or to the end nearer the point when the foot of the perpendicular falls beyond
// either end (a point before the start measures to the start, not to the geodesic's
// continuation). Each end measures as vincenty_distance does, so that a point measured to a
// line is never farther than from its nearest vertex.
double point_segment_distance(double lat, double lon, GeoPoint a, GeoPoint b);

// Even-odd ray test in the plane of degrees (latitude vertical, longitude horizontal).
// The ring is closed implicitly; a ring of fewer than 3 points contains nothing.
bool point_in_ring(std::span<const GeoPoint> ring, double lat, double lon);

// One polygon's rings, the outer ring first and then its holes: the point lies in the outer
// ring (3 points or more) and in none of the holes. A hole's area is outside its polygon.
bool point_in_polygon(std::span<const Ring> rings, double lat, double lon);

// Metres from the point to the polygon given by its rings (outer first, then holes): 0 when
// point_in_polygon holds, else the least point_segment_distance to an edge between
// consecutive points of any ring, a hole's included (no closing edge is measured). A ring of
// one point measures to that point. None when no ring has a point.
std::optional<double> point_polygon_distance(std::span<const Ring> rings, double lat, double lon);

// The least distance from the point to the line through the points in order (one point is
// that point); none for no points.
std::optional<double> point_line_distance(std::span<const GeoPoint> line, double lat, double lon);

// Whether the least distance from the point to the polygon (as point_polygon_distance) or to
// the line (as point_line_distance) is at most d: the same answer, measuring only the edges
// the cheap sphere cannot settle.
bool polygon_within_distance(std::span<const Ring> rings, double lat, double lon, double d);
bool line_within_distance(std::span<const GeoPoint> line, double lat, double lon, double d);

}  // namespace qv
