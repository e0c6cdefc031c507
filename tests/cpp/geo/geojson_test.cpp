/*
 * Checks the GeoJSON helpers by parsing small JSON texts and comparing the results with expected
 * values. Positions in the JSON put longitude first, while GeoPoint and Ring put latitude first,
 * so [10.5,52.25] must come back as {52.25, 10.5}. Some helpers, such as geojson_points and
 * geometry_distance, take a bare geometry; others take a document and look for the geometry in its
 * direct members, so a bare geometry gives them nothing. The last group of tests hands coordinate
 * arrays straight to the collectors.
 */
#include "geo/geojson.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "geo/geodesic.h"

namespace qv {
namespace {

using Points = std::vector<GeoPoint>;

JsonValue J(const std::string& text) { return parse_json(text); }

// A bad position is dropped and its neighbours are kept. In the long LineString row, ["x",2] has
// no numeric longitude, [3] is too short and 7 is no array, so six entries give the three points
// (1,0), (5,4) and (9,8). The type name must match in exact case, and a Feature or
// GeometryCollection is not opened, even when the collection has coordinates of its own.
TEST(GeojsonPoints, EveryGeometryTypeAndMalformedPositions) {
  struct Case {
    const char* geometry;
    Points points;
  };
  const std::vector<Case> cases = {
      {R"({"type":"Point","coordinates":[10.5,52.25]})", {{52.25, 10.5}}},
      {R"({"type":"Point","coordinates":[10,52,300]})", {{52, 10}}},  // altitude ignored
      {R"({"type":"Point","coordinates":[-3,-4.5e0]})", {{-4.5, -3}}},
      {R"({"type":"Point","coordinates":[10.5]})", {}},
      {R"({"type":"Point","coordinates":["10.5",52]})", {}},
      {R"({"type":"Point","coordinates":[[10,52]]})", {}},
      {R"({"type":"Point"})", {}},
      {R"({"coordinates":[1,2]})", {}},
      {R"({"type":7,"coordinates":[1,2]})", {}},
      {R"({"type":"point","coordinates":[1,2]})", {}},
      {R"({"type":"POINT","coordinates":[1,2]})", {}},
      {R"({"type":"LineString","coordinates":[[0,1],["x",2],[3],[4,5,6],7,[8,9]]})",
       {{1, 0}, {5, 4}, {9, 8}}},
      {R"({"type":"LineString","coordinates":{"a":[0,1]}})", {}},
      {R"({"type":"MultiPoint","coordinates":[[1,2],[3,4]]})", {{2, 1}, {4, 3}}},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]],"x",[[0.2,0.2],[0.3,0.3]]]})",
       {{0, 0}, {0, 1}, {1, 1}, {0, 0}, {0.2, 0.2}, {0.3, 0.3}}},
      {R"({"type":"MultiLineString","coordinates":[[[1,2],[3,4]],[[5,6]]]})",
       {{2, 1}, {4, 3}, {6, 5}}},
      {R"({"type":"MultiPolygon","coordinates":[[[[1,2],[3,4]],[[5,6]]],7,[[[8,9]]]]})",
       {{2, 1}, {4, 3}, {6, 5}, {9, 8}}},
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]}],
          "coordinates":[1,2]})",
       {}},
      {R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]}})", {}},
      {R"([1,2])", {}},
      {R"("Point")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geometry);
    EXPECT_EQ(geojson_points(J(c.geometry)), c.points);
  }
}

