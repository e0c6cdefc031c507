// Live insertion's per-put cost on its own: the vectors put one at a time into a graph kept
// live, as Database::put_vector does for a declared field (cosine, M 16, ef_construction 200).
// The timed puts start from an empty graph, or from one over the first PRELOAD vectors built
// on the pool (kept in GRAPH_FILE, made when missing, with the records of its level-0 choices
// that a build hands over kept in GRAPH_FILE.picks) so that two builds of the insertion are
// timed over the same graph. Each run prints a hash of every list of the final graph: two
// builds that choose the same neighbours print the same hash.
//
//   hnsw_insert_bench BASE.f32 DIM COUNT [PRELOAD GRAPH_FILE
//                     [search|repair|reach|churn|phases|quality|split]]
//
// Output: "puts ns/put hash", the time the putting thread's own processor time. With "search",
// nothing is put: the next COUNT vectors past the graph's are searched for as an insertion
// would search (breadth 1 above the level it would draw, ef_construction from there down to
// level 0), by the insertion's own searches and by best-first searches of each level with fresh
// marks (the road they stand for), in alternating blocks in one process; the line is "searches
// ns/search(insertion's) ns/search(per level) same|DIFFERENT". With "repair", nothing is put
// either: COUNT nodes of the graph (spread over it) are searched for as the repair of a live put
// searches for a node it dropped (named_near with its breadth), by the repair's searches and by
// best-first searches of each level with fresh marks watching for a near node that names it, in
// alternating blocks; the line is "searches named ns/search(repair's) ns/search(per level)
// same|DIFFERENT", with how many were named near. With "reach", the preloaded graph is repaired
// as after a build (repair_reachability: walks, then every node searched for on the pool) COUNT
// times; the line is "rounds ms/round(processor time of all threads) linked hash". With "churn",
// COUNT changes are made to nodes of the preloaded graph drawn at random (one seed): about one in
// five removed (or put again, when it was), the others put again with the next vector past the
// graph's, as a field whose documents change; the line is "changes ns/change hash". With
// "phases", the next COUNT vectors are put as without a mode, each put's steps (those of
// put_live) timed apart: the insertion into the graph, and the repair after it (the searches for
// the nodes the insertion left unnamed, and the links they make); the line is "puts ns/put
// ns/insertion ns/repair hash", the hash the one the same puts give without a mode. With
// "quality", the puts are those without a mode; then the next (up to) 1,000 vectors past them
// are queries, and the line adds their recall@10 at breadths 10, 20, 40 and 100 against the
// exact ranking, and how many stored vectors a search for themselves (k 1) does not return first
// at breadth 64, at 200, and (of those) at 1,000. With "split", the puts are those without a
// mode (put_live, whole), and then the same vectors are put again into the preloaded graph
// loaded anew, by the insertion alone (asked for what put_live asks it for, nothing repaired
// after): the line is "puts ns/put ns/insertion ns/rest hash", the hash the plain run's and the
// rest the put's time less the insertion's. The insertion's pass runs on a graph that no repair
// changed, so the split is an estimate; "phases" splits one graph but no longer takes every
// step put_live takes (its hash differs from the plain run's).
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/seahash.h"
#include "graph_file.h"
#include "vector/hnsw_builder.h"
#include "vector/hnsw_graph.h"
#include "vector/hnsw_repair.h"
#include "vector/hnsw_search_index.h"
#include "vector/vector_map.h"

namespace {

constexpr qv::Metric kMetric = qv::Metric::Cosine;
constexpr uint64_t kM = 16;
constexpr uint64_t kEf = 200;

}  // namespace

