#include "exec/score_steps.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "core/absl_string.h"
#include "core/database.h"
#include "exec/step_run.h"
#include "exec/vector_steps.h"
#include "query/merge_sort.h"

namespace qv {

namespace {

// Visits the leaves of the expression, left operands before right ones.
template <typename Leaf>
void walk_leaves(const ScoreExpr& expr, Leaf&& leaf) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ScoreExpr::Add> || std::is_same_v<T, ScoreExpr::Sub> ||
                      std::is_same_v<T, ScoreExpr::Mul> || std::is_same_v<T, ScoreExpr::Div>) {
          walk_leaves(*node.left, leaf);
          walk_leaves(*node.right, leaf);
        } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
          walk_leaves(*node.operand, leaf);
        } else {
          leaf(node);
        }
      },
      expr.value());
}

// Only a run's first step fills an empty set, with every node id: a set that an earlier
// step emptied stays empty.
void fill_empty(StepRun& run, size_t pos) {
  if (pos == 0 && run.ws.empty()) run.ws = run.db.all_node_ids();
}

void keep_in(std::vector<uint64_t>& ws, const absl::flat_hash_set<uint64_t>& set) {
  std::erase_if(ws, [&](uint64_t id) { return !set.contains(id); });
}

void run_bm25_filter(StepRun& run, size_t pos, const Step::Bm25Filter& step) {
  fill_empty(run, pos);
  if (run.ws.empty()) return;
  const Bm25Index* index = run.db.bm25_index_for_query(step.field);
  if (index == nullptr) {
    // The score is defined through the index: without one nothing scores above any threshold.
    run.ws.clear();
    return;
  }
  absl::flat_hash_set<uint64_t> above;
  for (const Bm25Hit& hit : index->search(step.query)) {
    if (hit.score > step.threshold) above.insert(hit.doc_id);
  }
  keep_in(run.ws, above);
}

// The node ids of a collection's index that match the query, every term of it.
absl::flat_hash_set<uint64_t> search_matches(const Database& db, std::string_view collection,
                                             const Step::SearchFilter& step) {
  absl::flat_hash_set<uint64_t> out;
  const SearchIndex* found = db.search_index_for_query(collection);
  if (found == nullptr) return out;
  const SearchIndex& index = *found;
  RoaringBitmap docs = index.matching_documents(step.query, step.typos);
  for (uint32_t d : docs) {
    if (std::optional<uint64_t> id = index.doc_ids.at(d)) out.insert(*id);
  }
  return out;
}

void run_search_filter(StepRun& run, size_t pos, const Step::SearchFilter& step) {
  fill_empty(run, pos);
  if (run.ws.empty()) return;
  std::optional<std::string> scope;
  if (run.scoped) {
    if (std::optional<std::string_view> name = run.db.collection_name(run.collection)) {
      scope = std::string(*name);
    }
  }
  // Each collection's matches are computed once, at their first use.
  absl::flat_hash_map<std::string, absl::flat_hash_set<uint64_t>> cache;
  auto matches = [&](const std::string& collection) -> const absl::flat_hash_set<uint64_t>& {
    auto it = cache.find(collection);
    if (it == cache.end()) {
      it = cache.emplace(collection, search_matches(run.db, collection, step)).first;
    }
    return it->second;
  };
  std::erase_if(run.ws, [&](uint64_t id) {
    if (scope) return !matches(*scope).contains(id);
    NodeRef node = run.db.node(id);
    // An id that holds no document belongs to no collection, so to no index.
    if (!node) return true;
    return !matches(node->collection).contains(id);
  });
}

