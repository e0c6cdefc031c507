#include "exec/match_expand.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "common/seahash.h"
#include "core/database.h"
#include "query/query_error.h"

namespace qv {

namespace {

// Frontier entries and rows charged so far within one expansion, or within the whole query
// while a budget scope is open.
class WorkBudget {
 public:
  WorkBudget() : used_(match_work_counter(local_)) {}
  void charge(uint64_t n = 1) { charge_work_to(used_, n); }

 private:
  uint64_t local_ = 0;
  uint64_t& used_;
};

// One row under construction: the node the next hop starts from and the path position the
// next recorded node takes.
struct Partial {
  MatchRow row;
  uint64_t current = 0;
  uint64_t next_position = 1;
};

// Directions a hop reads, in order: outgoing then incoming for an undirected hop.
template <class F>
void for_each_entry(const Database& db, const HopPattern& hop, uint64_t node, F&& visit) {
  auto walk = [&](const std::optional<EdgeList>& list) {
    if (!list) return true;
    for (const Edge& e : list->edges()) {
      if (hop.edge_type != 0 && e.type_hash != hop.edge_type) continue;
      if (!visit(e)) return false;
    }
    return true;
  };
  if (hop.undirected) {
    if (!walk(db.adjacent_edges(node))) return;
    walk(db.collect_node_edges(node));
  } else if (hop.backward) {
    walk(db.collect_node_edges(node));
  } else {
    walk(db.adjacent_edges(node));
  }
}

std::string slug_or_empty(const Database& db, uint64_t id) {
  NodeRef n = db.node(id);
  return n ? n->slug : std::string();
}

bool checked_add(uint64_t& into, uint64_t n) {
  if (n > UINT64_MAX - into) return false;
  into += n;
  return true;
}

bool in_label(const Database& db, uint64_t id, const std::optional<std::string>& label) {
  if (!label) return true;  // existence was checked when the walk stepped there
  NodeRef n = db.node(id);
  return n && n->collection == *label;
}

// Adds the counts of the nodes the hop may bind to the hop's accumulator.
void add_counts(const Database& db, const HopPattern& hop, const IdCounts& counts, IdCounts& acc) {
  for (const auto& [id, n] : counts) {
    if (!in_label(db, id, hop.target_label)) continue;
    if (!checked_add(acc[id], n)) throw_match_count_overflow();
  }
}

// Every binding of the pattern in expand_match_pattern's order, holding no row, for a pattern
// whose bindings before its last variable-length hop are too many to hold. The bindings of
// the first k hops are made depth-first; a variable-length hop walks each of its depths apart
// from every binding of the hops before it, which are made again for each depth (the order
// is depth before origin), and its walks of one depth are those the breadth-first walk makes
// at that depth, in its order. The work made again is charged again.
class OrderedStream {
 public:
  OrderedStream(const Database& db, std::span<const uint64_t> starts,
                std::span<const HopPattern> hops, bool keep_meta, bool track_paths,
                WorkBudget& budget, MatchRow& cur)
      : db_(db), starts_(starts), hops_(hops), meta_(keep_meta), paths_(track_paths),
        budget_(budget), cur_(cur) {}

  void run(absl::FunctionRef<void(const MatchRow&)> visit) {
    bindings(hops_.size(), [&] { visit(cur_); });
  }

 private:
  // The node the bindings of the first k hops end on.
  uint64_t end_of(size_t k) const { return k == 0 ? cur_.start_id : cur_.hop_ids[k - 1]; }

  // Sets `cur_` to each binding of the first k hops in turn, calling `emit` on each.
  void bindings(size_t k, absl::FunctionRef<void()> emit) {
    if (k == 0) {
      for (uint64_t id : starts_) {
        NodeRef n = db_.node(id);
        if (!n) continue;
        budget_.charge();
        cur_.start_id = id;
        if (paths_) cur_.path_slugs.assign(1, n->slug);
        emit();
      }
      return;
    }
    const HopPattern& hop = hops_[k - 1];
    if (hop.max_hops == 1) {
      bindings(k - 1, [&] {
        for_each_entry(db_, hop, end_of(k - 1), [&](const Edge& e) {
          NodeRef peer = db_.node(e.peer);
          if (!peer || (hop.target_label && peer->collection != *hop.target_label)) return true;
          budget_.charge();
          cur_.hop_ids[k - 1] = e.peer;
          if (meta_) cur_.hop_edge_slots[k - 1] = e.meta;
          if (paths_) {
            cur_.path_slugs.push_back(peer->slug);
            cur_.segment_ends[k - 1] = cur_.path_slugs.size() - 1;
          }
          emit();
          if (paths_) cur_.path_slugs.pop_back();
          return true;
        });
      });
      return;
    }
    if (hop.max_hops == 0) return;
    for (uint32_t d = std::max<uint32_t>(hop.min_hops, 1); d <= hop.max_hops; ++d) {
      // No walk of this depth: none deeper either.
      bool reached = false;
      bindings(k - 1, [&] {
        const uint64_t from = end_of(k - 1);
        walk(hop, k, from, from, d, reached, emit);
      });
      if (!reached) break;
    }
  }

