// GeoJSON geometries inside documents: finding a document's geometry, flattening it into
// (lat, lon) points and polygon rings, its SpatialMeta, and the geometric tests the spatial
// steps ask of one document. Nothing here fails: missing or malformed geometry yields no
// points, no rings, none or false.
//
// Functions taking `value` take a whole document and locate its geometry with
// find_geometry, given the document's GEO columns (geo_columns.h), where a bare position is
// a Point; the others take a geometry object itself. A polygon handed in by a step is a list
// of points treated as one ring.
//
// The core calls compute_spatial_meta on every stored document (put, batch insert, topology
// import), and Database::node_geometry feeds the spatial grid's ring cache through
// find_geometry and geojson_polygon_rings.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/json_value.h"
#include "geo/geo_columns.h"
#include "geo/geo_point.h"
#include "geo/spatial_meta.h"

namespace qv {

// Lists of (lat, lon) points from GeoJSON positions ([lon, lat, ...]); values that are not
// arrays starting with two numbers are skipped, elements after the second ignored.
// One list of positions:
std::vector<GeoPoint> collect_coord_pairs(std::span<const JsonValue> positions);
// Lines or rings (one nesting level more), concatenated:
std::vector<GeoPoint> collect_positions(std::span<const JsonValue> lists);
// Polygons of rings (two levels more), concatenated:
std::vector<GeoPoint> collect_positions_chained(std::span<const JsonValue> polygons);
// The outer ring of each polygon of a MultiPolygon's coordinates: polygons that are not
// non-empty arrays are skipped; an outer ring that is not an array is an empty ring.
std::vector<Ring> collect_rings(std::span<const JsonValue> polygons);

// The member holding the document's geometry: "geometry" when it yields a point, else the
// first other direct member, in key order, that is an object yielding a point or a GEO
// column holding a bare position. A document that is itself a bare geometry object has none.
// The member returned may thus be a bare position: read it with found_points.
const JsonValue* find_geometry(const JsonValue& value, GeoColumns geo = {});

// The member `field` as ST_DISTANCE reads it: the member when it is an object, or when it
// is a GEO column holding a bare position; none otherwise.
const JsonValue* member_geometry(const JsonValue& doc, std::string_view field, GeoColumns geo);

// The points of what find_geometry or member_geometry returned: a geometry object's, as
// geojson_points gives them, or a bare position's one point.
std::vector<GeoPoint> found_points(const JsonValue& found);

// Metres from what find_geometry or member_geometry returned to (lat, lon): a point or
// multipoint measures to its nearest vertex (Vincenty), a line to its nearest segment, a
// polygon to its nearest edge, holes' edges included, and 0 inside it but outside its holes
// (geodesic.h). None without a position, or for a coordinate that is not finite.
std::optional<double> found_distance(const JsonValue& found, double lat, double lon);

// found_distance(found, lat, lon) <= d, measuring only what the cheap bounds leave open.
bool found_within_distance(const JsonValue& found, double lat, double lon, double d);

// Every position of a Point, LineString, MultiPoint, Polygon, MultiLineString or
// MultiPolygon, holes and all parts included, in document order.
std::vector<GeoPoint> geojson_points(const JsonValue& geometry);

// The outer ring of a Polygon, or one outer ring per polygon of a MultiPolygon (a perimeter
// is that of the outer rings). The tests below take holes from geojson_polygons.
std::vector<Ring> geojson_polygon_rings(const JsonValue& geometry);

std::vector<Ring> value_polygon_rings(const JsonValue& value, GeoColumns geo = {});
// Every ring of a Polygon or MultiPolygon, one list per polygon: its outer ring first, then
// its holes. Nothing for any other value.
std::vector<std::vector<Ring>> geojson_polygons(const JsonValue& geometry);
// The lines of a LineString (one) or MultiLineString (each part); nothing for other values.
std::vector<Ring> geojson_lines(const JsonValue& geometry);

// The mean latitude and mean longitude of the geometry's points.
std::optional<GeoPoint> geometry_centroid(const JsonValue& value, GeoColumns geo = {});

std::optional<SpatialMeta> compute_spatial_meta(const JsonValue& value, GeoColumns geo = {});
// The summary of what find_geometry or member_geometry returned: the mean of its points and
// their box; none without a point.
std::optional<SpatialMeta> found_spatial_meta(const JsonValue& found);

// True when some polygon of the document holds the point in its outer ring and in none of
// its holes.
bool polygon_contains_point(const JsonValue& value, double lat, double lon, GeoColumns geo = {});

// True when every vertex of the document's geometry lies in the polygon (3 points or more).
// Only vertices are tested, not the edges between them.
bool geometry_within_polygon(const JsonValue& value, std::span<const GeoPoint> polygon,
                             GeoColumns geo = {});

// True when each point lies in some polygon of the document, outside its holes, and no hole
// lies inside the points' ring or crosses it; false for no points.
bool polygon_contains_points(const JsonValue& value, std::span<const GeoPoint> points,
                             GeoColumns geo = {});

// True when a vertex of either lies in the other (a hole of the document's is outside it),
// or when a segment of one of the document's lines or rings crosses or touches an edge of
// the polygon.
bool geometry_intersects_polygon(const JsonValue& value, std::span<const GeoPoint> polygon,
                                 GeoColumns geo = {});

// Planar test on degrees: the segments p1–p2 and p3–p4 cross or touch.
bool segments_intersect(GeoPoint p1, GeoPoint p2, GeoPoint p3, GeoPoint p4);

// The least Vincenty distance between a vertex of `a` and a vertex of `b`; none when either
// has no points. Vertices only: a point inside a polygon is as far as its nearest corner.
std::optional<double> geometry_distance(const JsonValue& a, const JsonValue& b);

}  // namespace qv
