#include "statements/match_shortcuts.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <variant>

#include "common/json_member_find.h"
#include "common/number_order.h"
#include "common/seahash.h"
#include "core/database.h"
#include "exec/field_index.h"
#include "exec/match_expand.h"
#include "exec/match_support.h"
#include "exec/match_walk_count.h"
#include "exec/morsels.h"
#include "exec/payload_read.h"
#include "query/query_error.h"
#include "query/value_compare.h"
#include "statements/match_aggregate.h"

namespace qv {

namespace {

// Counts keyed by node (or node tuple), in the order each key was first reached: the
// order the general road's bindings first reach it, which fixes the order of groups.
template <class K>
struct OrderedCounts {
  // Counts live in the map alone, so that adding to a known key touches one place.
  absl::flat_hash_map<K, uint64_t> counts;
  std::vector<K> order;

  void add(const K& key, uint64_t n) {
    auto [it, fresh] = counts.try_emplace(key, 0);
    if (fresh) order.push_back(key);
    add_count(it->second, n);
    stale = true;
  }
  // Adds to a key already counted; false when the key is new (the caller checks it first).
  bool add_existing(const K& key, uint64_t n) {
    auto it = counts.find(key);
    if (it == counts.end()) return false;
    add_count(it->second, n);
    stale = true;
    return true;
  }
  bool empty() const { return order.empty(); }
  // (key, count) in first-reached order.
  const std::vector<std::pair<K, uint64_t>>& items() const {
    if (stale) {
      stale = false;
      listed.clear();
      listed.reserve(order.size());
      for (const K& k : order) listed.emplace_back(k, counts.find(k)->second);
    }
    return listed;
  }

 private:
  mutable std::vector<std::pair<K, uint64_t>> listed;
  mutable bool stale = false;
};

// The expansion's budget, charged with the work a count does: one unit per start, per
// edge followed and per node reached, where the expansion pays one per walk. A count
// therefore answers shapes whose walks are too many to bind, and a long hop range over a
// cycle still fails promptly.
class WalkBudget {
 public:
  void charge(uint64_t n) { charge_match_work(n); }

 private:
  // The query's count when the runner opened one; a count of its own otherwise.
  MatchBudgetScope scope_;
};

// The entries a hop reads from a node, in the expansion's order: outgoing then incoming
// for an undirected hop; the hop's type only.
template <class F>
void for_each_hop_edge(const Database& db, const HopPattern& hop, uint64_t node, F&& visit) {
  auto walk = [&](const std::optional<EdgeList>& list) {
    if (!list) return;
    for (const Edge& e : list->edges()) {
      if (hop.edge_type != 0 && e.type_hash != hop.edge_type) continue;
      visit(e);
    }
  };
  if (hop.undirected) {
    walk(db.adjacent_edges(node));
    walk(db.collect_node_edges(node));
  } else if (hop.backward) {
    walk(db.collect_node_edges(node));
  } else {
    walk(db.adjacent_edges(node));
  }
}

// Whether a hop may bind the peer: it exists and, when the hop has a label, lies in it.
bool peer_fits(const Database& db, uint64_t id, const std::optional<std::string>& label) {
  return label ? node_matches_label(db, id, label) : db.has_node(id);
}

bool in_label(const Database& db, uint64_t id, const std::optional<std::string>& label) {
  if (!label) return true;  // existence was checked on the step
  NodeRef n = db.node(id);
  return n && n->collection == *label;
}

// Where count_walks sums its end nodes' walks when only the sum is wanted. The sum does
// not throw when it passes 64 bits: it is marked so, for the caller to settle.
struct WalkSum {
  uint64_t total = 0;
  bool overflowed = false;