// The ring comes from the first entry of a polygon, and a bad first entry is not replaced by the
// next: ["x",[[1,2]]] gives one empty ring, not (2,1). In the long MultiPolygon row, five entries
// give three rings: [] and "x" add nothing, while [7] adds an empty ring.
TEST(GeojsonPolygonRings, OuterRingsOnly) {
  struct Case {
    const char* geometry;
    // {} stands for no ring at all, {{}} for one ring without points.
    std::vector<Ring> rings;
  };
  const std::vector<Case> cases = {
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]],[[0.2,0.2],[0.3,0.3]]]})",
       {{{0, 0}, {0, 1}, {1, 1}, {0, 0}}}},
      {R"({"type":"Polygon","coordinates":[]})", {}},
      {R"({"type":"Polygon","coordinates":["x",[[1,2]]]})", {{}}},
      {R"({"type":"Polygon","coordinates":[[[0,0],"bad",[1,1]]]})", {{{0, 0}, {1, 1}}}},
      {R"({"type":"Polygon","coordinates":{"0":[[0,0]]}})", {}},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,1]],[[5,5]]],[],"x",[7],[[[2,3]]]]})",
       {{{0, 0}, {1, 1}}, {}, {{3, 2}}}},
      {R"({"type":"MultiPolygon","coordinates":"x"})", {}},
      {R"({"type":"LineString","coordinates":[[0,0],[1,1],[0,1],[0,0]]})", {}},
      {R"({"type":"polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geometry);
    EXPECT_EQ(geojson_polygon_rings(J(c.geometry)), c.rings);
  }
}

// A candidate must yield at least one point. In the row with a and b, the Point [1] lacks a
// latitude, so the search moves on to b instead of giving up.
TEST(FindGeometry, WhichMemberHoldsTheGeometry) {
  struct Case {
    const char* document;
    const char* member;  // nullptr: no geometry
  };
  const std::vector<Case> cases = {
      {R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},"properties":{}})",
       "geometry"},
      {R"({"name":"x","loc":{"type":"Point","coordinates":[1,2]}})", "loc"},
      // A bare geometry is not a document with a geometry.
      {R"({"type":"Point","coordinates":[1,2]})", nullptr},
      // An empty "geometry" gives way to another member.
      {R"({"geometry":{},"where":{"type":"Point","coordinates":[1,2]}})", "where"},
      // Of two geometries, the key that sorts first wins, whatever the text order.
      {R"({"zeta":{"type":"Point","coordinates":[1,2]},"Alpha":{"type":"Point","coordinates":[3,4]},
          "beta":{"type":"Point","coordinates":[5,6]}})",
       "Alpha"},
      // "geometry" wins over members that sort before it.
      {R"({"a":{"type":"Point","coordinates":[1,2]},"geometry":{"type":"Point","coordinates":[3,4]}})",
       "geometry"},
      // Only direct members are visited, and only geometries with a point count.
      {R"({"a":{"b":{"type":"Point","coordinates":[1,2]}}})", nullptr},
      {R"({"a":{"type":"Point","coordinates":[1]},"b":{"type":"LineString","coordinates":[[1,2]]}})",
       "b"},
      {R"({"geometry":{"type":"Point","coordinates":["a","b"]}})", nullptr},
      {R"([{"type":"Point","coordinates":[1,2]}])", nullptr},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // The document needs a name because find_geometry returns a pointer into it, which would
    // dangle if J's temporary were passed directly.
    const JsonValue doc = J(c.document);
    const JsonValue* g = find_geometry(doc);
    if (c.member == nullptr) {
      EXPECT_EQ(g, nullptr);
    } else {
      EXPECT_EQ(g, doc.get(c.member));
    }
  }
}

