// The spatial grid: a uniform grid of square cells, in degrees, over which each document's
// bounding box is registered. The spatial steps take their candidates from its box, radius
// and point queries and its nearest-neighbour walk; the core keeps it current on every
// write. A grid may sit over a mapped "spatialgrid.bin" (spatial_grid_file.h), read in
// place, with everything written since the load held in memory on top of it.
//
// The core drives it — Database::rebuild_spatial_grid (build, then set_cached_rings from
// each document's polygons), apply_put and batch undo (remove, then insert and
// store_entry when the new document has a SpatialMeta), apply_remove (remove) — and the
// executor's spatial steps call the queries.
// The nearest-neighbour shortcut of a collection scan (exec/nearest_seed.h) takes its
// first radius from knn_search and its candidates from query_radius, on a grid of the
// collection's own boxes that Database::collection_grid derives from this one and keeps
// current through its log of written ids.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geo/geo_point.h"
#include "geo/spatial_meta.h"
#include "storage/spatialstore.h"

namespace qv {

// A cell: (floor(lat / cell size), floor(lon / cell size)), each saturated to i32.
struct CellKey {
  int32_t lat = 0;
  int32_t lon = 0;

  friend auto operator<=>(const CellKey&, const CellKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const CellKey& k) {
    return H::combine(std::move(h), k.lat, k.lon);
  }
};

using SpatialEntry = std::pair<uint64_t, SpatialMeta>;

// A closed box in degrees.
struct GeoBox {
  double min_lat = 0.0;
  double min_lon = 0.0;
  double max_lat = 0.0;
  double max_lon = 0.0;
};

// The boxes a query box stands for: the box itself and, where it reaches past ±180°, the
// overhanging part moved by 360° to the other side of the antimeridian. A box 360° wide or
// more already spans every longitude and is not split.
absl::InlinedVector<GeoBox, 3> wrap_query_box(const GeoBox& query);

// True when the closed boxes meet (touching counts).
bool box_meets(const SpatialMeta& m, const GeoBox& box);

// True when the box meets any of the pieces of the wrapped query. The grid's box queries
// answer exactly this, so a scan without a grid uses it to give the same answer.
bool query_box_meets(const SpatialMeta& m, std::span<const GeoBox> pieces);

// A box sure to hold every point within radius_km of (lat, lon) on WGS-84: latitude by the
// shortest degree of a meridian, longitude by the narrowest parallel the circle reaches, and
// every longitude once the circle reaches a pole. Its longitudes may reach past ±180°.
GeoBox radius_query_box(double lat, double lon, double radius_km);

// The box that holds every great-circle arc between two points of the meta's box. A polygon's
// distance is measured to such arcs, and an arc bulges poleward past its end points (a 4°
// east-west edge at 46° N by about 2 km), so a radius that misses the vertices' box may still
// reach an edge. Longitudes stay within the box while it spans less than 180°; past that an
// arc may take the other way round or cross a pole, and the box is every longitude.
GeoBox arc_box(const SpatialMeta& m);

// One candidate of a nearest-neighbour search: metres from the query point to the entry's
// centroid, and the id.
struct KnnPair {
  double distance = 0.0;
  uint64_t id = 0;
};

// Distance under the IEEE total order, then id. A NaN distance, whatever its sign bit,
// counts as the greatest, so a broken centroid is never the nearest.
struct KnnPairLess {
  bool operator()(const KnnPair& a, const KnnPair& b) const;
};

// A max-heap: its top is the greatest of the pairs it keeps.
using KnnHeap = std::priority_queue<KnnPair, std::vector<KnnPair>, KnnPairLess>;

class SpatialGrid;

// The state of one k-nearest search, threaded through knn_visit_cell.
struct KnnSearch {
  const SpatialGrid& grid;
  double lat = 0.0;
  double lon = 0.0;
  uint64_t k = 0;
  // The k-th best distance once the heap holds k pairs, +inf before.
  double kth_distance = std::numeric_limits<double>::infinity();
  // Ids already offered to the heap, or proven farther than kth_distance: each id counts
  // once, however many cells list it.
  absl::flat_hash_set<uint64_t> accounted;
};

class SpatialGrid {
 public:
  // A box covering more cells than this is registered in its centroid's cell only, and kept
  // on the oversized list that every query scans.
  static constexpr int64_t kMaxCellsPerBox = 10000;
  // The nearest-neighbour walk visits rings 0 to this one, then scans what is left.
  static constexpr int64_t kLastKnnRing = 2001;