// The first k ids of a set ranked as ORDER BY BM25(f, q) DESC ranks it (score descending,
// equal scores in set order, then the unmatched documents, whose score is 0, in set order),
// from the index's bounded top-k search. `place(id)` is the id's place in the set (none for
// an id outside it), `walk(visit)` visits the set in order until visit returns false;
// `warm(id)` starts fetching what place(id) will read. With `above`, only documents scoring
// above it are ranked (a BM25 filter folded in, so no unmatched document fills the top).
// `scores` gets the score of every id kept.
template <class Place, class Walk, class Warm>
std::vector<uint64_t> bm25_top_of_set(const Bm25Index& index, const std::string& query,
                                      uint64_t k, size_t set_size, Place&& place, Walk&& walk,
                                      Warm&& warm, std::optional<double> above,
                                      absl::flat_hash_map<uint64_t, double>& scores) {
  if (k == 0) return {};
  const std::function<bool(uint64_t)> keep = [&](uint64_t id) { return place(id).has_value(); };
  const std::function<void(uint64_t)> warm_fn = warm;
  // The search breaks equal scores by id: every document tied with the k-th comes with the
  // top k, so that set order decides among them.
  std::vector<Bm25Hit> ties;
  std::vector<Bm25Hit> top =
      index.search_top(query, std::min<uint64_t>(k, set_size), keep, &ties, &warm_fn);
  top.insert(top.end(), ties.begin(), ties.end());
  struct Ranked {
    double score;
    uint64_t place;
    uint64_t id;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(top.size());
  for (const Bm25Hit& hit : top) {
    ranked.push_back(Ranked{hit.score, *place(hit.doc_id), hit.doc_id});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.place < b.place;
  });
  if (above) {
    // Scores descend: those at or below the threshold are a tail.
    while (!ranked.empty() && !(ranked.back().score > *above)) ranked.pop_back();
  }
  if (ranked.size() > k) ranked.resize(k);
  std::vector<uint64_t> out;
  out.reserve(k);
  scores.reserve(k);
  for (const Ranked& r : ranked) {
    out.push_back(r.id);
    scores.emplace(r.id, r.score);
  }
  if (out.size() < k && !above) {
    // Fewer matches than places: the rest score 0, in set order.
    absl::flat_hash_set<uint64_t> matched(out.begin(), out.end());
    walk([&](uint64_t id) {
      if (!matched.contains(id)) {
        out.push_back(id);
        scores.emplace(id, 0.0);
      }
      return out.size() < k;
    });
  }
  return out;
}

// The plain BM25 leaf of an ORDER BY … DESC that the top-k search can answer, with its index.
const Bm25Index* bm25_top_index(const Database& db, const Step::SortByExpr& step) {
  const ScoreExpr::Bm25* leaf = step.expr->get_if<ScoreExpr::Bm25>();
  if (leaf == nullptr || step.ascending) return nullptr;
  return db.bm25_index_for_query(leaf->field);
}

// ORDER BY BM25(f, q) DESC cut by a following Skip/Take, over the set as it stands: false
// when it cannot be ranked this way (no bound, no index, an id repeated in the set).
bool sort_by_bm25_top(StepRun& run, size_t pos, const Step::SortByExpr& step) {
  const Bm25Index* index = bm25_top_index(run.db, step);
  if (index == nullptr) return false;
  std::optional<uint64_t> bound = documents_bound(run, pos);
  if (!bound || *bound >= run.ws.size()) return false;
  const std::vector<uint64_t>& ws = run.ws;
  absl::flat_hash_map<uint64_t, uint64_t> at;
  at.reserve(ws.size());
  for (size_t i = 0; i < ws.size(); ++i) {
    if (!at.try_emplace(ws[i], i).second) return false;
  }
  const ScoreExpr::Bm25& leaf = *step.expr->get_if<ScoreExpr::Bm25>();
  absl::flat_hash_map<uint64_t, double> scores;
  run.ws = bm25_top_of_set(
      *index, leaf.query, *bound, ws.size(),
      [&](uint64_t id) -> std::optional<uint64_t> {
        auto it = at.find(id);
        if (it == at.end()) return std::nullopt;
        return it->second;
      },
      [&](auto&& visit) {
        for (uint64_t id : ws) {
          if (!visit(id)) return;
        }
      },
      [&](uint64_t id) { at.prefetch(id); }, std::nullopt, scores);
  if (run.bm25_scores != nullptr) {
    (*run.bm25_scores)[std::make_pair(leaf.field, leaf.query)] = std::move(scores);
  }
  return true;
}

// A BM25(f, q) > t filter with t >= 0 on the terms of the sort that follows it: the top-k
// search ranks only the documents above t, so the filter need not rank every match first.
bool folds_into_bm25_sort(const Step& s, const ScoreExpr::Bm25& leaf, double& above) {
  const Step::Bm25Filter* f = s.get_if<Step::Bm25Filter>();
  if (f == nullptr || f->field != leaf.field || f->query != leaf.query) return false;
  if (!(f->threshold >= 0.0)) return false;
  above = std::max(above, f->threshold);
  return true;
}

}  // namespace

