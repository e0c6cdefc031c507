/*
 * Turns the id rows of a MATCH expansion into rows of named JSON values. The full road goes from
 * pattern_binding_rows through run_match_query, which expands the chain, to project_match_rows,
 * which loads each needed document once, and on to path_vars_to_json, which builds one binding row
 * per match. Edge values come from finding the adjacency entry a hop took and merging its stored
 * object with its numeric columns; path values look their edges up again from the recorded slugs.
 * The database is only read, and the lanes and payload table handed between the steps are
 * borrowed, so they must outlive the projection.
 */
#include "exec/match_rows.h"

#include <algorithm>
#include <utility>

#include "common/seahash.h"
#include "core/database.h"
#include "exec/match_expand.h"
#include "exec/vector_columns.h"

namespace qv {

namespace {

// The adjacency entry of the edge a single hop took: the first entry between the two nodes
// in the hop's direction with the hop's type and, when the row recorded it, that slot.
std::optional<Edge> hop_edge(const Database& db, const HopPattern& hop, uint64_t prev,
                             uint64_t node, std::optional<uint32_t> slot) {
  // Scans the edge list of `source` in list order and returns the first match, so among parallel
  // edges of a fitting type the earliest wins unless a slot tells them apart. An edge type of 0
  // accepts every type.
  auto first_to = [&](uint64_t source, uint64_t target) -> std::optional<Edge> {
    std::optional<EdgeList> list = db.adjacent_edges(source);
    if (!list) return std::nullopt;
    for (const Edge& e : list->edges()) {
      if (e.peer != target || (hop.edge_type != 0 && e.type_hash != hop.edge_type)) continue;
      // The slot pins the exact edge: with entries to the same peer at slots 4 and 9 and a row
      // that recorded 9, the first entry is passed over and the second returned.
      if (slot && e.meta != *slot) continue;
      return e;
    }
    return std::nullopt;
  };
  // A backward hop walks from prev to node along an edge stored at node, so the search starts from
  // node. This is decided before the undirected case, and there is no second try the other way.
  if (hop.backward) return first_to(node, prev);
  std::optional<Edge> edge = first_to(prev, node);
  // An undirected hop may have taken the edge the other way.
  if (!edge && hop.undirected) edge = first_to(node, prev);
  return edge;
}

// The properties of the edge a single hop took. Numeric members live in columns of the
// edge's own type, so the edge entry is found to read them even for a hop of any type; the
// hop's lanes are laid over them.
JsonValue edge_attrs(const Database& db, const HopPattern& hop, uint64_t prev, uint64_t node,
                     std::optional<uint32_t> row_slot, const HopLanes* lanes) {
  JsonValue::Object obj;
  std::optional<Edge> edge = hop_edge(db, hop, prev, node, row_slot);
  // With an entry found its own meta is the slot; without one the slot the row recorded still
  // serves to reach the stored object and the lanes.
  std::optional<uint32_t> slot = edge ? std::optional<uint32_t>(edge->meta) : row_slot;
  if (edge) {
    if (std::optional<JsonValue> meta = db.edge_metadata(*edge)) obj = std::move(meta->as_object());
  } else if (slot && *slot != kNoEdgeMeta) {
    std::optional<JsonValue> stored = db.edge_meta_json(*slot);
    if (stored && stored->is_object()) obj = std::move(stored->as_object());
  }
  // Lanes are read by slot number, so an edge without metadata, or one whose slot carries
  // kTopologyMetaBit, must skip them. They are written after the stored members because
  // insert_or_assign lets the later value win.
  if (slot && *slot != kNoEdgeMeta && (*slot & kTopologyMetaBit) == 0 && lanes != nullptr) {
    for (const auto& [name, column] : *lanes) {
      if (column == nullptr) continue;
      if (std::optional<JsonValue> v = column->value_at(*slot)) obj.insert_or_assign(name, *v);
    }
  }
  return JsonValue::object(std::move(obj));
}

// The named members of the edge a single hop took, each where edge_attrs would take it: the
// hop's lanes, then the columns of the edge's type, then the stored object, which is read
// only when a column does not give the member.
JsonValue edge_members(const Database& db, const HopPattern& hop, uint64_t prev, uint64_t node,
                       std::optional<uint32_t> row_slot, const HopLanes* lanes,
                       std::span<const std::string> names) {
  JsonValue::Object obj;
  std::optional<Edge> edge = hop_edge(db, hop, prev, node, row_slot);
  std::optional<uint32_t> slot = edge ? std::optional<uint32_t>(edge->meta) : row_slot;
  const bool lane_slot =
      slot && *slot != kNoEdgeMeta && (*slot & kTopologyMetaBit) == 0 && lanes != nullptr;
  // Stays null unless an entry was found that has store metadata, because these columns are chosen
  // by the entry's own type and read at its meta. The hop's type may be 0 and could not choose
  // them.
  const absl::flat_hash_map<std::string, MetaColumn>* columns = nullptr;
  if (edge && edge->has_store_meta()) {
    auto cols = db.adjacency.meta_columns.find(edge->type_hash);
    if (cols != db.adjacency.meta_columns.end()) columns = &cols->second;
  }
  std::optional<uint32_t> stored_ref;
  if (edge) {
    stored_ref = edge->meta;
  } else if (slot && *slot != kNoEdgeMeta) {
    stored_ref = slot;
  }
  // Held in memory the stored object is read in place; else it is read once.
  const JsonValue* held = stored_ref ? db.adjacency.meta.peek(*stored_ref) : nullptr;
  std::optional<JsonValue> stored;
  // Set before the read is tried, not after it succeeds, so a slot that yields nothing is asked
  // for once and not again for each remaining name.
  bool stored_read = held != nullptr;
  // Sources are tried from the strongest to the weakest and the first value stands, while
  // edge_attrs writes the stored object first and lets the lanes overwrite it. The precedence must
  // stay the same in both, or a member would differ depending on whether it was asked for by name
  // or with the whole edge.
  for (const std::string& name : names) {
    std::optional<JsonValue> v;
    if (lane_slot) {
      for (const auto& [lane, column] : *lanes) {
        if (column != nullptr && lane == name) v = column->value_at(*slot);
      }
    }
    if (!v && columns != nullptr) {
      if (auto c = columns->find(name); c != columns->end()) v = c->second.value_at(edge->meta);
    }
    if (!v) {
      if (!stored_read) {
        stored_read = true;
        if (stored_ref) stored = db.edge_meta_json(*stored_ref);
        // `held` now points into `stored`, which is declared outside the loop so that the pointer
        // stays valid for the names that follow.
        if (stored) held = &*stored;
      }
      // A stored value that is not an object shows no member.
      if (held != nullptr && held->is_object()) {
        if (const JsonValue* m = held->get(name)) v = *m;
      }
    }
    // A name that no source gives is left out of the result instead of being set to null.
    if (v) obj.insert_or_assign(name, std::move(*v));
  }
  return JsonValue::object(std::move(obj));
}

}  // namespace

// Makes the same case split as hop_edge_value, but reads just the named members. A hop whose
// max_hops is not 1 has no single edge to describe and gives an empty object, as does a slot
// recorded as kNoHopEdgeSlot.
JsonValue hop_edge_members(const Database& db, const HopPattern& hop, uint64_t prev,
                           uint64_t node, std::span<const uint32_t> slots, size_t i,
                           const HopLanes* lanes, std::span<const std::string> names) {
  if (hop.max_hops != 1) return JsonValue::object();
  // The row recorded no slot for this hop, so the edge is searched by end nodes and type alone,
  // and parallel edges resolve to the first in list order.
  if (i >= slots.size()) return edge_members(db, hop, prev, node, std::nullopt, lanes, names);
  if (slots[i] == kNoHopEdgeSlot) return JsonValue::object();
  return edge_members(db, hop, prev, node, slots[i], lanes, names);
}

// Asks the adjacency's own names first, then the topology's dictionary, where hash and name share
// an index. The loop stops at the shorter of the two lists, and a hash neither knows gives an
// empty string.
std::string match_edge_type_name(const Database& db, uint64_t type_hash) {
  if (const std::string* name = db.adjacency.type_name(type_hash)) return *name;
  if (db.topology) {
    const auto& hashes = db.topology->edge_type_hashes();
    const auto& names = db.topology->dict_edge_types();
    for (size_t i = 0; i < hashes.size() && i < names.size(); ++i) {
      if (hashes[i] == type_hash) return names[i];
    }
  }
  return std::string();
}

// Looks in one direction only, among the edges stored at `from`; a caller that wants the reverse
// must swap the ids. A type hash of 0 matches every type. None means no such edge, while an edge
// without metadata still comes back, with an empty object.
std::optional<std::pair<std::string, JsonValue>> edge_between(const Database& db, uint64_t from,
                                                              uint64_t to, uint64_t type_hash) {
  std::optional<EdgeList> list = db.adjacent_edges(from);
  if (!list) return std::nullopt;
  for (const Edge& e : list->edges()) {
    if (e.peer != to || (type_hash != 0 && e.type_hash != type_hash)) continue;
    std::optional<JsonValue> meta = db.edge_metadata(e);
    return std::make_pair(match_edge_type_name(db, e.type_hash),
                          meta ? std::move(*meta) : JsonValue::object());
  }
  return std::nullopt;
}

// Node ids are the seahash of their slugs, which is how a path kept as slugs leads back to the
// adjacency. The from and to of the result follow the stored edge, not the walk: a backward hop
// stepping from a to b reports from b to a.
PathRelationship match_edges_between(const Database& db, std::string_view a, std::string_view b,
                                     const HopPattern& hop) {
  auto found = [](std::string_view from, std::string_view to,
                  std::optional<std::pair<std::string, JsonValue>> edge) {
    // When no edge is found the relationship is still made, with an empty type and empty attrs, so
    // the path's list keeps one entry per step.
    PathRelationship rel{std::string(from), std::string(to), std::string(), JsonValue::object()};
    if (edge) {
      rel.type = std::move(edge->first);
      rel.attrs = std::move(edge->second);
    }
    return rel;
  };
  uint64_t ia = seahash(a);
  uint64_t ib = seahash(b);
  // When edges run both ways the one from a to b is reported; with neither present the walk's own
  // direction is kept.
  if (hop.undirected) {
    if (auto e = edge_between(db, ia, ib, hop.edge_type)) return found(a, b, std::move(e));
    if (auto e = edge_between(db, ib, ia, hop.edge_type)) return found(b, a, std::move(e));
    return found(a, b, std::nullopt);
  }
  if (hop.backward) return found(b, a, edge_between(db, ib, ia, hop.edge_type));
  return found(a, b, edge_between(db, ia, ib, hop.edge_type));
}

JsonValue relationship_json(PathRelationship rel) {
  JsonValue::Object obj;
  obj.insert_or_assign("attrs", std::move(rel.attrs));
  obj.insert_or_assign("from", JsonValue::string(std::move(rel.from)));
  obj.insert_or_assign("to", JsonValue::string(std::move(rel.to)));
  obj.insert_or_assign("type", JsonValue::string(std::move(rel.type)));
  return JsonValue::object(std::move(obj));
}

// The result has one entry per hop, so it can be indexed by hop number. The entry stays empty for
// a hop without an edge variable, for one whose max_hops is not 1, and for a type without columns.
std::vector<HopLanes> hop_edge_lanes(const Database& db, std::span<const HopPattern> hops) {
  std::vector<HopLanes> lanes(hops.size());
  for (size_t i = 0; i < hops.size(); ++i) {
    if (hops[i].max_hops != 1 || !hops[i].edge_var) continue;
    auto cols = db.adjacency.meta_columns.find(hops[i].edge_type);
    if (cols == db.adjacency.meta_columns.end()) continue;
    // Lanes hold pointers into the adjacency's column map, so they must not be used after that map
    // has changed.
    for (const auto& [name, column] : cols->second) lanes[i].emplace_back(name, &column);
  }
  return lanes;
}

JsonValue hop_edge_value(const Database& db, const HopPattern& hop, uint64_t prev,
                         uint64_t node, std::span<const uint32_t> slots, size_t i,
                         const HopLanes* lanes) {
  if (hop.max_hops != 1) return JsonValue::object();
  if (i >= slots.size()) return edge_attrs(db, hop, prev, node, std::nullopt, lanes);
  // A recorded all-ones slot is an edge without metadata: searching the adjacency instead
  // would describe another edge between the same nodes.
  if (slots[i] == kNoHopEdgeSlot) return JsonValue::object();
  return edge_attrs(db, hop, prev, node, slots[i], lanes);
}

// Names are bound in the order start, then each hop's edge and target, then path, and a later
// binding replaces an earlier one of the same name. If the start and the last target are both `a`,
// the row keeps the last target's document.
std::vector<BindingRow> path_vars_to_json(const Database& db, std::span<const MatchRow> rows,
                                          const PathVarsInput& in) {
  // The estimated size of each document, measured once, for the memory budget.
  absl::flat_hash_map<uint64_t, uint64_t> doc_bytes;
  // Running total for the row being built: payload_of adds to it through its capture, and it is
  // reset at each row. A document's size is measured once but added at each binding, since every
  // binding holds its own copy.
  uint64_t row_bytes = 0;
  auto payload_of = [&](uint64_t id) -> JsonValue {
    const JsonValue* doc = &in.missing_payload;
    if (in.payloads != nullptr) {
      if (auto it = in.payloads->find(id); it != in.payloads->end()) doc = &it->second;
    }
    if (in.held != nullptr) {
      auto [it, fresh] = doc_bytes.try_emplace(id, 0);
      if (fresh) it->second = approx_bytes(*doc);
      row_bytes += it->second;
    }
    return *doc;
  };
  std::vector<BindingRow> out;
  out.reserve(rows.size());
  for (const MatchRow& row : rows) {
    BindingRow map;
    row_bytes = 0;
    if (in.start_var) map.insert_or_assign(*in.start_var, payload_of(row.start_id));
    // A row shorter than the hop list binds only the hops it has.
    const size_t bound = std::min(in.hops.size(), row.hop_ids.size());
    for (size_t i = 0; i < bound; ++i) {
      const HopPattern& hop = in.hops[i];
      const uint64_t node = row.hop_ids[i];
      const uint64_t prev = i == 0 ? row.start_id : row.hop_ids[i - 1];
      if (hop.edge_var) {
        // The edge variable is bound even when attributes are not wanted, so its name is present
        // in the row with an empty object.
        JsonValue value = JsonValue::object();
        if (in.edge_attributes) {
          const HopLanes* lanes = i < in.hop_lanes.size() ? &in.hop_lanes[i] : nullptr;
          value = hop_edge_value(db, hop, prev, node, row.hop_edge_slots, i, lanes);
        }
        if (in.held != nullptr) row_bytes += approx_bytes(value);
        map.insert_or_assign(*hop.edge_var, std::move(value));
      }
      // The name filter applies to hop targets alone; start, edge and path variables are bound
      // whenever they are given.
      if (in.used_names == nullptr || in.used_names->contains(hop.target)) {
        map.insert_or_assign(hop.target, payload_of(node));
      }
    }
    if (in.path_var && in.path_length_only) {
      // A path of four slugs has length 3. The test for an empty list keeps the unsigned
      // subtraction from wrapping around when no slugs were recorded.
      const uint64_t length = row.path_slugs.empty() ? 0 : row.path_slugs.size() - 1;
      JsonValue::Object path;
      path.insert_or_assign("length", JsonValue::from_u64(length));
      JsonValue value = JsonValue::object(std::move(path));
      if (in.held != nullptr) row_bytes += approx_bytes(value);
      map.insert_or_assign(*in.path_var, std::move(value));
    } else if (in.path_var) {
      const uint64_t length = row.path_slugs.empty() ? 0 : row.path_slugs.size() - 1;
      JsonValue::Array nodes;
      for (const std::string& s : row.path_slugs) nodes.push_back(JsonValue::string(s));
      JsonValue::Array rels;
      uint64_t pos = 0;
      for (size_t i = 0; i < in.hops.size(); ++i) {
        // Each segment end is the step count at which a hop's part of the path stops. With slugs
        // a, b, c, d and ends 2 and 3, the first hop covers a-b and b-c and the second covers c-d,
        // so each step is looked up with its own hop's type and direction. Without recorded ends a
        // hop counts as one step.
        uint64_t end = i < row.segment_ends.size() ? row.segment_ends[i] : pos + 1;
        // The cap at length keeps p + 1 within the slugs, even when a hop list is longer than the
        // recorded path.
        end = std::min(end, length);
        for (uint64_t p = pos; p < end; ++p) {
          rels.push_back(relationship_json(
              match_edges_between(db, row.path_slugs[p], row.path_slugs[p + 1], in.hops[i])));
        }
        // The position never moves back, so no step is listed twice should an end lie before the
        // current position.
        pos = std::max(pos, end);
      }
      JsonValue::Object path;
      path.insert_or_assign("length", JsonValue::from_u64(length));
      path.insert_or_assign("nodes", JsonValue::array(std::move(nodes)));
      path.insert_or_assign("relationships", JsonValue::array(std::move(rels)));
      JsonValue value = JsonValue::object(std::move(path));
      if (in.held != nullptr) row_bytes += approx_bytes(value);
      map.insert_or_assign(*in.path_var, std::move(value));
    }
    if (in.held != nullptr) {
      // The documents were measured once each, edge and path values as they were made.
      in.held->add(approx_shell_bytes(map) + row_bytes);
    }
    out.push_back(std::move(map));
  }
  return out;
}

std::vector<BindingRow> project_match_rows(const Database& db, std::span<const MatchRow> rows,
                                           std::span<const HopPattern> hops,
                                           const std::optional<std::string>& start_var,
                                           bool with_edge_columns, const NameSet* needed,
                                           const std::optional<std::string>& path_var,
                                           HeldBytes* held, bool path_length_only) {
  if (rows.empty()) return {};
  // A set, so a node that appears in many rows is located and decoded once.
  absl::flat_hash_set<uint64_t> wanted;
  for (const MatchRow& row : rows) {
    if (start_var) wanted.insert(row.start_id);
    for (size_t i = 0; i < hops.size() && i < row.hop_ids.size(); ++i) {
      // Must select the same targets as the used_names test in path_vars_to_json: a target bound
      // there but not loaded here would show missing_payload instead of its document.
      if (needed == nullptr || needed->contains(hops[i].target)) wanted.insert(row.hop_ids[i]);
    }
  }
  std::vector<std::pair<uint64_t, PayloadLocation>> located;
  located.reserve(wanted.size());
  for (uint64_t id : wanted) {
    if (std::optional<PayloadLocation> loc = db.payload_location(id)) located.emplace_back(id, *loc);
  }
  // Reading by ascending offset visits the payloads in file order instead of the set's arbitrary
  // order.
  std::sort(located.begin(), located.end(),
            [](const auto& x, const auto& y) { return x.second.offset < y.second.offset; });
  PayloadMap payloads;
  for (const auto& [id, loc] : located) {
    if (std::optional<JsonValue> doc = db.payload_value(id, loc)) {
      attach_node_vectors(db, id, *doc);
      payloads.emplace(id, std::move(*doc));
    }
  }
  std::vector<HopLanes> lanes =
      with_edge_columns ? hop_edge_lanes(db, hops) : std::vector<HopLanes>(hops.size());
  PathVarsInput in;
  in.start_var = start_var;
  in.payloads = &payloads;
  // Bound for a node that has no payload location or no readable document, so its match stays in
  // the result instead of being dropped.
  in.missing_payload = JsonValue();
  in.hops = hops;
  in.edge_attributes = with_edge_columns;
  in.hop_lanes = lanes;
  in.used_names = needed;
  in.path_var = path_var;
  in.held = held;
  in.path_length_only = path_length_only;
  return path_vars_to_json(db, rows, in);
}

std::vector<BindingRow> run_match_query(const Database& db, std::span<const uint64_t> start_ids,
                                        std::span<const HopPattern> hops,
                                        const std::optional<std::string>& start_var,
                                        bool uses_variable_length_edge,
                                        const std::optional<std::string>& path_var) {
  // An empty hop list gives no rows here, not one row per start node.
  if (start_ids.empty() || hops.empty()) return {};
  ExpandOptions options;
  options.track_paths = uses_variable_length_edge || path_var.has_value();
  // Slugs serve path values only; without a path variable the rows are the same without them.
  options.record_slugs = path_var.has_value();
  std::vector<MatchRow> rows = expand_match_pattern(db, start_ids, hops, options);
  // Edge columns are off on this road, so edge variables come out as empty objects, and the null
  // name set means that every hop target is loaded and bound.
  return project_match_rows(db, rows, hops, start_var, false, nullptr, path_var);
}

std::vector<BindingRow> pattern_binding_rows(const Database& db, std::span<const uint64_t> start_ids,
                                             const MatchQuery& query) {
  // True when some hop that names an edge variable has a max_hops other than 1; run_match_query
  // then tracks the nodes passed even without a path variable.
  bool variable_edge = false;
  for (const HopPattern& h : query.hops) variable_edge |= h.max_hops != 1 && h.edge_var.has_value();
  return run_match_query(db, start_ids, query.hops, query.start_var, variable_edge,
                         query.path_var);
}

// A bare variable is spread: a document {x: 1, y: 2} adds the columns x and y, replacing earlier
// columns of those names, and `name` goes unused. Every other expression is evaluated over all the
// rows and stored under `name`.
void project_row_column(JsonValue::Object& out, const OutputExpr& expr, const std::string& name,
                        std::span<const BindingRow> rows) {
  const auto* var = std::get_if<OutputExpr::Var>(&expr.value);
  if (var == nullptr) {
    out.insert_or_assign(name, eval_sql_expr(expr, rows));
    return;
  }
  // Only the first row feeds a spread variable. With no rows, an unbound variable or a value that
  // is not an object, `out` is left as it was, without a null column.
  if (rows.empty() || rows.front().empty()) return;
  auto it = rows.front().find(var->var);
  if (it == rows.front().end() || !it->second.is_object()) return;
  for (const auto& [key, value] : it->second.as_object()) out.insert_or_assign(key, value);
}

}  // namespace qv