  // An empty grid with cells of 0.01°.
  SpatialGrid() = default;
  SpatialGrid(SpatialGrid&&) = default;
  SpatialGrid& operator=(SpatialGrid&&) = default;

  // A grid over the entries, with cells sized so that the longer side of their extent
  // spans about sqrt(n / 4) cells, kept within [0.0005°, 1°]. Ids keep the given order
  // within each cell.
  static SpatialGrid build(std::span<const SpatialEntry> entries);

  // floor(coord / cell_size) saturated to i32; NaN gives 0.
  static int32_t cell_index(double coord, double cell_size);

  // The cells of the meta's box, latitude rows outer, both ascending; the centroid's cell
  // alone when that would be more than kMaxCellsPerBox cells (or none, for a box whose
  // minimum lies above its maximum).
  static std::vector<CellKey> cells_for_bbox(const SpatialMeta& meta, double cell_size);

  double cell_size() const { return cell_size_; }

  // Registers the id in the cells of the box. Ids are not deduplicated. The entry itself is
  // recorded by store_entry.
  void insert(uint64_t id, const SpatialMeta& meta);
  void store_entry(uint64_t id, const SpatialMeta& meta);

  // Unregisters the id from every cell it was inserted into, and drops its entry and its
  // cached rings. An id the file knows is hidden from then on, unless inserted again.
  void remove(uint64_t id);

  // The in-memory part over a loaded file: each (id, meta) whose id has no entry in the
  // file is inserted and stored. Ids the file knows are taken from the file only.
  void overlay_entries(std::span<const SpatialEntry> entries);

  // The id's entry: the in-memory one, else the file's unless removed since, else none.
  std::optional<SpatialMeta> entry(uint64_t id) const;
  // The number of distinct ids that have an entry.
  uint64_t entry_count() const;
  // Every (id, meta) with an entry, in no particular order.
  std::vector<SpatialEntry> all_entries() const;
  bool has_file() const { return file_.has_value(); }
  // True when every entry ever stored (file included, removed ones too) had a box inside
  // latitudes [-90, 90] and longitudes [-180, 180], with min <= max and no NaN. Only then
  // does a box that misses a radius box prove its geometry farther than the radius: the
  // distance formulas read a longitude of 370 as 10, a latitude of 95 as 85 across the pole.
  bool boxes_on_globe() const { return !off_globe_; }

  // The file's ids for the cell followed by the in-memory ones; none when neither has it.
  std::optional<std::vector<uint64_t>> cell_ids(CellKey key) const;

  // Ids whose boxes meet the closed query box, each once. Wraps at the antimeridian; scans
  // the entries instead of the cells when the box covers more cells than there are entries.
  std::vector<uint64_t> query_box(double min_lat, double min_lon, double max_lat,
                                  double max_lon) const;
  // Candidates for the points within radius_km of (lat, lon): a superset the caller
  // filters by exact distance.
  std::vector<uint64_t> query_radius(double lat, double lon, double radius_km) const;
  // Candidates for the polygons whose edges come within radius_km of (lat, lon): the ids whose
  // arc_box meets the radius box, a superset of query_radius's.
  std::vector<uint64_t> query_arc_radius(double lat, double lon, double radius_km) const;
  // Ids whose boxes contain the point (edges included).
  std::vector<uint64_t> query_point(double lat, double lon) const;

  // The polygons of a document, each its outer ring then its holes, kept so that containment
  // tests need not re-read it.
  void set_cached_rings(uint64_t id, std::vector<std::vector<Ring>> polygons);
  // 1 when a cached polygon holds the point in its outer ring and in none of its holes, 0
  // when none does, 2 when nothing is cached for the id.
  uint8_t cached_rings_contain(uint64_t id, double lat, double lon) const;

  // One cell of a k-nearest search: offers each id of the cell not yet accounted for,
  // keeping the k smallest pairs in the heap; an id whose centroid is provably farther than
  // the current k-th distance is counted without computing its distance. visited counts
  // the ids accounted for.
  void knn_visit_cell(KnnSearch& search, int64_t lat_cell, int64_t lon_cell, KnnHeap& heap,
                      uint64_t& visited) const;

