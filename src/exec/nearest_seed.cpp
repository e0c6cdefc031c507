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
#include "exec/step_predicate.h"
#include "geo/geodesic.h"
#include "query/score_expr.h"

namespace qv {

namespace {

// The spatial grid holds the box of the geometry that find_geometry picks, which is the
// "geometry" member whenever that member has a point (a geometry object, or a bare position
// where the table declares "geometry" GEO, as ST_DISTANCE then reads it): there the
// collection's grid of those boxes serves, and no document is read to make it. Any other
// member takes the collection's grid of that member's own boxes.
std::string_view boxed_member(std::string_view field) {
  return field == "geometry" ? std::string_view() : field;
}

// Longer than the longest geodesic on WGS-84 (20,003.93 km): a radius box this large holds
// every box on the globe.
constexpr double kWholeGlobeMetres = 20'100'000.0;

struct Plan {
  const Step::SortByExpr* sort = nullptr;
  const ScoreExpr::StDistance* distance = nullptr;
  // Filters before the sort that each member's document decides.
  std::vector<const Step*> filters;
  std::vector<size_t> answered;
  uint64_t n = std::numeric_limits<uint64_t>::max();
};

// The shape the shortcut answers: pass-through steps, filters a document decides, one
// ascending ST_DISTANCE sort, and the limits after it. Two sorts would order ties by the
// first; a limit before the sort cuts members in member order; either way the full sort
// must run.
std::optional<Plan> plan_of(std::span<const Step> steps) {
  Plan p;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.get_if<Step::ScoreProject>() != nullptr || s.get_if<Step::Select>() != nullptr) {
      continue;
    }
    if (p.sort == nullptr && decided_by_document(s)) {
      p.filters.push_back(&s);
      p.answered.push_back(i);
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
  if (p.sort == nullptr || p.n == std::numeric_limits<uint64_t>::max() || p.n == 0) {
    return std::nullopt;
  }
  const ScoreExpr::StDistance& d = *p.distance;
  // The radius boxes assume a point on the globe; the distance formulas do not.
  if (!(std::fabs(d.lat) <= 90.0) || !(std::fabs(d.lon) <= 180.0)) return std::nullopt;
  return p;
}

struct Measured {
  double distance;
  uint64_t id;
};

// A member met in the grid's neighbourhood: its distance, and whether it passes the filters
// once its document is read.
struct Candidate {
  enum State : uint8_t { Unread, Passes, Out };
  double distance;
  uint64_t id;
  State state;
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
  // Only the collection's own boxes: another collection's points near the query cost nothing.
  const std::shared_ptr<const SpatialGrid> held =
      db.collection_grid(collection_id, boxed_member(plan->distance->field));
  const SpatialGrid& grid = *held;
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
  // the member measured is what the grid boxed; one without a distance sorts after all of these.
  // So once n members that pass the filters lie within the radius, they and their ties are
  // the full sort's head.
  // Only ST_DISTANCE is evaluated here, which reads the declared GEO columns alone.
  const GeoDeclarations decls = db.geo_declarations();
  ScoreInputs inputs;
  inputs.geo = &decls;
  const JsonValue no_document;
  // The distance and the filters of a member, from its document. False when the full sort's
  // order cannot be foretold (a NaN distance, which that sort leaves where it finds it).
  auto judge = [&](uint64_t id, std::optional<double>& d, bool& passes) {
    std::optional<JsonValue> doc = db.node_payload(id);
    const JsonValue& read = doc ? *doc : no_document;
    // Without a geometry in the field there is no distance: such members sort last.
    d = plan->sort->expr->evaluate(id, read, inputs);
    if (d && std::isnan(*d)) return false;
    passes = d && std::all_of(plan->filters.begin(), plan->filters.end(), [&](const Step* f) {
               return step_holds_for_document(db, id, read, *f);
             });
    return true;
  };
  absl::flat_hash_set<uint64_t> seen;
  std::vector<Candidate> found;
  std::vector<Measured> inside;
  for (;;) {
    // Lines and polygons are measured to their edges, which may bulge past their box.
    for (uint64_t id : grid.query_arc_radius(lat, lon, radius / 1000.0)) {
      if (seen.contains(id)) continue;
      // A box of one point is every vertex of the member when that has a distance at
      // all, so one provably beyond the radius cannot be inside this round; a wider round
      // looks at it again.
      std::optional<SpatialMeta> m = grid.entry(id);
      const bool one_point =
          m && m->bbox_min_lat == m->bbox_max_lat && m->bbox_min_lon == m->bbox_max_lon;
      if (one_point) {
        std::optional<bool> near =
            within_distance_by_bounds(m->bbox_min_lat, m->bbox_min_lon, lat, lon, radius);
        if (near && !*near) continue;
      }
      seen.insert(id);
      NodeRef node = db.node(id);
      if (!node || node->collection.empty() || seahash(node->collection) != collection_id) continue;
      if (one_point) {
        // Its distance, if it has one, is the box's: the document is read only when the walk
        // below reaches it.
        const double d = vincenty_distance(m->bbox_min_lat, m->bbox_min_lon, lat, lon);
        if (std::isnan(d)) return std::nullopt;
        found.push_back({d, id, Candidate::Unread});
        continue;
      }
      std::optional<double> d;
      bool passes = false;
      if (!judge(id, d, passes)) return std::nullopt;
      if (passes) found.push_back({*d, id, Candidate::Passes});
    }
    // Nearest first through the radius, reading documents until n pass, ties of the n-th
    // included: a quarter passing reads about 4n documents, however many the radius holds.
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
      return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });
    inside.clear();
    uint64_t walked = 0;
    for (Candidate& c : found) {
      if (!(c.distance <= radius)) break;
      ++walked;
      if (inside.size() >= n && c.distance != inside.back().distance) break;
      if (c.state == Candidate::Unread) {
        std::optional<double> d;
        bool passes = false;
        if (!judge(c.id, d, passes)) return std::nullopt;
        // The box and the document disagree only if the grid is stale; the full sort then
        // answers.
        if (d && *d != c.distance) return std::nullopt;
        c.state = passes ? Candidate::Passes : Candidate::Out;
      }
      if (c.state == Candidate::Passes) inside.push_back({c.distance, c.id});
    }
    if (inside.size() >= n) break;
    // Fewer than n members that pass have a distance: the rest of the answer is members
    // without one, in member order, which only the full listing gives.
    if (radius >= kWholeGlobeMetres) return std::nullopt;
    // Wide enough for the nearest entries that n passing members take at the share that
    // passed so far, with a margin so that one more round is the rule: the grid's own
    // neighbours say how far that is, where members are spread unevenly.
    const double share =
        walked == 0 ? 0.0 : static_cast<double>(inside.size()) / static_cast<double>(walked);
    const double want = share > 0.0 ? 1.3 * static_cast<double>(n) / share
                                    : 4.0 * static_cast<double>(std::max<uint64_t>(walked, n));
    double wider = kWholeGlobeMetres;
    if (want < static_cast<double>(entries)) {
      std::vector<KnnPair> reach = grid.knn_search(lat, lon, static_cast<uint64_t>(want) + 1);
      if (!reach.empty()) wider = reach.back().distance * (1.0 + 1e-9);
    }
    // Every round makes way, twice as wide when nothing passed yet.
    radius = std::min(std::max(wider, radius * (share > 0.0 ? 1.5 : 2.0)), kWholeGlobeMetres);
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
  std::optional<std::vector<uint64_t>> candidates = spatial_step_candidates(db, steps[0], collection_id);
  if (!candidates) return std::nullopt;
  SeedResult out;
  out.ids = members_among(db, collection_id, *candidates, true);
  // The step still runs over these and tests them; only when none is left has it nothing to
  // do, and it must not run then, since an empty set is one it would fill.
  if (out.ids.empty()) out.answered.push_back(0);
  return out;
}

}  // namespace qv