// The searches an insertion of each of `queries` makes, both ways; see the file's head.
void compare_searches(const qv::HnswGraph& g, const qv::VectorMap& store,
                      std::span<const float> queries, size_t dim) {
  const std::shared_ptr<qv::HnswSearchIndex> d = g.dense(store);
  const auto [ep_id, top] = *g.entry_point;
  const uint32_t entry = d->find(ep_id);
  const size_t n = queries.size() / dim;
  // No slot is the new node's: an id the graph does not hold.
  const uint32_t me = qv::HnswSearchIndex::kNone;
  qv::VisitedMarks marks;
  std::vector<std::vector<qv::Scored<uint32_t>>> ours(n);
  std::vector<qv::Scored<uint32_t>> theirs;
  double t_ours = 0, t_theirs = 0;
  bool same = true;
  constexpr size_t kBlock = 50;
  for (size_t b = 0; b < n; b += kBlock) {
    for (int road = 0; road < 2; ++road) {
      const double t0 = thread_seconds();
      for (size_t i = b; i < std::min(n, b + kBlock); ++i) {
        const std::span<const float> q = queries.subspan(i * dim, dim);
        const float qnorm = qv::cosine_norm(q);
        const uint64_t level = qv::draw_level(g.nodes.size() + i, i, g.level_mult);
        const uint64_t l = std::min(level, top);
        if (road == 0) {
          qv::hnsw_detail::InsertScratch& sc = qv::hnsw_detail::insert_scratch();
          const uint32_t ep =
              qv::hnsw_detail::insert_entry<kMetric>(*d, q, qnorm, me, entry, top, level, sc);
          qv::hnsw_detail::insert_search<kMetric>(*d, q, qnorm, me, ep, kEf, l, sc);
          ours[i] = sc.found;
        } else {
          qv::HnswDenseAccess<kMetric> access{*d, marks, qnorm};
          uint32_t ep = entry;
          for (uint64_t u = top; u > level; --u) {
            marks.start(d->slots());
            const auto w = qv::layer_search<kMetric, uint32_t>(access, q, ep, 1, u);
            if (!w.empty()) ep = w.front().id;
          }
          marks.start(d->slots());
          qv::layer_search_into<kMetric, uint32_t>(access, q, ep, kEf, l, theirs);
          same = same && theirs == ours[i];
        }
      }
      (road == 0 ? t_ours : t_theirs) += thread_seconds() - t0;
    }
  }
  std::printf("%zu %.0f %.0f %s\n", n, t_ours * 1e9 / static_cast<double>(n),
              t_theirs * 1e9 / static_cast<double>(n), same ? "same" : "DIFFERENT");
}

// The level-0 view the repair's naming search stands for (see compare_repair_searches).
struct NamingView : qv::HnswDenseAccess<kMetric> {
  std::span<const float> query;
  uint32_t sought;
  float radius;
  bool met = false;

  std::span<const uint32_t> list(uint32_t s, uint64_t level) {
    if (met) return {};
    const std::span<const uint32_t> l = this->ix.list(s, level);
    if (s != sought && qv::hnsw_detail::names(l, sought)) {
      met = !(qv::metric_distance<kMetric>(query, *this->ix.vec(s)) > radius);
    }
    return l;
  }
};

// The naming searches for `count` nodes of the graph both ways; see the file's head.
void compare_repair_searches(const qv::HnswGraph& g, const qv::VectorMap& store, size_t count) {
  namespace rd = qv::hnsw_repair_detail;
  const std::shared_ptr<qv::HnswSearchIndex> d = g.dense(store);
  const auto [ep_id, top] = *g.entry_point;
  const uint32_t entry = d->find(ep_id);
  const uint64_t ef = std::min(kEf, rd::kNamingBreadth);
  std::vector<uint64_t> ids;
  const size_t step = std::max<size_t>(1, d->slots() / std::max<size_t>(count, 1));
  for (uint32_t s = 0; s < d->slots() && ids.size() < count; s += static_cast<uint32_t>(step)) {
    if (d->vec(s)) ids.push_back(d->id(s));
  }
  const size_t n = ids.size();
  std::vector<uint8_t> ours_met(n);
  std::vector<std::vector<qv::ScoredId>> ours(n);
  qv::VisitedMarks marks;
  double t_ours = 0, t_theirs = 0;
  bool same = true;
  size_t named = 0;
  constexpr size_t kBlock = 50;
  for (size_t b = 0; b < n; b += kBlock) {
    for (int road = 0; road < 2; ++road) {
      const double t0 = thread_seconds();
      for (size_t i = b; i < std::min(n, b + kBlock); ++i) {
        if (road == 0) {
          ours_met[i] = rd::named_near_or_nearest<kMetric>(g, ids[i], store, ef, &ours[i]);
          named += ours_met[i];
          continue;
        }
        const uint32_t s = d->find(ids[i]);
        const std::span<const float> q = *d->vec(s);
        uint32_t ep = entry;
        for (uint64_t l = top; l > 0; --l) {
          const auto w = d->search_level<kMetric>(q, ep, 1, l);
          if (!w.empty()) ep = d->find(w.front().id);
        }
        NamingView seek{{*d, marks, qv::cosine_norm(q)}, q, s,
                        rd::naming_radius<kMetric>(*d, s, q, &g.dense_cache.picks)};
        marks.start(d->slots());
        const auto found = qv::layer_search<kMetric, uint32_t>(seek, q, ep, ef, 0);
        bool agree = seek.met == static_cast<bool>(ours_met[i]);
        if (agree && !seek.met) {
          agree = found.size() == ours[i].size();
          for (size_t j = 0; agree && j < found.size(); ++j) {
            agree = d->id(found[j].id) == ours[i][j].id &&
                    std::bit_cast<uint32_t>(found[j].distance) ==
                        std::bit_cast<uint32_t>(ours[i][j].distance);
          }
        }
        same = same && agree;
      }
      (road == 0 ? t_ours : t_theirs) += thread_seconds() - t0;
    }
  }
  std::printf("%zu %zu %.0f %.0f %s\n", n, named, t_ours * 1e9 / static_cast<double>(n),
              t_theirs * 1e9 / static_cast<double>(n), same ? "same" : "DIFFERENT");
}

