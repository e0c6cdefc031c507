#include <cmath>

#include "core/database.h"
#include "exec/spatial_steps.h"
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

// The rule of a collection select's ST_DWITHIN. A point (a box of one position) is its
// centroid and needs no document; anything else, a polygon measured by its edges above all,
// is decided on the document.
bool within(const Database& db, const MatchFilter::DWithin& f, uint64_t node_id) {
  NodeRef node = db.node(node_id);
  if (!node || !node->spatial_meta) return false;
  const SpatialMeta& m = *node->spatial_meta;
  if (m.bbox_min_lat == m.bbox_max_lat && m.bbox_min_lon == m.bbox_max_lon) {
    const double d = vincenty_distance(m.centroid_lat, m.centroid_lon, f.lat, f.lon);
    return d <= f.metres;  // false for NaN
  }
  std::optional<JsonValue> doc = db.node_payload(node_id);
  return doc && document_within_distance(*doc, f.lat, f.lon, f.metres,
                                         db.document_geo_columns(*doc));
}

}  // namespace

MatchFilterScores prepare_match_filters(const Database& db, std::span<const MatchFilter> filters) {
  MatchFilterScores scores;
  for (const MatchFilter& f : filters) {
    const auto* b = std::get_if<MatchFilter::Bm25>(&f.value);
    if (b == nullptr) continue;
    auto [it, fresh] = scores.bm25.try_emplace(std::make_pair(b->field, b->query));
    if (!fresh) continue;
    const Bm25Index* index = db.bm25_index_for_query(b->field);
    if (index == nullptr) continue;
    for (const Bm25Hit& hit : index->search(b->query)) {
      it->second.emplace(hit.doc_id, hit.score);
    }
  }
  // Taken after the last insertion, so no rehash moves the maps under them.
  for (const MatchFilter& f : filters) {
    const auto* b = std::get_if<MatchFilter::Bm25>(&f.value);
    scores.per_filter.push_back(b ? &scores.bm25.find(std::make_pair(b->field, b->query))->second
                                  : nullptr);
  }
  return scores;
}

bool match_filters_hold(const Database& db, std::span<const MatchFilter> filters,
                        const MatchFilterScores& scores, uint64_t node_id) {
  for (size_t i = 0; i < filters.size(); ++i) {
    const MatchFilter& f = filters[i];
    if (const auto* b = std::get_if<MatchFilter::Bm25>(&f.value)) {
      const MatchFilterScores::Scores* map =
          i < scores.per_filter.size() ? scores.per_filter[i] : nullptr;
      double score = 0.0;
      if (map != nullptr) {
        auto hit = map->find(node_id);
        if (hit != map->end()) score = hit->second;
      }
      if (!score_holds(b->op, score, b->threshold)) return false;
    } else if (!within(db, std::get<MatchFilter::DWithin>(f.value), node_id)) {
      return false;
    }
  }
  return true;
}

}  // namespace qv
