#include "statements/alter_vector_column.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/seahash.h"
#include "query/query_error.h"
#include "statements/commit_journal.h"
#include "storage/vecstore.h"

namespace qv {

namespace {

bool store_holds(const VectorStore& store, uint64_t id) {
  return store.kind() == VectorStore::Kind::Disk ? store.offsets().contains(id)
                                                 : store.memory_vectors().contains(id);
}

template <class F>
void for_each_id(const VectorStore& store, F&& f) {
  if (store.kind() == VectorStore::Kind::Disk) {
    for (const auto& [id, off] : store.offsets()) f(id);
  } else {
    for (const auto& [id, v] : store.memory_vectors()) f(id);
  }
}

std::vector<uint64_t> table_members(const Database& db, std::string_view table) {
  return db.collection_members(seahash(table)).value_or(std::vector<uint64_t>{});
}

// Inside COMMIT: the field's vector of `id` as it was before the transaction, none when there
// was none, so that the undo takes a vector the move put there away again.
void save_before(Database& db, const std::string& field, uint64_t id) {
  if (db.commit_journal == nullptr) return;
  auto& saved = db.commit_journal->vectors;
  std::pair<std::string, uint64_t> key{field, id};
  if (saved.contains(key)) return;
  std::optional<std::vector<float>> old;
  if (auto s = db.vector_stores.find(field); s != db.vector_stores.end()) old = s->second.get(id);
  saved.emplace(std::move(key), std::move(old));
}

bool has_recorded_params(const Database& db, const std::string& field) {
  return db.hnsw_params.contains(field) || db.hnsw_metrics.contains(field);
}

// The graph of `field` as its declarations and vectors now ask: built again over the store
// while some table declares it, else gone.
void rebuild_or_drop_graph(Database& db, const std::string& field) {
  auto s = db.vector_stores.find(field);
  if (!db.vector_field_indexed(field) || s == db.vector_stores.end() || s->second.size() == 0) {
    db.hnsw_indexes.erase(field);
    return;
  }
  try {
    db.rebuild_hnsw_index_as_recorded(field);
  } catch (const IoError&) {
    // The graph stays as it was; the reopen builds what the declarations ask for.
  }
}

}  // namespace

bool is_vector_column(const TableSchema& schema, std::string_view column) {
  for (const FieldDef& f : schema.fields) {
    if (f.name == column) return f.ty == ColumnType::Vector;
  }
  return false;
}

void check_vector_rename(const Database& db, std::string_view table, const std::string& from,
                         const std::string& to) {
  size_t moving_dim = 0;
  absl::flat_hash_set<uint64_t> moving;
  const std::vector<uint64_t> members = table_members(db, table);
  if (auto s = db.vector_stores.find(from); s != db.vector_stores.end()) {
    for (uint64_t id : members) {
      if (store_holds(s->second, id)) moving.insert(id);
    }
    if (!moving.empty()) moving_dim = s->second.dim();
  }
  if (db.commit_journal != nullptr) {
    const absl::flat_hash_set<uint64_t> member(members.begin(), members.end());
    for (const StagedVector& v : db.commit_journal->staged_vectors) {
      const uint64_t id = seahash(v.slug);
      if (v.field != from || !member.contains(id) || v.removes) continue;
      moving.insert(id);
      moving_dim = v.data.size();
    }
  }
  if (moving.empty()) return;
  try {
    check_vector_field_name(to);
  } catch (const IoError& e) {
    throw QueryError::invalid_value(e.what());
  }
  auto dst = db.vector_stores.find(to);
  if (dst == db.vector_stores.end() || dst->second.size() == 0 ||
      dst->second.dim() == moving_dim) {
    return;
  }
  // Vectors the move replaces do not stay; any other of the other length would.
  bool others = false;
  for_each_id(dst->second, [&](uint64_t id) { others = others || !moving.contains(id); });
  if (others) {
    throw QueryError::invalid_value(
        fmt::format("vectors of column '{}' have {} components, but field '{}' holds vectors of {}",
                    from, moving_dim, to, dst->second.dim()));
  }
}

std::vector<uint64_t> carry_vector_column(Database& db, std::string_view table,
                                          const std::string& from, const std::string* to) {
  const std::vector<uint64_t> members = table_members(db, table);
  std::vector<uint64_t> carried;
  absl::flat_hash_set<uint64_t> seen;

  // Vectors of this COMMIT's rows that reach their store only once it is durable: they go
  // where the column goes.
  if (db.commit_journal != nullptr) {
    const absl::flat_hash_set<uint64_t> member(members.begin(), members.end());
    std::erase_if(db.commit_journal->staged_vectors, [&](StagedVector& v) {
      const uint64_t id = seahash(v.slug);
      if (v.field != from || !member.contains(id)) return false;
      if (!v.removes && seen.insert(id).second) carried.push_back(id);
      if (to == nullptr) return true;
      v.field = *to;
      return false;
    });
  }

  auto src = db.vector_stores.find(from);
  if (src == db.vector_stores.end()) return carried;
  std::vector<std::pair<uint64_t, std::vector<float>>> moving;
  for (uint64_t id : members) {
    if (!store_holds(src->second, id)) continue;
    if (std::optional<std::vector<float>> v = src->second.get(id)) moving.emplace_back(id, std::move(*v));
  }
  if (moving.empty()) return carried;

  // Vectors a bulk scope (a COMMIT) put but has not linked yet are linked first, so that the
  // graphs below start from every vector of their fields.
  if (!db.replaying && (db.pending_graph_vectors.contains(from) ||
                        (to != nullptr && db.pending_graph_vectors.contains(*to)))) {
    db.flush_pending_vectors();
  }
  for (const auto& [id, v] : moving) {
    save_before(db, from, id);
    if (to != nullptr) save_before(db, *to, id);
  }

  bool whole_field = false;
  if (to != nullptr) {
    VectorStore& dst = db.ensure_vector_store(*to);
    // A vector the new name held for one of these documents is replaced: taken out first,
    // so that a store left empty by that takes the moved vectors' length.
    for (const auto& [id, v] : moving) dst.remove(id);
    whole_field = dst.size() == 0;
    for (auto& [id, v] : moving) dst.put(id, std::move(v));
    src = db.vector_stores.find(from);  // the store map may have grown
  }
  for (const auto& [id, v] : moving) src->second.remove(id);
  whole_field = whole_field && src->second.size() == 0;
  db.vectors_changed = 1;
  db.compact_vector_indexes.erase(from);
  if (to != nullptr) db.compact_vector_indexes.erase(*to);
  for (const auto& [id, v] : moving) {
    if (seen.insert(id).second) carried.push_back(id);
  }

  if (to == nullptr) return carried;  // DROP COLUMN settles the field's graph itself
  // The new name's graph is built with the parameters the old one had, unless it has its own.
  const bool own_params = has_recorded_params(db, *to);
  if (!own_params) {
    if (auto p = db.hnsw_params.find(from); p != db.hnsw_params.end()) {
      db.hnsw_params.insert_or_assign(*to, p->second);
    }
    if (auto m = db.hnsw_metrics.find(from); m != db.hnsw_metrics.end()) {
      db.hnsw_metrics.insert_or_assign(*to, m->second);
    }
  }
  // At replay the graphs are built once the log is read.
  if (db.replaying) return carried;
  auto graph = db.hnsw_indexes.find(from);
  if (whole_field && !own_params && graph != db.hnsw_indexes.end() &&
      db.vector_field_indexed(*to)) {
    // The graph links exactly the vectors that moved: it goes with them. Its dense copy
    // follows the new store at the first search.
    HnswGraph moved = std::move(graph->second);
    db.hnsw_indexes.erase(graph);
    db.hnsw_indexes.insert_or_assign(*to, std::move(moved));
    db.pending_graph_vectors.erase(from);
    return carried;
  }
  rebuild_or_drop_graph(db, from);
  rebuild_or_drop_graph(db, *to);
  return carried;
}

}  // namespace qv