// The centroid is the plain mean of the vertices, not weighted by area or edge length, so a
// closing point that repeats the first one counts twice.
TEST(SpatialMetaOfDocuments, CentroidAndBox) {
  const JsonValue point = J(R"({"loc":{"type":"Point","coordinates":[10.5,52.25]}})");
  // The order is centroid, box minimum, box maximum, each as latitude then longitude; a single
  // point fills the three pairs with itself.
  EXPECT_EQ(compute_spatial_meta(point), (SpatialMeta{52.25, 10.5, 52.25, 10.5, 52.25, 10.5}));

  // The hole's vertices count in both the centroid and the box.
  const JsonValue with_hole = J(R"({"geometry":{"type":"Polygon","coordinates":[
      [[0,0],[4,0],[4,4],[0,4],[0,0]],[[1,1],[2,1],[2,2],[1,1]]]}})");
  const std::optional<SpatialMeta> m = compute_spatial_meta(with_hole);
  ASSERT_TRUE(m.has_value());
  // Five outer vertices and four of the hole give 13/9 for latitude and 14/9 for longitude.
  EXPECT_DOUBLE_EQ(m->centroid_lat, (0 + 0 + 4 + 4 + 0 + 1 + 1 + 2 + 1) / 9.0);
  EXPECT_DOUBLE_EQ(m->centroid_lon, (0 + 4 + 4 + 0 + 0 + 1 + 2 + 2 + 1) / 9.0);
  EXPECT_EQ(m->bbox_min_lat, 0);
  EXPECT_EQ(m->bbox_min_lon, 0);
  EXPECT_EQ(m->bbox_max_lat, 4);
  EXPECT_EQ(m->bbox_max_lon, 4);

  // Every part of a multi-geometry; a line across the antimeridian spans the longitudes
  // between its ends, as the box is plain minimum and maximum.
  const JsonValue multi = J(R"({"g":{"type":"MultiLineString","coordinates":[
      [[179,-10],[-179,-5]],[[170,80],[175,85.5]]]}})");
  // The latitudes sum to 150.5 and the longitudes to 345; divided by four vertices, that is 37.625
  // and 86.25.
  EXPECT_EQ(compute_spatial_meta(multi), (SpatialMeta{37.625, 86.25, -10, -179, 85.5, 179}));

  // Poles and integer coordinates of every JSON kind.
  const JsonValue poles = J(R"({"g":{"type":"MultiPoint","coordinates":[[0,90],[-180,-90]]}})");
  EXPECT_EQ(compute_spatial_meta(poles), (SpatialMeta{0, -90, -90, -180, 90, 0}));

  // These give an empty optional rather than zeros, which would be a real place at latitude 0,
  // longitude 0.
  for (const char* none : {R"({"g":{"type":"Point","coordinates":[1]}})",
                           R"({"g":{"type":"Point","coordinates":["1","2"]}})",
                           R"({"type":"Point","coordinates":[1,2]})", R"({})", R"(42)"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(compute_spatial_meta(J(none)).has_value());
    EXPECT_FALSE(geometry_centroid(J(none)).has_value());
  }
  EXPECT_EQ(geometry_centroid(with_hole), (GeoPoint{m->centroid_lat, m->centroid_lon}));
}

// Geometry documents shared by the predicate tests. Coordinates in GeoJSON order.
const char* const kSquareWithHole = R"({"geometry":{"type":"Polygon","coordinates":[
    [[0,0],[10,0],[10,10],[0,10],[0,0]],[[4,4],[6,4],[6,6],[4,6],[4,4]]]}})";
const char* const kTwoIslands = R"({"geometry":{"type":"MultiPolygon","coordinates":[
    [[[0,0],[1,0],[1,1],[0,1],[0,0]]],[[[5,5],[6,5],[6,6],[5,6],[5,5]]]]}})";

TEST(PolygonContainsPoint, RingsOfTheDocument) {
  const JsonValue holed = J(kSquareWithHole), islands = J(kTwoIslands);
  EXPECT_TRUE(polygon_contains_point(holed, 2, 2));
  EXPECT_FALSE(polygon_contains_point(holed, 5, 5));  // in the hole, outside the polygon
  EXPECT_TRUE(polygon_contains_point(holed, 3.9, 5));
  EXPECT_FALSE(polygon_contains_point(holed, 11, 5));
  EXPECT_TRUE(polygon_contains_point(islands, 5.5, 5.5));
  EXPECT_FALSE(polygon_contains_point(islands, 3, 3));
  // Latitude 3, longitude 6 lies inside the outline used here and in the next check, so false
  // comes from the kind of input: a closed LineString is no polygon, and a bare Polygon is not a
  // document holding one.
  EXPECT_FALSE(polygon_contains_point(J(R"({"g":{"type":"LineString","coordinates":
      [[0,0],[10,0],[10,10],[0,0]]}})"),
                                      3, 6));
  EXPECT_FALSE(polygon_contains_point(J(R"({"type":"Polygon","coordinates":
      [[[0,0],[10,0],[10,10],[0,0]]]})"),
                                      3, 6));
}

