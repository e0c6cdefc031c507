// The spatial grid's rebuild: every document with spatial data is indexed, and only those
// whose box is more than a point have their payload read for the polygon rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/seahash.h"
#include "core/database.h"

namespace qv {
namespace {

constexpr const char* kSquare =
    R"({"_collection":"p","geometry":{"type":"Polygon",)"
    R"("coordinates":[[[0,0],[4,0],[4,4],[0,4],[0,0]]]}})";

TEST(RebuildSpatialGrid, ReadsPayloadsOnlyForBoxesThatAreNotPoints) {
  Database db;
  for (const char* slug : {"p/point", "p/nan", "p/square"}) db.put(slug, kSquare);
  db.put("p/real", R"({"_collection":"p","geometry":{"type":"Point","coordinates":[1,1]}})");
  // Two polygons whose summaries say point and NaN: had the rebuild read their payloads, it
  // would have cached the square's ring for them too.
  db.nodes.at(seahash("p/point")).spatial_meta = std::make_unique<SpatialMeta>(
      SpatialMeta{2, 2, 2, 2, 2, 2});
  db.nodes.at(seahash("p/nan")).spatial_meta = std::make_unique<SpatialMeta>(
      SpatialMeta{2, 2, 2, NAN, 2, NAN});
  db.rebuild_spatial_grid();
  const SpatialGrid& grid = *db.spatial_grid;
  EXPECT_EQ(grid.cached_rings_contain(seahash("p/point"), 2, 2), 2);  // nothing cached
  EXPECT_EQ(grid.cached_rings_contain(seahash("p/real"), 1, 1), 2);
  EXPECT_EQ(grid.cached_rings_contain(seahash("p/nan"), 2, 2), 1);
  EXPECT_EQ(grid.cached_rings_contain(seahash("p/square"), 2, 2), 1);
  EXPECT_EQ(grid.cached_rings_contain(seahash("p/square"), 5, 5), 0);
  // The point documents are indexed all the same.
  std::vector<uint64_t> at = grid.query_point(2, 2);
  EXPECT_NE(std::find(at.begin(), at.end(), seahash("p/point")), at.end());
}

}  // namespace
}  // namespace qv