  // The walks of exactly `left` more steps of hop k from `node`, in edge-list order.
  void walk(const HopPattern& hop, size_t k, uint64_t node, uint64_t prev, uint32_t left,
            bool& reached, absl::FunctionRef<void()> emit) {
    for_each_entry(db_, hop, node, [&](const Edge& e) {
      if (hop.undirected && e.peer == prev) return true;
      if (!db_.has_node(e.peer)) return true;
      budget_.charge();
      if (paths_) cur_.path_slugs.push_back(slug_or_empty(db_, e.peer));
      if (left > 1) {
        walk(hop, k, e.peer, node, left - 1, reached, emit);
      } else {
        reached = true;
        if (in_label(db_, e.peer, hop.target_label)) {
          cur_.hop_ids[k - 1] = e.peer;
          if (meta_) cur_.hop_edge_slots[k - 1] = kNoHopEdgeSlot;
          if (paths_) cur_.segment_ends[k - 1] = cur_.path_slugs.size() - 1;
          emit();
        }
      }
      if (paths_) cur_.path_slugs.pop_back();
      return true;
    });
  }

  const Database& db_;
  std::span<const uint64_t> starts_;
  std::span<const HopPattern> hops_;
  const bool meta_;
  const bool paths_;
  WorkBudget& budget_;
  MatchRow& cur_;
};

// Whether the bindings of the hops are more than a stream holds before its last
// variable-length hop (past that, OrderedStream makes them again for each of its depths):
// counted per end node, without making them. A count past 64 bits is too many.
std::atomic<uint64_t> g_stream_held{kDefaultStreamHeldBindings};

bool too_many_to_hold(const Database& db, std::span<const uint64_t> start_ids,
                      std::span<const HopPattern> hops) {
  const uint64_t held = g_stream_held;
  uint64_t total = 0;
  try {
    for (const auto& [id, n] : expand_ids_by_hops(db, start_ids, hops)) {
      if (!checked_add(total, n)) return true;
    }
  } catch (const QueryError&) {
    return true;
  }
  return total > held;
}

}  // namespace

void set_match_stream_held_bindings(uint64_t n) { g_stream_held = n; }

void throw_match_count_overflow() {
  throw QueryError::invalid_value("MATCH walk count exceeds the largest unsigned 64-bit number");
}

std::optional<MatchRow> node_row_for_id(const Database& db, bool record_slugs, uint64_t id) {
  NodeRef n = db.node(id);
  if (!n) return std::nullopt;
  MatchRow row;
  row.start_id = id;
  if (record_slugs) row.path_slugs.push_back(n->slug);
  return row;
}

bool node_matches_label(const Database& db, uint64_t id, const std::optional<std::string>& label) {
  NodeRef n = db.node(id);
  if (!n) return false;
  return !label || n->collection == *label;
}

std::vector<MatchRow> expand_match_pattern(const Database& db, std::span<const uint64_t> start_ids,
                                           std::span<const HopPattern> hops,
                                           const ExpandOptions& options) {
  if (start_ids.empty() || hops.empty()) return {};
  if (options.limit && *options.limit == 0) return {};
  WorkBudget budget;
  bool keep_meta = false;
  for (const HopPattern& h : hops) keep_meta |= h.max_hops == 1 && h.edge_var.has_value();

  // The partial walks of the current level and of the next one, against the memory budget;
  // a slot counts twice for the slack a growing vector keeps.
  HeldBytes list_held;
  auto partial_bytes = [](const Partial& p) {
    return approx_bytes(p.row) + 2 * sizeof(Partial) - sizeof(MatchRow);
  };
  std::vector<Partial> list;
  for (uint64_t id : start_ids) {
    std::optional<MatchRow> row = node_row_for_id(db, options.record_slugs, id);
    if (!row) continue;
    budget.charge();
    list.push_back(Partial{std::move(*row), id, 1});
    list_held.add(partial_bytes(list.back()));
  }

  for (size_t h = 0; h < hops.size() && !list.empty(); ++h) {
    const HopPattern& hop = hops[h];
    const bool last = h + 1 == hops.size();
    const uint64_t cap = last && options.limit ? *options.limit : UINT64_MAX;
    std::vector<Partial> next;
    HeldBytes next_held;
    auto extend = [&](const Partial& from) -> Partial& {
      budget.charge();
      next.push_back(from);
      return next.back();
    };

    if (hop.max_hops == 1) {
      for (const Partial& b : list) {
        if (next.size() >= cap) break;
        for_each_entry(db, hop, b.current, [&](const Edge& e) {
          NodeRef peer = db.node(e.peer);
          if (!peer || (hop.target_label && peer->collection != *hop.target_label)) return true;
          Partial& p = extend(b);
          p.row.hop_ids.push_back(e.peer);
          if (options.record_slugs) p.row.path_slugs.push_back(peer->slug);
          p.row.segment_ends.push_back(p.next_position);
          if (keep_meta) p.row.hop_edge_slots.push_back(e.meta);
          p.current = e.peer;
          p.next_position += 1;
          next_held.add(partial_bytes(p));
          return next.size() < cap;
        });
      }
    } else if (hop.max_hops > 0) {
      // Passed nodes live in one arena, each pointing at its predecessor, so walks share
      // their prefixes.
      struct PathNode {
        uint64_t node;
        int64_t parent;
      };
      struct Entry {
        size_t origin;
        uint64_t node;
        uint64_t prev;
        int64_t path;  // last arena node of the walk, -1 before the first step
      };
      std::vector<PathNode> arena;
      // Against the memory budget: the frontier of the current depth, and the results and
      // arena nodes of every depth, held until the hop's rows are built. A vector's slot
      // counts twice for the slack it keeps while growing.
      HeldBytes frontier_held;
      HeldBytes walk_held;
      std::vector<Entry> frontier;
      frontier.reserve(list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        frontier.push_back(Entry{i, list[i].current, list[i].current, -1});
      }
      std::vector<Entry> results;
      const uint32_t min_depth = std::max<uint32_t>(hop.min_hops, 1);
      for (uint32_t d = 1; d <= hop.max_hops && !frontier.empty(); ++d) {
        std::vector<Entry> fresh;
        HeldBytes fresh_held;
        for (const Entry& f : frontier) {
          for_each_entry(db, hop, f.node, [&](const Edge& e) {
            if (hop.undirected && e.peer == f.prev) return true;
            if (!db.has_node(e.peer)) return true;
            budget.charge();
            fresh_held.add(2 * sizeof(Entry));
            if (options.track_paths) walk_held.add(2 * sizeof(PathNode));
            int64_t path = -1;
            if (options.track_paths) {
              arena.push_back(PathNode{e.peer, f.path});
              path = static_cast<int64_t>(arena.size()) - 1;
            }
            fresh.push_back(Entry{f.origin, e.peer, f.node, path});
            return true;
          });
        }
        if (d >= min_depth) {
          for (const Entry& f : fresh) {
            if (results.size() >= cap) break;
            if (!in_label(db, f.node, hop.target_label)) continue;
            walk_held.add(2 * sizeof(Entry));
            results.push_back(f);
          }
          if (results.size() >= cap) break;
        }
        frontier = std::move(fresh);
        frontier_held = std::move(fresh_held);
      }
      frontier.clear();
      frontier.shrink_to_fit();
      frontier_held.release();

      std::vector<uint64_t> passed;
      for (const Entry& r : results) {
        Partial& p = extend(list[r.origin]);
        p.row.hop_ids.push_back(r.node);
        uint64_t length = 1;
        if (options.track_paths) {
          passed.clear();
          for (int64_t at = r.path; at >= 0; at = arena[static_cast<size_t>(at)].parent) {
            passed.push_back(arena[static_cast<size_t>(at)].node);
          }
          length = passed.size();
          if (options.record_slugs) {
            for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
              p.row.path_slugs.push_back(slug_or_empty(db, *it));
            }
          }
        } else if (options.record_slugs) {
          p.row.path_slugs.push_back(slug_or_empty(db, r.node));
        }
        p.row.segment_ends.push_back(p.next_position + length - 1);
        if (keep_meta) p.row.hop_edge_slots.push_back(kNoHopEdgeSlot);
        p.current = r.node;
        p.next_position += length;
        next_held.add(partial_bytes(p));
      }
    }
    list = std::move(next);
    list_held.release();
    list_held.take(next_held);
  }