TEST(GeometryWithinPolygon, VerticesOnly) {
  const Points square = {{0, 0}, {0, 10}, {10, 10}, {10, 0}};
  const JsonValue inner_line = J(R"({"g":{"type":"LineString","coordinates":[[1,1],[9,9]]}})");
  EXPECT_TRUE(geometry_within_polygon(inner_line, square));
  EXPECT_FALSE(geometry_within_polygon(inner_line, Points{{0, 0}, {10, 10}}));
  const JsonValue half_out = J(R"({"g":{"type":"LineString","coordinates":[[1,1],[11,9]]}})");
  EXPECT_FALSE(geometry_within_polygon(half_out, square));
  // A concave "C" (notch lat 3..7, lon 5..10): a line from one arm to the other crosses the
  // notch but both its vertices are inside, so it counts as within.
  const Points c_shape = {{0, 0}, {0, 10}, {3, 10}, {3, 5}, {7, 5}, {7, 10}, {10, 10}, {10, 0}};
  const JsonValue across = J(R"({"g":{"type":"LineString","coordinates":[[8,1],[8,9]]}})");
  EXPECT_TRUE(geometry_within_polygon(across, c_shape));
  EXPECT_FALSE(geometry_within_polygon(J(R"({"type":"Point","coordinates":[1,1]})"), square));
}

// The points may lie in different parts: (0.5,0.5) is in one island and (5.5,5.5) in the other,
// and the answer is true although the segment between them leaves both. An empty list gives false,
// not the true that a loop over no points would naturally end with.
TEST(PolygonContainsPoints, EveryPointInSomeRing) {
  const JsonValue islands = J(kTwoIslands);
  EXPECT_TRUE(polygon_contains_points(islands, Points{{0.5, 0.5}, {5.5, 5.5}}));
  EXPECT_FALSE(polygon_contains_points(islands, Points{{0.5, 0.5}, {3, 3}}));
  EXPECT_FALSE(polygon_contains_points(islands, Points{}));
  // Corners in the solid part: inside; in the hole, around the hole, across its edge: not.
  const JsonValue holed = J(kSquareWithHole);
  EXPECT_TRUE(polygon_contains_points(holed, Points{{1, 1}, {1, 3}, {3, 3}}));
  EXPECT_FALSE(polygon_contains_points(holed, Points{{4.5, 4.5}, {4.5, 5.5}, {5.5, 5.5}}));
  // The four corners lie in the solid part, but the figure they form encloses the hole, so a test
  // of corners alone would answer true.
  EXPECT_FALSE(polygon_contains_points(holed, Points{{1, 1}, {1, 9}, {9, 9}, {9, 1}}));
  // The corners are solid here too, but the side from longitude 3 to 7 at latitude 5 runs through
  // the hole.
  EXPECT_FALSE(polygon_contains_points(holed, Points{{5, 3}, {5, 7}, {3.5, 5}}));
  const JsonValue point = J(R"({"g":{"type":"Point","coordinates":[0.5,0.5]}})");
  EXPECT_FALSE(polygon_contains_points(point, Points{{0.5, 0.5}}));
}