  // The k entries whose centroids lie nearest (Vincenty) to (lat, lon), nearest first, ties
  // by id. Walks square rings of cells around the point, wrapping at the antimeridian, and
  // stops once nothing outside the rings walked can come nearer; after the last ring, once
  // the rings cover every occupied cell, or once it has walked more cells than there are
  // entries, it measures the entries not yet seen.
  std::vector<KnnPair> knn_search(double lat, double lon, uint64_t k) const;

  // A number no other grid of this process has, kept through moves: what was derived from
  // one grid (the collection grids, core/collection_grids.cpp) is known not to describe a
  // grid built or loaded since.
  uint64_t serial() const { return serial_; }
  // The ids passed to insert or remove since watch_writes was first called, in order and
  // numbered from 0 on, so that what is derived from the grid can catch up with the writes.
  // Past kMaxLoggedWrites the oldest part is forgotten: a reader that had not taken it finds
  // writes_from() beyond its place and starts over. The watchers call these under their own
  // lock; writes never run beside a read.
  static constexpr size_t kMaxLoggedWrites = size_t{1} << 20;
  void watch_writes() const { watching_ = true; }
  uint64_t writes_from() const { return log_base_; }
  uint64_t writes_end() const { return log_base_ + written_.size(); }
  // The ids logged from `pos` (at least writes_from()) on.
  std::span<const uint64_t> writes_since(uint64_t pos) const;
  // Drops the ids logged before `pos`, which every watcher has taken.
  void forget_writes_before(uint64_t pos) const;

  // Appends the image of "spatialgrid.bin" (spatial_grid_file.cpp). A grid over a file is
  // written as a grid freshly built from all its entries, so nothing of the file is lost.
  void write(std::string& out) const;

 private:
  friend std::optional<SpatialGrid> install_spatial_grid_file(std::shared_ptr<const void> owner,
                                                              std::span<const uint8_t> bytes);

  // More than kMaxCellsPerBox cells at this cell size.
  static bool spans_too_many_cells(const SpatialMeta& meta, double cell_size);
  // Calls fn(id) for every id the cell lists, the file's first.
  template <typename Fn>
  void for_each_cell_id(CellKey key, Fn&& fn) const;
  // Calls fn(id, meta) for every id with an entry.
  template <typename Fn>
  void for_each_entry(Fn&& fn) const;
  void widen_key_extent(CellKey key);
  void note_box(uint64_t id, const SpatialMeta& meta);
  void log_write(uint64_t id);
  static uint64_t next_serial();
  void visit_with_wrap(KnnSearch& search, int64_t lat_cell, int64_t lon_cell, KnnHeap& heap,
                       uint64_t& visited) const;

  uint64_t serial_ = next_serial();
  double cell_size_ = 0.01;
  absl::flat_hash_map<uint64_t, SpatialMeta> entries_;
  absl::flat_hash_map<CellKey, std::vector<uint64_t>> cells_;
  // Where each in-memory id was registered, so that remove finds every occurrence.
  absl::flat_hash_map<uint64_t, absl::InlinedVector<CellKey, 1>> placements_;
  absl::flat_hash_set<uint64_t> oversized_;
  absl::flat_hash_map<uint64_t, std::vector<std::vector<Ring>>> ring_cache_;

  // The loaded file: its bytes' owner, the view, its oversized ids, and the ids of the file
  // removed or stored anew since the load (their file entries no longer count).
  std::shared_ptr<const void> file_owner_;
  std::optional<SpatialGridFile> file_;
  std::vector<uint64_t> file_oversized_;
  absl::flat_hash_set<uint64_t> file_shadowed_;

  // The least and greatest cell indices ever registered, file included (never shrinks).
  int64_t min_lat_key_ = std::numeric_limits<int64_t>::max();
  int64_t max_lat_key_ = std::numeric_limits<int64_t>::min();
  int64_t min_lon_key_ = std::numeric_limits<int64_t>::max();
  int64_t max_lon_key_ = std::numeric_limits<int64_t>::min();
  // Sticky, like the key extent: set once an entry off the globe was stored.
  bool off_globe_ = false;
  // The most any stored box's arc_box reaches past it in latitude (sticky), and the ids whose
  // arc_box reaches farther or takes every longitude, which every radius query meets apart
  // (file entries included; a removed id has no entry and is passed over).
  double arc_overhang_ = 0.0;
  absl::flat_hash_set<uint64_t> arc_wide_;

  mutable bool watching_ = false;
  mutable uint64_t log_base_ = 0;
  mutable std::vector<uint64_t> written_;
};

}  // namespace qv
