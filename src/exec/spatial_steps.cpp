#include "exec/spatial_steps.h"

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/seahash.h"
#include "core/database.h"
#include "geo/geodesic.h"
#include "geo/geojson.h"
#include "geo/measures.h"
#include "geo/spatial_grid.h"

namespace qv {
namespace {

// Candidate boxes are 1% wider than the radius; the exact tests decide.
constexpr double kRadiusMargin = 1.01;

double radius_km(double metres) { return metres / 1000.0 * kRadiusMargin; }

// A grid entry that a damaged file could hold (NaN, or a minimum above its maximum) is no
// entry: the document decides.
std::optional<SpatialMeta> usable_entry(const SpatialGrid& grid, uint64_t id) {
  std::optional<SpatialMeta> m = grid.entry(id);
  if (!m) return std::nullopt;
  const bool ordered = m->bbox_min_lat <= m->bbox_max_lat && m->bbox_min_lon <= m->bbox_max_lon;
  const bool finite = std::isfinite(m->centroid_lat) && std::isfinite(m->centroid_lon);
  if (!ordered || !finite) return std::nullopt;
  return m;
}

std::vector<GeoPoint> to_points(const Polygon& polygon) {
  std::vector<GeoPoint> out;
  out.reserve(polygon.size());
  for (const auto& [lat, lon] : polygon) out.push_back(GeoPoint{lat, lon});
  return out;
}

// The box over the points, NaN coordinates left out; inverted when nothing is left.
GeoBox points_box(std::span<const GeoPoint> points) {
  constexpr double kMax = std::numeric_limits<double>::max();
  GeoBox b{kMax, kMax, -kMax, -kMax};
  for (const GeoPoint& p : points) {
    if (!std::isnan(p.lat)) {
      b.min_lat = std::min(b.min_lat, p.lat);
      b.max_lat = std::max(b.max_lat, p.lat);
    }
    if (!std::isnan(p.lon)) {
      b.min_lon = std::min(b.min_lon, p.lon);
      b.max_lon = std::max(b.max_lon, p.lon);
    }
  }
  return b;
}

bool inverted(const GeoBox& b) { return !(b.min_lat <= b.max_lat && b.min_lon <= b.max_lon); }

// ---- document tests: the answer without a grid ----

}  // namespace

bool document_within_distance(const JsonValue& doc, double lat, double lon, double d,
                              GeoColumns geo) {
  const JsonValue* g = find_geometry(doc, geo);
  if (g == nullptr) return false;
  std::optional<SpatialMeta> m = compute_spatial_meta(doc, geo);
  if (!m) return false;
  // A geometry of one repeated position is that point, whatever its type: the grid judges
  // such a box by that point alone, and a polygon collapsed to a point (or one whose only
  // positions are a malformed ring's) must not answer otherwise without the grid.
  const bool one_point = m->bbox_min_lat == m->bbox_max_lat && m->bbox_min_lon == m->bbox_max_lon;
  if (one_point) {
    return vincenty_distance(m->bbox_min_lat, m->bbox_min_lon, lat, lon) <= d;
  }
  // Anything else is as far as ST_DISTANCE says, so that the two never disagree at the edge
  // of a radius.
  return found_within_distance(*g, lat, lon, d);
}

namespace {

bool distance_document(const JsonValue& doc, const Step::StDistance& s, GeoColumns geo) {
  const JsonValue* v = member_geometry(doc, s.field, geo);
  if (v == nullptr) return false;
  std::optional<double> dist = found_distance(*v, s.lat, s.lon);
  return dist && s.max_distance_m > *dist;
}

bool measure_document(const JsonValue& doc, const Step& step) {
  if (!doc.is_object()) return false;
  if (const Step::StLength* s = step.get_if<Step::StLength>()) {
    const JsonValue* v = doc.get(s->field);
    return v != nullptr && geometry_length(*v) > s->min_length_m;
  }
  if (const Step::StPerimeter* s = step.get_if<Step::StPerimeter>()) {
    const JsonValue* v = doc.get(s->field);
    if (v == nullptr) return false;
    std::optional<double> p = geometry_perimeter(*v);
    return p && *p > s->min_perimeter_m;
  }
  const Step::StArea& s = *step.get_if<Step::StArea>();
  const JsonValue* v = doc.get(s.field);
  if (v == nullptr) return false;
  std::optional<double> a = geometry_area(*v);
  return a && *a > s.min_area_m2;
}

// ---- the run of one step ----

// Keeps, in order, the ids of `ids` that pass `test`, each read document released before the
// next is read.
template <class Test>
void keep_if(std::vector<uint64_t>& ids, Test&& test) {
  size_t out = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (test(ids[i])) ids[out++] = ids[i];
  }
  ids.resize(out);
}

// Whether the candidate is a document whose summary the grid holds as unknown (it fails its
// check, and is a candidate of every query) from another collection than `scope`: the
// collection filter after the step rules it out, and a query of another collection must not
// need it. Its document is then not read, which would raise its damage.
bool unknown_outside(const Database& db, const std::string* scope, uint64_t id) {
  if (scope == nullptr || !db.spatial_grid) return false;
  std::optional<SpatialMeta> m = db.spatial_grid->entry(id);
  if (!m || !is_unknown_spatial_meta(*m)) return false;
  NodeRef node = db.node(id);
  return !node || node->collection != *scope;
}

// `test(doc, geo)` of each document read, `geo` the GEO columns of its table.
template <class DocTest>
auto by_document(const Database& db, const GeoDeclarations& decls, const std::string* scope,
                 DocTest&& test) {
  return [&db, &decls, scope, test](uint64_t id) {
    if (unknown_outside(db, scope, id)) return false;
    std::optional<JsonValue> doc = db.node_payload(id);
    return doc && test(*doc, decls.of_document(*doc));
  };
}

// The collection that the "_collection" filter right after the step keeps; null when no such
// filter follows.
const std::string* following_collection(const StepRun& run, size_t pos) {
  if (pos + 1 >= run.steps.size()) return nullptr;
  const Step::WhereEq* in = run.steps[pos + 1].get_if<Step::WhereEq>();
  if (in == nullptr || in->field != "_collection" || !in->value.is_string()) return nullptr;
  return &in->value.as_string();
}

// The working set against the grid's candidates: an empty set becomes the candidates in
// their order, a non-empty one keeps its ids that are candidates; then `test` narrows it.
template <class Test>
void narrow_by_candidates(std::vector<uint64_t>& ws, std::vector<uint64_t> candidates,
                          Test&& test) {
  if (ws.empty()) {
    ws = std::move(candidates);
  } else {
    const absl::flat_hash_set<uint64_t> member(candidates.begin(), candidates.end());
    keep_if(ws, [&member](uint64_t id) { return member.contains(id); });
  }
  keep_if(ws, test);
}

void fill_all(StepRun& run) {
  if (run.ws.empty()) run.ws = run.db.all_node_ids();
}

// The spatial grid itself, not owned.
std::shared_ptr<const SpatialGrid> whole_grid(const Database& db) {
  if (!db.spatial_grid) return nullptr;
  return std::shared_ptr<const SpatialGrid>(std::shared_ptr<const void>(), &*db.spatial_grid);
}

// The grid a step takes its candidates from: the collection's own when the set holds only
// its members or a filter to one collection follows, so that another collection's boxes near
// the query cost nothing; the whole spatial grid otherwise. `member` names the member boxed
// (empty: each document's find_geometry pick), which only a collection's grid knows; null
// when there is no grid to ask.
std::shared_ptr<const SpatialGrid> candidate_grid(const StepRun& run, const std::string* scope,
                                                  std::string_view member = {}) {
  const Database& db = run.db;
  if (!db.spatial_grid) return nullptr;
  if (run.scoped) return db.collection_grid(run.collection, member);
  if (scope != nullptr) return db.collection_grid(seahash(*scope), member);
  return member.empty() ? whole_grid(db) : nullptr;
}

void run_dwithin(StepRun& run, const Step::StDWithin& s, const std::string* scope) {
  const Database& db = run.db;
  const GeoDeclarations decls = db.geo_declarations();
  auto doc_test = by_document(db, decls, scope, [&s](const JsonValue& doc, GeoColumns geo) {
    return document_within_distance(doc, s.lat, s.lon, s.distance_m, geo);
  });
  const std::shared_ptr<const SpatialGrid> held = candidate_grid(run, scope);
  if (!held) {
    fill_all(run);
    keep_if(run.ws, doc_test);
    return;
  }
  const SpatialGrid& grid = *held;
  narrow_by_candidates(
      run.ws, grid.query_arc_radius(s.lat, s.lon, radius_km(s.distance_m)), [&](uint64_t id) {
        std::optional<SpatialMeta> m = usable_entry(grid, id);
        if (!m) return doc_test(id);
        // A point (or a geometry of one repeated position) is that position; the box holds
        // it exactly, where the centroid's mean may round away from it.
        if (m->bbox_min_lat == m->bbox_max_lat && m->bbox_min_lon == m->bbox_max_lon) {
          if (std::optional<bool> sure = within_distance_by_bounds(
                  m->bbox_min_lat, m->bbox_min_lon, s.lat, s.lon, s.distance_m)) {
            return *sure;
          }
          return vincenty_distance(m->bbox_min_lat, m->bbox_min_lon, s.lat, s.lon) <=
                 s.distance_m;
        }
        // seam: the grid answers containment from its cached rings but gives no distance to
        // them; until it does, a polygon's distance is measured on its document.
        return doc_test(id);
      });
}

bool debug_trace_on() {
  const char* v = std::getenv("QV_DEBUG");
  if (v == nullptr) return false;
  // Only a value that is valid UTF-8 switches the trace on.
  const std::string_view s(v);
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void run_contains_point(StepRun& run, const Step::StContainsPoint& s, const std::string* scope) {
  const Database& db = run.db;
  const bool trace = debug_trace_on();
  const auto start = std::chrono::steady_clock::now();
  const GeoDeclarations decls = db.geo_declarations();
  auto doc_test = by_document(db, decls, scope, [&s](const JsonValue& doc, GeoColumns geo) {
    return polygon_contains_point(doc, s.lat, s.lon, geo);
  });
  const std::shared_ptr<const SpatialGrid> held = candidate_grid(run, scope);
  if (!held) {
    fill_all(run);
    keep_if(run.ws, doc_test);
    return;
  }
  // The rings are cached by the spatial grid alone.
  const SpatialGrid& grid = *db.spatial_grid;
  uint64_t cached = 0;
  auto grid_test = [&](uint64_t id) {
    const uint8_t c = grid.cached_rings_contain(id, s.lat, s.lon);
    if (c != 2) {
      ++cached;
      return c == 1;
    }
    return doc_test(id);
  };
  const size_t n_in = run.ws.size();
  if (run.ws.empty()) {
    run.ws = held->query_point(s.lat, s.lon);
    const size_t n_cands = run.ws.size();
    keep_if(run.ws, grid_test);
    if (trace) {
      std::fprintf(stderr, "[QV_DEBUG] StContains STARTER n_in=0 grid_cands=%zu out=%zu %s\n",
                   n_cands, run.ws.size(),
                   format_elapsed(std::chrono::steady_clock::now() - start).c_str());
    }
    return;
  }
  keep_if(run.ws, grid_test);
  if (trace) {
    std::fprintf(stderr, "[QV_DEBUG] StContains FILTER n_in=%zu cached_rings=%llu/%zu out=%zu %s\n",
                 n_in, static_cast<unsigned long long>(cached), n_in, run.ws.size(),
                 format_elapsed(std::chrono::steady_clock::now() - start).c_str());
  }
}

// StWithin (box inside the polygon's box), StContains (box around the points' box) and
// StIntersects (no box test).
enum class PolygonTest { Within, Contains, Intersects };

void run_polygon_step(StepRun& run, const Polygon& polygon, PolygonTest kind,
                      const std::string* scope) {
  const Database& db = run.db;
  const std::vector<GeoPoint> points = to_points(polygon);
  const GeoDeclarations decls = db.geo_declarations();
  auto doc_test = by_document(db, decls, scope, [&points, kind](const JsonValue& doc,
                                                                GeoColumns geo) {
    switch (kind) {
      case PolygonTest::Within:
        return geometry_within_polygon(doc, points, geo);
      case PolygonTest::Contains:
        return polygon_contains_points(doc, points, geo);
      case PolygonTest::Intersects:
        return geometry_intersects_polygon(doc, points, geo);
    }
    return false;
  });
  const std::shared_ptr<const SpatialGrid> held = candidate_grid(run, scope);
  if (!held) {
    fill_all(run);
    keep_if(run.ws, doc_test);
    return;
  }
  const SpatialGrid& grid = *held;
  const GeoBox b = points_box(points);
  // No usable point: nothing can pass, and an inverted box is no query.
  std::vector<uint64_t> candidates;
  if (!inverted(b)) candidates = grid.query_box(b.min_lat, b.min_lon, b.max_lat, b.max_lon);
  narrow_by_candidates(run.ws, std::move(candidates), [&](uint64_t id) {
    if (kind != PolygonTest::Intersects) {
      if (std::optional<SpatialMeta> m = usable_entry(grid, id)) {
        const bool box_ok =
            kind == PolygonTest::Within
                ? (m->bbox_min_lat >= b.min_lat && m->bbox_max_lat <= b.max_lat &&
                   m->bbox_min_lon >= b.min_lon && m->bbox_max_lon <= b.max_lon)
                : (m->bbox_min_lat <= b.min_lat && m->bbox_max_lat >= b.max_lat &&
                   m->bbox_min_lon <= b.min_lon && m->bbox_max_lon >= b.max_lon);
        if (!box_ok) return false;
      }
    }
    return doc_test(id);
  });
}

void run_distance(StepRun& run, const Step::StDistance& s, const std::string* scope) {
  const Database& db = run.db;
  const GeoDeclarations decls = db.geo_declarations();
  auto doc_test = by_document(db, decls, scope, [&s](const JsonValue& doc, GeoColumns geo) {
    return distance_document(doc, s, geo);
  });
  // The spatial grid's boxes are those of the geometry find_geometry picks. A "geometry"
  // member that has a vertex to measure is always that one (a bare position too, where the
  // table declares it GEO and so ST_DISTANCE measures it), so those boxes may prune there; a
  // field of another name may hold a geometry they never saw, and takes a collection's grid
  // of that member, or is tested document by document where no collection is known.
  const std::shared_ptr<const SpatialGrid> held =
      candidate_grid(run, scope, s.field == "geometry" ? std::string_view() : s.field);
  if (!held) {
    fill_all(run);
    keep_if(run.ws, doc_test);
    return;
  }
  const SpatialGrid& grid = *held;
  // A line or a polygon is measured to its edges, which bulge past the box of its vertices.
  narrow_by_candidates(run.ws, grid.query_arc_radius(s.lat, s.lon, radius_km(s.max_distance_m)),
                       doc_test);
}

}  // namespace

std::optional<std::vector<uint64_t>> spatial_step_candidates(const Database& db,
                                                             const Step& step,
                                                             uint64_t collection_id) {
  if (!db.spatial_grid) return std::nullopt;
  if (const Step::StDistance* s = step.get_if<Step::StDistance>()) {
    const std::shared_ptr<const SpatialGrid> member =
        db.collection_grid(collection_id, s->field == "geometry" ? std::string_view() : s->field);
    return member->query_arc_radius(s->lat, s->lon, radius_km(s->max_distance_m));
  }
  const std::shared_ptr<const SpatialGrid> held = db.collection_grid(collection_id, {});
  const SpatialGrid& grid = *held;
  if (const Step::StDWithin* s = step.get_if<Step::StDWithin>()) {
    return grid.query_arc_radius(s->lat, s->lon, radius_km(s->distance_m));
  }
  const Polygon* polygon = nullptr;
  if (const Step::StWithin* s = step.get_if<Step::StWithin>()) polygon = &s->polygon;
  if (const Step::StContains* s = step.get_if<Step::StContains>()) polygon = &s->polygon;
  if (const Step::StIntersects* s = step.get_if<Step::StIntersects>()) polygon = &s->polygon;
  if (polygon == nullptr) return std::nullopt;
  const std::vector<GeoPoint> points = to_points(*polygon);
  const GeoBox b = points_box(points);
  if (inverted(b)) return std::vector<uint64_t>{};
  return grid.query_box(b.min_lat, b.min_lon, b.max_lat, b.max_lon);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const uint64_t ns = static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0));
  struct Unit {
    uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "µs"}, {1, 0, "ns"}};
  const Unit* u = &kUnits[3];
  for (const Unit& k : kUnits) {
    if (ns >= k.size) {
      u = &k;
      break;
    }
  }
  std::string out = std::to_string(ns / u->size);
  uint64_t frac = ns % u->size;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<size_t>(u->digits) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += u->name;
  return out;
}