std::optional<SeedResult> bm25_top_seed(const Database& db, uint64_t collection_id,
                                        std::span<const Step> steps, bool rows_counted) {
  if (rows_counted || db.has_topology()) return std::nullopt;
  // BM25 filters on the sort's terms may stand before it, among the runner's steps.
  size_t k = 0;
  std::vector<size_t> filters;
  while (k < steps.size() &&
         (is_runner_step(steps[k]) || steps[k].get_if<Step::Bm25Filter>() != nullptr)) {
    if (steps[k].get_if<Step::Bm25Filter>() != nullptr) filters.push_back(k);
    ++k;
  }
  if (k == steps.size()) return std::nullopt;
  const Step::SortByExpr* sort = steps[k].get_if<Step::SortByExpr>();
  if (sort == nullptr) return std::nullopt;
  const Bm25Index* index = bm25_top_index(db, *sort);
  if (index == nullptr) return std::nullopt;
  const ScoreExpr::Bm25& leaf = *sort->expr->get_if<ScoreExpr::Bm25>();
  std::optional<double> above;
  if (!filters.empty()) {
    double t = 0.0;
    for (size_t f : filters) {
      if (!folds_into_bm25_sort(steps[f], leaf, t)) return std::nullopt;
    }
    above = t;
  }
  auto members = db.collections.find(collection_id);
  if (index == nullptr || members == db.collections.end()) return std::nullopt;
  const MemberList& list = members->second;
  // The Skip and Take that follow the sort, as documents_bound reads them.
  StepRun probe(db, steps);
  std::optional<uint64_t> bound = documents_bound(probe, k);
  if (!bound || *bound >= list.size() || list.empty()) return std::nullopt;
  // A list holding an id twice has no ranks for it: when such a member could enter the
  // answer, the sort runs over the listed members instead.
  bool unranked = false;
  // The search asks whether a hit is a member, and the ranking then asks the places of the
  // same hits: each id's rank is looked up in the large list index once.
  absl::flat_hash_map<uint64_t, std::optional<uint64_t>> ranks;
  SeedResult out;
  out.answered = filters;
  out.answered.push_back(k);
  absl::flat_hash_map<uint64_t, double> scores;
  out.ids = bm25_top_of_set(
      *index, leaf.query, *bound, list.size(),
      [&](uint64_t id) {
        auto [it, fresh] = ranks.try_emplace(id);
        if (fresh) {
          it->second = list.rank(id);
          if (!it->second && list.contains(id)) unranked = true;
        }
        return it->second;
      },
      [&](auto&& visit) { list.for_each_while(visit); },
      [&](uint64_t id) { list.prefetch_rank(id); }, above, scores);
  if (unranked) return std::nullopt;
  out.bm25_scores[std::make_pair(leaf.field, leaf.query)] = std::move(scores);
  return out;
}

namespace {

void run_sort_by_expr(StepRun& run, size_t pos, const Step::SortByExpr& step) {
  if (run.ws.size() < 2) return;
  if (sort_by_bm25_top(run, pos, step)) return;
  ScoreTables tables;
  add_score_tables(run.db, *step.expr, tables);
  const ScoreInputs inputs = tables.inputs();
  const JsonValue null_doc;
  std::vector<std::pair<uint64_t, std::optional<double>>> scored;
  scored.reserve(run.ws.size());
  for (uint64_t id : run.ws) {
    std::optional<JsonValue> doc = run.db.node_payload(id);
    scored.emplace_back(id, step.expr->evaluate(id, doc ? *doc : null_doc, inputs));
  }
  const bool ascending = step.ascending;
  stable_merge_sort(std::span(scored), [ascending](const auto& a, const auto& b) {
    return compare_scores(a.second, b.second, ascending);
  });
  for (size_t i = 0; i < scored.size(); ++i) run.ws[i] = scored[i].first;
}

}  // namespace