  void add(uint64_t n) {
    overflowed |= __builtin_add_overflow(total, n, &total);
  }
};

// The number of bindings full expansion gives per end node, in first-reached order. With
// `sum`, only their sum is wanted: it is added there and nothing is returned, and a
// variable-length last hop adds its ends' walks straight to it, level by level, with no
// count kept per end node.
OrderedCounts<uint64_t> count_walks(const Database& db, std::span<const uint64_t> starts,
                                    std::span<const HopPattern> hops, WalkBudget& budget,
                                    WalkSum* sum = nullptr) {
  OrderedCounts<uint64_t> frontier;
  for (uint64_t id : starts) {
    if (!db.has_node(id)) continue;
    budget.charge(1);
    frontier.add(id, 1);
  }
  for (const HopPattern& hop : hops) {
    if (frontier.empty()) break;
    OrderedCounts<uint64_t> acc;
    const bool summed = sum != nullptr && &hop == &hops.back();
    auto reached = [&](const OrderedCounts<uint64_t>& fresh) {
      for (const auto& [node, n] : fresh.items()) {
        if (!in_label(db, node, hop.target_label)) continue;
        budget.charge(1);
        if (summed) {
          sum->add(n);
        } else {
          acc.add(node, n);
        }
      }
    };
    const uint32_t min_depth = std::max<uint32_t>(hop.min_hops, 1);
    if (hop.max_hops == 1) {
      for (const auto& [id, n] : frontier.items()) {
        for_each_hop_edge(db, hop, id, [&](const Edge& e) {
          budget.charge(1);
          // A peer counted before passed the test already.
          if (acc.add_existing(e.peer, n)) return;
          if (peer_fits(db, e.peer, hop.target_label)) acc.add(e.peer, n);
        });
      }
    } else if (hop.max_hops > 0 && !hop.undirected) {
      OrderedCounts<uint64_t> level = std::move(frontier);
      for (uint32_t d = 1; d <= hop.max_hops && !level.empty(); ++d) {
        OrderedCounts<uint64_t> fresh;
        for (const auto& [node, n] : level.items()) {
          for_each_hop_edge(db, hop, node, [&](const Edge& e) {
            budget.charge(1);
            if (fresh.add_existing(e.peer, n)) return;
            if (db.has_node(e.peer)) fresh.add(e.peer, n);
          });
        }
        if (d >= min_depth) reached(fresh);
        level = std::move(fresh);
      }
    } else if (hop.max_hops > 0) {
      // An undirected walk never steps straight back, so where it came from is state.
      using Key = std::pair<uint64_t, uint64_t>;
      OrderedCounts<Key> level;
      for (const auto& [id, n] : frontier.items()) level.add({id, id}, n);
      for (uint32_t d = 1; d <= hop.max_hops && !level.empty(); ++d) {
        OrderedCounts<Key> fresh;
        for (const auto& [key, n] : level.items()) {
          const auto [node, prev] = key;
          for_each_hop_edge(db, hop, node, [&](const Edge& e) {
            if (e.peer == prev) return;
            budget.charge(1);
            if (fresh.add_existing({e.peer, node}, n)) return;
            if (db.has_node(e.peer)) fresh.add({e.peer, node}, n);
          });
        }
        if (d >= min_depth) {
          OrderedCounts<uint64_t> by_node;
          for (const auto& [key, n] : fresh.items()) by_node.add(key.first, n);
          reached(by_node);
        }
        level = std::move(fresh);
      }
    }
    frontier = std::move(acc);
  }
  if (sum != nullptr) {
    for (const auto& [id, n] : frontier.items()) sum->add(n);
    return {};
  }
  return frontier;
}

// The number of bindings of the whole pattern. A last single hop adds its valid edges per
// node instead of counting each end node.
uint64_t count_total(const Database& db, std::span<const uint64_t> starts,
                     std::span<const HopPattern> hops, WalkBudget& budget) {
  uint64_t total = 0;
  if (walk_counts_fit(db, starts, hops)) {
    if (std::optional<std::vector<NodeWalks>> each = walks_from_each_start(db, starts, hops)) {
      for (const NodeWalks& w : *each) add_count(total, w.walks);
      return total;
    }
  }
  const HopPattern& last = hops.back();
  if (last.max_hops != 1) {
    // Summed as the ends are reached, with no count kept per end node. A sum that passed
    // 64 bits ends in an error, and which one (the overflow of an end node's count, of the
    // sum, or the work budget crossed further on) the count per end node decides: it runs
    // again from the same budget.
    uint64_t unscoped = 0;
    uint64_t& work = match_work_counter(unscoped);
    const uint64_t work_before = work;
    WalkSum sum;
    try {
      count_walks(db, starts, hops, budget, &sum);
    } catch (...) {
      if (!sum.overflowed) throw;
    }
    if (!sum.overflowed) return sum.total;
    work = work_before;
    const OrderedCounts<uint64_t> ends = count_walks(db, starts, hops, budget);
    for (const auto& [id, n] : ends.items()) add_count(total, n);
    return total;
  }
  const OrderedCounts<uint64_t> before =
      count_walks(db, starts, hops.first(hops.size() - 1), budget);
  absl::flat_hash_map<uint64_t, bool> fits;
  for (const auto& [node, n] : before.items()) {
    for_each_hop_edge(db, last, node, [&](const Edge& e) {
      budget.charge(1);
      auto [it, fresh] = fits.try_emplace(e.peer, false);
      if (fresh) it->second = peer_fits(db, e.peer, last.target_label);
      if (it->second) add_count(total, n);
    });
  }
  return total;
}

// The number of bindings per start of a chain of single hops, for the starts that have
// any, in start order (single hops bind start by start). Forward, the nodes each hop can
// reach; backward, in how many ways each of them completes the chain. Shared suffixes are
// counted once, where counting each start's walks apart would repeat them per start.
OrderedCounts<uint64_t> walks_per_start(const Database& db, std::span<const uint64_t> starts,
                                        std::span<const HopPattern> hops, WalkBudget& budget) {
  // The last hop's targets need no set of their own: each valid peer completes one walk.
  std::vector<absl::flat_hash_set<uint64_t>> level(hops.size());
  for (uint64_t id : starts) {
    if (!db.has_node(id)) continue;
    budget.charge(1);
    level[0].insert(id);
  }
  for (size_t k = 0; k + 1 < hops.size(); ++k) {
    for (uint64_t node : level[k]) {
      for_each_hop_edge(db, hops[k], node, [&](const Edge& e) {
        budget.charge(1);
        if (level[k + 1].contains(e.peer)) return;
        if (peer_fits(db, e.peer, hops[k].target_label)) level[k + 1].insert(e.peer);
      });
    }
  }
  absl::flat_hash_map<uint64_t, uint64_t> after;  // completions from a node of the level
  absl::flat_hash_map<uint64_t, bool> fits;       // the last hop's peers, tested once each
  for (size_t k = hops.size(); k-- > 0;) {
    const bool last = k + 1 == hops.size();
    absl::flat_hash_map<uint64_t, uint64_t> here;
    for (uint64_t node : level[k]) {
      uint64_t total = 0;
      for_each_hop_edge(db, hops[k], node, [&](const Edge& e) {
        budget.charge(1);
        if (last) {
          auto [it, fresh] = fits.try_emplace(e.peer, false);
          if (fresh) it->second = peer_fits(db, e.peer, hops[k].target_label);
          if (it->second) add_count(total, 1);
          return;
        }
        auto it = after.find(e.peer);
        if (it != after.end()) add_count(total, it->second);  // else not a valid peer here
      });
      if (total > 0) here.emplace(node, total);
    }
    after = std::move(here);
  }
  OrderedCounts<uint64_t> out;
  for (uint64_t id : starts) {
    if (auto it = after.find(id); it != after.end()) out.add(id, it->second);
  }
  return out;
}

// The number of bindings per start of a chain with variable-length hops, none of them
// undirected (those never step straight back, which makes where a walk came from state), for
// the starts that have any, in the order the expansion first binds each. Forward, the nodes
// each hop can reach, and within a variable-length hop the fewest steps to each; backward, in
// how many ways each of them completes the chain, per number of steps left, so that shared
// suffixes are counted once and no walk is bound.
//
// The expansion orders a variable-length hop's bindings by depth before origin, so a binding
// comes before another by the depths of its variable-length hops, the last hop's first, and
// then by start. Each start's place is therefore its least such list of depths over its
// bindings, found backward beside the counts as the least list from each node on, ties kept
// in start order.
std::vector<NodeWalks> ranged_walks_per_start(const Database& db,
                                              std::span<const uint64_t> starts,
                                              std::span<const HopPattern> hops,
                                              WalkBudget& budget) {
  using Depths = std::vector<uint32_t>;  // the variable-length hops' depths, last hop first
  struct Completion {
    uint64_t walks = 0;
    Depths least;
  };
  using Completions = absl::flat_hash_map<uint64_t, Completion>;
  const size_t n = hops.size();
  // level[k]: the nodes hop k starts from; reach[k]: a variable-length hop's fewest steps to
  // each node it passes (its level at 0).
  std::vector<absl::flat_hash_set<uint64_t>> level(n);
  std::vector<absl::flat_hash_map<uint64_t, uint32_t>> reach(n);
  for (uint64_t id : starts) {
    if (!db.has_node(id)) continue;
    budget.charge(1);
    level[0].insert(id);
  }
  for (size_t k = 0; k < n; ++k) {
    const HopPattern& hop = hops[k];
    const bool last = k + 1 == n;
    if (hop.max_hops == 1) {
      if (last) break;  // each valid peer completes a walk: no set of its own
      for (uint64_t node : level[k]) {
        for_each_hop_edge(db, hop, node, [&](const Edge& e) {
          budget.charge(1);
          if (level[k + 1].contains(e.peer)) return;
          if (peer_fits(db, e.peer, hop.target_label)) level[k + 1].insert(e.peer);
        });
      }
      continue;
    }
    auto& steps = reach[k];
    std::vector<uint64_t> frontier(level[k].begin(), level[k].end());
    for (uint64_t node : frontier) steps.emplace(node, 0);
    for (uint32_t d = 1; d <= hop.max_hops && !frontier.empty(); ++d) {
      std::vector<uint64_t> fresh;
      for (uint64_t node : frontier) {
        for_each_hop_edge(db, hop, node, [&](const Edge& e) {
          budget.charge(1);
          if (!db.has_node(e.peer) || !steps.emplace(e.peer, d).second) return;
          fresh.push_back(e.peer);
        });
      }
      frontier = std::move(fresh);
    }
    if (last) break;
    // Every node passed may end a walk of some length in the range: the backward count
    // finds none from one that ends none.
    for (const auto& [node, d] : steps) {
      if (in_label(db, node, hop.target_label)) level[k + 1].insert(node);
    }
  }

  auto less = [](const Depths& a, const Depths& b) { return a < b; };
  // Completions from the nodes after the last hop: one each, with no depth to add.
  Completions after;
  bool after_all = true;  // every node completes once (past the last hop)
  absl::flat_hash_map<uint64_t, bool> fits;  // single hops' peers, tested once each
  for (size_t k = n; k-- > 0;) {
    const HopPattern& hop = hops[k];
    auto completion_of = [&](uint64_t node) -> const Completion* {
      static const Completion kOne{1, {}};
      if (after_all) return &kOne;
      auto it = after.find(node);
      return it == after.end() ? nullptr : &it->second;
    };
    Completions here;
    if (hop.max_hops == 1) {
      fits.clear();
      for (uint64_t node : level[k]) {
        Completion c;
        bool any = false;
        for_each_hop_edge(db, hop, node, [&](const Edge& e) {
          budget.charge(1);
          auto [it, fresh] = fits.try_emplace(e.peer, false);
          if (fresh) it->second = peer_fits(db, e.peer, hop.target_label);
          if (!it->second) return;
          const Completion* next = completion_of(e.peer);
          if (next == nullptr) return;
          add_count(c.walks, next->walks);
          if (!any || less(next->least, c.least)) c.least = next->least;
          any = true;
        });
        if (any) here.emplace(node, std::move(c));
      }
    } else {
      // by_steps[x]: the completions from x taking exactly d more steps of this hop, kept
      // for the nodes reached in at most max - d steps, the only ones whose count is read.
      const auto& steps = reach[k];
      const uint32_t min_depth = std::max<uint32_t>(hop.min_hops, 1);
      Completions by_steps;
      for (const auto& [node, d] : steps) {
        if (!in_label(db, node, hop.target_label)) continue;
        if (const Completion* next = completion_of(node)) by_steps.emplace(node, *next);
      }
      for (uint32_t d = 1; d <= hop.max_hops; ++d) {
        Completions deeper;
        for (const auto& [node, fewest] : steps) {
          if (fewest + d > hop.max_hops) continue;
          Completion c;
          bool any = false;
          for_each_hop_edge(db, hop, node, [&](const Edge& e) {
            budget.charge(1);
            auto it = by_steps.find(e.peer);
            if (it == by_steps.end()) return;
            add_count(c.walks, it->second.walks);
            if (!any || less(it->second.least, c.least)) c.least = it->second.least;
            any = true;
          });
          if (any) deeper.emplace(node, std::move(c));
        }
        by_steps = std::move(deeper);
        if (d < min_depth) continue;
        for (auto& [node, c] : by_steps) {
          if (!level[k].contains(node)) continue;
          Depths least = c.least;
          least.push_back(d);
          auto [it, fresh] = here.try_emplace(node, Completion{0, least});
          add_count(it->second.walks, c.walks);
          // A shallower depth was met first; a deeper one wins only with a lesser tail.
          if (!fresh && less(least, it->second.least)) it->second.least = std::move(least);
        }
      }
    }
    after = std::move(here);
    after_all = false;
  }

  struct Placed {
    const Depths* least;
    size_t position;
  };
  std::vector<Placed> placed;
  absl::flat_hash_set<uint64_t> listed_once;
  for (size_t i = 0; i < starts.size(); ++i) {
    auto it = after.find(starts[i]);
    if (it != after.end() && listed_once.insert(starts[i]).second) {
      placed.push_back(Placed{&it->second.least, i});
    }
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [&](const Placed& a, const Placed& b) { return *a.least < *b.least; });
  // A start listed twice is bound twice: its walks count for each place it holds.
  absl::flat_hash_map<uint64_t, uint64_t> times;
  for (uint64_t id : starts) ++times[id];
  std::vector<NodeWalks> out;
  out.reserve(placed.size());
  for (const Placed& p : placed) {
    const uint64_t id = starts[p.position];
    uint64_t walks = 0;
    for (uint64_t t = 0; t < times[id]; ++t) add_count(walks, after.find(id)->second.walks);
    out.push_back(NodeWalks{id, walks});
  }
  return out;
}

std::vector<NodeWalks> listed(const OrderedCounts<uint64_t>& counts) {
  std::vector<NodeWalks> out;
  out.reserve(counts.items().size());
  for (const auto& [id, n] : counts.items()) out.push_back({id, n});
  return out;
}

bool is_count(const OutputExpr& e) { return std::holds_alternative<OutputExpr::Count>(e.value); }
bool is_now(const OutputExpr& e) { return std::holds_alternative<OutputExpr::Now>(e.value); }
// A field reference; a bare variable (property "*") is its whole document, not a field.
const OutputExpr::Prop* as_field(const OutputExpr& e) {
  const auto* p = std::get_if<OutputExpr::Prop>(&e.value);
  return p != nullptr && p->prop != "*" ? p : nullptr;
}

// Every output is COUNT(*), NOW or a field of one of the variables.
template <class Pred>
bool outputs_count_now_or_field(const MatchQuery& q, Pred var_ok) {
  for (const MatchOutput& o : q.outputs) {
    if (is_count(o.expr) || is_now(o.expr)) continue;
    const OutputExpr::Prop* p = as_field(o.expr);
    if (p == nullptr || !var_ok(p->var)) return false;
  }
  return true;
}

bool any_value_aggregate(const MatchQuery& q) {
  return std::any_of(q.outputs.begin(), q.outputs.end(),
                     [](const MatchOutput& o) { return is_value_aggregate(o.expr); });
}

// Conditions the shortcuts can test: literals, each on a hop variable or (when allowed)
// the start variable. Any other condition leaves the select to the general road.
bool conditions_testable(const AggregateShape& s, bool start_allowed) {
  for (const MatchCondition& c : s.q.conditions) {
    if (!c.value.is_literal()) return false;
    const bool on_start = s.q.start_var && c.var == *s.q.start_var;
    if (on_start ? !start_allowed : !s.positions.contains(c.var)) return false;
  }
  return true;
}

void add_field(std::vector<std::string>& fields, const std::string& f) {
  if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
}

// The wanted fields of the nodes, as their documents hold them. Field indexes answer where
// their key is the document's value (texts and booleans); numbers (3 and 3.0 share a key),
// null (a missing member files there too) and unindexed nodes are read from the documents.
// The field indexes that answer every wanted field of `count` nodes of the collection;
// none when the documents are read instead.
std::vector<FieldIndexRef> exact_field_indexes(const Database& db, uint64_t collection,
                                               size_t count, std::span<const std::string> fields) {
  std::vector<FieldIndexRef> indexes;
  if (collection == 0) return indexes;
  for (const std::string& f : fields) {
    FieldIndexRef index = field_index(db, collection, f);
    // A walk reads the whole index: worth it only when the nodes are a good part of it.
    if (!index || index_id_count(index) > 4 * count) return {};
    indexes.push_back(index);
  }
  return indexes;
}

void load_exact_fields(const Database& db, uint64_t collection, std::span<const uint64_t> ids,
                       std::span<const std::string> fields, PayloadMap& out) {
  if (ids.empty() || fields.empty()) return;
  const std::vector<FieldIndexRef> indexes = exact_field_indexes(db, collection, ids.size(), fields);
  if (indexes.empty()) {
    load_rows_fields(db, ids, out, fields, true);
    return;
  }
  absl::flat_hash_map<uint64_t, std::pair<JsonValue::Object, size_t>> found;  // members, exact
  for (uint64_t id : ids) found.try_emplace(id);
  for (size_t i = 0; i < fields.size(); ++i) {
    walk_field_index(indexes[i], false, [&](const IndexKey& key, const std::vector<uint64_t>& on) {
      const bool exact = key.kind() == IndexKey::Kind::Str || key.kind() == IndexKey::Kind::Bool;
      for (uint64_t id : on) {
        auto it = found.find(id);
        if (it == found.end() || !exact) continue;
        it->second.first.insert_or_assign(fields[i], json_from_index_key(key));
        it->second.second += 1;
      }
      return true;
    });
  }
  std::vector<uint64_t> unread;
  for (auto& [id, members] : found) {
    if (members.second == fields.size()) {
      out.insert_or_assign(id, JsonValue::object(std::move(members.first)));
    } else {
      unread.push_back(id);
    }
  }
  load_rows_fields(db, unread, out, fields, true);
}

const JsonValue* loaded_field(const PayloadMap& loaded, uint64_t id, std::string_view field) {
  auto it = loaded.find(id);
  return it == loaded.end() ? nullptr : it->second.get(field);
}

JsonValue loaded_or_null(const PayloadMap& loaded, uint64_t id) {
  auto it = loaded.find(id);
  return it == loaded.end() ? JsonValue() : it->second;
}

// The wanted fields of a node's document into values[k] for fields[k], as load_rows_fields
// reads them; false when that gives the node no row (no readable document). `finder` holds
// the fields prepared once for a scan.
bool node_fields_into(const Database& db, uint64_t id, std::span<const std::string> fields,
                      std::span<std::optional<JsonValue>> values, const MemberFinder& finder) {
  const std::optional<PayloadLocation> loc = db.payload_location(id);
  if (!loc) return false;
  const std::optional<std::string_view> bytes = db.payload_store.view(loc->offset, loc->length);
  if (bytes && payload_fields_into(db, *bytes, fields, values, &finder)) return true;
  // Bytes kept elsewhere, or that this reader cannot take apart: the general reader decides.
  PayloadMap one;
  load_rows_fields(db, std::span(&id, 1), one, fields, true);
  auto it = one.find(id);
  if (it == one.end()) return false;
  for (size_t k = 0; k < fields.size(); ++k) {
    const JsonValue* v = it->second.get(fields[k]);
    values[k] = v != nullptr ? std::optional<JsonValue>(*v) : std::nullopt;
  }
  return true;
}

// One object per group: COUNT(*) the group's summed count, every other output evaluated
// on the representative's binding.
JsonValue group_object(const MatchQuery& q, uint64_t count, const BindingRow& row) {
  JsonValue::Object o;
  for (const MatchOutput& m : q.outputs) {
    o.insert_or_assign(m.alias, is_count(m.expr) ? JsonValue::from_u64(count)
                                                 : eval_sql_expr(m.expr, std::span(&row, 1)));
  }
  return JsonValue::object(std::move(o));
}

// Groups of representatives (a node or a node tuple) with summed counts, first-seen order.
template <class K>
struct CountGroups {
  absl::flat_hash_map<std::string, size_t> index;
  std::vector<std::pair<K, uint64_t>> list;

