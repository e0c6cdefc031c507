/*
 * Checks how a JSON document's geometry is found when some columns are declared to hold bare
 * positions, arrays of numbers with no GeoJSON object around them. The tests climb in layers:
 * reading one array as a position, choosing which member of a document is its geometry, running
 * the spatial tests and distances on that choice, and looking up the declared columns from the
 * document's own table name. Documents are literal JSON text parsed on the spot, and the tests
 * share no state.
 */
#include "geo/geo_columns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "geo/geodesic.h"
#include "geo/geojson.h"

namespace qv {
namespace {

JsonValue J(const std::string& text) { return parse_json(text); }

TEST(BarePosition, TwoOrThreeFiniteNumbersOnTheGlobe) {
  struct Case {
    const char* value;
    std::optional<GeoPoint> point;
  };
  // JSON positions put longitude first while GeoPoint puts latitude first, so [10.75,59.91] must
  // come back as {59.91, 10.75}. The limits themselves are accepted: 180 and 90 pass, 180.5 and
  // -90.25 do not.
  const std::vector<Case> cases = {
      {"[10.75,59.91]", GeoPoint{59.91, 10.75}},
      {"[10.75,59.91,300]", GeoPoint{59.91, 10.75}},  // altitude ignored
      {"[-180,-90]", GeoPoint{-90, -180}},
      {"[180,90]", GeoPoint{90, 180}},
      {"[180.5,0]", std::nullopt},
      {"[0,-90.25]", std::nullopt},
      {"[1]", std::nullopt},
      {"[1,2,3,4]", std::nullopt},
      {"[1,\"2\"]", std::nullopt},
      {"[1,2,null]", std::nullopt},
      {"[[1,2]]", std::nullopt},
      {"[true,2]", std::nullopt},
      {R"({"type":"Point","coordinates":[1,2]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    GeoPoint p;
    const bool read = read_bare_position(J(c.value), p);
    EXPECT_EQ(read, c.point.has_value());
    // Both conditions are needed: a wrongly accepted value has already failed the check above, and
    // its empty optional must not be dereferenced.
    if (read && c.point) {
      EXPECT_EQ(p, *c.point);
    }
  }
}

TEST(FindGeometry, ADeclaredColumnsPositionAndNoOtherArray) {
  const std::vector<std::string> loc{"loc"};
  const std::vector<std::string> geometry{"geometry"};
  struct Case {
    const char* document;
    GeoColumns geo;
    const char* member;  // nullptr: no geometry
  };
  const std::vector<Case> cases = {
      {R"({"loc":[10.75,59.91]})", loc, "loc"},
      {R"({"loc":[10.75,59.91]})", {}, nullptr},
      // An undeclared numeric array is no geometry, before the column or after it.
      {R"({"emb":[1,2],"loc":[10.75,59.91]})", loc, "loc"},
      {R"({"emb":[1,2]})", loc, nullptr},
      // Key order decides between a GeoJSON object and the column, as between two objects.
      {R"({"area":{"type":"Point","coordinates":[1,2]},"loc":[3,4]})", loc, "area"},
      {R"({"loc":[3,4],"zone":{"type":"Point","coordinates":[1,2]}})", loc, "loc"},
      // A declared "geometry" wins over members before it; undeclared, it gives way.
      {R"({"area":{"type":"Point","coordinates":[1,2]},"geometry":[3,4]})", geometry, "geometry"},
      {R"({"area":{"type":"Point","coordinates":[1,2]},"geometry":[3,4]})", {}, "area"},
      // A column holding no position is passed over.
      {R"({"loc":[200,4],"zone":{"type":"Point","coordinates":[1,2]}})", loc, "zone"},
      {R"({"loc":null})", loc, nullptr},
      {R"({"loc":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}})", loc, "loc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // The parsed document is kept in a local because the pointer found below refers into it.
    const JsonValue doc = J(c.document);
    const JsonValue* g = find_geometry(doc, c.geo);
    if (c.member == nullptr) {
      EXPECT_EQ(g, nullptr);
    } else {
      // Compares addresses, so the result must be the document's own member and not an equal value
      // elsewhere.
      EXPECT_EQ(g, doc.get(c.member));
    }
  }
}

TEST(FindGeometry, ADeclaredPositionIsAPointToEveryDocumentTest) {
  const std::vector<std::string> loc{"loc"};
  // Both members hold the same numbers, so only the declaration can tell them apart.
  const JsonValue doc = J(R"({"loc":[10.5,52.25],"emb":[10.5,52.25]})");
  EXPECT_EQ(compute_spatial_meta(doc, loc), (SpatialMeta{52.25, 10.5, 52.25, 10.5, 52.25, 10.5}));
  EXPECT_FALSE(compute_spatial_meta(doc).has_value());
  EXPECT_EQ(geometry_centroid(doc, loc), (GeoPoint{52.25, 10.5}));
  // A closed ring of latitude, longitude corners spanning 52 to 53 and 10 to 11; the point at
  // 52.25, 10.5 lies inside.
  const std::vector<GeoPoint> square{{52, 10}, {52, 11}, {53, 11}, {53, 10}, {52, 10}};
  EXPECT_TRUE(geometry_within_polygon(doc, square, loc));
  EXPECT_TRUE(geometry_intersects_polygon(doc, square, loc));
  // Without the declared column the document has no geometry, so even a polygon around the numbers
  // does not match.
  EXPECT_FALSE(geometry_within_polygon(doc, square));
  // A point holds no other point.
  EXPECT_FALSE(polygon_contains_point(doc, 52.25, 10.5, loc));

  // ST_DISTANCE's member: declared positions and objects, measured as a Point would be.
  const JsonValue* m = member_geometry(doc, "loc", loc);
  // Stops the test here on null, since the pointer is dereferenced next.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(found_distance(*m, 52.5, 13.4), vincenty_distance(52.25, 10.5, 52.5, 13.4));
  EXPECT_EQ(found_distance(*m, 52.5, 13.4),
            geometry_distance(J(R"({"type":"Point","coordinates":[10.5,52.25]})"),
                              J(R"({"type":"Point","coordinates":[13.4,52.5]})")));
  EXPECT_EQ(member_geometry(doc, "emb", loc), nullptr);
  EXPECT_EQ(member_geometry(doc, "loc", {}), nullptr);
}

TEST(GeoDeclarations, TheColumnsOfTheDocumentsTable) {
  GeoDeclarations decls;
  decls.add("shops", {"loc"});
  decls.add("people", {});  // a table without GEO columns is not kept
  EXPECT_EQ(decls.of_document(J(R"({"_collection":"shops"})")).size(), 1u);
  EXPECT_TRUE(decls.of_document(J(R"({"_collection":"people"})")).empty());
  // A table name that is not a string yields no columns, just as a missing one does below.
  EXPECT_TRUE(decls.of_document(J(R"({"_collection":7})")).empty());
  EXPECT_TRUE(decls.of_document(J(R"({"loc":[1,2]})")).empty());
}

}  // namespace
}  // namespace qv
