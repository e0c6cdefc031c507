#include "exec/match_walk_count.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/database.h"
#include "exec/dense_graph.h"
#include "exec/match_expand.h"
#include "exec/morsels.h"
#include "exec/query_budget.h"

namespace qv {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kPositions = uint64_t{1} << 32;

void add_walks(uint64_t& slot, uint64_t n) {
  // The add that passes 2^64 sees it; the count fails there, whatever later adds leave.
  if (std::atomic_ref<uint64_t>(slot).fetch_add(n, std::memory_order_relaxed) > kMax - n) {
    throw_match_count_overflow();
  }
}

// The work of one count, shared by its morsels and charged to the query once they end.
class SharedWork {
 public:
  SharedWork() : budget_(match_work_budget()) {
    uint64_t none = 0;
    base_ = match_work_counter(none);
  }
  // Adds n units; false (and the count stops) once the query's work passes the budget.
  bool add(uint64_t n) {
    const uint64_t total = total_.fetch_add(n, std::memory_order_relaxed) + n;
    if (base_ > budget_ || total > budget_ - base_) stop();
    return !stopped();
  }
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // Throws QueryError InvalidValue past the budget, which a stopped count always is.
  void charge() { charge_match_work(total_.load()); }

 private:
  uint64_t budget_ = 0;
  uint64_t base_ = 0;
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> stopped_{false};
};

// The lists a hop reads from a node, in the expansion's order: outgoing then incoming for
// an undirected hop.
struct HopLists {
  std::span<const Edge> lists[2];
};

HopLists hop_lists(const Adjacency& adj, const HopPattern& hop, uint64_t id) {
  auto get = [&](bool outgoing) {
    auto s = outgoing ? Database::outgoing_edge_slice(adj, id)
                      : Database::incoming_edge_slice(adj, id);
    return s ? *s : std::span<const Edge>();
  };
  if (hop.undirected) return {{get(true), get(false)}};
  return {{get(!hop.backward), {}}};
}

// What a hop reads from the copy of the graph: its type's lists in reading order, and the
// numbers it may bind.
struct DenseHop {
  const DenseGraph::Lists* lists[2] = {nullptr, nullptr};
  DenseGraph::Range targets;
  // The hop binds every document: an entry needs no range test.
  bool any_target = false;