  std::vector<MatchRow> out;
  out.reserve(list.size());
  for (Partial& p : list) out.push_back(std::move(p.row));
  if (options.held != nullptr) options.held->take(list_held);
  return out;
}

void stream_match_pattern(const Database& db, std::span<const uint64_t> start_ids,
                          std::span<const HopPattern> hops,
                          absl::FunctionRef<void(const MatchRow&)> visit, bool track_paths) {
  if (start_ids.empty() || hops.empty()) return;
  // The rows of expand_match_pattern come level by level, and a variable-length hop orders
  // its rows by depth before origin. Rows up to the last such hop are therefore built as
  // that function builds them; from there on every row can be reached depth-first in the
  // same order: that hop's results in order at each depth, and each of them followed
  // through the single hops after it edge by edge.
  size_t ranged = hops.size();
  for (size_t i = 0; i < hops.size(); ++i) {
    if (hops[i].max_hops != 1) ranged = i;
  }
  bool keep_meta = false;
  for (const HopPattern& h : hops) keep_meta |= h.max_hops == 1 && h.edge_var.has_value();

  WorkBudget budget;
  MatchRow cur;
  cur.hop_ids.assign(hops.size(), 0);
  if (keep_meta) cur.hop_edge_slots.assign(hops.size(), kNoHopEdgeSlot);
  if (track_paths) cur.segment_ends.assign(hops.size(), 0);
  auto take_prefix = [&](const MatchRow& p) {
    cur.start_id = p.start_id;
    std::copy(p.hop_ids.begin(), p.hop_ids.end(), cur.hop_ids.begin());
    if (keep_meta) {
      std::copy(p.hop_edge_slots.begin(), p.hop_edge_slots.end(), cur.hop_edge_slots.begin());
    }
    if (track_paths) {
      cur.path_slugs = p.path_slugs;
      std::copy(p.segment_ends.begin(), p.segment_ends.end(), cur.segment_ends.begin());
    }
  };
  auto current_of = [](const MatchRow& p) {
    return p.hop_ids.empty() ? p.start_id : p.hop_ids.back();
  };
  // The single hops from position k on, each edge in list order, then the visit.
  auto single_hops = [&](auto& self, size_t k, uint64_t at) -> void {
    if (k == hops.size()) {
      visit(cur);
      return;
    }
    const HopPattern& hop = hops[k];
    for_each_entry(db, hop, at, [&](const Edge& e) {
      NodeRef peer = db.node(e.peer);
      if (!peer || (hop.target_label && peer->collection != *hop.target_label)) return true;
      budget.charge();
      cur.hop_ids[k] = e.peer;
      if (keep_meta) cur.hop_edge_slots[k] = e.meta;
      if (track_paths) {
        cur.path_slugs.push_back(peer->slug);
        cur.segment_ends[k] = cur.path_slugs.size() - 1;
      }
      self(self, k + 1, e.peer);
      if (track_paths) cur.path_slugs.pop_back();
      return true;
    });
  };

  if (ranged == hops.size()) {
    // Single hops only: each start is followed on as it is met, with no row kept per start.
    for (uint64_t id : start_ids) {
      NodeRef n = db.node(id);
      if (!n) continue;
      budget.charge();
      cur.start_id = id;
      if (track_paths) cur.path_slugs.assign(1, n->slug);
      single_hops(single_hops, 0, id);
    }
    return;
  }

  HeldBytes prefix_held;
  std::vector<MatchRow> prefix;
  if (ranged == 0) {
    for (uint64_t id : start_ids) {
      std::optional<MatchRow> row = node_row_for_id(db, track_paths, id);
      if (!row) continue;
      budget.charge();
      prefix_held.add(approx_bytes(*row));
      prefix.push_back(std::move(*row));
    }
  } else {
    if (too_many_to_hold(db, start_ids, hops.first(ranged))) {
      OrderedStream(db, start_ids, hops, keep_meta, track_paths, budget, cur).run(visit);
      return;
    }
    ExpandOptions options;
    options.record_slugs = track_paths;
    options.track_paths = track_paths;
    options.held = &prefix_held;
    prefix = expand_match_pattern(db, start_ids, hops.first(ranged), options);
  }
  if (prefix.empty()) return;

  // The ranged hop walks one depth at a time as expand_match_pattern's does; each depth's
  // results are followed on at once instead of being kept for the next level.
  const HopPattern& hop = hops[ranged];
  struct Entry {
    size_t origin;
    uint64_t node;
    uint64_t prev;
    int64_t path;  // with paths: the walk's last node in `arena`, -1 before the first step
  };
  // With paths, the nodes walked, each pointing at its predecessor, as the expansion keeps
  // them: walks share their prefixes.
  struct PathNode {
    uint64_t node;
    int64_t parent;
  };
  std::vector<PathNode> arena;
  HeldBytes arena_held;
  std::vector<uint64_t> passed;
  std::vector<Entry> frontier;
  HeldBytes frontier_held;
  frontier.reserve(prefix.size());
  for (size_t i = 0; i < prefix.size(); ++i) {
    const uint64_t at = current_of(prefix[i]);
    frontier.push_back(Entry{i, at, at, -1});
  }
  frontier_held.add(2 * sizeof(Entry) * frontier.size());
  const uint32_t min_depth = std::max<uint32_t>(hop.min_hops, 1);
  for (uint32_t d = 1; d <= hop.max_hops && !frontier.empty(); ++d) {
    std::vector<Entry> fresh;
    HeldBytes fresh_held;
    for (const Entry& f : frontier) {
      for_each_entry(db, hop, f.node, [&](const Edge& e) {
        if (hop.undirected && e.peer == f.prev) return true;
        if (!db.has_node(e.peer)) return true;
        budget.charge();
        fresh_held.add(2 * sizeof(Entry));
        int64_t path = -1;
        if (track_paths) {
          arena_held.add(2 * sizeof(PathNode));
          arena.push_back(PathNode{e.peer, f.path});
          path = static_cast<int64_t>(arena.size()) - 1;
        }
        fresh.push_back(Entry{f.origin, e.peer, f.node, path});
        return true;
      });
    }
    frontier.clear();
    frontier.shrink_to_fit();
    frontier_held.release();
    if (d >= min_depth) {
      for (const Entry& f : fresh) {
        if (!in_label(db, f.node, hop.target_label)) continue;
        budget.charge();
        take_prefix(prefix[f.origin]);
        cur.hop_ids[ranged] = f.node;
        if (keep_meta) cur.hop_edge_slots[ranged] = kNoHopEdgeSlot;
        if (track_paths) {
          passed.clear();
          for (int64_t at = f.path; at >= 0; at = arena[static_cast<size_t>(at)].parent) {
            passed.push_back(arena[static_cast<size_t>(at)].node);
          }
          for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
            cur.path_slugs.push_back(slug_or_empty(db, *it));
          }
          cur.segment_ends[ranged] = cur.path_slugs.size() - 1;
        }
        single_hops(single_hops, ranged + 1, f.node);
      }
    }
    frontier = std::move(fresh);
    frontier_held = std::move(fresh_held);
  }
}