  void add(std::string key_text, const K& representative, uint64_t n) {
    auto [it, fresh] = index.try_emplace(std::move(key_text), list.size());
    if (fresh) list.emplace_back(representative, 0);
    add_count(list[it->second].second, n);
  }
};

uint64_t collection_hash(const std::optional<std::string>& label) {
  return label ? seahash(*label) : 0;
}

// ---- shortcut 1: COUNT(*) only

std::optional<std::vector<JsonValue>> count_only(const AggregateShape& s) {
  const MatchQuery& q = s.q;
  if (q.group_by || !q.conditions.empty() || s.edge_var_used || !s.same_as.empty()) {
    return std::nullopt;
  }
  for (const MatchOutput& o : q.outputs) {
    if (!is_count(o.expr)) return std::nullopt;
  }
  WalkBudget budget;
  const uint64_t total = count_total(s.db, s.starts, q.hops, budget);
  JsonValue::Object o;
  for (const MatchOutput& m : q.outputs) o.insert_or_assign(m.alias, JsonValue::from_u64(total));
  return std::vector<JsonValue>{JsonValue::object(std::move(o))};
}

// ---- shortcut 2: aggregates of one hop's edge properties

std::optional<std::vector<JsonValue>> edge_aggregate(const AggregateShape& s) {
  const MatchQuery& q = s.q;
  if (q.group_by || q.hops.size() != 1 || q.distinct || !s.same_as.empty() ||
      q.outputs.empty()) {
    return std::nullopt;
  }
  const HopPattern& hop = q.hops[0];
  if (hop.max_hops != 1 || !hop.edge_var) return std::nullopt;
  // Conditions are taken only as literal comparisons of the edge's own members, and only
  // while the edge variable names nothing else (a later binding of the name would win).
  if (!q.conditions.empty()) {
    if (hop.target == *hop.edge_var || q.start_var == *hop.edge_var) return std::nullopt;
    for (const MatchCondition& c : q.conditions) {
      if (c.var != *hop.edge_var || !c.value.is_literal()) return std::nullopt;
    }
  }
  std::vector<std::pair<std::string, std::string>> refs;
  for (const MatchOutput& o : q.outputs) {
    const auto& v = o.expr.value;
    const NumExpr* arg = nullptr;
    if (const auto* x = std::get_if<OutputExpr::Sum>(&v)) arg = &x->expr;
    if (const auto* x = std::get_if<OutputExpr::Avg>(&v)) arg = &x->expr;
    if (const auto* x = std::get_if<OutputExpr::Min>(&v)) arg = &x->expr;
    if (const auto* x = std::get_if<OutputExpr::Max>(&v)) arg = &x->expr;
    if (const auto* x = std::get_if<OutputExpr::CountValue>(&v)) arg = &x->expr;
    if (arg != nullptr) {
      for (auto& r : collect_condition_fields(*arg)) refs.push_back(std::move(r));
    } else if (!is_count(o.expr) && !is_now(o.expr)) {
      return std::nullopt;
    }
  }
  if (any_pair_outside_variable(refs, *hop.edge_var)) return std::nullopt;

  // The distinct property names, each read once per edge: the aggregates' arguments as
  // numbers, the conditions' members as values.
  std::vector<std::string> names;
  for (const auto& [var, prop] : refs) add_field(names, prop);
  std::sort(names.begin(), names.end());

  // Each accumulator with the number of edges whose argument gave a number.
  enum class Acc : uint8_t { Count, Now, Sum, Avg, Min, Max, Counted };
  struct Accumulator {
    Acc kind;
    double value;
    uint64_t taken = 0;
    NumberExtreme extreme = NumberExtreme(kind == Acc::Max);  // MIN and MAX
    // MIN or MAX of a bare member: its place in `names`, whose integers beyond 2^53 are read
    // exactly from the stored object.
    size_t bare = SIZE_MAX;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<Accumulator> accs;
  std::vector<const NumExpr*> args;
  for (const MatchOutput& o : q.outputs) {
    const auto& v = o.expr.value;
    if (const auto* x = std::get_if<OutputExpr::Sum>(&v)) {
      accs.push_back({Acc::Sum, -0.0}), args.push_back(&x->expr);
    } else if (const auto* x = std::get_if<OutputExpr::Avg>(&v)) {
      accs.push_back({Acc::Avg, -0.0}), args.push_back(&x->expr);
    } else if (const auto* x = std::get_if<OutputExpr::Min>(&v)) {
      accs.push_back({Acc::Min, kInf}), args.push_back(&x->expr);
    } else if (const auto* x = std::get_if<OutputExpr::Max>(&v)) {
      accs.push_back({Acc::Max, -kInf}), args.push_back(&x->expr);
    } else if (const auto* x = std::get_if<OutputExpr::CountValue>(&v)) {
      accs.push_back({Acc::Counted, 0.0}), args.push_back(&x->expr);
    } else {
      accs.push_back({is_now(o.expr) ? Acc::Now : Acc::Count, kInf}), args.push_back(nullptr);
    }
  }

  // An edge's members as its metadata reads them: the column of the edge's type where its
  // entry holds a value, else the stored object (a member the column could not hold exactly
  // is kept there with the entry NaN). The columns are found once per edge type, so a typed
  // hop reads them by position and no metadata object is built per edge.
  std::vector<const MetaColumn*> columns;
  std::optional<uint64_t> columns_type;
  auto columns_for = [&](uint64_t type_hash) {
    if (columns_type == type_hash) return;
    columns_type = type_hash;
    std::fill(columns.begin(), columns.end(), nullptr);
    auto by_type = s.db.adjacency.meta_columns.find(type_hash);
    if (by_type == s.db.adjacency.meta_columns.end()) return;
    for (size_t i = 0; i < names.size(); ++i) {
      if (auto c = by_type->second.find(names[i]); c != by_type->second.end()) {
        columns[i] = &c->second;
      }
    }
  };
  const size_t arg_names = names.size();
  // Per condition, its member's place in `names` and its outcome on a column entry, worked
  // out once through the comparison the rows use: a boolean column holds two values, and a
  // number column's entry compares exactly against a number and alike against anything else.
  struct ColumnCondition {
    size_t name = 0;
    bool on_true = false;
    bool on_false = false;
    bool number_literal = false;
    double literal = 0.0;
    // A literal no double holds (an integer beyond 2^53) is compared exactly, not as f64.
    std::optional<JsonValue> inexact_literal;
    bool on_number = false;  // against a literal that is no number
  };
  std::vector<ColumnCondition> conditions;
  for (const MatchCondition& c : q.conditions) {
    add_field(names, c.field);
    ColumnCondition cc;
    cc.name = static_cast<size_t>(std::find(names.begin(), names.end(), c.field) - names.begin());
    const JsonValue& lit = *c.value.literal();
    cc.on_true = eval_cmp_op(c.op, JsonValue::boolean(true), lit);
    cc.on_false = eval_cmp_op(c.op, JsonValue::boolean(false), lit);
    cc.number_literal = lit.is_number();
    if (cc.number_literal) cc.literal = lit.as_f64();
    if (cc.number_literal && !f64_exact(lit)) cc.inexact_literal = lit;
    cc.on_number = eval_cmp_op(c.op, JsonValue::from_u64(0), lit);
    conditions.push_back(cc);
  }
  columns.assign(names.size(), nullptr);
  auto column_holds = [&](const ColumnCondition& cc, CmpOp op, double x, bool is_bool) {
    if (is_bool) return x != 0.0 ? cc.on_true : cc.on_false;
    if (!cc.number_literal) return cc.on_number;
    const std::partial_ordering o = cc.inexact_literal
                                        ? 0 <=> compare_number_f64(*cc.inexact_literal, x)
                                        : x <=> cc.literal;
    switch (op) {
      case CmpOp::Eq:
        return o == 0;
      case CmpOp::Neq:
        return o != 0;
      case CmpOp::Lt:
        return o < 0;
      case CmpOp::Gt:
        return o > 0;
      case CmpOp::Lte:
        return o <= 0;
      case CmpOp::Gte:
        return o >= 0;
      case CmpOp::ILike:
        return false;
    }
    return false;
  };

  for (size_t i = 0; i < accs.size(); ++i) {
    if (accs[i].kind != Acc::Min && accs[i].kind != Acc::Max) continue;
    if (const NumExpr::Prop* p = bare_property(*args[i])) {
      accs[i].bare = static_cast<size_t>(std::find(names.begin(), names.begin() + arg_names,
                                                   p->prop) - names.begin());
    }
  }

  WalkBudget budget;
  uint64_t edges = 0;
  std::vector<std::pair<std::string, std::optional<double>>> props(arg_names);
  for (size_t i = 0; i < props.size(); ++i) props[i].first = names[i];
  // Per member, this edge's value where it is an integer no double holds.
  std::vector<const JsonValue*> wide(arg_names, nullptr);
  std::optional<JsonValue> stored;
  const JsonValue* held = nullptr;
  bool stored_read = false;
  for (uint64_t start : s.starts) {
    if (!s.db.has_node(start)) continue;
    budget.charge(1);
    for_each_hop_edge(s.db, hop, start, [&](const Edge& e) {
      if (!peer_fits(s.db, e.peer, hop.target_label)) return;
      budget.charge(1);
      stored_read = false;
      const bool in_columns = e.has_store_meta();
      if (in_columns) columns_for(e.type_hash);
      // The column entry of member i when it holds a value.
      auto column_entry = [&](size_t i, double& x) {
        if (!in_columns || columns[i] == nullptr) return false;
        const std::vector<double>& values = columns[i]->values;
        if (e.meta >= values.size()) return false;
        x = values[e.meta];
        return std::isfinite(x);
      };
      auto stored_member = [&](size_t i) -> const JsonValue* {
        if (!stored_read) {
          // Held in memory the stored object is read in place.
          held = s.db.adjacency.meta.peek(e.meta);
          if (held == nullptr) {
            stored = s.db.edge_meta_json(e.meta);
            if (stored) held = &*stored;
          }
          stored_read = true;
        }
        return held != nullptr && held->is_object() ? held->get(names[i]) : nullptr;
      };
      for (size_t k = 0; k < q.conditions.size(); ++k) {
        const MatchCondition& c = q.conditions[k];
        const size_t i = conditions[k].name;
        double x = 0.0;
        if (column_entry(i, x)) {
          if (!column_holds(conditions[k], c.op, x, columns[i]->is_bool)) return;
          continue;
        }
        // A missing member fails the condition, as it does for the rows.
        const JsonValue* member = stored_member(i);
        if (member == nullptr || !eval_cmp_op(c.op, *member, *c.value.literal())) return;
      }
      add_count(edges, 1);
      for (size_t i = 0; i < props.size(); ++i) {
        double x = 0.0;
        wide[i] = nullptr;
        if (column_entry(i, x)) {
          // A boolean column's value is no number.
          props[i].second = columns[i]->is_bool ? std::nullopt : std::optional<double>(x);
        } else {
          const JsonValue* member = stored_member(i);
          props[i].second = counted_number(member);
          if (props[i].second && !f64_exact(*member)) wide[i] = member;
        }
      }
      const PropertyRow row{*hop.edge_var, props};
      for (size_t i = 0; i < accs.size(); ++i) {
        Accumulator& a = accs[i];
        if (args[i] == nullptr) continue;
        const std::optional<double> x = eval_score_node(*args[i], row);
        if (!x) continue;  // an edge whose argument is not a number is passed over
        a.taken += 1;
        if (a.kind == Acc::Sum || a.kind == Acc::Avg) {
          a.value += *x;
        } else if (a.bare < wide.size() && wide[a.bare] != nullptr) {
          a.extreme.add_value(*wide[a.bare]);
        } else {
          a.extreme.add(*x);  // NaN compares false and leaves it
        }
      }
    });
  }
  auto float_or_null = [](double d) {
    return std::isfinite(d) ? JsonValue::from_f64(d) : JsonValue();
  };
  JsonValue::Object o;
  for (size_t i = 0; i < accs.size(); ++i) {
    [[maybe_unused]] const auto& [kind, acc, taken, extreme, bare] = accs[i];
    JsonValue v;
    switch (kind) {
      case Acc::Count:
        v = JsonValue::from_u64(edges);
        break;
      case Acc::Counted:
        v = JsonValue::from_u64(taken);
        break;
      case Acc::Now:
        v = eval_sql_expr(q.outputs[i].expr, {});
        break;
      case Acc::Sum:
        v = taken > 0 ? float_or_null(acc) : JsonValue::from_f64(0.0);
        break;
      case Acc::Min:
      case Acc::Max:
        v = extreme.finish();
        break;
      case Acc::Avg:
        if (taken > 0) v = float_or_null(acc / static_cast<double>(taken));
        break;
    }
    o.insert_or_assign(q.outputs[i].alias, std::move(v));
  }
  return std::vector<JsonValue>{JsonValue::object(std::move(o))};
}

// The groups of counted nodes that pass their conditions, keyed by the GROUP BY fields of
// each node's document (the wanted `fields` loaded, from the collection's field indexes
// where they answer), in first-reached order; each group's row binds `var` to the loaded
// document of its first node. Read from the documents, the nodes are split into morsels
// that each load and group their own; the merge in morsel order keeps every group's first
// node and its order.
std::vector<JsonValue> group_counted_nodes(const Database& db, const MatchQuery& q,
                                           std::span<const NodeWalks> counts,
                                           std::span<const MatchCondition> conditions,
                                           const VariablePositions& positions,
                                           uint64_t collection,
                                           std::span<const std::string> fields,
                                           const std::string& var) {
  struct Part {
    // Per group, first-seen order: its key text, first node's document, summed walks.
    std::vector<std::tuple<std::string, JsonValue, uint64_t>> groups;
  };
  auto group_range = [&](std::span<const NodeWalks> range, const PayloadMap& loaded) {
    Part part;
    absl::flat_hash_map<std::string, size_t> index;
    std::vector<const JsonValue*> key_values(q.group_by->size());
    for (const auto& [id, n] : range) {
      if (!candidate_id_holds(id, conditions, positions, loaded)) continue;
      for (size_t k = 0; k < key_values.size(); ++k) {
        key_values[k] = loaded_field(loaded, id, (*q.group_by)[k].second);
      }
      std::string key = group_key_text(key_values);
      auto [it, fresh] = index.try_emplace(key, part.groups.size());
      if (fresh) part.groups.emplace_back(std::move(key), loaded_or_null(loaded, id), 0);
      add_count(std::get<2>(part.groups[it->second]), n);
    }
    return part;
  };
  // Without conditions a node's fields go straight from its stored bytes to its group key:
  // one lookup of the node and no table of loaded documents.
  auto group_read_range = [&](size_t b, size_t e) {
    Part part;
    absl::flat_hash_map<std::string, size_t> index;
    std::vector<std::optional<JsonValue>> values(fields.size());
    std::vector<size_t> key_at(q.group_by->size());
    for (size_t k = 0; k < key_at.size(); ++k) {
      key_at[k] = std::find(fields.begin(), fields.end(), (*q.group_by)[k].second) - fields.begin();
    }
    std::vector<const JsonValue*> key_values(key_at.size());
    // Prepared once: prepared per document, finding the members cost 1.7 times as much.
    const std::vector<std::string_view> names(fields.begin(), fields.end());
    const MemberFinder finder(names);
    constexpr size_t kAhead = 8;  // node records are read a few nodes ahead
    for (size_t x = b; x < e; ++x) {
      if (x + kAhead < e) db.nodes.prefetch(counts[x + kAhead].node);
      const auto& [id, n] = counts[x];
      const bool present = node_fields_into(db, id, fields, values, finder);
      for (size_t k = 0; k < key_at.size(); ++k) {
        key_values[k] = present && values[key_at[k]] ? &*values[key_at[k]] : nullptr;
      }
      std::string key = group_key_text(key_values);
      auto [it, fresh] = index.try_emplace(std::move(key), part.groups.size());
      if (fresh) {
        JsonValue doc;
        if (present) {
          JsonValue::Object o;
          for (size_t k = 0; k < fields.size(); ++k) {
            if (values[k]) o.insert_or_assign(fields[k], std::move(*values[k]));
          }
          doc = JsonValue::object(std::move(o));
        }
        part.groups.emplace_back(it->first, std::move(doc), 0);
      }
      add_count(std::get<2>(part.groups[it->second]), n);
    }
    return part;
  };
  std::vector<Part> parts;
  if (conditions.empty() && !fields.empty() &&
      exact_field_indexes(db, collection, counts.size(), fields).empty()) {
    parts = map_morsels<Part>(db, counts.size(), group_read_range);
  } else if (!fields.empty() &&
             !exact_field_indexes(db, collection, counts.size(), fields).empty()) {
    std::vector<uint64_t> ids;
    ids.reserve(counts.size());
    for (const NodeWalks& w : counts) ids.push_back(w.node);
    PayloadMap loaded;
    load_exact_fields(db, collection, ids, fields, loaded);
    parts.push_back(group_range(counts, loaded));
  } else {
    parts = map_morsels<Part>(db, counts.size(), [&](size_t b, size_t e) {
      const std::span<const NodeWalks> range = counts.subspan(b, e - b);
      std::vector<uint64_t> ids;
      ids.reserve(range.size());
      for (const NodeWalks& w : range) ids.push_back(w.node);
      PayloadMap loaded;
      if (!fields.empty()) load_rows_fields(db, ids, loaded, fields, true);
      return group_range(range, loaded);
    });
  }
  absl::flat_hash_map<std::string, size_t> index;
  std::vector<std::pair<JsonValue, uint64_t>> groups;  // first node's document, walks
  for (Part& part : parts) {
    for (auto& [key, doc, n] : part.groups) {
      auto [it, fresh] = index.try_emplace(std::move(key), groups.size());
      if (fresh) groups.emplace_back(std::move(doc), 0);
      add_count(groups[it->second].second, n);
    }
  }
  std::vector<JsonValue> out;
  out.reserve(groups.size());
  for (auto& [doc, n] : groups) {
    BindingRow row;
    row.insert_or_assign(var, std::move(doc));
    out.push_back(group_object(q, n, row));
  }
  return out;
}

// ---- shortcut 3: grouping by the end node

// nullopt: declined; the empty optional inside: considered at all (for shortcut 5).
std::optional<std::vector<JsonValue>> end_node_grouping(const AggregateShape& s) {
  const MatchQuery& q = s.q;
  const std::string& last = q.hops.back().target;
  if (any_value_aggregate(q) || s.edge_var_used || !s.same_as.empty()) return std::nullopt;
  for (const auto& [var, field] : *q.group_by) {
    if (var != last) return std::nullopt;
  }
  if (!outputs_count_now_or_field(q, [&](const std::string& v) { return v == last; })) {
    return std::nullopt;
  }
  for (const HopPattern& h : q.hops) {
    if (h.edge_var) return std::nullopt;
  }
  if (!conditions_testable(s, false)) return std::nullopt;
  for (const MatchCondition& c : q.conditions) {
    if (c.var != last) return std::nullopt;
  }

  std::vector<std::string> fields;
  for (const MatchCondition& c : q.conditions) add_field(fields, c.field);
  for (const auto& [var, field] : *q.group_by) add_field(fields, field);
  for (const MatchOutput& m : q.outputs) {
    if (const OutputExpr::Prop* p = as_field(m.expr)) add_field(fields, p->prop);
  }

  std::optional<std::vector<NodeWalks>> counts;
  std::optional<std::vector<MatchRow>> by_key;
  if (q.hops.size() == 1 && q.hops[0].target_label) {
    by_key = lookup_by_key_condition(s.db, s.starts, q.hops, q.conditions);
  }
  if (by_key) {
    OrderedCounts<uint64_t> keyed;
    for (const MatchRow& r : *by_key) keyed.add(r.hop_ids.back(), 1);
    counts = listed(keyed);
  } else {
    if (walk_counts_fit(s.db, s.starts, q.hops)) counts = walks_to_each_end(s.db, s.starts, q.hops);
    if (!counts) {
      WalkBudget budget;
      counts = listed(count_walks(s.db, s.starts, q.hops, budget));
    }
  }
  return group_counted_nodes(s.db, q, *counts, q.conditions, s.positions,
                             collection_hash(q.hops.back().target_label), fields, last);
}

// ---- shortcut 4: grouping by the start node
// The walks are counted per start (chains of single hops, or ranged hops that are directed);
// conditions on hop nodes, or an undirected ranged hop, leave the select to the fold, which
// takes the bindings one at a time rather than holding them.

std::optional<std::vector<JsonValue>> start_node_grouping(const AggregateShape& s) {
  const MatchQuery& q = s.q;
  const std::string& start = *q.start_var;
  if (any_value_aggregate(q) || s.edge_var_used || !s.same_as.empty()) return std::nullopt;
  for (const auto& [var, field] : *q.group_by) {
    if (var != start) return std::nullopt;
  }
  if (!outputs_count_now_or_field(q, [&](const std::string& v) { return v == start; })) {
    return std::nullopt;
  }
  if (!conditions_testable(s, true)) return std::nullopt;

  std::optional<std::vector<NodeWalks>> counts;
  bool on_hops = false;
  for (const MatchCondition& c : q.conditions) on_hops |= c.var != start;
  const bool single_hops = std::all_of(q.hops.begin(), q.hops.end(),
                                       [](const HopPattern& h) { return h.max_hops == 1; });
  if (!on_hops && walk_counts_fit(s.db, s.starts, q.hops)) {
    counts = walks_from_each_start(s.db, s.starts, q.hops);
  }
  // An undirected variable-length hop never steps straight back, which the counts per
  // start do not follow; conditions on hop nodes are tested per binding. The fold takes
  // both, binding by binding without holding the bindings.
  const bool ranged_countable = std::none_of(q.hops.begin(), q.hops.end(), [](const HopPattern& h) {
    return h.max_hops != 1 && h.undirected;
  });
  if (counts) {
  } else if (!on_hops && single_hops) {
    WalkBudget budget;
    counts = listed(walks_per_start(s.db, s.starts, q.hops, budget));
  } else if (!on_hops && ranged_countable) {
    WalkBudget budget;
    counts = ranged_walks_per_start(s.db, s.starts, q.hops, budget);
  } else {
    return std::nullopt;
  }

  std::vector<std::string> fields;
  std::vector<MatchCondition> on_start;
  for (const MatchCondition& c : q.conditions) {
    if (c.var != start) continue;
    on_start.push_back(c);
    add_field(fields, c.field);
  }
  for (const auto& [var, field] : *q.group_by) add_field(fields, field);
  for (const MatchOutput& m : q.outputs) {
    if (const OutputExpr::Prop* p = as_field(m.expr)) add_field(fields, p->prop);
  }
  const uint64_t collection =
      q.start.kind == StartSpec::Kind::CollectionNodes ? q.start.hash : 0;
  // The start variable's conditions hold on its document, as on the other roads.
  const VariablePositions start_position{{start, 0}};
  return group_counted_nodes(s.db, q, *counts, on_start, start_position, collection, fields,
                             start);
}

// ---- shortcut 5: grouping by the tuple of hop nodes

std::optional<std::vector<JsonValue>> tuple_grouping(const AggregateShape& s) {
  const MatchQuery& q = s.q;
  if (any_value_aggregate(q) || s.edge_var_used || !s.same_as.empty()) return std::nullopt;
  for (const auto& [var, field] : *q.group_by) {
    if (!s.positions.contains(var)) return std::nullopt;
  }
  // The start variable is not bound on this road, so nothing may read it.
  auto is_hop_var = [&](const std::string& v) { return s.positions.contains(v); };
  if (!outputs_count_now_or_field(q, is_hop_var)) {
    return std::nullopt;
  }
  if (!conditions_testable(s, false)) return std::nullopt;

  // The bindings are counted as the expansion reaches them, a chunk at a time through the
  // conditions, so the shortcut holds its tuples rather than a row per binding.
  OrderedCounts<std::vector<uint64_t>> tuples;
  HeldBytes held;
  auto take = [&](std::vector<MatchRow> rows) {
    rows = match_pattern_rows(s.db, std::move(rows), q.conditions, s.positions);
    for (const MatchRow& r : rows) {
      if (!tuples.add_existing(r.hop_ids, 1)) {
        held.add(2 * (sizeof(std::vector<uint64_t>) + r.hop_ids.size() * sizeof(uint64_t)) +
                 sizeof(uint64_t));
        tuples.add(r.hop_ids, 1);
      }
    }
  };
  std::optional<std::vector<MatchRow>> by_key;
  if (q.hops.size() == 1 && q.hops[0].target_label) {
    by_key = lookup_by_key_condition(s.db, s.starts, q.hops, q.conditions);
  }
  if (by_key) {
    take(std::move(*by_key));
  } else {
    constexpr size_t kChunk = 4096;
    std::vector<MatchRow> chunk;
    stream_match_pattern(s.db, s.starts, q.hops, [&](const MatchRow& row) {
      chunk.push_back(row);
      if (chunk.size() == kChunk) take(std::exchange(chunk, {}));
    });
    take(std::move(chunk));
  }

  std::vector<std::string> fields;
  for (const auto& [var, field] : *q.group_by) add_field(fields, field);
  for (const MatchOutput& m : q.outputs) {
    if (const OutputExpr::Prop* p = as_field(m.expr)) add_field(fields, p->prop);
  }
  absl::flat_hash_set<uint64_t> seen;
  std::vector<uint64_t> ids;
  for (const auto& [tuple, n] : tuples.items()) {
    for (uint64_t id : tuple) {
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  PayloadMap loaded;
  load_exact_fields(s.db, 0, ids, fields, loaded);

  CountGroups<std::vector<uint64_t>> groups;
  std::vector<const JsonValue*> key_values(q.group_by->size());
  for (const auto& [tuple, n] : tuples.items()) {
    const IdRow row{tuple, &s.positions, &loaded};
    for (size_t k = 0; k < key_values.size(); ++k) {
      key_values[k] = lookup_row_value(row, (*q.group_by)[k].first, (*q.group_by)[k].second);
    }
    groups.add(group_key_text(key_values), tuple, n);
  }
  std::vector<JsonValue> out;
  out.reserve(groups.list.size());
  for (const auto& [tuple, n] : groups.list) {
    BindingRow row;
    for (const auto& [var, pos] : s.positions) {
      if (pos < tuple.size()) row.insert_or_assign(var, loaded_or_null(loaded, tuple[pos]));
    }
    out.push_back(group_object(q, n, row));
  }
  return out;
}

}  // namespace


std::optional<std::vector<NodeWalks>> count_walks_to_each_end(const AggregateShape& s) {
  const MatchQuery& q = s.q;
  if (q.hops.empty() || !q.conditions.empty() || !q.filters.empty() || !s.same_as.empty()) {
    return std::nullopt;
  }
  if (walk_counts_fit(s.db, s.starts, q.hops)) {
    if (std::optional<std::vector<NodeWalks>> counts =
            walks_to_each_end(s.db, s.starts, q.hops)) {
      return counts;
    }
  }
  WalkBudget budget;
  return listed(count_walks(s.db, s.starts, q.hops, budget));
}

std::optional<std::vector<JsonValue>> try_match_shortcuts(const AggregateShape& s, int& taken) {
  const MatchQuery& q = s.q;
  taken = 0;
  if (q.hops.empty() || q.with_stages || !q.filters.empty()) return std::nullopt;
  std::optional<std::vector<JsonValue>> rows;
  if ((rows = count_only(s))) {
    taken = 1;
  } else if ((rows = edge_aggregate(s))) {
    taken = 2;
  } else if (!q.group_by) {
    return std::nullopt;
  } else {
    bool start_keyed = false;
    if (q.start_var) {
      for (const auto& [var, field] : *q.group_by) start_keyed |= var == *q.start_var;
    }
    if (start_keyed) {
      if ((rows = start_node_grouping(s))) taken = 4;
    } else if ((rows = end_node_grouping(s))) {
      taken = 3;
    } else if ((rows = tuple_grouping(s))) {
      taken = 5;
    }
  }
  return rows;
}

}  // namespace qv
