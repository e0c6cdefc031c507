#include "geo/spatial_grid.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "common/byte_order.h"
#include "geo/geodesic.h"

namespace qv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// A degree of latitude is at least 110.574 km on WGS-84 (along the meridian at the
// equator, where the meridian's radius of curvature a(1 - e²) is least), and a parallel at
// latitude φ has a radius of at least a·cos φ. Bounds below use slightly rounder figures
// on the safe side of these.
constexpr double kKmPerLatDegreeAtLeast = 110.5;
constexpr double kSemiMajorKm = 6378.137;
// Metres per degree of latitude in the nearest-neighbour walk's bounds.
constexpr double kMetresPerLatDegree = 110000.0;
constexpr double kSemiMinorMetres = 6356752.314245179;

double wrap_lon(double lon) { return std::isfinite(lon) ? std::remainder(lon, 360.0) : lon; }

// Lower bounds, in metres, on the ellipsoidal distance from a point at latitude lat to any
// point whose latitude differs by at least g degrees, or whose longitude differs (the short
// way) by at least g degrees. The second maps WGS-84 onto the sphere of radius a, which
// shortens no path by more than b / a; there the nearest such point lies at
// asin(cos β · sin g) (β the reduced latitude, |β| <= |lat|), or at a pole beyond 90°.
double lat_bound(double g) { return kMetresPerLatDegree * g; }
double lon_bound(double g, double lat) {
  const double s = std::cos(lat * kDegToRad) * std::sin(std::min(g, 90.0) * kDegToRad);
  return 0.999 * kSemiMinorMetres * std::asin(std::clamp(s, 0.0, 1.0));
}
// A lower bound on the distance between two points: the same map onto the sphere of radius a
// sends a point to its reduced latitude, so the distance is at least b times the central
// angle between the images. Within 0.34% of the true distance at any range.
double point_bound(double lat, double lon, double plat, double plon) {
  constexpr double kOneMinusF = 0.9966471893352525;
  const double b1 = std::atan(kOneMinusF * std::tan(lat * kDegToRad));
  const double b2 = std::atan(kOneMinusF * std::tan(plat * kDegToRad));
  const double sdb = std::sin((b2 - b1) / 2);
  const double sdl = std::sin(std::remainder(plon - lon, 360.0) * kDegToRad / 2);
  const double h = sdb * sdb + std::cos(b1) * std::cos(b2) * sdl * sdl;
  return 0.9999 * kSemiMinorMetres * 2 * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0)));
}

bool in_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

int64_t total_order_key(double d) {
  if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
  const auto b = std::bit_cast<int64_t>(d);
  return b ^ ((b >> 63) & std::numeric_limits<int64_t>::max());
}

SpatialMeta meta_of(const SpatialMetaValues& v) { return {v[0], v[1], v[2], v[3], v[4], v[5]}; }

}  // namespace

absl::InlinedVector<GeoBox, 3> wrap_query_box(const GeoBox& q) {
  absl::InlinedVector<GeoBox, 3> pieces{q};
  if (q.max_lon - q.min_lon >= 360.0) return pieces;
  if (q.min_lon < -180.0) {
    pieces.push_back({q.min_lat, q.min_lon + 360.0, q.max_lat, std::min(q.max_lon + 360.0, 180.0)});
  }
  if (q.max_lon > 180.0) {
    pieces.push_back(
        {q.min_lat, std::max(q.min_lon - 360.0, -180.0), q.max_lat, q.max_lon - 360.0});
  }
  return pieces;
}

bool box_meets(const SpatialMeta& m, const GeoBox& b) {
  return b.max_lon >= m.bbox_min_lon && b.max_lat >= m.bbox_min_lat &&
         m.bbox_max_lat >= b.min_lat && m.bbox_max_lon >= b.min_lon;
}

bool query_box_meets(const SpatialMeta& m, std::span<const GeoBox> pieces) {
  for (const GeoBox& b : pieces) {
    if (box_meets(m, b)) return true;
  }
  return false;
}