  uint64_t degree(uint32_t n) const {
    uint64_t d = lists[0]->degree(n);
    if (lists[1] != nullptr) d += lists[1]->degree(n);
    return d;
  }
  // visit(number, entry index in reading order) for each entry the hop may bind.
  template <class F>
  void for_each_target(uint32_t n, F&& visit) const {
    uint32_t j = 0;
    for (const DenseGraph::Lists* l : lists) {
      if (l == nullptr) break;
      for (uint32_t m : l->of(n)) {
        if (any_target || targets.contains(m)) visit(m, j);
        ++j;
      }
    }
  }
};

// Resolves every hop before any morsel runs: the lists are made under the database's lock,
// which no pool task may wait on.
std::vector<DenseHop> dense_hops(const Database& db, const DenseGraph& graph,
                                 std::span<const HopPattern> hops, HeldBytes& held) {
  std::vector<DenseHop> out(hops.size());
  std::vector<const DenseGraph::Lists*> counted;
  held.add(graph.node_bytes());
  for (size_t k = 0; k < hops.size(); ++k) {
    const HopPattern& hop = hops[k];
    DenseHop& d = out[k];
    d.lists[0] = &current_lists(db, graph, hop.edge_type, hop.undirected || !hop.backward);
    if (hop.undirected) d.lists[1] = &current_lists(db, graph, hop.edge_type, false);
    for (const DenseGraph::Lists* l : d.lists) {
      if (l == nullptr || std::find(counted.begin(), counted.end(), l) != counted.end()) continue;
      counted.push_back(l);
      held.add(l->bytes());
    }
    d.targets = graph.range(hop.target_label ? &*hop.target_label : nullptr);
    d.any_target = d.targets.size() == graph.size();
  }
  return out;
}

// Nodes per charge to the shared work: few enough that a count past the budget stops soon.
constexpr size_t kChargeEvery = 256;

// The numbers a hop reaches from `from` (in any order, repeats allowed), ascending and each
// once; false when the work budget ran out.
bool reach(const Database& db, const DenseHop& hop, std::span<const uint32_t> from,
           SharedWork& work, HeldBytes& held, std::vector<uint32_t>& out) {
  std::vector<uint8_t> flags(hop.targets.size(), 0);
  held.add(flags.size());
  run_morsels(morsel_bounds(db, from.size()), [&](size_t, size_t b, size_t e) {
    uint64_t followed = 0;
    for (size_t x = b; x < e; ++x) {
      if ((x - b) % kChargeEvery == kChargeEvery - 1 && !work.add(std::exchange(followed, 0))) {
        return;
      }
      followed += hop.degree(from[x]);
      hop.for_each_target(from[x], [&](uint32_t m, uint32_t) {
        std::atomic_ref<uint8_t>(flags[m - hop.targets.begin]).store(1, std::memory_order_relaxed);
      });
    }
    work.add(followed);
  });
  if (work.stopped()) return false;
  out.clear();
  for (uint32_t i = 0; i < flags.size(); ++i) {
    if (flags[i] != 0) out.push_back(hop.targets.begin + i);
  }
  held.add(out.size() * sizeof(uint32_t));
  return true;
}

// The starts' numbers by position, kNone for a start without a document.
std::vector<uint32_t> start_numbers(const DenseGraph& graph, std::span<const uint64_t> starts,
                                    HeldBytes& held) {
  std::vector<uint32_t> out(starts.size());
  held.add(out.size() * sizeof(uint32_t));
  for (size_t i = 0; i < starts.size(); ++i) out[i] = graph.find(starts[i]);
  return out;
}

void checked_add(uint64_t& total, uint64_t n) {
  if (n > kMax - total) throw_match_count_overflow();
  total += n;
}

void atomic_min(uint64_t& slot, uint64_t v) {
  std::atomic_ref<uint64_t> at(slot);
  uint64_t cur = at.load(std::memory_order_relaxed);
  while (v < cur && !at.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

bool walk_counts_fit(const Database& db, std::span<const uint64_t> starts,
                     std::span<const HopPattern> hops) {
  if (hops.empty() || db.has_topology()) return false;
  const bool single = std::all_of(hops.begin(), hops.end(), [](const HopPattern& h) {
    return h.min_hops == 1 && h.max_hops == 1;
  });
  if (!single || starts.empty() || db.nodes.size() >= DenseGraph::kNone) return false;
  // The copy holds some tens of bytes a document and each count arrays of a few bytes a
  // node per hop: past a good part of the memory budget the expansion's own counting,
  // which holds only what it reaches, is the safer road.
  if (db.nodes.size() * 64 * (hops.size() + 1) > query_memory_budget() / 2) return false;
  if (made_dense_graph(db)) return true;
  // The first hop's entries from a sample of the starts, scaled to all of them.
  constexpr size_t kSample = 64;
  const size_t step = std::max<size_t>(1, starts.size() / kSample);
  uint64_t sampled = 0;
  uint64_t entries = 0;
  for (size_t i = 0; i < starts.size(); i += step, ++sampled) {
    const HopLists lists = hop_lists(db.adjacency, hops[0], starts[i]);
    entries += lists.lists[0].size() + lists.lists[1].size();
  }
  return entries * (starts.size() / sampled) * 4 >= db.nodes.size();
}

std::optional<std::vector<NodeWalks>> walks_from_each_start(const Database& db,
                                                            std::span<const uint64_t> starts,
                                                            std::span<const HopPattern> hops) {
  MatchBudgetScope scope;  // the query's, when its runner opened one
  SharedWork work;
  HeldBytes held;
  if (starts.size() >= kPositions) return std::nullopt;
  const std::shared_ptr<const DenseGraph> graph = current_dense_graph(db);
  if (!graph) return std::nullopt;
  if (!work.add(starts.size())) work.charge();
  const std::vector<DenseHop> dense = dense_hops(db, *graph, hops, held);
  const std::vector<uint32_t> numbers = start_numbers(*graph, starts, held);
  // A last hop that binds every document completes as many walks from a node as the node
  // has entries: its level needs neither reaching nor an array.
  const bool last_by_degree = dense.back().any_target;
  const size_t kept = last_by_degree ? hops.size() - 1 : hops.size();  // levels with arrays
  // levels[k]: the nodes hop k starts from, for k >= 1 those hop k - 1 reached.
  std::vector<std::vector<uint32_t>> levels(std::max<size_t>(kept, 1));
  for (uint32_t n : numbers) {
    if (n != DenseGraph::kNone) levels[0].push_back(n);
  }
  for (size_t k = 0; k + 1 < kept; ++k) {
    if (!reach(db, dense[k], levels[k], work, held, levels[k + 1])) work.charge();  // throws
  }
  // Backward: completions[n - domain.begin], the walks completing the chain from node n of
  // level k + 1 (none outside the level); after(k, m) the walks completing it once hop k
  // reached m.
  std::vector<uint64_t> completions;
  DenseGraph::Range domain;
  auto after = [&](size_t k, uint32_t m) -> uint64_t {
    if (k + 1 == hops.size()) return 1;
    if (k + 1 == kept) return dense[k + 1].degree(m);
    return completions[m - domain.begin];
  };
  // Each kept level's entries are charged once: by its reach, or here when it had none.
  auto sum_after = [&](size_t k, uint32_t n, uint64_t& followed) {
    if (k + 1 >= kept) followed += dense[k].degree(n);
    if (k + 1 == hops.size() && dense[k].any_target) return dense[k].degree(n);
    uint64_t total = 0;
    dense[k].for_each_target(n, [&](uint32_t m, uint32_t) { checked_add(total, after(k, m)); });
    return total;
  };
  for (size_t k = kept; k-- > 1;) {
    const DenseGraph::Range here = dense[k - 1].targets;
    std::vector<uint64_t> next(here.size(), 0);
    held.add(next.size() * sizeof(uint64_t));
    const std::vector<uint32_t>& level = levels[k];
    run_morsels(morsel_bounds(db, level.size()), [&](size_t, size_t b, size_t e) {
      uint64_t followed = 0;
      for (size_t x = b; x < e; ++x) next[level[x] - here.begin] = sum_after(k, level[x], followed);
      work.add(followed);
    });
    if (work.stopped()) work.charge();
    completions = std::move(next);
    domain = here;
  }
  // From each start, in start order.
  std::vector<uint64_t> per_start(starts.size(), 0);
  held.add(per_start.size() * sizeof(uint64_t));
  run_morsels(morsel_bounds(db, starts.size()), [&](size_t, size_t b, size_t e) {
    uint64_t followed = 0;
    for (size_t i = b; i < e; ++i) {
      if (numbers[i] != DenseGraph::kNone) per_start[i] = sum_after(0, numbers[i], followed);
    }
    work.add(followed);
  });
  work.charge();
  std::vector<NodeWalks> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (per_start[i] > 0) out.push_back({starts[i], per_start[i]});
  }
  return out;
}

std::optional<std::vector<NodeWalks>> walks_to_each_end(const Database& db,
                                                        std::span<const uint64_t> starts,
                                                        std::span<const HopPattern> hops) {
  MatchBudgetScope scope;
  SharedWork work;
  HeldBytes held;
  if (starts.size() >= kPositions) return std::nullopt;
  const std::shared_ptr<const DenseGraph> graph = current_dense_graph(db);
  if (!graph) return std::nullopt;
  if (!work.add(starts.size())) work.charge();
  const std::vector<DenseHop> dense = dense_hops(db, *graph, hops, held);
  // Each level: its nodes' numbers in the order walks first reach them (the starts in
  // theirs, repeats kept), with their walk counts.
  std::vector<uint32_t> from;
  for (uint32_t n : start_numbers(*graph, starts, held)) {
    if (n != DenseGraph::kNone) from.push_back(n);
  }
  std::vector<uint64_t> walks(from.size(), 1);
  DenseGraph::Range domain = graph->range(nullptr);  // the numbers of the level's nodes
  for (size_t k = 0; k < dense.size(); ++k) {
    const DenseHop& hop = dense[k];
    const uint32_t base = hop.targets.begin;
    const std::vector<size_t> bounds = morsel_bounds(db, from.size());
    // The level's entries, charged before they are followed.
    std::vector<uint64_t> entries(bounds.empty() ? 0 : bounds.size() - 1, 0);
    run_morsels(bounds, [&](size_t part, size_t b, size_t e) {
      for (size_t x = b; x < e; ++x) entries[part] += hop.degree(from[x]);
    });
    uint64_t followed = 0;
    for (uint64_t n : entries) followed += n;
    if (!work.add(followed)) work.charge();  // throws
    // Per node of the hop's range: the walks reaching it, and the level position of the
    // first node whose entries reach it (kMax: none).
    struct Reached {
      uint64_t walks = 0;
      uint64_t first = kMax;
    };
    std::vector<Reached> reached(hop.targets.size());
    held.add(reached.size() * sizeof(Reached));
    uint64_t all_entries = 0;  // of the hop's lists, over every node
    for (const DenseGraph::Lists* l : hop.lists) all_entries += l != nullptr ? l->peers.size() : 0;
    if (2 * followed >= all_entries) {
      // The level follows a good part of all the type's entries: every node of the range
      // gathers from its entries the other way, with no write shared between threads.
      struct Source {
        uint64_t walks = 0;
        uint64_t position = kMax;
      };
      std::vector<Source> sources(domain.size());
      held.add(sources.size() * sizeof(Source));
      for (size_t x = 0; x < from.size(); ++x) {
        Source& src = sources[from[x] - domain.begin];
        checked_add(src.walks, walks[x]);  // a start listed twice adds up
        src.position = std::min<uint64_t>(src.position, x);
      }
      const HopPattern& p = hops[k];
      const DenseGraph::Lists* back[2] = {
          &current_lists(db, *graph, p.edge_type, p.backward && !p.undirected),
          p.undirected ? &current_lists(db, *graph, p.edge_type, true) : nullptr};
      for (const DenseGraph::Lists* l : back) {
        if (l != nullptr && std::find(std::begin(hop.lists), std::end(hop.lists), l) ==
                                std::end(hop.lists)) {
          held.add(l->bytes());
        }
      }
      run_morsels(morsel_bounds(db, hop.targets.size()), [&](size_t, size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          Reached& r = reached[i];
          for (const DenseGraph::Lists* l : back) {
            if (l == nullptr) continue;
            for (uint32_t x : l->of(base + static_cast<uint32_t>(i))) {
              if (!domain.contains(x)) continue;
              const Source& src = sources[x - domain.begin];
              if (src.position == kMax) continue;
              checked_add(r.walks, src.walks);
              r.first = std::min(r.first, src.position);
            }
          }
        }
      });
    } else {
      run_morsels(bounds, [&](size_t, size_t b, size_t e) {
        for (size_t x = b; x < e; ++x) {
          hop.for_each_target(from[x], [&](uint32_t m, uint32_t) {
            Reached& r = reached[m - base];
            add_walks(r.walks, walks[x]);
            atomic_min(r.first, x);
          });
        }
      });
    }
    // The level nodes first to reach some node; only their entries are read again, each
    // node listed at its owner's first entry to it, so the lists in morsel order are in
    // the order of first entries.
    std::vector<uint8_t> owns(from.size(), 0);
    std::vector<uint8_t> listed(reached.size(), 0);  // written by the owner's morsel only
    held.add(owns.size() + listed.size());
    for (const Reached& r : reached) {
      if (r.first != kMax) owns[r.first] = 1;
    }
    std::vector<std::vector<uint32_t>> parts(bounds.empty() ? 0 : bounds.size() - 1);
    run_morsels(bounds, [&](size_t part, size_t b, size_t e) {
      for (size_t x = b; x < e; ++x) {
        if (owns[x] == 0) continue;
        hop.for_each_target(from[x], [&](uint32_t m, uint32_t) {
          if (reached[m - base].first == x && !listed[m - base]) {
            listed[m - base] = 1;
            parts[part].push_back(m);
          }
        });
      }
    });
    from = concat_parts(std::move(parts));
    held.add(from.size() * sizeof(uint32_t));
    walks.assign(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) walks[i] = reached[from[i] - base].walks;
    domain = hop.targets;
  }
  work.charge();
  std::vector<NodeWalks> out(from.size());
  for (size_t i = 0; i < from.size(); ++i) out[i] = {graph->id(from[i]), walks[i]};
  return out;
}

}  // namespace qv
