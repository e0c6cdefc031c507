#include "db_memory.h"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <string>

#include "call_frame.h"
#include "common/errors.h"
#include "conversions.h"
#include "db_edges.h"
#include "db_type.h"

namespace qvpy {

namespace {

using Mode = Borrow::Mode;

// The estimate counts reserved room. A hash map's capacity is what it holds plus what it
// can still take before it grows: its slot count less the eighth kept free.
template <class Map>
uint64_t map_capacity(const Map& m) {
  uint64_t slots = m.capacity();
  return slots - slots / 8;
}

uint64_t adjacency_bytes(const qv::Adjacency& adj) {
  if (adj.compact_forward || adj.compact_reverse) {
    uint64_t n = 0;
    if (adj.compact_forward) n += 24 * map_capacity(adj.compact_forward->index);
    if (adj.compact_reverse) n += 24 * map_capacity(adj.compact_reverse->index);
    return n;
  }
  uint64_t n = 32 * (map_capacity(adj.forward) + map_capacity(adj.reverse));
  for (const auto& [id, list] : adj.forward) n += 24 * list.capacity();
  for (const auto& [id, list] : adj.reverse) n += 24 * list.capacity();
  return n;
}

// The vector stores: an in-memory store its id map and vectors, a file-backed one its mapping
// and its id-to-offset index.
uint64_t vector_store_bytes(const qv::Database& db) {
  uint64_t total = 0;
  for (const auto& [field, store] : db.vector_stores) {
    if (store.kind() == qv::VectorStore::Kind::Memory) {
      total += 32 * map_capacity(store.memory_vectors());
      for (const auto& [id, v] : store.memory_vectors()) total += 4 * v.capacity();
    } else {
      total += store.mapping().size() + 24 * map_capacity(store.offsets());
    }
  }
  return total;
}

// The HNSW graphs: the node map, each node's list of levels and each level's neighbour list.
uint64_t hnsw_graph_bytes(const qv::Database& db) {
  uint64_t total = 0;
  for (const auto& [field, graph] : db.hnsw_indexes) {
    total += 40 * map_capacity(graph.nodes);
    for (const auto& [id, levels] : graph.nodes) {
      total += 24 * levels.capacity();
      for (const auto& list : levels) total += 8 * list.capacity();
    }
  }
  return total;
}

// The compact indexes: their codes, ids and level-0 lists are read in place from the shared
// mapping of "vecidx.bin" and count nothing; the decoded upper-level lists count.
uint64_t compact_index_bytes(const qv::Database& db) {
  uint64_t total = 0;
  for (const auto& [field, index] : db.compact_vector_indexes) {
    total += 28 * map_capacity(index.upper_levels());
    for (const auto& [node, levels] : index.upper_levels()) {
      for (const auto& list : levels) total += 4 * list.size();
    }
  }
  return total;
}

// What the BM25 indexes hold in memory: postings, owned lengths, dictionary and the
// document-to-slot records (their in-memory form is a sorted list of 12-byte records, counted
// at the map's 24 bytes an entry).
uint64_t bm25_bytes(const qv::Database& db) {
  uint64_t total = 0;
  for (const auto& [field, index] : db.bm25_indexes) {
    if (const auto* blob = std::get_if<qv::Bm25Postings::InMemory>(&index.postings.form)) {
      total += blob->capacity();
    }
    if (const auto* lengths = std::get_if<qv::Bm25DocLengths::InMemory>(&index.doc_lengths.form)) {
      total += 4 * lengths->capacity();
    }
    total += 48 * index.terms.capacity();
    for (const auto& [term, entry] : index.terms) total += term.capacity();
    if (const auto* slots = std::get_if<qv::Bm25DocSlots::InMemory>(&index.doc_slots.form)) {
      total += 24 * slots->capacity();
    }
  }
  return total;
}

PyObject* db_memory_report(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Shared);
    const qv::Database& db = b.db();
    uint64_t node_strings = 0;
    for (const auto& [id, node] : db.nodes) {
      node_strings += node.slug.capacity() + node.collection.capacity();
    }
    uint64_t collections = 32 * map_capacity(db.collections);
    for (const auto& [id, members] : db.collections) collections += 8 * members.capacity();

    absl::flat_hash_map<std::string, uint64_t> report;
    // A slot of the node map holds the id beside the Node: the sizes are the build's own.
    report["nodes.map (NodeData inline)"] =
        sizeof(decltype(db.nodes)::value_type) * map_capacity(db.nodes);
    report["nodes.strings (slug+collection heap)"] = node_strings;
    report["collections"] = collections;
    report["vector_store (id index + mmap)"] = vector_store_bytes(db);
    report["hnsw_graph (fat)"] = hnsw_graph_bytes(db);
    // The database keeps no 8-bit code store beside its graphs: its only codes are the compact
    // indexes', counted below.
    report["int8_codes (fat)"] = 0;
    report["compact_index (disk-first CSR)"] = compact_index_bytes(db);
    report["bm25_index (in-RAM postings)"] = bm25_bytes(db);
    report["edge_adjacency"] = adjacency_bytes(db.adjacency);
    report["_sizeof NodeData"] = sizeof(qv::Node);

    PyRef dict = PyRef::steal(expect_object(PyDict_New()));
    for (const auto& [key, value] : report) {
      PyRef k = PyRef::steal(to_py_str(key));
      PyRef v = PyRef::steal(to_py_u64(value));
      if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) {
        PyErr_Clear();
        qv::fatal("Failed to set_item on dict");
      }
    }
    return dict.release();
  });
}

PyObject* db_collection_names(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Shared);
    const qv::Database& db = b.db();
    // std::string orders by bytes as unsigned chars, a prefix first.
    absl::btree_set<std::string> names;
    for (std::string& name : collection_name_list(db)) names.insert(std::move(name));
    return to_py_str_list(std::vector<std::string>(names.begin(), names.end()));
  });
}

}  // namespace

void append_memory_methods(std::vector<PyMethodDef>& table) {
  const PyMethodDef methods[] = {
      {"memory_report", db_memory_report, METH_NOARGS,
       "memory_report($self)\n--\n\n"
       "Per-structure resident-memory estimate: ``{name: bytes}``."},
      {"collection_names", db_collection_names, METH_NOARGS,
       "collection_names($self)\n--\n\nList all collection names in the database."},
  };
  table.insert(table.end(), std::begin(methods), std::end(methods));
}

}  // namespace qvpy
