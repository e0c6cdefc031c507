// SpatialMeta: a document's spatial summary, its centroid and bounding box in degrees. The
// core keeps it on the node, the spatial grid indexes its box, and the snapshot and the grid
// file store the six values in this order.
//
// seam: its JSON form in the snapshot (keys named after the fields) is written and read by
// the snapshot records, not here.
#pragma once

namespace qv {

struct SpatialMeta {
  double centroid_lat = 0.0;
  double centroid_lon = 0.0;
  double bbox_min_lat = 0.0;
  double bbox_min_lon = 0.0;
  double bbox_max_lat = 0.0;
  double bbox_max_lon = 0.0;

  friend bool operator==(const SpatialMeta&, const SpatialMeta&) = default;
};

}  // namespace qv