// The puts of the plain run, each one's steps as put_live takes them (new ids only: nothing is
// taken out first), the insertion and the repair after it timed apart; see the file's head.
template <typename IdOf, typename Row>
void put_in_phases(qv::HnswGraph& g, qv::VectorMap& store, size_t count, size_t preload,
                   IdOf&& id_of, Row&& row) {
  double inserting = 0, repairing = 0;
  for (size_t i = preload; i < preload + count; ++i) {
    const uint64_t id = id_of(i);
    std::vector<float> v = row(i);
    const double t0 = thread_seconds();
    const uint64_t before = store.generation();
    store.put(id, std::move(v));
    g.store_moved_on(before, store);
    qv::HnswGraph::Levels dropped;
    std::vector<qv::ScoredId> reached;
    g.insert<kMetric>(store, id, kEf, std::nullopt, &dropped, &reached);
    const double t1 = thread_seconds();
    const bool unnamed = !dropped.empty() && std::erase(dropped[0], id) != 0;
    std::vector<uint32_t> around;
    if (!dropped.empty() && !dropped[0].empty()) qv::hnsw_repair_detail::insertion_found(around);
    qv::reconnect_neighbours<kMetric>(g, dropped, store, kEf, around, g.dense(store).get());
    if (unnamed && !(g.entry_point && g.entry_point->first == id)) {
      qv::ensure_found<kMetric>(g, id, store, kEf, reached);
    }
    const double t2 = thread_seconds();
    inserting += t1 - t0;
    repairing += t2 - t1;
  }
  const double n = static_cast<double>(count);
  std::printf("%zu %.0f %.0f %.0f %016llx\n", count, (inserting + repairing) * 1e9 / n,
              inserting * 1e9 / n, repairing * 1e9 / n,
              static_cast<unsigned long long>(graph_hash(g)));
}

// The insertion alone of the vectors past the preloaded graph, into that graph loaded anew from
// `graph_file` (with its records) over a store of its own: seconds of the putting thread.
template <typename IdOf, typename Row>
double insertion_alone(const char* graph_file, size_t count, size_t preload, IdOf&& id_of,
                       Row&& row) {
  qv::VectorMap store;
  for (size_t i = 0; i < preload; ++i) store.put(id_of(i), row(i));
  qv::HnswGraph g = qv::HnswGraph::with_m(kM);
  load_graph(g, graph_file, "hnsw_insert_bench");
  g.touched();
  const std::shared_ptr<qv::HnswSearchIndex> d = g.dense(store);
  const std::string picks_file = std::string(graph_file) + ".picks";
  if (std::ifstream(picks_file).good()) {
    load_picks(g, *d, picks_file.c_str(), "hnsw_insert_bench");
  }
  double inserting = 0;
  for (size_t i = preload; i < preload + count; ++i) {
    const uint64_t id = id_of(i);
    std::vector<float> v = row(i);
    const double t0 = thread_seconds();
    const uint64_t before = store.generation();
    store.put(id, std::move(v));
    g.store_moved_on(before, store);
    qv::HnswGraph::Levels dropped;
    std::vector<qv::ScoredId> reached;
    std::vector<uint64_t> unsure, let_go;
    std::vector<std::pair<uint64_t, uint64_t>> left_from;
    g.insert<kMetric>(store, id, kEf, std::nullopt, &dropped, &reached, &unsure, &left_from,
                      &let_go);
    inserting += thread_seconds() - t0;
  }
  return inserting;
}

