#include "exec/nearest_seed.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "common/seahash.h"
#include "core/database.h"
#include "exec/spatial_steps.h"
#include "geo/geodesic.h"
#include "query/score_expr.h"

namespace qv {

namespace {

// The grid holds the box of the geometry that find_geometry picks, which is the "geometry"
// member whenever that member has a point, so only there is the grid's box the field's. On
// any other field a document may be indexed by another member, and its field's distance is
// bounded by nothing the grid knows.
constexpr std::string_view kGridField = "geometry";

// Longer than the longest geodesic on WGS-84 (20,003.93 km): a radius box this large holds
// every box on the globe.
constexpr double kWholeGlobeMetres = 20'100'000.0;

// Stands for "no distance" below: no geodesic is this long.
constexpr double kNoDistance = std::numeric_limits<double>::max();

struct Plan {
  const Step::SortByExpr* sort = nullptr;
  const ScoreExpr::StDistance* distance = nullptr;
  std::vector<size_t> answered;
  uint64_t n = std::numeric_limits<uint64_t>::max();
};

// The shape the shortcut answers: only pass-through steps, one ascending ST_DISTANCE sort,
// and the limits after it. Two sorts would order ties by the first; a limit before the sort
// cuts members in member order; either way the full sort must run.
std::optional<Plan> plan_of(std::span<const Step> steps) {
  Plan p;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.get_if<Step::ScoreProject>() != nullptr || s.get_if<Step::Select>() != nullptr) {
      continue;
    }
    if (const auto* sort = s.get_if<Step::SortByExpr>()) {
      if (p.sort != nullptr || !sort->ascending) return std::nullopt;
      p.distance = sort->expr->get_if<ScoreExpr::StDistance>();
      if (p.distance == nullptr) return std::nullopt;
      p.sort = sort;
      p.answered.push_back(i);
    } else if (const auto* take = s.get_if<Step::Take>()) {
      if (p.sort == nullptr) return std::nullopt;
      p.n = std::min(p.n, take->count);
      p.answered.push_back(i);
    } else {
      return std::nullopt;
    }
  }
  if (p.sort == nullptr || p.answered.size() < 2 || p.n == 0) return std::nullopt;
  const ScoreExpr::StDistance& d = *p.distance;
  if (d.field != kGridField) return std::nullopt;
  // The radius boxes assume a point on the globe; the distance formulas do not.
  if (!(std::fabs(d.lat) <= 90.0) || !(std::fabs(d.lon) <= 180.0)) return std::nullopt;
  return p;
}

struct Measured {
  double distance;
  uint64_t id;
};

// Member-order ranks of the ids; none when the member list cannot give each one exactly
// one place.
std::optional<std::vector<uint64_t>> member_ranks(const Database& db, uint64_t collection_id,
                                                  std::span<const Measured> found) {
  std::vector<uint64_t> ranks;
  ranks.reserve(found.size());
  if (!db.has_topology()) {
    auto it = db.collections.find(collection_id);
    if (it == db.collections.end()) return std::nullopt;
    for (const Measured& m : found) {
      std::optional<uint64_t> r = it->second.rank(m.id);
      if (!r) return std::nullopt;
      ranks.push_back(*r);
    }
    return ranks;
  }
  absl::flat_hash_map<uint64_t, uint64_t> wanted;
  for (const Measured& m : found) wanted.emplace(m.id, std::numeric_limits<uint64_t>::max());
  std::vector<uint64_t> members =
      db.collection_members(collection_id).value_or(std::vector<uint64_t>{});
  for (size_t i = 0; i < members.size(); ++i) {
    auto w = wanted.find(members[i]);
    if (w == wanted.end()) continue;
    if (w->second != std::numeric_limits<uint64_t>::max()) return std::nullopt;  // listed twice
    w->second = i;
  }
  for (const Measured& m : found) {
    const uint64_t r = wanted[m.id];
    if (r == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    ranks.push_back(r);
  }
  return ranks;
}

}  // namespace

