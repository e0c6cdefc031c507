#include "exec/match_walk_count.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include "core/database.h"
#include "exec/match_expand.h"
#include "exec/morsels.h"
#include "exec/query_budget.h"

namespace qv {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kPositions = uint64_t{1} << 32;

void add_walks(uint64_t& slot, uint64_t n) {
  std::atomic_ref<uint64_t> into(slot);
  uint64_t cur = into.load(std::memory_order_relaxed);
  do {
    if (n > kMax - cur) throw_match_count_overflow();
  } while (!into.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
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

void prefetch_lists(const Adjacency& adj, const HopPattern& hop, uint64_t id) {
  auto fetch = [&](const std::optional<CompactEdgeList>& compact, const auto& map) {
    if (compact) {
      compact->index.prefetch(id);
    } else {
      map.prefetch(id);
    }
  };
  if (hop.undirected || !hop.backward) fetch(adj.compact_forward, adj.forward);
  if (hop.undirected || hop.backward) fetch(adj.compact_reverse, adj.reverse);
}

bool type_fits(const HopPattern& hop, const Edge& e) {
  return hop.edge_type == 0 || e.type_hash == hop.edge_type;
}

// The nodes a hop may bind (every document, or those of its label's collection), each
// numbered by its slot in a table of ids built once per count from the node table. The
// table holds eight bytes a node, so that the lookup of every edge's peer stays in the
// core's cache where the node table itself would not. Built once, then only read.
class NodeNumbers {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  NodeNumbers(const Database& db, const std::optional<std::string>& label) {
    // Room for every document at most three quarters full; id 0 (0 marks a free slot) has
    // the slot after the others.
    capacity_ = std::max<uint64_t>(16, db.nodes.size() + db.nodes.size() / 3 + 1);
    keys_.assign(capacity_ + 1, 0);
    for (const auto& [id, node] : db.nodes) {
      if (label && node.collection != *label) continue;
      if (id == 0) {
        has_zero_ = true;
        continue;
      }
      uint64_t i = home(id);
      while (keys_[i] != 0) i = i + 1 == capacity_ ? 0 : i + 1;
      keys_[i] = id;
    }
  }

  uint64_t bytes() const { return keys_.size() * sizeof(uint64_t); }
  // Numbers are below this.
  uint32_t limit() const { return static_cast<uint32_t>(capacity_ + 1); }
  uint64_t id(uint32_t n) const { return keys_[n]; }
  void prefetch(uint64_t id) const { __builtin_prefetch(&keys_[home(id)]); }

  // The node's number; kNone when the hop may not bind it.
  uint32_t find(uint64_t id) const {
    if (id == 0) return has_zero_ ? static_cast<uint32_t>(capacity_) : kNone;
    for (uint64_t i = home(id);; i = i + 1 == capacity_ ? 0 : i + 1) {
      const uint64_t k = keys_[i];
      if (k == id) return static_cast<uint32_t>(i);
      if (k == 0) return kNone;
    }
  }

 private:
  // Node ids are SeaHash values; one multiply mixes them, a second maps them onto the slots.
  uint64_t home(uint64_t id) const {
    const unsigned __int128 mixed = id * 0x9E3779B97F4A7C15ull;
    return static_cast<uint64_t>((mixed * capacity_) >> 64);
  }

  uint64_t capacity_ = 0;
  std::vector<uint64_t> keys_;
  bool has_zero_ = false;
};

// One table of numbers per label the chain names, built on first use.
// The lists of one direction by number of a table: the dense view of the adjacency, read
// from its map in one pass instead of one lookup per node.
using ListsByNumber = std::vector<std::span<const Edge>>;

class NumberSets {
 public:
  explicit NumberSets(const Database& db, HeldBytes& held) : db_(db), held_(held) {}
  const NodeNumbers& of(const std::optional<std::string>& label) {
    for (const auto& [l, numbers] : sets_) {
      if (l == label) return *numbers;
    }
    // The table's size is known before it is built: the node table's.
    held_.add((db_.nodes.size() + db_.nodes.size() / 3 + 18) * sizeof(uint64_t));
    sets_.emplace_back(label, std::make_unique<NodeNumbers>(db_, label));
    return *sets_.back().second;
  }

  // The outgoing (or incoming) lists of the nodes of `label`'s table by number; null when
  // the adjacency serves its lists from a compact form, read a node at a time.
  const ListsByNumber* lists(const std::optional<std::string>& label, bool outgoing) {
    const Adjacency& adj = db_.adjacency;
    if ((outgoing ? adj.compact_forward : adj.compact_reverse).has_value()) return nullptr;
    for (const auto& [l, out, by_number] : lists_) {
      if (l == label && out == outgoing) return by_number.get();
    }
    const NodeNumbers& numbers = of(label);
    auto by_number = std::make_unique<ListsByNumber>(numbers.limit());
    held_.add(by_number->size() * sizeof(std::span<const Edge>));
    for (const auto& [id, list] : outgoing ? adj.forward : adj.reverse) {
      const uint32_t n = numbers.find(id);
      if (n != NodeNumbers::kNone) (*by_number)[n] = list;
    }
    lists_.emplace_back(label, outgoing, std::move(by_number));
    return std::get<2>(lists_.back()).get();
  }

 private:
  const Database& db_;
  HeldBytes& held_;
  std::vector<std::pair<std::optional<std::string>, std::unique_ptr<NodeNumbers>>> sets_;
  std::vector<std::tuple<std::optional<std::string>, bool, std::unique_ptr<ListsByNumber>>>
      lists_;
};

// Where a hop reads the lists of a level's nodes (numbers of one table): the dense view
// where the adjacency keeps its maps, else one lookup per node.
class HopReader {
 public:
  HopReader(const Database& db, const HopPattern& hop, NumberSets& sets,
            const std::optional<std::string>& from_label)
      : db_(db), hop_(hop), numbers_(sets.of(from_label)) {
    const bool out = hop.undirected || !hop.backward;
    const bool in = hop.undirected || hop.backward;
    out_ = out ? sets.lists(from_label, true) : nullptr;
    in_ = in ? sets.lists(from_label, false) : nullptr;
    dense_ = (!out || out_ != nullptr) && (!in || in_ != nullptr);
  }

  const NodeNumbers& numbers() const { return numbers_; }

  void prefetch(uint32_t n) const {
    if (!dense_) {
      prefetch_lists(db_.adjacency, hop_, numbers_.id(n));
      return;
    }
    for (const ListsByNumber* by_number : {out_, in_}) {
      if (by_number == nullptr) continue;
      const std::span<const Edge> list = (*by_number)[n];
      const char* p = reinterpret_cast<const char*>(list.data());
      const size_t bytes = std::min<size_t>(list.size_bytes(), 256);
      for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
    }
  }

  HopLists lists(uint32_t n) const {
    if (!dense_) return hop_lists(db_.adjacency, hop_, numbers_.id(n));
    HopLists out;
    size_t k = 0;
    if (out_ != nullptr) out.lists[k++] = (*out_)[n];
    if (in_ != nullptr) out.lists[k++] = (*in_)[n];
    return out;
  }

 private:
  const Database& db_;
  const HopPattern& hop_;
  const NodeNumbers& numbers_;
  const ListsByNumber* out_ = nullptr;
  const ListsByNumber* in_ = nullptr;
  bool dense_ = false;
};

// One hop of the chain from a level of nodes: per node of the level, the numbers of the
// nodes its entries reach (those the hop may bind), in list order.
struct HopView {
  std::vector<uint64_t> offsets;  // entries of level node x: [offsets[x], offsets[x + 1])
  std::vector<uint32_t> peers;
  // Per number: whether the hop reached the node.
  std::vector<uint8_t> reached;
};

// The view of `hop` from the level `from`. False
// when the work budget ran out (the caller charges the work, which throws).
bool build_hop(const Database& db, const HopPattern& hop, const HopReader& reader,
               const NodeNumbers& numbers, std::span<const uint32_t> from, SharedWork& work,
               HeldBytes& held, HopView& out) {
  out.offsets.assign(from.size() + 1, 0);
  out.reached.assign(numbers.limit(), 0);
  held.add(out.offsets.size() * sizeof(uint64_t) + out.reached.size());
  auto chunks = map_morsels<std::vector<uint32_t>>(db, from.size(), [&](size_t b, size_t e) {
    std::vector<uint32_t> chunk;
    // A list read from memory is a miss: each is started a few nodes ahead.
    constexpr size_t kAhead = 8;
    for (size_t x = b; x < std::min(e, b + kAhead); ++x) reader.prefetch(from[x]);
    for (size_t x = b; x < e; ++x) {
      if (x + kAhead < e) reader.prefetch(from[x + kAhead]);
      const HopLists lists = reader.lists(from[x]);
      const uint64_t size = lists.lists[0].size() + lists.lists[1].size();
      if (!work.add(size)) break;
      const size_t before = chunk.size();
      for (std::span<const Edge> list : lists.lists) {
        for (const Edge& e : list) {
          if (type_fits(hop, e)) numbers.prefetch(e.peer);
        }
        for (const Edge& e : list) {
          if (!type_fits(hop, e)) continue;
          const uint32_t n = numbers.find(e.peer);
          if (n == NodeNumbers::kNone) continue;
          chunk.push_back(n);
          std::atomic_ref<uint8_t>(out.reached[n]).store(1, std::memory_order_relaxed);
        }
      }
      out.offsets[x + 1] = chunk.size() - before;
    }
    return chunk;
  });
  if (work.stopped()) return false;
  for (size_t x = 0; x < from.size(); ++x) out.offsets[x + 1] += out.offsets[x];
  out.peers = concat_parts(std::move(chunks));
  held.add(out.peers.size() * sizeof(uint32_t));
  return true;
}

// The numbers of the nodes a hop reached, in any order.
std::vector<uint32_t> reached_numbers(const HopView& view) {
  std::vector<uint32_t> out;
  for (uint32_t n = 0; n < view.reached.size(); ++n) {
    if (view.reached[n] != 0) out.push_back(n);
  }
  return out;
}

// The same in the order walks first reach them: the level's nodes are in that order, and
// each node's entries in list order, so a node's first entry is its first walk.
std::vector<uint32_t> reached_in_order(const HopView& view) {
  std::vector<uint8_t> seen(view.reached.size(), 0);
  std::vector<uint32_t> order;
  for (uint32_t n : view.peers) {
    if (!seen[n]) {
      seen[n] = 1;
      order.push_back(n);
    }
  }
  return order;
}

// The starts that have a document: their positions and their numbers in the table of
// every document.
struct PresentStarts {
  std::vector<uint32_t> positions;
  std::vector<uint32_t> numbers;
};

PresentStarts present_starts(std::span<const uint64_t> starts, const NodeNumbers& all) {
  PresentStarts out;
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint32_t n = all.find(starts[i]);
    if (n == NodeNumbers::kNone) continue;
    out.positions.push_back(static_cast<uint32_t>(i));
    out.numbers.push_back(n);
  }
  return out;
}

}  // namespace

bool walk_counts_fit(const Database& db, std::span<const uint64_t> starts,
                     std::span<const HopPattern> hops) {
  if (hops.empty() || db.has_topology()) return false;
  const bool single = std::all_of(hops.begin(), hops.end(), [](const HopPattern& h) {
    return h.min_hops == 1 && h.max_hops == 1;
  });
  if (!single || starts.empty()) return false;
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
  if (!work.add(starts.size())) work.charge();
  NumberSets sets(db, held);
  // Forward, the view of every hop from the nodes the hop before reached; then backward,
  // the walks that complete the chain from each of them, a node of the last hop completing
  // one.
  const PresentStarts present = present_starts(starts, sets.of(std::nullopt));
  std::vector<HopView> views(hops.size());
  std::vector<std::vector<uint32_t>> levels(hops.size());  // the numbers each hop reached
  for (size_t k = 0; k < hops.size(); ++k) {
    const HopReader reader(db, hops[k], sets,
                           k == 0 ? std::nullopt : hops[k - 1].target_label);
    const std::span<const uint32_t> from = k == 0 ? present.numbers : levels[k - 1];
    if (!build_hop(db, hops[k], reader, sets.of(hops[k].target_label), from, work, held,
                   views[k])) {
      work.charge();  // throws: the budget ran out
    }
    levels[k] = reached_numbers(views[k]);
  }
  work.charge();
  // completions[n]: the walks from number n of the hop's table to the chain's end.
  std::vector<uint64_t> completions(views.back().reached.size(), 0);
  for (uint32_t n : levels.back()) completions[n] = 1;
  for (size_t k = hops.size(); k-- > 0;) {
    const HopView& view = views[k];
    const size_t count = view.offsets.size() - 1;
    std::vector<uint64_t> here(count, 0);  // by position in the level before
    run_morsels(morsel_bounds(db, count), [&](size_t, size_t b, size_t e) {
      for (size_t x = b; x < e; ++x) {
        uint64_t total = 0;
        for (uint64_t at = view.offsets[x]; at < view.offsets[x + 1]; ++at) {
          const uint64_t n = completions[view.peers[at]];
          if (n > kMax - total) throw_match_count_overflow();
          total += n;
        }
        here[x] = total;
      }
    });
    if (k == 0) {
      std::vector<NodeWalks> out;
      for (size_t i = 0; i < present.positions.size(); ++i) {
        if (here[i] > 0) out.push_back({starts[present.positions[i]], here[i]});
      }
      return out;
    }
    completions.assign(views[k - 1].reached.size(), 0);
    for (size_t i = 0; i < levels[k - 1].size(); ++i) completions[levels[k - 1][i]] = here[i];
  }
  return std::vector<NodeWalks>{};
}

std::optional<std::vector<NodeWalks>> walks_to_each_end(const Database& db,
                                                        std::span<const uint64_t> starts,
                                                        std::span<const HopPattern> hops) {
  MatchBudgetScope scope;
  SharedWork work;
  HeldBytes held;
  if (starts.size() >= kPositions) return std::nullopt;
  if (!work.add(starts.size())) work.charge();
  NumberSets sets(db, held);
  // Each level: its nodes' numbers in the order walks first reach them (the starts in
  // theirs), with their walk counts.
  std::vector<uint32_t> from = present_starts(starts, sets.of(std::nullopt)).numbers;
  std::vector<uint64_t> walks(from.size(), 1);
  const NodeNumbers* numbers = nullptr;
  for (size_t k = 0; k < hops.size(); ++k) {
    const HopPattern& hop = hops[k];
    const HopReader reader(db, hop, sets, k == 0 ? std::nullopt : hops[k - 1].target_label);
    numbers = &sets.of(hop.target_label);
    HopView view;
    if (!build_hop(db, hop, reader, *numbers, from, work, held, view)) {
      work.charge();
    }
    std::vector<uint64_t> reached(numbers->limit(), 0);
    run_morsels(morsel_bounds(db, from.size()), [&](size_t, size_t b, size_t e) {
      for (size_t x = b; x < e; ++x) {
        for (uint64_t at = view.offsets[x]; at < view.offsets[x + 1]; ++at) {
          add_walks(reached[view.peers[at]], walks[x]);
        }
      }
    });
    from = reached_in_order(view);
    walks.assign(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) walks[i] = reached[from[i]];
  }
  work.charge();
  std::vector<NodeWalks> out(from.size());
  for (size_t i = 0; i < from.size(); ++i) out[i] = {numbers->id(from[i]), walks[i]};
  return out;
}

}  // namespace qv