// Touching counts as intersecting, at an end point or along a collinear overlap. In the last row
// the extended lines would meet at (1.5,1.5), past the ends (1,1) and (2,1) of the segments, so
// there is no hit.
TEST(SegmentsIntersect, CrossingTouchingAndApart) {
  struct Case {
    const char* what;
    GeoPoint p1, p2, p3, p4;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"proper crossing", {0, 0}, {2, 2}, {0, 2}, {2, 0}, true},
      {"parallel", {0, 0}, {2, 0}, {0, 1}, {2, 1}, false},
      {"end on the other segment", {0, 0}, {2, 0}, {1, 0}, {1, 5}, true},
      {"shared end point", {0, 0}, {1, 1}, {1, 1}, {2, 0}, true},
      {"collinear overlapping", {0, 0}, {4, 0}, {2, 0}, {6, 0}, true},
      {"collinear apart", {0, 0}, {1, 0}, {2, 0}, {3, 0}, false},
      {"would cross if extended", {0, 0}, {1, 1}, {3, 0}, {2, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(segments_intersect(c.p1, c.p2, c.p3, c.p4), c.hit);
    EXPECT_EQ(segments_intersect(c.p3, c.p4, c.p1, c.p2), c.hit);
  }
}

// A hit can come from a vertex of the geometry inside the polygon, from edges that cross or touch,
// or from the polygon lying in the document's solid area. The last is needed because a small
// polygon well inside a large one meets no edge and holds none of its vertices.
TEST(GeometryIntersectsPolygon, VerticesAndEdges) {
  const Points square = {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}};
  struct Case {
    const char* what;
    const char* document;
    Points polygon;
    bool hit;
  };
  // Edges run within one part of a geometry: joining longitude -4 to 15 across the multi-line's
  // gap would cut the square. With the holed square, a polygon wholly in the hole is no hit
  // although the outer ring surrounds it; moving a corner to latitude 3.5 takes it over the hole's
  // edge at 4 and makes it one.
  const std::vector<Case> cases = {
      {"a vertex inside", R"({"g":{"type":"Point","coordinates":[5,5]}})", square, true},
      {"a point outside", R"({"g":{"type":"Point","coordinates":[15,5]}})", square, false},
      {"a line through it, no vertex inside",
       R"({"g":{"type":"LineString","coordinates":[[-5,5],[15,5]]}})", square, true},
      {"a line touching an edge at a vertex",
       R"({"g":{"type":"LineString","coordinates":[[10,5],[15,5]]}})", square, true},
      {"a line passing by", R"({"g":{"type":"LineString","coordinates":[[11,-5],[11,15]]}})",
       square, false},
      {"the step polygon inside the document's polygon", kSquareWithHole,
       Points{{2, 2}, {2, 3}, {3, 3}}, true},
      {"across the closing edge of an open polygon",
       R"({"g":{"type":"LineString","coordinates":[[-1,5],[1,5]]}})",
       Points{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true},
      {"the gap between a multi-line's parts is no path",
       R"({"g":{"type":"MultiLineString","coordinates":[[[-5,5],[-4,5]],[[15,5],[16,5]]]}})",
       square, false},
      {"nor is the gap between points of a multipoint",
       R"({"g":{"type":"MultiPoint","coordinates":[[-5,5],[15,5]]}})", square, false},
      {"the step polygon inside the document's hole", kSquareWithHole,
       Points{{4.5, 4.5}, {4.5, 5.5}, {5.5, 5.5}}, false},
      {"the step polygon across the hole's edge", kSquareWithHole,
       Points{{4.5, 4.5}, {4.5, 5.5}, {3.5, 5.5}}, true},
      {"from the hole out across the outer ring", kSquareWithHole,
       Points{{5, 5}, {5, 12}, {5.5, 12}}, true},
      {"no geometry", R"({"type":"Point","coordinates":[5,5]})", square, false},
      {"empty polygon", R"({"g":{"type":"Point","coordinates":[5,5]}})", Points{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(geometry_intersects_polygon(J(c.document), c.polygon), c.hit);
  }
}

// The distance is the smallest between a vertex of one geometry and a vertex of the other; edges
// and interiors play no part. Both arguments are bare geometries, not documents.
TEST(GeometryDistance, BetweenVertices) {
  const JsonValue a = J(R"({"type":"Point","coordinates":[10.5,52.25]})");
  const JsonValue b = J(R"({"type":"Point","coordinates":[13.4,52.5]})");
  EXPECT_EQ(geometry_distance(a, b), vincenty_distance(52.25, 10.5, 52.5, 13.4));
  // A point inside a square is as far as the nearest corner, not 0.
  const JsonValue square = J(R"({"type":"Polygon","coordinates":
      [[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");
  const JsonValue inside = J(R"({"type":"Point","coordinates":[0.2,0.3]})");
  // The corner (0,0) is the nearest. The expected call takes its points in the same order as the
  // geometries, which lets the comparison be exact.
  EXPECT_EQ(geometry_distance(square, inside), vincenty_distance(0, 0, 0.3, 0.2));
  EXPECT_EQ(geometry_distance(inside, square), vincenty_distance(0.3, 0.2, 0, 0));
  EXPECT_FALSE(geometry_distance(a, J(R"({"type":"Point","coordinates":[1]})")).has_value());
  EXPECT_FALSE(geometry_distance(J("{}"), b).has_value());
}

// The geometry is looked up in the document first, so the bare Polygon gives no rings here,
// whereas geojson_polygon_rings accepts one.
TEST(ValuePolygonRings, ThroughTheDocumentsGeometry) {
  EXPECT_EQ(value_polygon_rings(J(kTwoIslands)).size(), 2u);
  EXPECT_TRUE(
      value_polygon_rings(J(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]})")).empty());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// These collectors get arrays with no type member to say how deep they nest, so the caller has to
// pick the one that fits the depth.
TEST(GeoJsonLists, CoordPairsSkipWhatIsNotAPosition) {
  const JsonValue v = parse_json(R"([[10, 20], [30], "x", [1, 2, 3]])");
  const std::vector<GeoPoint> got = collect_coord_pairs(v.as_array());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].lat, 20);
  EXPECT_EQ(got[0].lon, 10);
  EXPECT_EQ(got[1].lat, 2);
  EXPECT_EQ(got[1].lon, 1);
}

// collect_positions takes a list of position lists, as in a Polygon; collect_positions_chained
// goes one level deeper, as in a MultiPolygon. Entries that are no array, 7 and "no", are skipped
// and leave no gap in the result.
TEST(GeoJsonLists, NestedPositionsConcatenateInOrder) {
  const JsonValue lines = parse_json(R"([[[1, 2], [3, 4]], 7, [[5, 6]]])");
  const std::vector<GeoPoint> flat = collect_positions(lines.as_array());
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[2].lat, 6);
  const JsonValue polygons = parse_json(R"([[[[1, 2]], [[3, 4]]], "no", [[[5, 6]]]])");
  const std::vector<GeoPoint> chained = collect_positions_chained(polygons.as_array());
  ASSERT_EQ(chained.size(), 3u);
  EXPECT_EQ(chained[1].lon, 3);
  EXPECT_EQ(chained[2].lon, 5);
}

// An empty polygon adds no ring, but [["bad"]] does have an outer ring, whose one entry is no
// position, so it adds an empty one.
TEST(GeoJsonLists, RingsTakeEachPolygonsOuterRing) {
  const JsonValue v = parse_json(R"([[[[0, 0], [0, 1], [1, 1]], [[9, 9]]], [], [["bad"]]])");
  const std::vector<Ring> rings = collect_rings(v.as_array());
  ASSERT_EQ(rings.size(), 2u);
  EXPECT_EQ(rings[0].size(), 3u);  // the hole [[9, 9]] is not returned
  EXPECT_TRUE(rings[1].empty());
}

}  // namespace
}  // namespace qv
