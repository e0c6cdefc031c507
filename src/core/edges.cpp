// The edge writes: link, link_meta and unlink, the updates and removals by properties, and
// their memory steps.
#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/number_order.h"
#include "common/seahash.h"
#include "core/database.h"

namespace qv {

namespace {

// The members of a props text as conditions; none for a text that does not parse or is not
// an object (the memory steps' reading; the logged operations refuse such texts first).
JsonValue::Object conditions_of(std::string_view props) {
  try {
    JsonValue v = parse_json(props);
    if (v.is_object()) return std::move(v.as_object());
  } catch (const JsonError&) {
  }
  return {};
}

// Parses a text the caller must give as an object; refuses anything else before it is
// logged.
void require_object(std::string_view text, std::string_view param) {
  JsonValue v = parse_json(text);
  if (!v.is_object()) throw JsonError(std::string(param) + " must be a JSON object");
}

bool values_match(const JsonValue& actual, const JsonValue& expected) {
  // Numbers compare by exact value across representations, so 3 matches 3.0.
  if (actual.is_number() && expected.is_number()) return compare_numbers(actual, expected) == 0;
  return actual == expected;
}

bool meta_matches(const Adjacency& adj, uint64_t type_hash, uint32_t n,
                  const JsonValue::Object& conditions) {
  for (const auto& [name, expected] : conditions) {
    std::optional<JsonValue> actual = EdgeMetaStore::field_value(adj, type_hash, n, name);
    if (!actual || !values_match(*actual, expected)) return false;
  }
  return true;
}

bool is_candidate(const Edge& e, uint64_t target, uint64_t type_hash) {
  return e.peer == target && e.type_hash == type_hash;
}

// The "_key" string readers see for an edge (a column value hides the stored member); none
// when the edge is not keyed.
std::optional<std::string> effective_key(const Adjacency& adj, uint64_t type_hash, uint32_t n) {
  std::optional<JsonValue> v = EdgeMetaStore::field_value(adj, type_hash, n, kEdgeKeyMember);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Puts the non-numeric assignments into the stored object of metadata number n.
void assign_rest(Adjacency& adjacency, uint32_t n, uint64_t type_hash,
                 const JsonValue::Object& rest, bool skip_key, MetaColumns::iterator& columns) {
  std::optional<JsonValue> old = adjacency.meta.get(n);
  JsonValue::Object obj;
  if (old && old->is_object()) obj = std::move(old->as_object());
  if (columns == adjacency.meta_columns.end()) columns = adjacency.meta_columns.find(type_hash);
  for (const auto& [name, value] : rest) {
    if (skip_key && name == kEdgeKeyMember) continue;
    obj.insert_or_assign(name, value);
    // A non-number assigned to an attribute held in a column moves it out of the
    // column: otherwise the column's old number would keep hiding the new value.
    if (columns != adjacency.meta_columns.end()) {
      if (auto col = columns->second.find(name);
          col != columns->second.end() && n < col->second.values.size()) {
        col->second.values[n] = std::nan("");
      }
    }
  }
  adjacency.meta.set(n, JsonValue::object(std::move(obj)));
}

}  // namespace

void Database::link(std::string_view from, std::string_view to, std::string_view edge_type) {
  check_stored_name("edge type", edge_type);
  if (wal) {
    wal_append(WalEntry{WalEntry::Link{std::string(from), std::string(to), std::string(edge_type)}});
  } else {
    check_writable();  // as wal_append would, without building an entry nothing logs
  }
  if (!listeners.empty()) push_unique_string(pending_edge_types, edge_type);
  note_edge_endpoints(from, to);
  adjacency.add_edge(seahash(from), seahash(to), seahash(edge_type), edge_type);
  after_write();
}

void Database::link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta) {
  JsonValue v = parse_json(meta);
  check_stored_name("edge type", edge_type);
  wal_append(WalEntry{WalEntry::LinkMeta{std::string(from), std::string(to),
                                          std::string(edge_type), std::string(meta)}});
  if (!listeners.empty()) push_unique_string(pending_edge_types, edge_type);
  insert_edge_value(from, to, edge_type, std::move(v));
  after_write();
}

void Database::unlink(std::string_view from, std::string_view to, std::string_view edge_type) {
  // Logged whether or not the edge exists.
  wal_append(
      WalEntry{WalEntry::Unlink{std::string(from), std::string(to), std::string(edge_type)}});
  if (!listeners.empty()) push_unique_string(pending_edge_types, edge_type);
  adjacency.remove_edge(seahash(from), seahash(to), seahash(edge_type));
  hide_topology_edges(seahash(from), seahash(to), seahash(edge_type));
  after_write();
}

void Database::insert_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                           std::string_view meta) {
  if (!listeners.empty()) push_unique_string(pending_edge_types, edge_type);
  insert_edge_value(from, to, edge_type, parse_json(meta));
}