IdCounts expand_ids_by_hops(const Database& db, std::span<const uint64_t> start_ids,
                            std::span<const HopPattern> hops) {
  if (start_ids.empty() || hops.empty()) return {};
  IdCounts frontier;
  for (uint64_t id : start_ids) {
    if (!db.has_node(id)) continue;
    if (!checked_add(frontier[id], 1)) throw_match_count_overflow();
  }
  for (const HopPattern& hop : hops) {
    IdCounts acc;
    if (hop.max_hops == 1) {
      for (const auto& [id, n] : frontier) {
        for_each_entry(db, hop, id, [&](const Edge& e) {
          if (!node_matches_label(db, e.peer, hop.target_label)) return true;
          if (!checked_add(acc[e.peer], n)) throw_match_count_overflow();
          return true;
        });
      }
    } else if (hop.max_hops > 0 && !hop.undirected) {
      IdCounts level = frontier;
      const uint32_t min_depth = std::max<uint32_t>(hop.min_hops, 1);
      for (uint32_t d = 1; d <= hop.max_hops && !level.empty(); ++d) {
        IdCounts fresh;
        for (const auto& [node, n] : level) {
          for_each_entry(db, hop, node, [&](const Edge& e) {
            if (!db.has_node(e.peer)) return true;
            if (!checked_add(fresh[e.peer], n)) throw_match_count_overflow();
            return true;
          });
        }
        if (d >= min_depth) add_counts(db, hop, fresh, acc);
        level = std::move(fresh);
      }
    } else if (hop.max_hops > 0) {
      // An undirected hop never steps straight back, so the node a walk came from is part
      // of its state.
      using Key = std::pair<uint64_t, uint64_t>;
      absl::flat_hash_map<Key, uint64_t> level;
      for (const auto& [id, n] : frontier) level[{id, id}] = n;
      const uint32_t min_depth = std::max<uint32_t>(hop.min_hops, 1);
      for (uint32_t d = 1; d <= hop.max_hops && !level.empty(); ++d) {
        absl::flat_hash_map<Key, uint64_t> fresh;
        for (const auto& [key, n] : level) {
          const auto [node, prev] = key;
          for_each_entry(db, hop, node, [&](const Edge& e) {
            if (e.peer == prev || !db.has_node(e.peer)) return true;
            if (!checked_add(fresh[{e.peer, node}], n)) throw_match_count_overflow();
            return true;
          });
        }
        if (d >= min_depth) {
          IdCounts by_node;
          for (const auto& [key, n] : fresh) {
            if (!checked_add(by_node[key.first], n)) throw_match_count_overflow();
          }
          add_counts(db, hop, by_node, acc);
        }
        level = std::move(fresh);
      }
    }
    frontier = std::move(acc);
    if (frontier.empty()) break;
  }
  return frontier;
}

