// The spatial grid built anew from the documents.
#include "core/database.h"

namespace qv {

void Database::rebuild_spatial_grid() {
  const std::vector<std::pair<uint64_t, SpatialMeta>> entries = collect_spatial_entries();
  SpatialGrid grid = SpatialGrid::build(entries);
  if (!topology) {
    for (const auto& [id, meta] : entries) {
      // A box of one point holds no ring worth caching: its payload is not read, which is
      // most of what an open spends on a grid of point documents. A NaN bound is no point.
      if (meta.bbox_min_lat == meta.bbox_max_lat && meta.bbox_min_lon == meta.bbox_max_lon) {
        continue;
      }
      if (auto g = node_geometry(id)) grid.set_cached_rings(id, std::move(g->second));
    }
  }
  spatial_grid = std::move(grid);
}

}  // namespace qv
