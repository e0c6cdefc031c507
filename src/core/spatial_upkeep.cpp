// The spatial grid built anew from the documents.
#include "core/database.h"

#include "common/errors.h"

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
      // A document that fails its check keeps no rings: a containment test reads it, and
      // raises its damage there, as a query over the documents would.
      if (is_unknown_spatial_meta(meta)) continue;
      try {
        if (auto g = node_geometry(id)) grid.set_cached_rings(id, std::move(g->second));
      } catch (const IoError&) {
      }
    }
  }
  spatial_grid = std::move(grid);
}

}  // namespace qv