GeoBox radius_query_box(double lat, double lon, double radius_km) {
  lon = wrap_lon(lon);
  const double dlat = radius_km / kKmPerLatDegreeAtLeast;
  GeoBox box{lat - dlat, -180.0, lat + dlat, 180.0};
  if (box.max_lat >= 90.0 || box.min_lat <= -90.0) return box;  // a pole: every longitude
  // Along any path of the circle, the longitude moves at most 1 / (a·cos φ) radians per unit
  // of length, φ being the latitude nearest a pole that the circle reaches.
  const double far_lat = std::max(std::fabs(box.min_lat), std::fabs(box.max_lat));
  const double dlon = radius_km / (kSemiMajorKm * std::cos(far_lat * kDegToRad)) * kRadToDeg;
  if (dlon >= 180.0) return box;
  box.min_lon = lon - dlon;
  box.max_lon = lon + dlon;
  return box;
}

GeoBox arc_box(const SpatialMeta& m) {
  GeoBox b{m.bbox_min_lat, m.bbox_min_lon, m.bbox_max_lat, m.bbox_max_lon};
  const double span = m.bbox_max_lon - m.bbox_min_lon;
  if (!(span > 0.0)) return b;  // one meridian (or a broken box): no bulge
  if (span >= 180.0) {
    b.min_lon = -180.0;
    b.max_lon = 180.0;
    if (b.max_lat > 0.0) b.max_lat = 90.0;
    if (b.min_lat < 0.0) b.min_lat = -90.0;
    return b;
  }
  // An arc between two points at most `span` apart in longitude and at most |φ| from the
  // equator is highest when both lie at φ, span apart: its vertex is at atan(tan φ / cos(span/2)).
  const double c = std::cos(span * kDegToRad / 2.0);
  auto reach = [c](double lat) {
    return std::min(90.0, std::atan(std::tan(lat * kDegToRad) / c) * kRadToDeg);
  };
  if (b.max_lat > 0.0) b.max_lat = std::max(b.max_lat, reach(b.max_lat));
  if (b.min_lat < 0.0) b.min_lat = std::min(b.min_lat, -reach(-b.min_lat));
  return b;
}

bool KnnPairLess::operator()(const KnnPair& a, const KnnPair& b) const {
  const int64_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
  return ka < kb || (ka == kb && a.id < b.id);
}

// ---- building and upkeep ----

