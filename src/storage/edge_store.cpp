#include "storage/edge_store.h"

#include <algorithm>

#include "common/seahash.h"

namespace qv {

namespace {

using Lists = absl::flat_hash_map<uint64_t, std::vector<Edge>>;

// Removes the entries of `list` (the node's outgoing one when `forward`) that `drop` selects,
// keeping the others in order. With a log, each entry erased is noted there with its
// position, highest first: undone latest first, each goes back where it was.
template <class Pred>
size_t erase_entries(std::vector<Edge>& list, Pred drop, Adjacency::ChangeLog* log,
                     uint64_t node, bool forward) {
  const size_t logged = log != nullptr ? log->changes.size() : 0;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (drop(list[i])) {
      if (log != nullptr) {
        log->changes.push_back(Adjacency::ListChange{node, list[i], static_cast<uint32_t>(i),
                                                     Adjacency::ListChange::Kind::Erase,
                                                     forward});
      }
      continue;
    }
    if (kept != i) list[kept] = list[i];
    ++kept;
  }
  const size_t n = list.size() - kept;
  list.resize(kept);
  if (log != nullptr) std::reverse(log->changes.begin() + logged, log->changes.end());
  return n;
}

// Takes off the entry an append put at the end of the node's list, and the list if the append
// made it. An unlogged change in between would have left another entry last: then the
// latest equal entry goes.
void take_back_append(Lists& lists, uint64_t node, const Edge& entry, bool new_list) {
  auto it = lists.find(node);
  if (it == lists.end()) return;
  std::vector<Edge>& list = it->second;
  if (!list.empty() && list.back() == entry) {
    list.pop_back();
  } else if (auto hit = std::find(list.rbegin(), list.rend(), entry); hit != list.rend()) {
    list.erase(std::next(hit).base());
  }
  if (new_list && list.empty()) lists.erase(it);
}

// Takes a removed node's list out of its map before its peers lose their entries pointing
// back: with a log it moves there, noted as taken, instead of being freed with `scratch`.
const std::vector<Edge>& take_list(Lists& lists, Lists::iterator it, bool forward,
                                   Adjacency::ChangeLog* log, std::vector<Edge>& scratch) {
  std::vector<Edge>* taken = &scratch;
  if (log != nullptr) {
    log->changes.push_back(Adjacency::ListChange{it->first, Edge{},
                                                 static_cast<uint32_t>(log->taken.size()),
                                                 Adjacency::ListChange::Kind::Take, forward});
    taken = &log->taken.emplace_back();
  }
  *taken = std::move(it->second);
  lists.erase(it);
  return *taken;
}

}  // namespace

std::optional<std::span<const Edge>> CompactEdgeList::find(uint64_t id) const {
  auto it = index.find(id);
  if (it == index.end()) return std::nullopt;
  auto [start, count] = it->second;
  if (count == 0) return std::span<const Edge>();
  if (start > records.size() || count > records.size() - start) return std::nullopt;
  return std::span<const Edge>(records.data() + start, count);
}

void Adjacency::set_type_name(uint64_t type_hash, std::string_view name) {
  auto [it, inserted] = type_names.try_emplace(type_hash, name);
  if (!inserted && it->second != name) it->second.assign(name);
}

void Adjacency::append_edge(uint64_t source, uint64_t target, uint64_t type_hash, uint32_t meta) {
  ++version;
  auto [out, new_forward] = forward.try_emplace(source);
  out->second.push_back(Edge{target, type_hash, meta});
  auto [in, new_reverse] = reverse.try_emplace(target);
  in->second.push_back(Edge{source, type_hash, meta});
  if (change_log != nullptr) {
    change_log->changes.push_back(ListChange{source, Edge{target, type_hash, meta}, 0,
                                             ListChange::Kind::Append, true, new_forward,
                                             new_reverse});
  }
}

void Adjacency::add_edge(uint64_t source, uint64_t target, uint64_t type_hash,
                         std::string_view type_name) {
  set_type_name(type_hash, type_name);
  append_edge(source, target, type_hash, kNoEdgeMeta);
}

size_t Adjacency::remove_edge(uint64_t source, uint64_t target, uint64_t type_hash) {
  ++version;
  std::vector<uint32_t> removed_meta;
  size_t removed = 0;
  if (auto it = forward.find(source); it != forward.end()) {
    removed = erase_entries(
        it->second,
        [&](const Edge& e) {
          bool hit = e.peer == target && e.type_hash == type_hash;
          if (hit && e.meta != kNoEdgeMeta) removed_meta.push_back(e.meta);
          return hit;
        },
        change_log, source, true);
  }
  if (auto it = reverse.find(target); it != reverse.end()) {
    erase_entries(
        it->second, [&](const Edge& e) { return e.peer == source && e.type_hash == type_hash; },
        change_log, target, false);
  }
  // Only the keys of the edges just removed: a keyed edge of the same source and type to
  // another target must stay reachable by its key.
  if (!removed_meta.empty() && !key_index.empty()) {
    std::sort(removed_meta.begin(), removed_meta.end());
    absl::erase_if(key_index, [&](const auto& kv) {
      const auto& [key, n] = kv;
      return std::get<0>(key) == source && std::get<1>(key) == type_hash &&
             std::binary_search(removed_meta.begin(), removed_meta.end(), n);
    });
  }
  return removed;
}

