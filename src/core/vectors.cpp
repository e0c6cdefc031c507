// Vectors of the database: the write path of a vector, its stores, the live HNSW graphs and
// their rebuilds.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/list_routines.h"
#include "vector/hnsw_builder.h"
#include "vector/hnsw_repair.h"

namespace qv {

namespace {

constexpr uint64_t kDefaultM = 16;
constexpr uint64_t kDefaultEfConstruction = 200;

// The field's recorded (m, ef_construction); 16 and 200 when none is recorded.
std::pair<uint64_t, uint64_t> recorded_params(const Database& db, std::string_view field) {
  auto p = db.hnsw_params.find(absl_view(field));
  return p == db.hnsw_params.end() ? std::pair{kDefaultM, kDefaultEfConstruction} : p->second;
}

// The field's recorded metric; cosine when none is recorded.
Metric recorded_metric(const Database& db, std::string_view field) {
  auto mt = db.hnsw_metrics.find(absl_view(field));
  return mt == db.hnsw_metrics.end() ? Metric::Cosine : mt->second;
}

}  // namespace

void Database::check_vector_put(std::string_view field, std::span<const float> data) const {
  check_vector_field_name(field);
  for (float x : data) {
    if (!std::isfinite(x)) {
      throw IoError(IoErrorKind::InvalidInput, "vector components must be finite numbers");
    }
  }
  // A vector of another length would garble the field's file and overrun the builds, which
  // find vectors by position; the store knows the field's dimension.
  auto it = vector_stores.find(absl_view(field));
  if (it != vector_stores.end()) {
    it->second.check_vector(data);
  } else {
    VectorStore::in_memory().check_vector(data);
  }
}

VectorStore& Database::ensure_vector_store(std::string_view field) {
  auto it = vector_stores.find(absl_view(field));
  if (it != vector_stores.end()) return it->second;
  std::optional<VectorStore> store;
  if (dir && !read_only) {
    try {
      store = VectorStore::open(*dir, field);
    } catch (const IoError&) {
      // The vectors stay in memory; the log still holds every one of them.
    }
  }
  if (!store) store = VectorStore::in_memory();
  return vector_stores.emplace(std::string(field), std::move(*store)).first->second;
}

bool Database::vector_field_indexed(std::string_view field) const {
  for (const auto& [name, schema] : schemas) {
    for (const std::string& f : schema.indexes.vector) {
      if (f == field) return true;
    }
  }
  return false;
}

void Database::apply_put_vector(std::string_view slug, std::string_view field,
                                std::span<const float> data) {
  try {
    check_vector_put(field, data);
  } catch (const IoError&) {
    return;  // an entry the write path would have refused
  }
  const uint64_t id = seahash(slug);
  VectorStore& store = ensure_vector_store(field);
  // The write dropped the field's compact index, whether or not its record is on file yet:
  // a "vecidx.bin" read at this open still holds the index from before it.
  vectors_changed = 1;
  compact_vector_indexes.erase(absl_view(field));
  if (replaying) {
    // The file may hold the record already (it was appended after this entry was logged):
    // appending it again at every open would grow the file without end.
    if (auto old = store.get(id)) {
      if (old->size() == data.size() && std::equal(old->begin(), old->end(), data.begin())) {
        return;
      }
    }
  }
  store.put(id, std::vector<float>(data.begin(), data.end()));
}

void Database::put_vector(std::string_view slug, std::string_view field,
                          std::span<const float> data) {
  check_writable();
  check_vector_put(field, data);
  // An in-memory database logs nothing: the entry is not even made.
  if (wal) {
    wal_append(WalEntry{WalEntry::PutVector{std::string(slug), std::string(field),
                                            std::vector<float>(data.begin(), data.end())}});
  }
  store_vector(slug, field, data);
}

void Database::store_vector(std::string_view slug, std::string_view field,
                            std::span<const float> data) {
  const uint64_t id = seahash(slug);
  VectorStore& store = ensure_vector_store(field);
  const uint64_t before = store.generation();
  store.put(id, std::vector<float>(data.begin(), data.end()));
  vectors_changed = 1;
  // A compact index never sees later vectors: the graph answers from now on.
  compact_vector_indexes.erase(absl_view(field));
  // A bulk load goes into the graph at its end, by the parallel build when it is large:
  // inserting each vector live costs several times that.
  if (bulk != 0 && vector_field_indexed(field)) {
    pending_graph_vectors[absl_view(field)].push_back(id);
  } else {
    link_vector(field, id, before);
  }
  after_write();
}

void Database::flush_pending_vectors() {
  auto pending = std::move(pending_graph_vectors);
  pending_graph_vectors.clear();
  for (auto& [field, ids] : pending) {
    if (!vector_field_indexed(field)) continue;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto g = hnsw_indexes.find(field);
    const size_t held = g == hnsw_indexes.end() ? 0 : g->second.nodes.size();
    if (ids.size() * 4 >= held) {
      try {
        rebuild_hnsw_index_as_recorded(field);
      } catch (const IoError&) {
        // Every pending vector was removed again: no vectors, no graph.
      }
      continue;
    }
    for (uint64_t id : ids) link_vector(field, id);
  }
}

void Database::link_vector(std::string_view field, uint64_t id,
                           std::optional<uint64_t> before) {
  VectorStore& store = ensure_vector_store(field);
  if (vector_field_indexed(field)) {
    if (!before) before = store.generation();
    store.remap();
    const uint64_t m = std::max<uint64_t>(recorded_params(*this, field).first, 2);
    const uint64_t ef_construction = recorded_params(*this, field).second;
    const Metric metric = recorded_metric(*this, field);
    auto g = hnsw_indexes.find(absl_view(field));
    if (g == hnsw_indexes.end()) {
      g = hnsw_indexes.emplace(std::string(field), HnswGraph::with_m(m)).first;
    }
    HnswGraph& graph = g->second;
    // Since `before` the store changed in this id's vector alone (and remapped), which the
    // graph reads again as it takes the node out and links it.
    with_metric(metric, [&]<Metric M>(MetricTag<M>) {
      put_live<M>(graph, store, id, *before, ef_construction);
    });
  }
}

std::optional<std::vector<float>> Database::get_vector(std::string_view slug,
                                                       std::string_view field) const {
  auto it = vector_stores.find(absl_view(field));
  if (it == vector_stores.end()) return std::nullopt;
  return it->second.get(seahash(slug));
}

void Database::remove_vectors(uint64_t id) {
  absl::flat_hash_map<std::string, uint64_t> before;
  for (auto& [field, store] : vector_stores) {
    // Taken whether or not the store held the id: either way no other vector changed.
    before.emplace(field, store.generation());
    if (!store.remove(id)) continue;
    vectors_changed = 1;
    compact_vector_indexes.erase(field);
  }
  // At replay the graphs are rebuilt or taken from the snapshot afterwards.
  if (replaying) return;
  for (auto& [field, graph] : hnsw_indexes) {
    auto store = vector_stores.find(field);
    if (store == vector_stores.end()) {
      graph.unlink(id);
      continue;
    }
    // The store lost this id's vector alone, which the unlink reads again; the neighbours the
    // removed node alone led to are linked again.
    auto b = before.find(field);
    const uint64_t generation = b == before.end() ? store->second.generation() : b->second;
    store->second.remap();
    const uint64_t ef_construction = recorded_params(*this, field).second;
    with_metric(recorded_metric(*this, field), [&]<Metric M>(MetricTag<M>) {
      remove_live<M>(graph, store->second, id, generation, ef_construction);
    });
  }
}

void Database::drop_vector(std::string_view slug, std::string_view field) {
  auto store = vector_stores.find(absl_view(field));
  if (store == vector_stores.end()) return;
  const uint64_t id = seahash(slug);
  const uint64_t generation = store->second.generation();
  if (!store->second.remove(id)) return;
  vectors_changed = 1;
  compact_vector_indexes.erase(absl_view(field));
  // At replay the graphs are rebuilt or taken from the snapshot afterwards.
  if (replaying) return;
  auto graph = hnsw_indexes.find(absl_view(field));
  if (graph == hnsw_indexes.end()) return;
  store->second.remap();
  const uint64_t ef_construction = recorded_params(*this, field).second;
  with_metric(recorded_metric(*this, field), [&]<Metric M>(MetricTag<M>) {
    remove_live<M>(graph->second, store->second, id, generation, ef_construction);
  });
}

void Database::rebuild_hnsw_index(std::string_view field, uint64_t m, uint64_t ef_construction,
                                  Metric metric) {
  auto it = vector_stores.find(absl_view(field));
  if (it == vector_stores.end()) {
    throw IoError(IoErrorKind::NotFound, fmt::format("no vectors stored for field '{}'", field));
  }
  VectorStore& store = it->second;
  store.remap();
  FlatVectors input;
  input.reserve(store.size());
  for (const auto& [id, v] : store.ids()) input.add(id, v);
  // The graph comes with its dense form in step with the store as it is now, so the repair
  // and the first query do not make it again from the graph.
  HnswGraph graph =
      build_hnsw_parallel(metric, std::move(input), m, ef_construction, store.generation());
  // Concurrent insertion can leave nodes that no list names: no search would ever find them.
  with_metric(metric, [&]<Metric M>(MetricTag<M>) {
    repair_reachability<M>(graph, store, ef_construction);
  });
  hnsw_indexes.insert_or_assign(std::string(field), std::move(graph));
  pending_graph_vectors.erase(absl_view(field));
  hnsw_params.insert_or_assign(std::string(field), std::pair{m, ef_construction});
  hnsw_metrics.insert_or_assign(std::string(field), metric);
}

void Database::rebuild_hnsw_index_as_recorded(std::string_view field) {
  const auto [m, ef_construction] = recorded_params(*this, field);
  rebuild_hnsw_index(field, m, ef_construction, recorded_metric(*this, field));
}

void Database::rebuild_hnsw_indexes() {
  for (const HnswFieldParams& p : collect_hnsw_fields(schemas, hnsw_params)) {
    try {
      rebuild_hnsw_index_as_recorded(p.field);
    } catch (const IoError&) {
      // A declared field without vectors stays without a graph.
    }
  }
}

void Database::build_hnsw_index(std::string_view field) {
  // No table declares the field any more: a reopen would build no graph for it, so none
  // answers now either.
  if (!vector_field_indexed(field)) {
    hnsw_indexes.erase(absl_view(field));
    return;
  }
  // Over every stored vector of the field, as live puts and the rebuild at open do: a graph
  // over fewer vectors would answer differently until the next reopen.
  rebuild_hnsw_index_as_recorded(field);
}

}  // namespace qv
