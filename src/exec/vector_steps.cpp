#include "exec/vector_steps.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/database.h"
#include "exec/step_run.h"
#include "exec/vector_access.h"
#include "query/merge_sort.h"
#include "storage/vecstore.h"
#include "vector/distance.h"

namespace qv {

namespace {

using IdDistance = std::pair<uint64_t, float>;

// Ascending distance, stable; NaN is unordered and so keeps its place.
void sort_by_distance(std::vector<IdDistance>& pairs) {
  stable_merge_sort(std::span(pairs), [](const IdDistance& a, const IdDistance& b) {
    if (a.second < b.second) return -1;
    if (a.second > b.second) return 1;
    return 0;
  });
}

std::vector<uint64_t> first_ids(const std::vector<IdDistance>& pairs, uint64_t k) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(k, pairs.size()));
  std::vector<uint64_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(pairs[i].first);
  return out;
}

// The metric recorded for the field's vector index; Cosine when none is.
Metric field_metric(const Database& db, std::string_view field) {
  // seam: the recorded metric of a field's vector index arrives with the vector integration.
  (void)db;
  (void)field;
  return Metric::Cosine;
}

}  // namespace

float vector_distance(Metric metric, std::span<const float> q, std::span<const float> v) {
  switch (metric) {
    case Metric::Cosine:
      return cosine_distance(q, v);
    case Metric::L2:
      return l2_distance_sq(q, v);
    case Metric::Dot:
      return -dot_product(q, v);
    case Metric::L1:
      return l1_distance(q, v);
  }
  return 0.0f;
}

float vector_score(Metric metric, std::span<const float> q, std::span<const float> v) {
  switch (metric) {
    case Metric::Cosine:
      return 1.0f - cosine_distance(q, v);
    case Metric::L2:
      return l2_distance_sq(q, v);
    case Metric::Dot:
      return dot_product(q, v);
    case Metric::L1:
      return l1_distance(q, v);
  }
  return 0.0f;
}

std::vector<uint64_t> exact_nearest(const VectorStore& store, Metric metric,
                                    std::span<const float> q, uint64_t k,
                                    std::span<const uint64_t> ws) {
  if (k == 0) return {};
  std::vector<IdDistance> pairs;
  if (ws.empty()) {
    for (const auto& [id, v] : store.ids()) pairs.emplace_back(id, vector_distance(metric, q, v));
  } else {
    absl::flat_hash_set<uint64_t> set(ws.begin(), ws.end());
    for (const auto& [id, v] : store.ids()) {
      if (set.contains(id)) pairs.emplace_back(id, vector_distance(metric, q, v));
    }
  }
  sort_by_distance(pairs);
  return first_ids(pairs, k);
}

std::vector<uint64_t> sort_ids_by_vector(const VectorStore& store, Metric metric,
                                         std::span<const float> q,
                                         std::span<const uint64_t> ws) {
  constexpr float kNoVector = std::numeric_limits<float>::max();
  std::vector<IdDistance> pairs;
  pairs.reserve(ws.size());
  for (uint64_t id : ws) {
    std::optional<std::pair<uint64_t, float>> d = node_vector_distance(store, metric, q, id);
    pairs.emplace_back(id, d ? d->second : kNoVector);
  }
  sort_by_distance(pairs);
  return first_ids(pairs, pairs.size());
}

const VectorStore* field_vector_store(const Database& db, std::string_view field) {
  // seam: the field's HNSW graph and compact index, which answer an unfiltered VectorNear
  // approximately, are not consulted yet: every VectorNear scans the store exactly.
  auto it = db.vector_stores.find(std::string(field));
  return it == db.vector_stores.end() ? nullptr : &it->second;
}

void add_vector_scores(const VectorStore& store, const VectorScoreKey& key,
                       VectorScoreTable& table) {
  const auto& [metric, field, query] = key;
  if (table.contains(key)) return;
  absl::flat_hash_map<uint64_t, float>& scores = table[key];
  for (const auto& [id, v] : store.ids()) scores.emplace(id, vector_score(metric, query, v));
}

void run_vector_step(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  if (const auto* s = step.get_if<Step::VectorNear>()) {
    const VectorStore* store = field_vector_store(run.db, s->field);
    if (store == nullptr) {
      run.ws.clear();
      return;
    }
    // A set an earlier step emptied stays empty; only a first step ranks every vector.
    if (run.ws.empty() && pos != 0) return;
    run.ws = exact_nearest(*store, field_metric(run.db, s->field), s->query, s->k, run.ws);
  } else if (const auto* s = step.get_if<Step::SortByVector>()) {
    const VectorStore* store = field_vector_store(run.db, s->field);
    if (store == nullptr) return;
    run.ws = sort_ids_by_vector(*store, s->metric, s->query, run.ws);
  }
}

}  // namespace qv
