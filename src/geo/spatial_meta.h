// SpatialMeta: a document's spatial summary, its centroid and bounding box in degrees. The
// core keeps it on the node, the spatial grid indexes its box, and the snapshot and the grid
// file store the six values in this order.
//
// seam: its JSON form in the snapshot (keys named after the fields) is written and read by
// the snapshot records, not here.
#pragma once

#include <cmath>
#include <limits>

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

// The summary of a document whose geometry cannot be read (its stored form fails its check):
// a box over the whole globe, so that every spatial query meets it and reads the document,
// which raises its damage there, and no centroid (NaN), so that no distance is taken from
// it. Stored like any other summary, it outlives a checkpoint until the document is written
// again; a summary of "no geometry" would drop the document from every spatial answer.
inline SpatialMeta unknown_spatial_meta() {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  return SpatialMeta{kNaN, kNaN, -90.0, -180.0, 90.0, 180.0};
}

// Whether the summary is unknown_spatial_meta's.
inline bool is_unknown_spatial_meta(const SpatialMeta& m) {
  return std::isnan(m.centroid_lat) && std::isnan(m.centroid_lon) && m.bbox_min_lat == -90.0 &&
         m.bbox_min_lon == -180.0 && m.bbox_max_lat == 90.0 && m.bbox_max_lon == 180.0;
}

}  // namespace qv