std::optional<SeedResult> nearest_neighbour_seed(const Database& db, uint64_t collection_id,
                                                 std::span<const Step> steps,
                                                 bool rows_counted_by_runner) {
  if (rows_counted_by_runner || !db.spatial_grid) return std::nullopt;
  std::optional<Plan> plan = plan_of(steps);
  if (!plan) return std::nullopt;
  const SpatialGrid& grid = *db.spatial_grid;
  const uint64_t entries = grid.entry_count();
  // More than the grid holds cannot all have a distance; the full listing answers that.
  if (entries == 0 || plan->n > entries || !grid.boxes_on_globe()) return std::nullopt;
  const double lat = plan->distance->lat, lon = plan->distance->lon;
  const uint64_t n = plan->n;

  // A first radius from the grid's centroids: for points exactly the n-th nearest entry.
  // It is only a start; what is kept below is measured on the documents.
  std::vector<KnnPair> nearest = grid.knn_search(lat, lon, std::min(n, entries));
  double radius = nearest.empty() ? kWholeGlobeMetres : nearest.back().distance;
  if (!(radius >= 1.0)) radius = 1.0;
  radius = std::min(radius * (1.0 + 1e-9), kWholeGlobeMetres);

  // A document the radius box does not meet has every vertex farther than the radius, since
  // its "geometry" is what the grid boxed; one without a distance sorts after all of these.
  // So once n members lie within the radius, they and their ties are the full sort's head.
  const ScoreInputs no_tables;
  const JsonValue no_document;
  absl::flat_hash_set<uint64_t> seen;
  std::vector<Measured> measured;
  std::vector<Measured> inside;
  for (;;) {
    for (uint64_t id : grid.query_radius(lat, lon, radius / 1000.0)) {
      if (seen.contains(id)) continue;
      // A box of one point is every vertex of the "geometry" when that has a distance at
      // all, so one provably beyond the radius cannot be inside this round; a wider round
      // looks at it again.
      if (std::optional<SpatialMeta> m = grid.entry(id);
          m && m->bbox_min_lat == m->bbox_max_lat && m->bbox_min_lon == m->bbox_max_lon) {
        std::optional<bool> near =
            within_distance_by_bounds(m->bbox_min_lat, m->bbox_min_lon, lat, lon, radius);
        if (near && !*near) continue;
      }
      seen.insert(id);
      NodeRef node = db.node(id);
      if (!node || node->collection.empty() || seahash(node->collection) != collection_id) continue;
      std::optional<JsonValue> doc = db.node_payload(id);
      // Without a geometry in the field there is no distance: such members sort last.
      const double d =
          plan->sort->expr->evaluate(id, doc ? *doc : no_document, no_tables).value_or(kNoDistance);
      // The full sort leaves a NaN where it finds it: no ranking can foretell that.
      if (std::isnan(d)) return std::nullopt;
      if (d < kNoDistance) measured.push_back({d, id});
    }
    inside.clear();
    for (const Measured& m : measured) {
      if (m.distance <= radius) inside.push_back(m);
    }
    if (inside.size() >= n) break;
    // Fewer than n members have a distance: the rest of the answer is members without one,
    // in member order, which only the full listing gives.
    if (radius >= kWholeGlobeMetres) return std::nullopt;
    radius = std::min(radius * 2.0, kWholeGlobeMetres);
  }

  std::sort(inside.begin(), inside.end(), [](const Measured& a, const Measured& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
  });
  // Everything that ties with the n-th is inside too; ties take the member order.
  size_t head = static_cast<size_t>(n);
  while (head < inside.size() && inside[head].distance == inside[head - 1].distance) ++head;
  inside.resize(head);
  bool ties = false;
  for (size_t i = 1; i < inside.size() && !ties; ++i) {
    ties = inside[i].distance == inside[i - 1].distance;
  }
  if (ties) {
    std::optional<std::vector<uint64_t>> ranks = member_ranks(db, collection_id, inside);
    if (!ranks) return std::nullopt;
    std::vector<size_t> order(inside.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (inside[a].distance != inside[b].distance) return inside[a].distance < inside[b].distance;
      return (*ranks)[a] < (*ranks)[b];
    });
    std::vector<Measured> ranked;
    ranked.reserve(order.size());
    for (size_t i : order) ranked.push_back(inside[i]);
    inside = std::move(ranked);
  }

  SeedResult out;
  out.ids.reserve(static_cast<size_t>(n));
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) out.ids.push_back(inside[i].id);
  out.answered = std::move(plan->answered);
  return out;
}

std::optional<SeedResult> spatial_candidate_seed(const Database& db, uint64_t collection_id,
                                                 std::span<const Step> steps) {
  if (steps.empty() || db.has_topology()) return std::nullopt;
  // An empty listing would make the step fill the set from the grid instead of narrowing.
  auto list = db.collections.find(collection_id);
  if (list == db.collections.end() || list->second.empty()) return std::nullopt;
  std::optional<std::vector<uint64_t>> candidates = spatial_step_candidates(db, steps[0]);
  if (!candidates) return std::nullopt;
  SeedResult out;
  out.ids = members_among(db, collection_id, *candidates, true);
  // The step still runs over these and tests them; only when none is left has it nothing to
  // do, and it must not run then, since an empty set is one it would fill.
  if (out.ids.empty()) out.answered.push_back(0);
  return out;
}

}  // namespace qv