void Adjacency::remove_edges_with_meta(uint64_t source, uint64_t target, uint64_t type_hash,
                                       std::span<const uint32_t> numbers) {
  ++version;
  auto in_set = [&](uint32_t m) { return std::binary_search(numbers.begin(), numbers.end(), m); };
  if (auto it = forward.find(source); it != forward.end()) {
    erase_entries(
        it->second,
        [&](const Edge& e) {
          return e.peer == target && e.type_hash == type_hash && in_set(e.meta);
        },
        change_log, source, true);
  }
  if (auto it = reverse.find(target); it != reverse.end()) {
    erase_entries(
        it->second,
        [&](const Edge& e) {
          return e.peer == source && e.type_hash == type_hash && in_set(e.meta);
        },
        change_log, target, false);
  }
  absl::erase_if(key_index, [&](const auto& kv) {
    const auto& [key, n] = kv;
    return std::get<0>(key) == source && std::get<1>(key) == type_hash && in_set(n);
  });
}

void Adjacency::drop_node(uint64_t id) {
  ++version;
  // (source, type, metadata number) of every removed edge that may be keyed.
  std::vector<EdgeKey> removed;
  auto note = [&](uint64_t source, const Edge& e) {
    if (e.meta != kNoEdgeMeta && e.has_store_meta() && !key_index.empty()) {
      removed.emplace_back(source, e.type_hash, e.meta);
    }
  };
  std::vector<Edge> scratch;
  if (auto it = forward.find(id); it != forward.end()) {
    const std::vector<Edge>& out = take_list(forward, it, true, change_log, scratch);
    for (const Edge& e : out) {
      note(id, e);
      if (auto peer = reverse.find(e.peer); peer != reverse.end()) {
        erase_entries(peer->second, [&](const Edge& r) { return r.peer == id; }, change_log,
                      e.peer, false);
      }
    }
  }
  if (auto it = reverse.find(id); it != reverse.end()) {
    const std::vector<Edge>& in = take_list(reverse, it, false, change_log, scratch);
    for (const Edge& e : in) {
      // A self-loop was noted with the outgoing list.
      if (e.peer != id) note(e.peer, e);
      if (auto peer = forward.find(e.peer); peer != forward.end()) {
        erase_entries(peer->second, [&](const Edge& f) { return f.peer == id; }, change_log,
                      e.peer, true);
      }
    }
  }
  for (const auto& [source, type_hash, n] : removed) forget_key(source, type_hash, n);
}

void Adjacency::undo_changes(ChangeLog& log) {
  ++version;
  for (auto c = log.changes.rbegin(); c != log.changes.rend(); ++c) {
    switch (c->kind) {
      case ListChange::Kind::Append:
        take_back_append(forward, c->node, c->entry, c->new_forward);
        take_back_append(reverse, c->entry.peer, Edge{c->node, c->entry.type_hash, c->entry.meta},
                         c->new_reverse);
        break;
      case ListChange::Kind::Erase: {
        std::vector<Edge>& list = (c->forward ? forward : reverse)[c->node];
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(c->at, list.size())),
                    c->entry);
        break;
      }
      case ListChange::Kind::Take:
        (c->forward ? forward : reverse).insert_or_assign(c->node, std::move(log.taken[c->at]));
        break;
    }
  }
  log.changes.clear();
  log.taken.clear();
}

void Adjacency::forget_key(uint64_t source, uint64_t type_hash, uint32_t n) {
  // The edge's own "_key" names its entry: a key left behind would make a later link_meta
  // with that key update metadata no edge refers to, and a restart would not.
  std::optional<JsonValue> stored = meta.get(n);
  if (!stored) return;
  const JsonValue* key = stored->get(kEdgeKeyMember);
  if (key == nullptr || !key->is_string()) return;
  auto it = key_index.find(EdgeKey{source, type_hash, seahash(key->as_string())});
  if (it != key_index.end() && it->second == n) key_index.erase(it);
}

const std::string* Adjacency::type_name(uint64_t type_hash) const {
  auto it = type_names.find(type_hash);
  return it == type_names.end() ? nullptr : &it->second;
}

uint64_t Adjacency::edge_count() const {
  uint64_t n = 0;
  for (const auto& [id, list] : forward) n += list.size();
  return n;
}

std::pair<std::vector<NumericAttr>, std::optional<JsonValue::Object>> split_numeric_attrs(
    const Adjacency& adj, uint64_t type_hash, JsonValue::Object members) {
  const absl::flat_hash_map<std::string, MetaColumn>* columns = nullptr;
  if (auto it = adj.meta_columns.find(type_hash); it != adj.meta_columns.end()) {
    columns = &it->second;
  }
  // A member without a column yet creates one of its own kind: names within one object are
  // distinct, so no other member of it can meet that column.
  auto column_is_bool = [&](const std::string& name) -> std::optional<bool> {
    if (columns == nullptr) return std::nullopt;
    auto col = columns->find(name);
    if (col == columns->end()) return std::nullopt;
    return col->second.is_bool;
  };
  std::vector<NumericAttr> attrs;
  std::vector<JsonValue::Object::Member> rest;
  for (auto& [name, value] : members) {
    if (value.is_bool() && column_is_bool(name).value_or(true)) {
      attrs.push_back({name, true, value.as_bool(), 0.0});
    } else if (value.is_number() && column_keeps_number(value) &&
               !column_is_bool(name).value_or(false)) {
      attrs.push_back({name, false, false, value.as_f64()});
    } else {
      // A whole float reads from a column as its integer (3.0 as 3); kept beside a column
      // of the other kind it reads the same, so the kind of the first value stays unseen.
      if (value.is_f64() && column_keeps_number(value)) {
        if (std::optional<JsonValue> same = meta_column_value(value.as_f64(), false)) {
          value = std::move(*same);
        }
      }
      rest.emplace_back(std::move(name), std::move(value));
    }
  }
  if (rest.empty()) return {std::move(attrs), std::nullopt};
  // Taken in key order, so the rest is already sorted.
  return {std::move(attrs), JsonValue::Object::from_members(std::move(rest))};
}

}  // namespace qv