std::optional<std::vector<MatchRow>> lookup_by_key_condition(
    const Database& db, std::span<const uint64_t> candidate_ids, std::span<const HopPattern> hops,
    std::span<const MatchCondition> conditions) {
  if (hops.size() != 1) return std::nullopt;
  const HopPattern& hop = hops[0];
  // An undirected hop would need both lists; full expansion answers it.
  if (hop.max_hops != 1 || hop.backward || hop.undirected) return std::nullopt;
  const std::string* key = nullptr;
  for (const MatchCondition& c : conditions) {
    const JsonValue* lit = c.value.literal();
    if (c.var == hop.target && c.field == "_key" && c.op == CmpOp::Eq && lit != nullptr &&
        lit->is_string()) {
      key = &lit->as_string();
      break;
    }
  }
  if (key == nullptr) return std::nullopt;
  std::string slug = hop.target_label ? fmt::format("{}/{}", *hop.target_label, *key) : *key;
  uint64_t target = seahash(slug);
  // Members of the label filed under another slug with that key are reached by expansion.
  if (hop.target_label) {
    std::vector<uint64_t> listed;
    db.foreign_members.append_listed(target, db.topology ? &*db.topology : nullptr, listed);
    if (!listed.empty()) return std::nullopt;
  }
  std::vector<MatchRow> out;
  if (!node_matches_label(db, target, hop.target_label)) return out;
  if (candidate_ids.empty()) return out;
  std::optional<EdgeList> incoming = db.collect_node_edges(target);
  if (!incoming) return out;
  // The target's edges from each start; the rows then follow the starts' order, as full
  // expansion's do, so that a LIMIT keeps the same rows. A start listed twice expands twice.
  absl::flat_hash_map<uint64_t, std::vector<const Edge*>> from;
  for (const Edge& e : incoming->edges()) {
    if (hop.edge_type != 0 && e.type_hash != hop.edge_type) continue;
    from[e.peer].push_back(&e);
  }
  for (uint64_t id : candidate_ids) {
    auto it = from.find(id);
    if (it == from.end()) continue;
    NodeRef peer = db.node(id);
    if (!peer) continue;
    for (const Edge* e : it->second) {
      MatchRow row;
      row.start_id = id;
      row.hop_ids = {target};
      row.path_slugs = {peer->slug, slug};
      row.segment_ends = {1};
      row.hop_edge_slots = {e->meta};
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace qv