// After the puts: recall@10 of `queries` at a few search breadths against the exact ranking of
// every stored vector, and how many nodes a search for their own vector (k 1) does not return
// first at breadths 64, 200 and 1,000; see the file's head.
void report_quality(const qv::HnswGraph& g, const qv::VectorMap& store,
                    std::span<const float> queries, size_t dim) {
  const std::shared_ptr<qv::HnswSearchIndex> d = g.dense(store);
  const size_t nq = queries.size() / dim;
  constexpr size_t kK = 10;
  constexpr uint64_t kBreadths[] = {10, 20, 40, 100};
  size_t hits[std::size(kBreadths)] = {};
  for (size_t i = 0; i < nq; ++i) {
    const std::span<const float> q = queries.subspan(i * dim, dim);
    const auto exact = d->nearest_by_scan<kMetric>(q, kK);
    if (!exact) continue;
    for (size_t b = 0; b < std::size(kBreadths); ++b) {
      const auto got = d->search<kMetric>(q, kK, kBreadths[b]);
      for (const auto& e : *exact) {
        hits[b] += std::any_of(got.begin(), got.end(), [&](const auto& x) { return x.id == e.id; });
      }
    }
  }
  // A node the search at 200 returns first is one the search at 1,000 returns first too, as a
  // rule: the wide search is run only for the others.
  size_t lost64 = 0, lost200 = 0, lost1000 = 0;
  for (const auto& [id, v] : store.map()) {
    auto first_is = [&](uint64_t ef) {
      const auto hit = d->search<kMetric>(v, 1, ef);
      return !hit.empty() && hit.front().id == id;
    };
    lost64 += !first_is(64);
    if (!first_is(200)) {
      ++lost200;
      lost1000 += !first_is(1000);
    }
  }
  for (size_t b = 0; b < std::size(kBreadths); ++b) {
    std::printf(" recall@10(ef %llu) %.4f", static_cast<unsigned long long>(kBreadths[b]),
                static_cast<double>(hits[b]) / static_cast<double>(nq * kK));
  }
  std::printf(" unfound(ef 64) %zu unfound(ef 200) %zu unfound(ef 1000) %zu\n", lost64, lost200,
              lost1000);
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: hnsw_insert_bench BASE.f32 DIM COUNT [PRELOAD GRAPH_FILE "
                 "[search|repair|reach|churn|phases|quality|split]]\n");
    return 2;
  }
  const auto base = read_all<float>(argv[1], "hnsw_insert_bench");
  const size_t dim = std::stoul(argv[2]);
  const size_t count = std::stoul(argv[3]);
  const size_t preload = argc >= 6 ? std::stoul(argv[4]) : 0;
  if ((preload + count) * dim > base.size()) {
    std::fprintf(stderr, "hnsw_insert_bench: fewer than PRELOAD + COUNT vectors\n");
    return 2;
  }
  auto id_of = [](size_t i) { return qv::seahash("v/" + std::to_string(i)); };
  auto row = [&](size_t i) {
    return std::vector<float>(base.begin() + static_cast<ptrdiff_t>(i * dim),
                              base.begin() + static_cast<ptrdiff_t>((i + 1) * dim));
  };
  qv::VectorMap store;
  qv::HnswGraph g = qv::HnswGraph::with_m(kM);
  if (preload > 0) {
    std::vector<uint64_t> ids(preload);
    for (size_t i = 0; i < preload; ++i) {
      ids[i] = id_of(i);
      store.put(ids[i], row(i));
    }
    const std::string picks_file = std::string(argv[5]) + ".picks";
    if (std::ifstream(argv[5]).good()) {
      load_graph(g, argv[5], "hnsw_insert_bench");
      g.touched();
      // The dense form is made before the clock starts, as a field's first put after a load
      // would have it from the build, with the records the build handed over.
      const std::shared_ptr<qv::HnswSearchIndex> d = g.dense(store);
      if (std::ifstream(picks_file).good()) {
        load_picks(g, *d, picks_file.c_str(), "hnsw_insert_bench");
      }
    } else {
      g = qv::HnswBuilder::build_parallel<kMetric>(std::span(base).subspan(0, preload * dim),
                                                   dim, ids, kM, kEf, store.generation());
      qv::repair_reachability<kMetric>(g, store, kEf);
      save_graph(g, argv[5]);
      save_picks(g, *g.dense(store), picks_file.c_str());
    }
  }
  const std::string mode = argc == 7 ? argv[6] : "";
  if (argc == 7 && mode != "quality" && mode != "split") {
    if (preload == 0 ||
        (mode != "search" && mode != "repair" && mode != "reach" && mode != "churn" &&
         mode != "phases")) {
      std::fprintf(stderr, "hnsw_insert_bench: the modes need a preloaded graph\n");
      return 2;
    }
    if (mode == "reach") {
      size_t linked = 0;
      double spent = 0;
      for (size_t r = 0; r < count; ++r) {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
        linked += qv::repair_reachability<kMetric>(g, store, kEf);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
        spent += static_cast<double>(t1.tv_sec - t0.tv_sec) +
                 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
      }
      std::printf("%zu %.0f %zu %016llx\n", count, spent * 1e3 / static_cast<double>(count),
                  linked, static_cast<unsigned long long>(graph_hash(g)));
    } else if (mode == "churn") {
      std::mt19937_64 rng(7);
      double spent = 0;
      for (size_t i = 0; i < count; ++i) {
        const uint64_t id = id_of(rng() % preload);
        const bool remove = rng() % 5 == 0 && store.vector_of(id);
        std::vector<float> v = row(preload + i);
        const double t0 = thread_seconds();
        const uint64_t before = store.generation();
        if (remove) {
          store.remove(id);
          qv::remove_live<kMetric>(g, store, id, before, kEf);
        } else {
          store.put(id, std::move(v));
          qv::put_live<kMetric>(g, store, id, before, kEf);
        }
        spent += thread_seconds() - t0;
      }
      std::printf("%zu %.0f %016llx\n", count, spent * 1e9 / static_cast<double>(count),
                  static_cast<unsigned long long>(graph_hash(g)));
    } else if (mode == "phases") {
      put_in_phases(g, store, count, preload, id_of, row);
    } else if (mode == "repair") {
      compare_repair_searches(g, store, count);
    } else {
      compare_searches(g, store, std::span(base).subspan(preload * dim, count * dim), dim);
    }
    return 0;
  }
  if (mode == "split" && preload == 0) {
    std::fprintf(stderr, "hnsw_insert_bench: split needs a preloaded graph\n");
    return 2;
  }
  double spent = 0;
  for (size_t i = preload; i < preload + count; ++i) {
    const uint64_t id = id_of(i);
    std::vector<float> v = row(i);
    const double t0 = thread_seconds();
    const uint64_t before = store.generation();
    store.put(id, std::move(v));
    qv::put_live<kMetric>(g, store, id, before, kEf);
    spent += thread_seconds() - t0;
  }
  if (mode == "split") {
    const double inserting = insertion_alone(argv[5], count, preload, id_of, row);
    const double n = static_cast<double>(count);
    std::printf("%zu %.0f %.0f %.0f %016llx\n", count, spent * 1e9 / n, inserting * 1e9 / n,
                (spent - inserting) * 1e9 / n, static_cast<unsigned long long>(graph_hash(g)));
    return 0;
  }
  std::printf("%zu %.0f %016llx", count, spent * 1e9 / static_cast<double>(count),
              static_cast<unsigned long long>(graph_hash(g)));
  if (mode == "quality") {
    const size_t past = preload + count;
    const size_t queries = std::min<size_t>(1000, base.size() / dim - past);
    report_quality(g, store, std::span(base).subspan(past * dim, queries * dim), dim);
  } else {
    std::printf("\n");
  }
  return 0;
}
