#include <cmath>

#include "core/database.h"
#include "geo/geodesic.h"
#include "statements/match_select_runner.h"

namespace qv {

namespace {

// Comparisons with a NaN are false, so only "not equal" holds for one; ILIKE has no meaning
// on a number and never holds.
bool score_holds(CmpOp op, double score, double threshold) {
  switch (op) {
    case CmpOp::Eq:
      return score == threshold;
    case CmpOp::Neq:
      return !(score == threshold);
    case CmpOp::Lt:
      return score < threshold;
    case CmpOp::Gt:
      return score > threshold;
    case CmpOp::Lte:
      return score <= threshold;
    case CmpOp::Gte:
      return score >= threshold;
    default:
      return false;
  }
}

bool within(const Database& db, const MatchFilter::DWithin& f, uint64_t node_id) {
  NodeRef node = db.node(node_id);
  if (!node || !node->spatial_meta) return false;
  const SpatialMeta& m = *node->spatial_meta;
  const double d = vincenty_distance(m.centroid_lat, m.centroid_lon, f.lat, f.lon);
  return d <= f.metres;  // false for NaN
}

}  // namespace

MatchFilterScores prepare_match_filters(const Database& db, std::span<const MatchFilter> filters) {
  MatchFilterScores scores;
  for (const MatchFilter& f : filters) {
    const auto* b = std::get_if<MatchFilter::Bm25>(&f.value);
    if (b == nullptr) continue;
    auto key = std::make_pair(b->field, b->query);
    if (scores.bm25.contains(key)) continue;
    auto& map = scores.bm25[key];
    auto index = db.bm25_indexes.find(b->field);
    if (index == db.bm25_indexes.end()) continue;
    for (const Bm25Hit& hit : index->second.search(b->query)) map.emplace(hit.doc_id, hit.score);
  }
  return scores;
}

bool match_filters_hold(const Database& db, std::span<const MatchFilter> filters,
                        const MatchFilterScores& scores, uint64_t node_id) {
  for (const MatchFilter& f : filters) {
    if (const auto* b = std::get_if<MatchFilter::Bm25>(&f.value)) {
      double score = 0.0;
      auto map = scores.bm25.find(std::make_pair(b->field, b->query));
      if (map != scores.bm25.end()) {
        auto hit = map->second.find(node_id);
        if (hit != map->second.end()) score = hit->second;
      }
      if (!score_holds(b->op, score, b->threshold)) return false;
    } else if (!within(db, std::get<MatchFilter::DWithin>(f.value), node_id)) {
      return false;
    }
  }
  return true;
}

}  // namespace qv