void Database::insert_edge_value(std::string_view from, std::string_view to,
                                 std::string_view edge_type, JsonValue meta) {
  uint64_t source = seahash(from);
  uint64_t target = seahash(to);
  uint64_t type_hash = seahash(edge_type);
  adjacency.set_type_name(type_hash, edge_type);
  note_edge_endpoints(from, to);

  if (!meta.is_object()) {
    uint32_t n = adjacency.meta.push(std::move(meta));
    adjacency.append_edge(source, target, type_hash, n);
    return;
  }

  std::optional<uint64_t> key_hash;
  std::string key_text;
  if (const JsonValue* key = meta.get(kEdgeKeyMember); key != nullptr && key->is_string()) {
    key_text = key->as_string();
    key_hash = seahash(key_text);
  }
  std::optional<uint32_t> keyed;
  if (key_hash) {
    EdgeKey key{source, type_hash, *key_hash};
    auto it = adjacency.key_index.find(key);
    if (it == adjacency.key_index.end() && topology) {
      // A keyed edge that lives in the paged files is brought into memory to be updated
      // there, as one written since the open would be.
      if (std::optional<uint64_t> target_held = topology_key_target(source, type_hash, key_text)) {
        adopt_topology_edges(source, *target_held, type_hash);
        it = adjacency.key_index.find(key);
      }
    }
    if (it != adjacency.key_index.end()) keyed = it->second;
  }
  // Split only now: bringing edges in from the paged files may have made columns whose kind
  // decides where each member goes.
  auto [attrs, rest] = split_numeric_attrs(adjacency, type_hash, std::move(meta.as_object()));
  JsonValue stored = rest ? JsonValue::object(std::move(*rest)) : JsonValue();

  if (keyed) {
    // A known key updates its edge in place, wherever it leads; numeric members the new
    // metadata lacks read as absent.
    uint32_t n = *keyed;
    if (auto cols = adjacency.meta_columns.find(type_hash); cols != adjacency.meta_columns.end()) {
      for (auto& [name, col] : cols->second) {
        if (col.values.size() <= n) col.values.resize(size_t{n} + 1, std::nan(""));
        col.values[n] = std::nan("");
      }
    }
    index_edge_numeric_meta(adjacency, type_hash, n, attrs);
    adjacency.meta.set(n, std::move(stored));
    return;
  }
  uint32_t n = adjacency.meta.push(std::move(stored));
  index_edge_numeric_meta(adjacency, type_hash, n, attrs);
  adjacency.append_edge(source, target, type_hash, n);
  if (key_hash) adjacency.key_index[EdgeKey{source, type_hash, *key_hash}] = n;
}

bool Database::key_held(uint64_t source, uint64_t type_hash, std::string_view key,
                        uint32_t self) const {
  auto it = adjacency.key_index.find(EdgeKey{source, type_hash, seahash(key)});
  if (it != adjacency.key_index.end() && it->second != self) return true;
  return topology_key_target(source, type_hash, key).has_value();
}

uint64_t Database::update_edge(std::string_view from, std::string_view to,
                               std::string_view edge_type, std::string_view props,
                               std::string_view sets) {
  require_object(props, "props_json");
  require_object(sets, "sets_json");
  wal_append(WalEntry{WalEntry::UpdateEdge{std::string(from), std::string(to),
                                            std::string(edge_type), std::string(props),
                                            std::string(sets)}});
  uint64_t n = apply_update_edge(from, to, edge_type, props, sets);
  after_write();
  return n;
}

uint64_t Database::unlink_where(std::string_view from, std::string_view to,
                                std::string_view edge_type, std::string_view props) {
  require_object(props, "props_json");
  wal_append(WalEntry{WalEntry::UnlinkWhere{std::string(from), std::string(to),
                                             std::string(edge_type), std::string(props)}});
  uint64_t n = apply_unlink_where(from, to, edge_type, props);
  after_write();
  return n;
}