int32_t SpatialGrid::cell_index(double coord, double cell_size) {
  const double f = std::floor(coord / cell_size);
  if (std::isnan(f)) return 0;
  if (f <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (f >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(f);
}

std::vector<CellKey> SpatialGrid::cells_for_bbox(const SpatialMeta& m, double size) {
  const int64_t a0 = cell_index(m.bbox_min_lat, size), a1 = cell_index(m.bbox_max_lat, size);
  const int64_t b0 = cell_index(m.bbox_min_lon, size), b1 = cell_index(m.bbox_max_lon, size);
  const int64_t rows = a1 - a0 + 1, cols = b1 - b0 + 1;
  std::vector<CellKey> keys;
  if (rows <= 0 || cols <= 0 || rows > kMaxCellsPerBox || cols > kMaxCellsPerBox ||
      rows * cols > kMaxCellsPerBox) {
    // A box this large (or inverted) is filed under its centroid's cell.
    keys.push_back({cell_index(m.centroid_lat, size), cell_index(m.centroid_lon, size)});
    return keys;
  }
  keys.reserve(static_cast<size_t>(rows * cols));
  for (int64_t a = a0; a <= a1; ++a) {
    for (int64_t b = b0; b <= b1; ++b) {
      keys.push_back({static_cast<int32_t>(a), static_cast<int32_t>(b)});
    }
  }
  return keys;
}

SpatialGrid SpatialGrid::build(std::span<const SpatialEntry> entries) {
  SpatialGrid grid;
  if (entries.empty()) return grid;
  double min_lat = kInf, max_lat = -kInf, min_lon = kInf, max_lon = -kInf;
  bool any_lat = false, any_lon = false;
  for (const auto& [id, m] : entries) {
    // An unknown summary's box spans the globe: sized by it, every cell would be as large as
    // cells get.
    if (is_unknown_spatial_meta(m)) continue;
    for (double v : {m.bbox_min_lat, m.bbox_max_lat}) any_lat |= !std::isnan(v);
    for (double v : {m.bbox_min_lon, m.bbox_max_lon}) any_lon |= !std::isnan(v);
    min_lat = std::fmin(min_lat, m.bbox_min_lat);
    max_lat = std::fmax(max_lat, m.bbox_max_lat);
    min_lon = std::fmin(min_lon, m.bbox_min_lon);
    max_lon = std::fmax(max_lon, m.bbox_max_lon);
  }
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double lat_extent = any_lat ? max_lat - min_lat : kNaN;
  const double lon_extent = any_lon ? max_lon - min_lon : kNaN;
  const double extent = std::fmax(lat_extent, lon_extent);
  const double n = static_cast<double>(entries.size());
  double size = extent / std::max(std::sqrt(n * 0.25), 1.0);
  if (size < 0.0005) size = 0.0005;  // comparisons with NaN fail: a NaN size stays NaN
  if (size > 1.0) size = 1.0;
  grid.cell_size_ = size;
  grid.entries_.reserve(entries.size());
  for (const auto& [id, m] : entries) {
    grid.insert(id, m);
    grid.store_entry(id, m);
  }
  return grid;
}

void SpatialGrid::widen_key_extent(CellKey key) {
  min_lat_key_ = std::min<int64_t>(min_lat_key_, key.lat);
  max_lat_key_ = std::max<int64_t>(max_lat_key_, key.lat);
  min_lon_key_ = std::min<int64_t>(min_lon_key_, key.lon);
  max_lon_key_ = std::max<int64_t>(max_lon_key_, key.lon);
}

bool SpatialGrid::spans_too_many_cells(const SpatialMeta& m, double size) {
  const int64_t rows =
      int64_t{cell_index(m.bbox_max_lat, size)} - cell_index(m.bbox_min_lat, size) + 1;
  const int64_t cols =
      int64_t{cell_index(m.bbox_max_lon, size)} - cell_index(m.bbox_min_lon, size) + 1;
  return rows > kMaxCellsPerBox || cols > kMaxCellsPerBox || rows * cols > kMaxCellsPerBox;
}

uint64_t SpatialGrid::next_serial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void SpatialGrid::log_write(uint64_t id) {
  if (!watching_) return;
  if (written_.size() >= kMaxLoggedWrites) {
    log_base_ += written_.size();
    written_.clear();
  }
  written_.push_back(id);
}

std::span<const uint64_t> SpatialGrid::writes_since(uint64_t pos) const {
  if (pos < log_base_ || pos >= writes_end()) return {};
  return std::span<const uint64_t>(written_).subspan(static_cast<size_t>(pos - log_base_));
}

void SpatialGrid::forget_writes_before(uint64_t pos) const {
  if (pos <= log_base_) return;
  const auto n = static_cast<size_t>(std::min<uint64_t>(pos - log_base_, written_.size()));
  written_.erase(written_.begin(), written_.begin() + static_cast<std::ptrdiff_t>(n));
  log_base_ += n;
}

void SpatialGrid::insert(uint64_t id, const SpatialMeta& meta) {
  log_write(id);
  auto& placed = placements_[id];
  for (const CellKey& key : cells_for_bbox(meta, cell_size_)) {
    cells_[key].push_back(id);
    placed.push_back(key);
    widen_key_extent(key);
  }
  if (spans_too_many_cells(meta, cell_size_)) oversized_.insert(id);
}

void SpatialGrid::note_box(uint64_t id, const SpatialMeta& m) {
  const bool on_globe = m.bbox_min_lat >= -90.0 && m.bbox_min_lat <= m.bbox_max_lat &&
                        m.bbox_max_lat <= 90.0 && m.bbox_min_lon >= -180.0 &&
                        m.bbox_min_lon <= m.bbox_max_lon && m.bbox_max_lon <= 180.0;
  if (!on_globe) off_globe_ = true;  // NaN fails every comparison above
  // A box whose arcs reach far past it (a wide polygon) is listed apart rather than widening
  // every radius query by its reach.
  constexpr double kListedApartPast = 0.1;  // degrees of latitude
  const GeoBox arcs = arc_box(m);
  const double overhang =
      std::fmax(arcs.max_lat - m.bbox_max_lat, m.bbox_min_lat - arcs.min_lat);
  if (arcs.min_lon > m.bbox_min_lon || arcs.max_lon < m.bbox_max_lon ||
      overhang > kListedApartPast) {
    arc_wide_.insert(id);
  } else {
    arc_overhang_ = std::fmax(arc_overhang_, overhang);
  }
}

void SpatialGrid::store_entry(uint64_t id, const SpatialMeta& meta) {
  note_box(id, meta);
  entries_[id] = meta;
  if (file_ && file_->entry(id)) file_shadowed_.insert(id);
}

void SpatialGrid::remove(uint64_t id) {
  log_write(id);
  // Every put asks; a grid over documents without geometry has nothing to look up.
  if (placements_.empty() && oversized_.empty() && entries_.empty() && ring_cache_.empty() &&
      !file_) {
    return;
  }
  if (auto it = placements_.find(id); it != placements_.end()) {
    for (const CellKey& key : it->second) {
      auto cell = cells_.find(key);
      if (cell == cells_.end()) continue;  // already emptied by an earlier occurrence
      std::erase(cell->second, id);
      if (cell->second.empty()) cells_.erase(cell);
    }
    placements_.erase(it);
  }
  oversized_.erase(id);
  entries_.erase(id);
  // The document changed or went: its rings no longer describe it.
  ring_cache_.erase(id);
  if (file_ && file_->entry(id)) file_shadowed_.insert(id);
}

void SpatialGrid::overlay_entries(std::span<const SpatialEntry> entries) {
  for (const auto& [id, m] : entries) {
    if (file_ && file_->entry(id)) continue;
    insert(id, m);
    store_entry(id, m);
  }
}

// ---- lookups ----

std::optional<SpatialMeta> SpatialGrid::entry(uint64_t id) const {
  if (auto it = entries_.find(id); it != entries_.end()) return it->second;
  if (!file_ || file_shadowed_.contains(id)) return std::nullopt;
  if (auto v = file_->entry(id)) return meta_of(*v);
  return std::nullopt;
}

uint64_t SpatialGrid::entry_count() const {
  uint64_t n = entries_.size();
  if (file_) n += file_->entry_count - file_shadowed_.size();
  return n;
}

template <typename Fn>
void SpatialGrid::for_each_entry(Fn&& fn) const {
  for (const auto& [id, m] : entries_) fn(id, m);
  if (!file_) return;
  const uint8_t* rec = file_->bytes.data() + file_->entries_offset;
  for (uint64_t i = 0; i < file_->entry_count; ++i, rec += kGridEntrySize) {
    const uint64_t id = load_u64_le(rec);
    if (file_shadowed_.contains(id)) continue;
    SpatialMetaValues v;
    for (size_t k = 0; k < 6; ++k) v[k] = load_f64_le(rec + 8 + 8 * k);
    fn(id, meta_of(v));
  }
}

std::vector<SpatialEntry> SpatialGrid::all_entries() const {
  std::vector<SpatialEntry> out;
  out.reserve(entry_count());
  for_each_entry([&](uint64_t id, const SpatialMeta& m) { out.emplace_back(id, m); });
  return out;
}

template <typename Fn>
void SpatialGrid::for_each_cell_id(CellKey key, Fn&& fn) const {
  if (file_) {
    if (auto ids = file_->cell_lookup(key.lat, key.lon)) {
      for (uint64_t id : *ids) fn(id);
    }
  }
  if (auto it = cells_.find(key); it != cells_.end()) {
    for (uint64_t id : it->second) fn(id);
  }
}

std::optional<std::vector<uint64_t>> SpatialGrid::cell_ids(CellKey key) const {
  std::optional<std::vector<uint64_t>> out;
  if (file_) out = file_->cell_lookup(key.lat, key.lon);
  if (auto it = cells_.find(key); it != cells_.end()) {
    if (!out) out.emplace();
    out->insert(out->end(), it->second.begin(), it->second.end());
  }
  return out;
}

// ---- queries ----

std::vector<uint64_t> SpatialGrid::query_box(double min_lat, double min_lon, double max_lat,
                                             double max_lon) const {
  const auto pieces = wrap_query_box({min_lat, min_lon, max_lat, max_lon});
  std::vector<uint64_t> out;

  // Cells to visit, counted in floating point: a whole-globe box at the finest cells is
  // hundreds of billions of them, and then scanning the entries is far cheaper.
  double cells = 0.0;
  for (const GeoBox& b : pieces) {
    const int64_t a0 = cell_index(b.min_lat, cell_size_), a1 = cell_index(b.max_lat, cell_size_);
    const int64_t b0 = cell_index(b.min_lon, cell_size_), b1 = cell_index(b.max_lon, cell_size_);
    if (a1 >= a0 && b1 >= b0) {
      cells += static_cast<double>(a1 - a0 + 1) * static_cast<double>(b1 - b0 + 1);
    }
  }
  if (cells == 0.0) return out;
  if (cells > static_cast<double>(entry_count())) {
    for_each_entry([&](uint64_t id, const SpatialMeta& m) {
      if (query_box_meets(m, pieces)) out.push_back(id);
    });
    return out;
  }

  absl::flat_hash_set<uint64_t> seen;
  auto consider = [&](uint64_t id) {
    if (!seen.insert(id).second) return;
    if (auto m = entry(id); m && query_box_meets(*m, pieces)) out.push_back(id);
  };
  // A cell strictly inside the query's cell range lies inside the query box, and every box
  // filed in it reaches into it (an oversized one holds the centroid that placed it there),
  // so it meets the query without its entry being read; cell indices are monotone in the
  // coordinate, which keeps this exact in floating point. Only well-formed boxes can be
  // trusted so, and a file's id removed since the load is still listed in its cell.
  const bool trust_cells = !off_globe_;
  auto take = [&](uint64_t id) {
    // The file's cell may list a removed or moved id where it no longer is: its current
    // entry decides, as anywhere else.
    if (file_ && file_shadowed_.contains(id)) return consider(id);
    if (seen.insert(id).second) out.push_back(id);
  };
  for (const GeoBox& b : pieces) {
    const int64_t a0 = cell_index(b.min_lat, cell_size_), a1 = cell_index(b.max_lat, cell_size_);
    const int64_t b0 = cell_index(b.min_lon, cell_size_), b1 = cell_index(b.max_lon, cell_size_);
    for (int64_t a = a0; a <= a1; ++a) {
      for (int64_t c = b0; c <= b1; ++c) {
        const CellKey key{static_cast<int32_t>(a), static_cast<int32_t>(c)};
        if (trust_cells && a0 < a && a < a1 && b0 < c && c < b1) {
          for_each_cell_id(key, take);
        } else {
          for_each_cell_id(key, consider);
        }
      }
    }
  }
  for (uint64_t id : oversized_) consider(id);
  for (uint64_t id : file_oversized_) consider(id);
  return out;
}

std::vector<uint64_t> SpatialGrid::query_radius(double lat, double lon, double radius_km) const {
  const GeoBox b = radius_query_box(lat, lon, radius_km);
  return query_box(b.min_lat, b.min_lon, b.max_lat, b.max_lon);
}

std::vector<uint64_t> SpatialGrid::query_arc_radius(double lat, double lon,
                                                    double radius_km) const {
  const GeoBox b = radius_query_box(lat, lon, radius_km);
  if (arc_overhang_ == 0.0 && arc_wide_.empty()) {
    return query_box(b.min_lat, b.min_lon, b.max_lat, b.max_lon);
  }
  // Every box whose arcs reach the radius box lies within the overhang of it in latitude;
  // those found so are kept when their arcs' box meets it.
  std::vector<uint64_t> out = query_box(b.min_lat - arc_overhang_, b.min_lon,
                                        b.max_lat + arc_overhang_, b.max_lon);
  const auto pieces = wrap_query_box(b);
  auto arcs_meet = [&](uint64_t id) {
    const std::optional<SpatialMeta> m = entry(id);
    if (!m) return false;
    const GeoBox a = arc_box(*m);
    return query_box_meets({0, 0, a.min_lat, a.min_lon, a.max_lat, a.max_lon}, pieces);
  };
  std::erase_if(out, [&](uint64_t id) { return !arcs_meet(id); });
  absl::flat_hash_set<uint64_t> seen(out.begin(), out.end());
  for (uint64_t id : arc_wide_) {
    if (!seen.contains(id) && arcs_meet(id)) out.push_back(id);
  }
  return out;
}

std::vector<uint64_t> SpatialGrid::query_point(double lat, double lon) const {
  std::vector<uint64_t> out;
  absl::flat_hash_set<uint64_t> seen;
  auto consider = [&](uint64_t id) {
    if (!seen.insert(id).second) return;
    auto m = entry(id);
    if (m && m->bbox_max_lon >= lon && lon >= m->bbox_min_lon && m->bbox_min_lat <= lat &&
        lat <= m->bbox_max_lat) {
      out.push_back(id);
    }
  };
  const int64_t la = cell_index(lat, cell_size_), lo = cell_index(lon, cell_size_);
  for (int64_t i = -1; i <= 1; ++i) {
    for (int64_t j = -1; j <= 1; ++j) {
      if (!in_i32(la + i) || !in_i32(lo + j)) continue;
      for_each_cell_id({static_cast<int32_t>(la + i), static_cast<int32_t>(lo + j)}, consider);
    }
  }
  for (uint64_t id : oversized_) consider(id);
  for (uint64_t id : file_oversized_) consider(id);
  return out;
}

// ---- ring cache ----

void SpatialGrid::set_cached_rings(uint64_t id, std::vector<std::vector<Ring>> polygons) {
  ring_cache_[id] = std::move(polygons);
}

uint8_t SpatialGrid::cached_rings_contain(uint64_t id, double lat, double lon) const {
  auto it = ring_cache_.find(id);
  if (it == ring_cache_.end()) return 2;
  for (const std::vector<Ring>& rings : it->second) {
    if (point_in_polygon(rings, lat, lon)) return 1;
  }
  return 0;
}

// ---- nearest neighbours ----

void SpatialGrid::knn_visit_cell(KnnSearch& s, int64_t lat_cell, int64_t lon_cell, KnnHeap& heap,
                                 uint64_t& visited) const {
  if (s.k == 0 || !in_i32(lat_cell) || !in_i32(lon_cell)) return;
  for_each_cell_id(
      {static_cast<int32_t>(lat_cell), static_cast<int32_t>(lon_cell)}, [&](uint64_t id) {
        if (s.accounted.contains(id)) return;
        const auto m = entry(id);
        if (!m) return;
        s.accounted.insert(id);
        ++visited;
        // Farther than the k-th best for sure: no need to measure it.
        if (point_bound(s.lat, s.lon, m->centroid_lat, m->centroid_lon) > s.kth_distance) {
          return;
        }
        heap.push({vincenty_distance(s.lat, s.lon, m->centroid_lat, m->centroid_lon), id});
        if (heap.size() > s.k) heap.pop();
        if (heap.size() == s.k) s.kth_distance = heap.top().distance;
      });
}

void SpatialGrid::visit_with_wrap(KnnSearch& s, int64_t i, int64_t j, KnnHeap& heap,
                                  uint64_t& visited) const {
  if (i < min_lat_key_ || i > max_lat_key_) return;
  if (j >= min_lon_key_ && j <= max_lon_key_) knn_visit_cell(s, i, j, heap, visited);
  // The same stretch of longitude one turn of the globe east and west: cells across the
  // antimeridian are neighbours too. They need not line up with this cell, so every cell
  // overlapping the shifted stretch is visited (the accounted set absorbs repeats).
  const double x0 = static_cast<double>(j) * cell_size_, x1 = x0 + cell_size_;
  for (double shift : {-360.0, 360.0}) {
    const int64_t j0 = std::max<int64_t>(cell_index(x0 + shift, cell_size_) - 1L, min_lon_key_);
    const int64_t j1 = std::min<int64_t>(cell_index(x1 + shift, cell_size_) + 1L, max_lon_key_);
    for (int64_t jj = j0; jj <= j1; ++jj) {
      if (jj != j) knn_visit_cell(s, i, jj, heap, visited);
    }
  }
}

std::vector<KnnPair> SpatialGrid::knn_search(double lat, double lon, uint64_t k) const {
  KnnSearch s{*this, lat, lon, k, kInf, {}};
  // Cells and ring borders from the longitude brought into [-180, 180]; distances from the
  // point as given.
  const double wlon = wrap_lon(lon);
  const uint64_t total = entry_count();
  if (k == 0 || total == 0) return {};
  KnnHeap heap;
  uint64_t visited = 0;

  const bool walkable = std::isfinite(s.lat) && std::isfinite(wlon) && std::isfinite(cell_size_) &&
                        min_lat_key_ <= max_lat_key_;
  const int64_t la = cell_index(s.lat, cell_size_), lo = cell_index(wlon, cell_size_);
  // Walking more cells than there are entries costs more than measuring every entry.
  const uint64_t cell_budget = total + 1024;
  uint64_t cells_walked = 0;
  bool settled = false;  // nothing unseen can enter the k best
  for (int64_t r = 0; walkable && r <= kLastKnnRing && cells_walked <= cell_budget; ++r) {
    cells_walked += r == 0 ? 1 : 8 * static_cast<uint64_t>(r);
    if (r == 0) {
      visit_with_wrap(s, la, lo, heap, visited);
    } else {
      const bool rows_occupied = (la - r >= min_lat_key_ && la - r <= max_lat_key_) ||
                                 (la + r >= min_lat_key_ && la + r <= max_lat_key_);
      for (int64_t j = lo - r; rows_occupied && j <= lo + r; ++j) {
        visit_with_wrap(s, la - r, j, heap, visited);
        visit_with_wrap(s, la + r, j, heap, visited);
      }
      const int64_t i0 = std::max(la - r + 1, min_lat_key_);
      const int64_t i1 = std::min(la + r - 1, max_lat_key_);
      for (int64_t i = i0; i <= i1; ++i) {
        visit_with_wrap(s, i, lo - r, heap, visited);
        visit_with_wrap(s, i, lo + r, heap, visited);
      }
    }
    if (visited >= total) {
      settled = true;
      break;
    }
    const bool lat_covered = la - r <= min_lat_key_ && la + r >= max_lat_key_;
    const bool lon_covered = lo - r <= min_lon_key_ && lo + r >= max_lon_key_;
    if (lat_covered && lon_covered) break;  // every occupied cell has been visited
    if (heap.size() == k) {
      // Whatever lies outside the rings walked is at least this far away.
      const double lat_lo = static_cast<double>(la - r) * cell_size_;
      const double lat_hi = static_cast<double>(la + r + 1) * cell_size_;
      const double lon_lo = static_cast<double>(lo - r) * cell_size_;
      const double lon_hi = static_cast<double>(lo + r + 1) * cell_size_;
      const double lat_lb =
          lat_covered ? kInf : lat_bound(std::max(0.0, std::min(s.lat - lat_lo, lat_hi - s.lat)));
      double lon_lb = kInf;
      if (!lon_covered) {
        lon_lb = lon_hi - lon_lo >= 360.0
                     ? 0.0
                     : lon_bound(std::max(0.0, std::min(wlon - lon_lo, lon_hi - wlon)), s.lat);
      }
      if (heap.top().distance < std::min(lat_lb, lon_lb)) {
        settled = true;
        break;
      }
    }
  }

  // Past the last ring or the budget (a collection far from the point, or a point the rings
  // cannot bound), the entries not yet seen are measured one by one.
  if (!settled) {
    for_each_entry([&](uint64_t id, const SpatialMeta& m) {
      if (s.accounted.contains(id)) return;
      if (heap.size() == k &&
          point_bound(s.lat, s.lon, m.centroid_lat, m.centroid_lon) > heap.top().distance) {
        return;
      }
      heap.push({vincenty_distance(s.lat, s.lon, m.centroid_lat, m.centroid_lon), id});
      if (heap.size() > k) heap.pop();
    });
  }

  std::vector<KnnPair> out(heap.size());
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = heap.top();
    heap.pop();
  }
  return out;
}

}  // namespace qv
