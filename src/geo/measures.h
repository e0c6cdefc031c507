// Measures of a geometry held in a document field: the length of a line, the perimeter and
// the area of polygon rings, in metres and square metres on WGS-84. The query executor's
// ST_LENGTH, ST_PERIMETER and ST_AREA filters compare them with their minimum.
//
#pragma once

#include <optional>
#include <span>

#include "common/json_value.h"
#include "geo/geo_point.h"

namespace qv {

// Sum of Vincenty distances between consecutive points; 0 for fewer than two.
double path_length(std::span<const GeoPoint> points);

// path_length, plus the closing edge when the first and last points differ.
double ring_perimeter(std::span<const GeoPoint> ring);

// Square metres enclosed by the ring on the authalic sphere of WGS-84, edges being great
// circles there; 0 for fewer than 3 points. The orientation of the ring does not matter. A
// ring that winds once around a pole encloses the smaller of the two regions it bounds.
double ring_area(std::span<const GeoPoint> ring);

// The length of a LineString or MultiLineString geometry object, the sum of its lines' own
// lengths; 0 for any other value (a Feature included).
double geometry_length(const JsonValue& geometry);

// The summed perimeters of the polygon rings of a Polygon or MultiPolygon (outer rings
// only); none when the value has no polygon rings.
std::optional<double> geometry_perimeter(const JsonValue& geometry);

// The summed areas of the polygons, each its outer ring less its holes; none when the value
// has no polygon rings.
std::optional<double> geometry_area(const JsonValue& geometry);

}  // namespace qv