uint64_t Database::apply_update_edge(std::string_view from, std::string_view to,
                                     std::string_view edge_type, std::string_view props,
                                     std::string_view sets) {
  if (!listeners.empty()) push_unique_string(pending_edge_types, edge_type);
  uint64_t source = seahash(from);
  uint64_t target = seahash(to);
  uint64_t type_hash = seahash(edge_type);
  JsonValue::Object conditions = conditions_of(props);

  // Edges the paged files hold are brought into memory, where the update applies to them,
  // before the assignments are split against the columns that may make.
  if (topology) adopt_topology_edges(source, target, type_hash);
  std::vector<NumericAttr> attrs;
  std::optional<JsonValue::Object> rest;
  try {
    JsonValue v = parse_json(sets);
    if (v.is_object()) {
      std::tie(attrs, rest) = split_numeric_attrs(adjacency, type_hash, std::move(v.as_object()));
    }
  } catch (const JsonError&) {
    // Assigns nothing; the matched edges are still counted.
  }

  auto list = adjacency.forward.find(source);
  if (list == adjacency.forward.end()) return 0;
  std::vector<uint32_t> matched;
  for (const Edge& e : list->second) {
    if (!is_candidate(e, target, type_hash) || !e.has_store_meta()) continue;
    if (conditions.empty() || meta_matches(adjacency, type_hash, e.meta, conditions)) {
      matched.push_back(e.meta);
    }
  }

  // A "_key" assignment changes which key finds the edge, so the key index must follow it.
  const JsonValue* new_key = nullptr;
  bool key_assigned = std::ranges::any_of(attrs, [](const NumericAttr& a) {
    return a.name == kEdgeKeyMember;
  });
  if (rest) {
    if (const JsonValue* v = rest->find(kEdgeKeyMember)) {
      key_assigned = true;
      new_key = v;
    }
  }

  auto columns = adjacency.meta_columns.end();
  for (uint32_t n : matched) {
    std::optional<std::string> old_key;
    bool skip_key = false;
    if (key_assigned) {
      old_key = effective_key(adjacency, type_hash, n);
      // A key held by another edge of the same source and type stays with that edge: two
      // edges under one key would be merged into one when the graph is rebuilt from its
      // files. This edge then keeps its old key.
      if (new_key != nullptr && new_key->is_string() && new_key->as_string() != old_key) {
        skip_key = key_held(source, type_hash, new_key->as_string(), n);
      }
    }
    index_edge_numeric_meta(adjacency, type_hash, n, attrs);
    if (rest && !rest->empty() && !(skip_key && rest->size() == 1)) {
      assign_rest(adjacency, n, type_hash, *rest, skip_key, columns);
    }
    if (key_assigned && !skip_key) {
      std::optional<std::string> key = effective_key(adjacency, type_hash, n);
      if (key != old_key) {
        if (old_key) {
          auto it = adjacency.key_index.find(EdgeKey{source, type_hash, seahash(*old_key)});
          if (it != adjacency.key_index.end() && it->second == n) adjacency.key_index.erase(it);
        }
        if (key) adjacency.key_index.try_emplace(EdgeKey{source, type_hash, seahash(*key)}, n);
      }
    }
  }
  return matched.size();
}

uint64_t Database::apply_unlink_where(std::string_view from, std::string_view to,
                                      std::string_view edge_type, std::string_view props) {
  // Removals are reported to change listeners like every other edge write.
  if (!listeners.empty()) push_unique_string(pending_edge_types, edge_type);
  uint64_t source = seahash(from);
  uint64_t target = seahash(to);
  uint64_t type_hash = seahash(edge_type);
  JsonValue::Object conditions = conditions_of(props);
  // Edges the paged files hold are brought into memory, where the removal applies to them.
  if (topology) adopt_topology_edges(source, target, type_hash);

  auto list = adjacency.forward.find(source);
  if (list == adjacency.forward.end()) return 0;
  if (conditions.empty()) {
    size_t count = std::count_if(list->second.begin(), list->second.end(),
                                 [&](const Edge& e) { return is_candidate(e, target, type_hash); });
    if (count == 0) return 0;
    adjacency.remove_edge(source, target, type_hash);
    return count;
  }

  std::vector<uint32_t> numbers;
  for (const Edge& e : list->second) {
    if (!is_candidate(e, target, type_hash) || !e.has_store_meta()) continue;
    if (meta_matches(adjacency, type_hash, e.meta, conditions)) numbers.push_back(e.meta);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  if (numbers.empty()) return 0;
  adjacency.remove_edges_with_meta(source, target, type_hash, numbers);
  return numbers.size();
}

}  // namespace qv