int compare_scores(const std::optional<double>& a, const std::optional<double>& b,
                   bool ascending) {
  if (!a || !b) return static_cast<int>(!a) - static_cast<int>(!b);
  const double x = ascending ? *a : *b;
  const double y = ascending ? *b : *a;
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

std::vector<std::pair<std::string, std::string>> collect_bm25_terms(const ScoreExpr& expr) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const std::string& field, const std::string& query) {
    auto pair = std::make_pair(field, query);
    if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(std::move(pair));
  };
  walk_leaves(expr, [&](const auto& leaf) {
    using T = std::decay_t<decltype(leaf)>;
    if constexpr (std::is_same_v<T, ScoreExpr::Bm25> || std::is_same_v<T, ScoreExpr::Bm25Norm>) {
      add(leaf.field, leaf.query);
    }
  });
  return out;
}

std::vector<VectorScoreInput> collect_score_inputs(const ScoreExpr& expr) {
  std::vector<VectorScoreInput> out;
  auto add = [&](const std::string& field, Metric metric, const std::vector<float>& query) {
    for (const VectorScoreInput& in : out) {
      if (in.field == field && in.metric == metric && in.query == query) return;
    }
    out.push_back(VectorScoreInput{field, metric, query});
  };
  walk_leaves(expr, [&](const auto& leaf) {
    using T = std::decay_t<decltype(leaf)>;
    if constexpr (std::is_same_v<T, ScoreExpr::VectorCosine>) {
      add(leaf.field, Metric::Cosine, leaf.query);
    } else if constexpr (std::is_same_v<T, ScoreExpr::VectorL2>) {
      add(leaf.field, Metric::L2, leaf.query);
    } else if constexpr (std::is_same_v<T, ScoreExpr::VectorDot>) {
      add(leaf.field, Metric::Dot, leaf.query);
    } else if constexpr (std::is_same_v<T, ScoreExpr::VectorL1>) {
      add(leaf.field, Metric::L1, leaf.query);
    }
  });
  return out;
}

void check_score_vectors(const Database& db, const ScoreExpr& expr) {
  walk_leaves(expr, [&](const auto& leaf) {
    using T = std::decay_t<decltype(leaf)>;
    if constexpr (std::is_same_v<T, ScoreExpr::VectorCosine> ||
                  std::is_same_v<T, ScoreExpr::VectorL2> ||
                  std::is_same_v<T, ScoreExpr::VectorDot> ||
                  std::is_same_v<T, ScoreExpr::VectorL1>) {
      check_query_vector(db, leaf.field, leaf.query);
    }
  });
}

void add_score_tables(const Database& db, const ScoreExpr& expr, ScoreTables& tables) {
  for (auto& [field, query] : collect_bm25_terms(expr)) {
    auto key = std::make_pair(field, query);
    if (tables.bm25.contains(key)) continue;
    const Bm25Index* index = db.bm25_index_for_query(field);
    if (index == nullptr) continue;
    absl::flat_hash_map<uint64_t, double>& scores = tables.bm25[key];
    for (const Bm25Hit& hit : index->search(query)) scores.emplace(hit.doc_id, hit.score);
  }
  // A field without a store gives no entry: its leaves have no score.
  for (VectorScoreInput& in : collect_score_inputs(expr)) {
    if (const VectorStore* store = field_vector_store(db, in.field)) {
      add_vector_scores(*store, VectorScoreKey(in.metric, in.field, std::move(in.query)),
                        tables.vectors);
    }
  }
  if (tables.geo.empty()) tables.geo = db.geo_declarations();
  if (!tables.search_score) {
    tables.search_score = [&db](uint64_t id, std::string_view query) {
      return node_search_score(db, id, query);
    };
  }
}

double node_search_score(const Database& db, uint64_t node_id, std::string_view query) {
  if (db.search_indexes.empty() && db.unbuilt_search.empty()) return 0.0;
  NodeRef node = db.node(node_id);
  if (!node) return 0.0;
  const SearchIndex* index = db.search_index_for_query(node->collection);
  if (index == nullptr) return 0.0;
  std::optional<uint32_t> d = index->document_number(node_id);
  if (!d) return 0.0;
  return index->score_document(query, *d);
}

void run_text_score_step(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  if (const auto* s = step.get_if<Step::Bm25Filter>()) {
    run_bm25_filter(run, pos, *s);
  } else if (const auto* s = step.get_if<Step::SearchFilter>()) {
    run_search_filter(run, pos, *s);
  } else if (const auto* s = step.get_if<Step::SortByExpr>()) {
    run_sort_by_expr(run, pos, *s);
  }
}

}  // namespace qv
