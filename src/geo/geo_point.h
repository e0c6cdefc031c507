// Points and rings as the geospatial code holds them: (latitude, longitude) in f64 degrees,
// latitude first. GeoJSON writes [longitude, latitude]; the swap happens where GeoJSON is read.
#pragma once

#include <vector>

namespace qv {

struct GeoPoint {
  double lat = 0.0;
  double lon = 0.0;

  friend bool operator==(const GeoPoint&, const GeoPoint&) = default;
};

// A ring is a list of points; it need not repeat its first point at the end.
using Ring = std::vector<GeoPoint>;

}  // namespace qv
