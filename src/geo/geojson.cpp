/*
 * Reads points, lines and rings out of GeoJSON and answers spatial questions about them: distance,
 * containment, intersection, centroid and bounding box. Questions about a whole document start at
 * find_geometry, which picks one member; the readers turn its coordinates into latitude-first
 * points, and geodesic.h does the measuring. Unreadable positions are skipped without a report, so
 * a damaged shape can shrink, and one with no readable point has no distance, centroid or box. No
 * state is kept between calls, and the pointers returned lead into the caller's document.
 */
#include "geo/geojson.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "geo/geodesic.h"

namespace qv {
namespace {

// LineString and MultiPoint nest their coordinates alike, as do Polygon and MultiLineString. The
// point walk therefore groups kinds by depth, while measure_of groups them by what a distance
// means.
enum class GeometryKind { Point, LineString, MultiPoint, Polygon, MultiLineString, MultiPolygon };

// The kind and coordinates of a geometry object; false for anything else. Type names are
// compared byte for byte, so "point" or "GeometryCollection" are not geometries here.
bool geometry_parts(const JsonValue& g, GeometryKind& kind, const JsonValue*& coords) {
  if (!g.is_object()) return false;
  const JsonValue* type = g.get("type");
  // When the result is false, coords may already be set while kind is not, so callers must use
  // neither.
  coords = g.get("coordinates");
  if (type == nullptr || !type->is_string() || coords == nullptr) return false;
  const std::string_view name = type->as_string();
  if (name == "Point") {
    kind = GeometryKind::Point;
  } else if (name == "LineString") {
    kind = GeometryKind::LineString;
  } else if (name == "MultiPoint") {
    kind = GeometryKind::MultiPoint;
  } else if (name == "Polygon") {
    kind = GeometryKind::Polygon;
  } else if (name == "MultiLineString") {
    kind = GeometryKind::MultiLineString;
  } else if (name == "MultiPolygon") {
    kind = GeometryKind::MultiPolygon;
  } else {
    return false;
  }
  return true;
}

// A GeoJSON position [lon, lat, ...] as the point (lat, lon); false for an element that is
// not an array starting with two numbers.
bool read_position(const JsonValue& v, GeoPoint& out) {
  if (!v.is_array()) return false;
  const JsonValue::Array& a = v.as_array();
  // Looser than read_bare_position: there is no range or finiteness check, and anything may follow
  // the first two numbers. [200, 10] reads as lat 10, lon 200 here and is refused there.
  if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return false;
  out = GeoPoint{a[1].as_f64(), a[0].as_f64()};
  return true;
}

// The positions of a list, malformed ones skipped. `emit` returns false to stop the walk;
// so do these helpers, so that a search for the first point allocates nothing.
template <class Emit>
bool each_coord_pair(const JsonValue& list, Emit& emit) {
  // True means that nobody stopped the walk, so a value that is no list counts as an empty one.
  if (!list.is_array()) return true;
  for (const JsonValue& v : list.as_array()) {
    GeoPoint p;
    if (read_position(v, p) && !emit(p)) return false;
  }
  return true;
}

// Lists of positions (rings or lines), one level down.
template <class Emit>
bool each_position_nested(const JsonValue& lists, Emit& emit) {
  if (!lists.is_array()) return true;
  for (const JsonValue& list : lists.as_array()) {
    if (!each_coord_pair(list, emit)) return false;
  }
  return true;
}

// Visits the readable positions in document order and returns false only when emit stopped the
// walk. A value that is no geometry gives true without a single call, so a caller that must tell
// "all passed" from "nothing there" has to keep its own flag or count, as geometry_within_polygon
// does.
template <class Emit>
bool each_geometry_point(const JsonValue& g, Emit&& emit) {
  GeometryKind kind;
  const JsonValue* coords = nullptr;
  if (!geometry_parts(g, kind, coords)) return true;
  switch (kind) {
    case GeometryKind::Point: {
      GeoPoint p;
      return !read_position(*coords, p) || emit(p);
    }
    case GeometryKind::LineString:
    case GeometryKind::MultiPoint:
      return each_coord_pair(*coords, emit);
    case GeometryKind::Polygon:
    case GeometryKind::MultiLineString:
      return each_position_nested(*coords, emit);
    case GeometryKind::MultiPolygon:
      if (!coords->is_array()) return true;
      for (const JsonValue& polygon : coords->as_array()) {
        if (!each_position_nested(polygon, emit)) return false;
      }
      return true;
  }
  return true;
}

// The first point makes emit return false and ends the walk, so the negated result means that a
// point was found.
bool has_points(const JsonValue& g) {
  return !each_geometry_point(g, [](GeoPoint) { return false; });
}

// The points of a member find_geometry or member_geometry returned, which is an array only
// where a GEO column holds a bare position.
template <class Emit>
bool each_found_point(const JsonValue& g, Emit&& emit) {
  if (g.is_array()) {
    GeoPoint p;
    return !read_bare_position(g, p) || emit(p);
  }
  return each_geometry_point(g, emit);
}

// The point is read only to see whether it can be; each_found_point reads it again when its value
// is needed.
bool declared_position(const JsonValue& v, GeoColumns geo, std::string_view name) {
  GeoPoint p;
  return v.is_array() && is_geo_column(geo, name) && read_bare_position(v, p);
}

// A value that is not an array becomes an empty ring instead of vanishing. In geojson_polygons
// this keeps the indexes fixed: with a broken outer ring, the first hole stays at index 1 and is
// not taken for the outer ring.
Ring ring_of(const JsonValue& list) {
  return list.is_array() ? collect_coord_pairs(list.as_array()) : Ring{};
}

// The outer ring of one polygon's list of rings: none unless it is a non-empty array; an
// empty ring when its first element is not an array.
std::optional<Ring> outer_ring(const JsonValue& polygon) {
  if (!polygon.is_array() || polygon.as_array().empty()) return std::nullopt;
  return ring_of(polygon.as_array().front());
}

// Twice the signed area of the triangle a, b, c in the plane of degrees. The sign tells on which
// side of the line a to b the point c lies, and 0 means in line. For a (0, 0), b (0, 10) and c (5,
// 5), as (lat, lon), it is 0 * 5 - 10 * 5 = -50; c at (-5, 5) gives +50.
double orient(GeoPoint a, GeoPoint b, GeoPoint c) {
  return (b.lat - a.lat) * (c.lon - a.lon) - (b.lon - a.lon) * (c.lat - a.lat);
}

// This shows that p is on the segment only if p is already known to be in line with a and b, so
// segments_intersect checks for a zero orientation first. The bounds are inclusive, which makes a
// shared end point count.
bool in_box(GeoPoint p, GeoPoint a, GeoPoint b) {
  return std::min(a.lat, b.lat) <= p.lat && p.lat <= std::max(a.lat, b.lat) &&
         std::min(a.lon, b.lon) <= p.lon && p.lon <= std::max(a.lon, b.lon);
}

// Zero has no sign here, so touching segments fail this test and are left to the box checks.
// Comparing signs also avoids the product x * y, which could underflow to 0 for tiny values.
bool opposite_signs(double x, double y) { return (x > 0 && y < 0) || (x < 0 && y > 0); }

// Some polygon holds the point in its outer ring and in none of its holes.
bool polygons_contain(const std::vector<std::vector<Ring>>& polygons, double lat, double lon) {
  return std::any_of(polygons.begin(), polygons.end(), [&](const std::vector<Ring>& rings) {
    return point_in_polygon(rings, lat, lon);
  });
}

}  // namespace

namespace {

// A segment of the path (consecutive points) crosses or touches an edge of the ring, its
// closing edge included when the ring does not repeat its first point.
bool path_crosses_ring(std::span<const GeoPoint> path, std::span<const GeoPoint> ring) {
  const size_t n = ring.size();
  if (n < 2) return false;
  // A ring A, B, C, A already holds its last edge, while A, B, C needs the edge from C back to A
  // tested on its own.
  const bool closed = ring.front() == ring.back();
  for (size_t s = 0; s + 1 < path.size(); ++s) {
    for (size_t e = 0; e + 1 < n; ++e) {
      if (segments_intersect(path[s], path[s + 1], ring[e], ring[e + 1])) return true;
    }
    if (!closed && segments_intersect(path[s], path[s + 1], ring[n - 1], ring[0])) return true;
  }
  return false;
}

}  // namespace

// Dropping an unreadable position joins its neighbours: [[0, 0], "x", [2, 2]] gives two points,
// which later count as the ends of one edge.
std::vector<GeoPoint> collect_coord_pairs(std::span<const JsonValue> positions) {
  std::vector<GeoPoint> out;
  for (const JsonValue& v : positions) {
    GeoPoint p;
    if (read_position(v, p)) out.push_back(p);
  }
  return out;
}

// Flattens the lists into one, losing where each ends. Two neighbours in the result may come from
// different rings, so they must not be taken for an edge.
std::vector<GeoPoint> collect_positions(std::span<const JsonValue> lists) {
  std::vector<GeoPoint> out;
  for (const JsonValue& list : lists) {
    if (!list.is_array()) continue;
    std::vector<GeoPoint> part = collect_coord_pairs(list.as_array());
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// One level deeper than collect_positions, as MultiPolygon coordinates are nested. Two polygons
// with 2 rings and 1 ring of 4 points each give a single list of 12.
std::vector<GeoPoint> collect_positions_chained(std::span<const JsonValue> polygons) {
  std::vector<GeoPoint> out;
  for (const JsonValue& polygon : polygons) {
    if (!polygon.is_array()) continue;
    std::vector<GeoPoint> part = collect_positions(polygon.as_array());
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Holes are dropped. An entry that is not a non-empty array adds nothing, so an index in the
// result need not match the index in the input.
std::vector<Ring> collect_rings(std::span<const JsonValue> polygons) {
  std::vector<Ring> rings;
  for (const JsonValue& polygon : polygons) {
    if (std::optional<Ring> r = outer_ring(polygon)) rings.push_back(std::move(*r));
  }
  return rings;
}

// Picks the one member that stands for the document. A usable "geometry" wins; otherwise the first
// usable member in the object's iteration order does, so a "geometry" without a readable point
// does not hide a good shape elsewhere. Only direct members are tried, not the value itself nor
// anything nested deeper.
const JsonValue* find_geometry(const JsonValue& value, GeoColumns geo) {
  if (!value.is_object()) return nullptr;
  const JsonValue* geometry = value.get("geometry");
  if (geometry != nullptr &&
      (has_points(*geometry) || declared_position(*geometry, geo, "geometry"))) {
    return geometry;
  }
  for (const auto& [key, member] : value.as_object()) {
    if (key == "geometry") continue;
    if (member.is_object() && has_points(member)) return &member;
    // Only a declared column: an undeclared numeric array is more likely a vector.
    if (!geo.empty() && declared_position(member, geo, key)) return &member;
  }
  return nullptr;
}

const JsonValue* member_geometry(const JsonValue& doc, std::string_view field, GeoColumns geo) {
  if (!doc.is_object()) return nullptr;
  const JsonValue* v = doc.get(field);
  if (v == nullptr) return nullptr;
  // An object is returned without a check that it holds a point, unlike in find_geometry. Code
  // that takes the result must therefore cope with a shape that yields no points.
  if (v->is_object()) return v;
  return declared_position(*v, geo, field) ? v : nullptr;
}

std::vector<GeoPoint> found_points(const JsonValue& found) {
  std::vector<GeoPoint> points;
  each_found_point(found, [&points](GeoPoint p) {
    points.push_back(p);
    return true;
  });
  return points;
}

namespace {

// What a distance is measured to: the vertices of points, the segments of lines, the area
// and edges of polygons.
enum class Measure { Vertices, Lines, Polygons };

Measure measure_of(const JsonValue& found) {
  GeometryKind kind;
  const JsonValue* coords = nullptr;
  // A bare position is one vertex. A value that is no geometry also lands here, and
  // vertex_distance then finds no points and returns none.
  if (found.is_array() || !geometry_parts(found, kind, coords)) return Measure::Vertices;
  switch (kind) {
    case GeometryKind::LineString:
    case GeometryKind::MultiLineString:
      return Measure::Lines;
    case GeometryKind::Polygon:
    case GeometryKind::MultiPolygon:
      return Measure::Polygons;
    default:
      return Measure::Vertices;
  }
}

std::optional<double> vertex_distance(const JsonValue& found, double lat, double lon) {
  const std::vector<GeoPoint> pa = found_points(found);
  if (pa.empty()) return std::nullopt;
  double best = std::numeric_limits<double>::max();
  for (GeoPoint p : pa) {
    // The shape's vertex goes in as point 1, the same order short_segment_distance uses for the
    // ends of an edge. Keep the two alike, so that a vertex and a line's end at the same place
    // measure the same.
    const double d = vincenty_distance(p.lat, p.lon, lat, lon);
    if (d < best || pa.size() == 1) best = d;  // a NaN never wins, unless it is the only one
  }
  return best;
}

// The least of the parts' distances, parts without a point passed over; none when no part
// has one.
template <class Parts, class Measure1>
std::optional<double> least_of(const Parts& parts, Measure1&& measure) {
  std::optional<double> best;
  for (const auto& part : parts) {
    const std::optional<double> d = measure(part);
    if (d && (!best || *d < *best)) best = d;
  }
  return best;
}

}  // namespace

// Each line or polygon is measured apart and the least result wins, so the gap between two parts
// is never treated as an edge. Inside a polygon the distance is 0; inside a hole it is the
// distance to the nearest ring edge.
std::optional<double> found_distance(const JsonValue& found, double lat, double lon) {
  // A point that is not finite has no position to measure from.
  if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
  switch (measure_of(found)) {
    case Measure::Vertices:
      return vertex_distance(found, lat, lon);
    case Measure::Lines:
      return least_of(geojson_lines(found), [&](const Ring& line) {
        return point_line_distance(line, lat, lon);
      });
    case Measure::Polygons:
      return least_of(geojson_polygons(found), [&](const std::vector<Ring>& rings) {
        return point_polygon_distance(rings, lat, lon);
      });
  }
  return std::nullopt;
}

// Splits shapes the same way as found_distance, but any_of stops at the first part that is near
// enough. A change to what one of the two measures has to be made in the other as well.
bool found_within_distance(const JsonValue& found, double lat, double lon, double d) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
  switch (measure_of(found)) {
    case Measure::Vertices: {
      const std::optional<double> v = vertex_distance(found, lat, lon);
      // A shape without points is within no distance, not even an infinite one.
      return v && *v <= d;
    }
    case Measure::Lines: {
      const std::vector<Ring> lines = geojson_lines(found);
      return std::any_of(lines.begin(), lines.end(), [&](const Ring& line) {
        return line_within_distance(line, lat, lon, d);
      });
    }
    case Measure::Polygons: {
      const std::vector<std::vector<Ring>> polygons = geojson_polygons(found);
      return std::any_of(polygons.begin(), polygons.end(), [&](const std::vector<Ring>& rings) {
        return polygon_within_distance(rings, lat, lon, d);
      });
    }
  }
  return false;
}

// Reads geometry objects only: a bare array gives an empty list here, while found_points accepts
// it.
std::vector<GeoPoint> geojson_points(const JsonValue& geometry) {
  std::vector<GeoPoint> points;
  each_geometry_point(geometry, [&points](GeoPoint p) {
    points.push_back(p);
    return true;
  });
  return points;
}

// Gives outer rings only, so a point in a hole still lies in a ring of this list. The containment
// tests below use geojson_polygons, which keeps the holes.
std::vector<Ring> geojson_polygon_rings(const JsonValue& geometry) {
  std::vector<Ring> rings;
  GeometryKind kind;
  const JsonValue* coords = nullptr;
  if (!geometry_parts(geometry, kind, coords)) return rings;
  if (kind == GeometryKind::Polygon) {
    if (std::optional<Ring> r = outer_ring(*coords)) rings.push_back(std::move(*r));
  } else if (kind == GeometryKind::MultiPolygon && coords->is_array()) {
    rings = collect_rings(coords->as_array());
  }
  return rings;
}

// One entry for each polygon, with its outer ring at index 0 and the holes after it, the order
// point_in_polygon expects. Other kinds give an empty list, which callers read as "not a polygon".
std::vector<std::vector<Ring>> geojson_polygons(const JsonValue& geometry) {
  std::vector<std::vector<Ring>> out;
  GeometryKind kind;
  const JsonValue* coords = nullptr;
  if (!geometry_parts(geometry, kind, coords)) return out;
  auto one = [&out](const JsonValue& polygon) {
    if (!polygon.is_array() || polygon.as_array().empty()) return;
    // The reference holds because nothing more is added to out until this polygon's rings are
    // filled in.
    std::vector<Ring>& rings = out.emplace_back();
    for (const JsonValue& r : polygon.as_array()) rings.push_back(ring_of(r));
  };
  if (kind == GeometryKind::Polygon) {
    one(*coords);
  } else if (kind == GeometryKind::MultiPolygon && coords->is_array()) {
    for (const JsonValue& polygon : coords->as_array()) one(polygon);
  }
  return out;
}

// An unreadable line stays as an empty one. It has no distance and no segments, so it adds nothing
// to an answer.
std::vector<Ring> geojson_lines(const JsonValue& geometry) {
  std::vector<Ring> out;
  GeometryKind kind;
  const JsonValue* coords = nullptr;
  if (!geometry_parts(geometry, kind, coords)) return out;
  if (kind == GeometryKind::LineString) {
    out.push_back(ring_of(*coords));
  } else if (kind == GeometryKind::MultiLineString && coords->is_array()) {
    for (const JsonValue& line : coords->as_array()) out.push_back(ring_of(line));
  }
  return out;
}

std::vector<Ring> value_polygon_rings(const JsonValue& value, GeoColumns geo) {
  const JsonValue* g = find_geometry(value, geo);
  // A bare position that find_geometry returned is no geometry object, so it gives no rings.
  return g == nullptr ? std::vector<Ring>{} : geojson_polygon_rings(*g);
}

std::optional<GeoPoint> geometry_centroid(const JsonValue& value, GeoColumns geo) {
  const JsonValue* g = find_geometry(value, geo);
  if (g == nullptr) return std::nullopt;
  double sum_lat = 0.0, sum_lon = 0.0;
  size_t n = 0;
  // A plain mean of the vertices in degrees, with no weight for area or length; points of holes
  // count too. A closed ring counts its repeated point twice: (0, 0), (0, 4), (4, 4), (4, 0), (0,
  // 0) sums to 8 each way over 5 points, which gives (1.6, 1.6).
  each_found_point(*g, [&](GeoPoint p) {
    sum_lat += p.lat;
    sum_lon += p.lon;
    ++n;
    return true;
  });
  if (n == 0) return std::nullopt;
  return GeoPoint{sum_lat / static_cast<double>(n), sum_lon / static_cast<double>(n)};
}

std::optional<SpatialMeta> compute_spatial_meta(const JsonValue& value, GeoColumns geo) {
  const JsonValue* g = find_geometry(value, geo);
  if (g == nullptr) return std::nullopt;
  return found_spatial_meta(*g);
}

std::optional<SpatialMeta> found_spatial_meta(const JsonValue& found) {
  const JsonValue* g = &found;
  double sum_lat = 0.0, sum_lon = 0.0;
  size_t n = 0;
  SpatialMeta m;
  each_found_point(*g, [&](GeoPoint p) {
    // The first point sets all four bounds, so the box does not depend on the values a new
    // SpatialMeta starts with.
    if (n == 0) {
      m.bbox_min_lat = m.bbox_max_lat = p.lat;
      m.bbox_min_lon = m.bbox_max_lon = p.lon;
    } else {
      m.bbox_min_lat = std::min(m.bbox_min_lat, p.lat);
      m.bbox_max_lat = std::max(m.bbox_max_lat, p.lat);
      m.bbox_min_lon = std::min(m.bbox_min_lon, p.lon);
      m.bbox_max_lon = std::max(m.bbox_max_lon, p.lon);
    }
    sum_lat += p.lat;
    sum_lon += p.lon;
    ++n;
    return true;
  });
  // Without this return, a shape with no readable point would divide zero by zero below.
  if (n == 0) return std::nullopt;
  m.centroid_lat = sum_lat / static_cast<double>(n);
  m.centroid_lon = sum_lon / static_cast<double>(n);
  return m;
}

bool polygon_contains_point(const JsonValue& value, double lat, double lon, GeoColumns geo) {
  const JsonValue* g = find_geometry(value, geo);
  // A point in one polygon's hole still counts when another polygon of the same MultiPolygon holds
  // it. A shape that is no polygon gives an empty list, and so false.
  return g != nullptr && polygons_contain(geojson_polygons(*g), lat, lon);
}

bool geometry_within_polygon(const JsonValue& value, std::span<const GeoPoint> polygon,
                             GeoColumns geo) {
  const JsonValue* g = find_geometry(value, geo);
  if (g == nullptr || polygon.size() < 3) return false;
  // The walk also returns true when it meets no point, so this flag keeps an empty shape from
  // counting as within.
  bool any = false;
  const bool all_inside = each_found_point(*g, [&](GeoPoint p) {
    any = true;
    return point_in_ring(polygon, p.lat, p.lon);
  });
  return any && all_inside;
}

bool polygon_contains_points(const JsonValue& value, std::span<const GeoPoint> points,
                             GeoColumns geo) {
  const JsonValue* g = find_geometry(value, geo);
  if (g == nullptr || points.empty()) return false;
  const std::vector<std::vector<Ring>> polygons = geojson_polygons(*g);
  if (polygons.empty()) return false;
  if (!std::all_of(points.begin(), points.end(),
                   [&](GeoPoint p) { return polygons_contain(polygons, p.lat, p.lon); })) {
    return false;
  }
  // Every corner outside the holes is not enough: a hole the shape's edges cross, or one
  // that lies wholly inside the shape, leaves part of the shape outside the polygon.
  for (const std::vector<Ring>& rings : polygons) {
    // Index 0 is the outer ring, so the holes start at 1.
    for (size_t h = 1; h < rings.size(); ++h) {
      const Ring& hole = rings[h];
      // A hole of fewer than 3 points encloses no area, so it takes nothing away from the polygon.
      if (hole.size() < 3) continue;
      // One corner is enough to find a hole lying wholly inside the shape, since all its corners
      // are then inside. Take a polygon from 0 to 10 with a hole from 4 to 6, and a shape from 2
      // to 8: the shape's corners all pass and no edges meet, but the hole's corner (4, 4) is in
      // the shape, so the answer is false.
      if (points.size() >= 3 && point_in_ring(points, hole.front().lat, hole.front().lon)) {
        return false;
      }
      if (path_crosses_ring(points, hole)) return false;
    }
  }
  return true;
}

// Tries three tests in turn: a vertex of the document's shape in the polygon, a corner of the
// polygon in the shape, then crossing edges. The first two find one shape lying inside the other,
// where no edges meet. The third finds overlaps without any corner inside, such as a bar of lat 4
// to 6, lon 0 to 10 across one of lat 0 to 10, lon 4 to 6.
bool geometry_intersects_polygon(const JsonValue& value, std::span<const GeoPoint> polygon,
                                 GeoColumns geo) {
  const JsonValue* g = find_geometry(value, geo);
  if (g == nullptr) return false;
  const std::vector<GeoPoint> points = found_points(*g);
  if (points.empty()) return false;
  if (polygon.size() >= 3) {
    for (GeoPoint p : points) {
      if (point_in_ring(polygon, p.lat, p.lon)) return true;
    }
  }
  std::vector<std::vector<Ring>> polygons = geojson_polygons(*g);
  if (!polygons.empty()) {
    // Polygons of one or two points are tested here too: they have no inside, but their points may
    // lie in the document's shape.
    for (GeoPoint v : polygon) {
      if (polygons_contain(polygons, v.lat, v.lon)) return true;
    }
  }
  if (polygon.size() < 2) return false;
  // The document's own paths, each ring or line apart: a path never jumps from one part to
  // the next, nor from an outer ring to its hole.
  std::vector<Ring> paths;
  if (!polygons.empty()) {
    for (std::vector<Ring>& rings : polygons) {
      // The rings can be moved out because polygons is not read after this.
      for (Ring& r : rings) paths.push_back(std::move(r));
    }
  } else if (std::vector<Ring> lines = geojson_lines(*g); !lines.empty()) {
    paths = std::move(lines);
  }
  // Point, MultiPoint and bare positions have no paths, so their answer was settled by the vertex
  // test above.
  for (const Ring& path : paths) {
    if (path_crosses_ring(path, polygon)) return true;
  }
  return false;
}

bool segments_intersect(GeoPoint p1, GeoPoint p2, GeoPoint p3, GeoPoint p4) {
  const double d1 = orient(p3, p4, p1);
  const double d2 = orient(p3, p4, p2);
  const double d3 = orient(p1, p2, p3);
  const double d4 = orient(p1, p2, p4);
  // A proper crossing needs each segment's ends on opposite sides of the other's line. For (0, 0)
  // to (4, 4) and (0, 4) to (4, 0), d1 and d2 are -16 and 16, and d3 and d4 are 16 and -16, so
  // they cross.
  if (opposite_signs(d3, d4) && opposite_signs(d1, d2)) return true;
  // A zero puts an end on the other segment's line, and the box check tells whether it is on the
  // segment itself. Touching and overlapping segments therefore count. For (0, 0) to (0, 2) and
  // (0, 3) to (0, 5) all four values are 0 but no end is in a box, so the result is false.
  return (d3 == 0 && in_box(p3, p1, p2)) || (d4 == 0 && in_box(p4, p1, p2)) ||
         (d1 == 0 && in_box(p1, p3, p4)) || (d2 == 0 && in_box(p2, p3, p4));
}

// Compares vertices only, unlike found_distance: edges are not measured, and a point inside a
// polygon is not at 0. The work is the product of the two counts, so 100 and 200 vertices take
// 20,000 distances.
std::optional<double> geometry_distance(const JsonValue& a, const JsonValue& b) {
  const std::vector<GeoPoint> pa = geojson_points(a);
  const std::vector<GeoPoint> pb = geojson_points(b);
  if (pa.empty() || pb.empty()) return std::nullopt;
  // For a single pair the distance is returned as it is, so a NaN reaches the caller; the loop
  // below would pass over it and leave the starting maximum.
  if (pa.size() == 1 && pb.size() == 1) {
    return vincenty_distance(pa[0].lat, pa[0].lon, pb[0].lat, pb[0].lon);
  }
  double best = std::numeric_limits<double>::max();
  for (GeoPoint p : pa) {
    for (GeoPoint q : pb) {
      const double d = vincenty_distance(p.lat, p.lon, q.lat, q.lon);
      if (d < best) best = d;  // a NaN never wins
    }
  }
  return best;
}

}  // namespace qv