bool run_spatial_step(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  if (step.index() < kStepKind<Step::StDWithin> || step.index() > kStepKind<Step::StArea>) {
    return false;
  }
  // Only a run's first step fills an empty set (each handler below takes an empty set for
  // that start); after any other step an empty set is the answer so far.
  if (run.ws.empty() && pos != 0) return true;
  const std::string* scope = following_collection(run, pos);
  if (const Step::StDWithin* s = step.get_if<Step::StDWithin>()) {
    run_dwithin(run, *s, scope);
  } else if (const Step::StContainsPoint* s = step.get_if<Step::StContainsPoint>()) {
    run_contains_point(run, *s, scope);
  } else if (const Step::StWithin* s = step.get_if<Step::StWithin>()) {
    run_polygon_step(run, s->polygon, PolygonTest::Within, scope);
  } else if (const Step::StContains* s = step.get_if<Step::StContains>()) {
    run_polygon_step(run, s->polygon, PolygonTest::Contains, scope);
  } else if (const Step::StIntersects* s = step.get_if<Step::StIntersects>()) {
    run_polygon_step(run, s->polygon, PolygonTest::Intersects, scope);
  } else if (const Step::StDistance* s = step.get_if<Step::StDistance>()) {
    run_distance(run, *s, scope);
  } else if (step.get_if<Step::StLength>() != nullptr || step.get_if<Step::StPerimeter>() != nullptr ||
             step.get_if<Step::StArea>() != nullptr) {
    fill_all(run);
    const GeoDeclarations none;
    keep_if(run.ws, by_document(run.db, none, nullptr, [&step](const JsonValue& doc, GeoColumns) {
              return measure_document(doc, step);
            }));
  } else {
    return false;
  }
  return true;
}

}  // namespace qv
