/*
 * Gives Python the edge operations of qv::Database. A method binds its arguments to a signature,
 * takes a DbBorrow (exclusive for writes, shared for listings), reads the arguments as text views
 * and then calls the database, all inside call_frame. Single writes pass straight through, while
 * link_many runs its own sequence of linking, flushing, syncing and undoing. The listings hash
 * keys and collection names with seahash, walk the edge lists found under those ids and copy what
 * they find into owned rows before building Python objects. append_edge_methods publishes the
 * methods, and collection_name_list is shared with other parts of the module.
 */
#include "db_edges.h"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <tuple>

#include "call_frame.h"
#include "common/errors.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "conversions.h"
#include "core/document_batch.h"
#include "db_type.h"
#include "result_types.h"

namespace qvpy {

namespace {

using Mode = Borrow::Mode;

// The position of a name here is the position of its argument in the method's bound array, so
// reordering a list changes which text a method reads. "from" is a reserved word in Python and
// cannot be written as a plain keyword argument.
constexpr const char* kTripleParams[] = {"from", "to", "edge_type"};
constexpr const char* kLinkMetaParams[] = {"from", "to", "edge_type", "meta_json"};
constexpr const char* kUnlinkWhereParams[] = {"from", "to", "edge_type", "props_json"};
constexpr const char* kUpdateEdgeParams[] = {"from", "to", "edge_type", "props_json", "sets_json"};
constexpr const char* kEdgesParams[] = {"edges"};
constexpr const char* kKeyParams[] = {"key"};
constexpr const char* kBetweenParams[] = {"from_collection", "to_collection"};
constexpr const char* kCollectionParams[] = {"collection"};

// In each signature both closing numbers equal the length of the parameter array. The bound array
// in the matching method has that length too, so adding a parameter means changing the name list,
// the signature and the method together.
constexpr Signature kLinkSig = {"DB", "link", kTripleParams, 3, 3};
constexpr Signature kLinkMetaSig = {"DB", "link_meta", kLinkMetaParams, 4, 4};
constexpr Signature kUnlinkSig = {"DB", "unlink", kTripleParams, 3, 3};
constexpr Signature kLinkManySig = {"DB", "link_many", kEdgesParams, 1, 1};
constexpr Signature kUnlinkWhereSig = {"DB", "unlink_where", kUnlinkWhereParams, 4, 4};
constexpr Signature kUpdateEdgeSig = {"DB", "update_edge", kUpdateEdgeParams, 5, 5};
constexpr Signature kEdgesFromSig = {"DB", "edges_from", kKeyParams, 1, 1};
constexpr Signature kEdgesToSig = {"DB", "edges_to", kKeyParams, 1, 1};
constexpr Signature kEdgesBetweenSig = {"DB", "edges_between", kBetweenParams, 2, 2};
constexpr Signature kEdgeTypesSig = {"DB", "edge_types_from_collection", kCollectionParams, 1, 1};

// N is deduced from the caller's array and is not compared with the signature, so the caller must
// declare one slot for each parameter. PyVectorcall_NARGS strips the flag bit a vectorcall count
// may carry and leaves a plain count as it is.
template <size_t N>
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject* (&bound)[N]) {
  bind_arguments(sig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
}

// The listings name the documents of the node table and, paged, of the topology files; an
// endpoint without a document has no slug to name.
std::optional<std::string> slug_in_table(const qv::Database& db, uint64_t id) {
  qv::NodeRef n = db.node(id);
  if (n == nullptr) return std::nullopt;
  // The slug is copied into the result, so the caller does not depend on the node reference after
  // the return.
  return n->slug;
}

// May come back empty. The listings of single edges keep such a row without a type name, while
// edge_schema and edge_types_from_collection leave the edge out.
std::optional<std::string> type_name_of(const qv::Database& db, uint64_t type_hash) {
  return db.edge_type_name(type_hash);
}

// An edge without metadata gives an empty optional rather than empty JSON, so a caller can tell
// the two apart.
std::optional<std::string> meta_text(const qv::Database& db, const qv::Edge& e) {
  std::optional<qv::JsonValue> meta = db.edge_metadata(e);
  if (!meta) return std::nullopt;
  return qv::write_json_value(*meta);
}

// An id without an edge list gives an empty list, so callers loop without a check. They keep the
// result in a local variable: in a range-for over outgoing(...).edges(), the temporary list would
// be destroyed before the first pass under the rules before C++23.
qv::EdgeList outgoing(const qv::Database& db, uint64_t id) {
  return db.adjacent_edges(id).value_or(qv::EdgeList(std::span<const qv::Edge>()));
}

// The mirror of outgoing: in these edges the peer is the node the edge comes from, which is why
// db_edges_to puts it in the first column.
qv::EdgeList incoming(const qv::Database& db, uint64_t id) {
  return db.collect_node_edges(id).value_or(qv::EdgeList(std::span<const qv::Edge>()));
}

// Members are found by the hash of the collection's name, and an unknown name gives an empty
// vector. The vector is returned by value, so it can be looped over directly.
std::vector<uint64_t> members_of(const qv::Database& db, std::string_view collection) {
  return db.collection_members(qv::seahash(collection)).value_or(std::vector<uint64_t>());
}

// Text order by bytes, a prefix before the longer text.
bool byte_less(const std::string& a, const std::string& b) {
  // char may be signed, and then bytes above 0x7F would compare as negative. "z" is 0x7A (122) and
  // "é" starts with 0xC3: unsigned that is 195 and sorts after "z", signed it is -61 and would
  // sort before it.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Arguments are bound before the borrow is taken, so a wrong call fails without touching the
// database. The bound pointers are borrowed and not released here; the caller keeps the arguments
// alive for the length of the call, which the text views, owning nothing, rely on.
PyObject* db_link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[3];
    bind(kLinkSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    std::string_view from = extract_text_view(bound[0], "from");
    std::string_view to = extract_text_view(bound[1], "to");
    std::string_view type = extract_text_view(bound[2], "edge_type");
    b.db().link(from, to, type);
    Py_RETURN_NONE;
  });
}

PyObject* db_link_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[4];
    bind(kLinkMetaSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    std::string_view from = extract_text_view(bound[0], "from");
    std::string_view to = extract_text_view(bound[1], "to");
    std::string_view type = extract_text_view(bound[2], "edge_type");
    // The metadata goes down as text; the wrapper neither parses nor checks the JSON.
    std::string_view meta = extract_text_view(bound[3], "meta_json");
    b.db().link_meta(from, to, type, meta);
    Py_RETURN_NONE;
  });
}

PyObject* db_unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[3];
    bind(kUnlinkSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    std::string_view from = extract_text_view(bound[0], "from");
    std::string_view to = extract_text_view(bound[1], "to");
    std::string_view type = extract_text_view(bound[2], "edge_type");
    // Whatever unlink may return is dropped, so a normal return says None. A caller who needs a
    // count has unlink_where.
    b.db().unlink(from, to, type);
    Py_RETURN_NONE;
  });
}

// Bulk mode and held log frames for the length of link_many, cleared however the batch
// ends. The log holds frames because nothing is acknowledged before the batch's sync; frames
// still held on an exit by exception are written by the log's next append, sync or drop.
class BulkScope {
 public:
  // Both settings are plain values, not counters, so the end of one scope ends bulk mode for any
  // scope around it. A database without a log gets only the bulk mark.
  explicit BulkScope(qv::Database& db) : db_(db) {
    db_.bulk = 1;
    if (db_.wal) db_.wal->hold_flush = true;
  }
  // A copy would clear both settings at its own end, while the first scope was still running.
  BulkScope(const BulkScope&) = delete;
  BulkScope& operator=(const BulkScope&) = delete;
  // Only resets the settings and writes nothing. In db_link_many it runs at the end of the inner
  // block, so flush_held and the sync come after holding has been switched off.
  ~BulkScope() {
    db_.bulk = 0;
    if (db_.wal) db_.wal->hold_flush = false;
  }

 private:
  // Not owned: the database must outlive the scope. In db_link_many the borrow is declared earlier
  // and is therefore destroyed later.
  qv::Database& db_;
};

// Works in three steps: link with frames held, write the held frames, sync. An IoError from a link
// ends the batch but keeps the links before it; any other exception takes back the links whose
// frames were not written. An empty list links nothing but still passes through the flush, the
// sync and after_write.
PyObject* db_link_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kLinkManySig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    // Converted whole before anything is linked.
    TextTripleViews edges = extract_text_triple_views(bound[0], "edges");
    qv::Database& db = b.db();
    // Carries an IoError out of the inner block, so that the scope can end and the held frames can
    // be written before the caller sees the error.
    std::exception_ptr failure;
    // A failed log write takes the links whose frames it lost back out of memory.
    qv::BatchUndo undo(db);
    {
      BulkScope bulk(db);
      // Random endpoints make every list lookup a cache miss: the map slots of an edge a
      // few places ahead are fetched while the current one is linked.
      constexpr size_t kAhead = 8;
      const auto& items = edges.items;
      try {
        for (size_t i = 0; i < items.size(); ++i) {
          // With 10 edges, i = 0 fetches for edge 8 and i = 1 for edge 9; from i = 2 on there is
          // nothing left ahead. The first eight edges are linked without a prefetch, and a batch
          // of eight or fewer does none.
          if (i + kAhead < items.size()) {
            // The forward map is keyed by the source's hash and the reverse map by the target's,
            // hence items 0 and 1 of the triple.
            db.adjacency.forward.prefetch(qv::seahash(items[i + kAhead][0]));
            db.adjacency.reverse.prefetch(qv::seahash(items[i + kAhead][1]));
          }
          // Taken before the link, but noted only after link has returned, so an edge that throws
          // leaves no note. Without a frame number nothing is noted.
          std::optional<uint64_t> frame = undo.next_frame();
          db.link(items[i][0], items[i][1], items[i][2]);
          if (frame) {
            undo.note_link(*frame, qv::seahash(items[i][0]), qv::seahash(items[i][1]),
                           qv::seahash(items[i][2]));
          }
        }
      } catch (const qv::IoError&) {
        // An edge the log refuses ends the batch; the links before it are written out.
        failure = std::current_exception();
      } catch (...) {
        // Still inside the scope, and the rethrow skips the flush and sync below.
        undo.take_back_unwritten();
        throw;
      }
    }
    try {
      // Written also when syncs are disabled; a failure is fatal as a failed append's.
      if (db.wal) db.wal->flush_held();
      // Comes after the flush so that the earlier links are written first. If edge 3 is refused,
      // edges 0 to 2 stay linked and edge 4 onwards is never tried. Thrown inside this try, the
      // IoError passes through the first handler without an undo, and the sync and after_write are
      // skipped.
      if (failure) std::rethrow_exception(failure);
      db.sync_wal_or_panic();
    } catch (const qv::IoError&) {
      throw;  // the log's refusal of an edge: what it holds was written
    } catch (...) {
      undo.take_back_unwritten();
      throw;
    }
    // Runs once for the whole batch, and only when neither the flush nor the sync has thrown.
    db.after_write();
    Py_RETURN_NONE;
  });
}

PyObject* db_unlink_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[4];
    bind(kUnlinkWhereSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    std::string_view from = extract_text_view(bound[0], "from");
    std::string_view to = extract_text_view(bound[1], "to");
    std::string_view type = extract_text_view(bound[2], "edge_type");
    std::string_view props = extract_text_view(bound[3], "props_json");
    // All four arguments are string views, so a swapped pair would still compile; the order must
    // follow the database's own.
    return to_py_u64(b.db().unlink_where(from, to, type, props));
  });
}

PyObject* db_update_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[5];
    bind(kUpdateEdgeSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    std::string_view from = extract_text_view(bound[0], "from");
    std::string_view to = extract_text_view(bound[1], "to");
    std::string_view type = extract_text_view(bound[2], "edge_type");
    std::string_view props = extract_text_view(bound[3], "props_json");
    std::string_view sets = extract_text_view(bound[4], "sets_json");
    // The selecting conditions go before the assignments. Both are JSON text of the same type, so
    // the compiler would not notice them changed round.
    return to_py_u64(b.db().update_edge(from, to, type, props, sets));
  });
}

PyObject* db_edges_from(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kEdgesFromSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view key = extract_text_view(bound[0], "key");
    const qv::Database& db = b.db();
    // The key is hashed without asking whether a document exists, so edges of a key without one
    // are listed too. The source column repeats the caller's key for the same reason, and only the
    // peer's slug is looked up.
    qv::EdgeList list = outgoing(db, qv::seahash(key));
    std::vector<EdgeHitData> rows;
    rows.reserve(list.edges().size());
    for (const qv::Edge& e : list.edges()) {
      rows.push_back({std::string(key), slug_in_table(db, e.peer), type_name_of(db, e.type_hash),
                      meta_text(db, e)});
    }
    return edge_hits_to_list(std::move(rows));
  });
}

PyObject* db_edges_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kEdgesToSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view key = extract_text_view(bound[0], "key");
    const qv::Database& db = b.db();
    qv::EdgeList list = incoming(db, qv::seahash(key));
    std::vector<EdgeHitData> rows;
    rows.reserve(list.edges().size());
    for (const qv::Edge& e : list.edges()) {
      // Source and target change places compared with db_edges_from: the peer is the looked-up
      // source and the key is the target.
      rows.push_back({slug_in_table(db, e.peer), std::string(key), type_name_of(db, e.type_hash),
                      meta_text(db, e)});
    }
    return edge_hits_to_list(std::move(rows));
  });
}

PyObject* db_edges_between(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[2];
    bind(kEdgesBetweenSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view from_coll = extract_text_view(bound[0], "from_collection");
    std::string_view to_coll = extract_text_view(bound[1], "to_collection");
    const qv::Database& db = b.db();
    // Membership comes from the collections' member lists, as SELECT reads it.
    std::vector<uint64_t> targets = members_of(db, to_coll);
    // A set makes the test per edge constant on average instead of a scan of the target's members.
    absl::flat_hash_set<uint64_t> in_target(targets.begin(), targets.end());
    std::vector<EdgeHitData> rows;
    for (uint64_t id : members_of(db, from_coll)) {
      qv::NodeRef node = db.node(id);
      // The source column takes its slug from the node, so a member without one contributes no
      // rows.
      if (node == nullptr) continue;
      qv::EdgeList list = outgoing(db, id);
      for (const qv::Edge& e : list.edges()) {
        // With sources a1 and a2, target b1 and edges a1 to b1 and a1 to a2, only the first is
        // reported. Naming the same collection twice lists the edges inside it.
        if (!in_target.contains(e.peer)) continue;
        rows.push_back(
            {node->slug, slug_in_table(db, e.peer), type_name_of(db, e.type_hash), meta_text(db, e)});
      }
    }
    return edge_hits_to_list(std::move(rows));
  });
}

PyObject* db_edge_count(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Shared);
    return to_py_u64(b.db().total_edge_count());
  });
}

// Maps every listed member to its collection, then turns outgoing edges into triples of names. Two
// "bought" edges from users to orders give one triple. Walking only the outgoing side is enough,
// since the peer's collection comes from the map.
PyObject* db_edge_schema(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Shared);
    const qv::Database& db = b.db();
    using Triple = std::array<std::string, 3>;
    absl::flat_hash_set<std::tuple<std::string, std::string, std::string>> seen;
    std::vector<Triple> triples;
    // Filled completely before any edge is walked, because a peer may belong to a collection that
    // comes later in the list. If an id appeared under two names, the one read last would stay.
    absl::flat_hash_map<uint64_t, std::string> collection_of;
    for (const std::string& name : collection_name_list(db)) {
      for (uint64_t id : members_of(db, name)) collection_of.insert_or_assign(id, name);
    }
    for (const auto& [id, collection] : collection_of) {
      qv::EdgeList list = outgoing(db, id);
      for (const qv::Edge& e : list.edges()) {
        std::optional<std::string> type = db.edge_type_name(e.type_hash);
        if (!type) continue;
        auto peer = collection_of.find(e.peer);
        // A peer outside the listed collections has no third name, so its edge is left out.
        if (peer == collection_of.end()) continue;
        // emplace reports true only for a triple not met before, which keeps the vector free of
        // duplicates.
        if (seen.emplace(collection, *type, peer->second).second) {
          triples.push_back({collection, *type, peer->second});
        }
      }
    }
    // Hash map order is unspecified, so sorting is what gives a stable result. The first differing
    // column decides: ("a", "z", "c") comes before ("b", "a", "a"). Equal triples must give false,
    // as std::sort requires of its comparison.
    std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
      for (size_t i = 0; i < 3; ++i) {
        if (a[i] != b[i]) return byte_less(a[i], b[i]);
      }
      return false;
    });
    // The new list has empty slots, which must all be filled before it reaches Python. PyRef drops
    // the list if an exception leaves the loop.
    PyRef list = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(triples.size()))));
    for (size_t i = 0; i < triples.size(); ++i) {
      PyObject* t = expect_object(PyTuple_New(3));
      for (size_t j = 0; j < 3; ++j) {
        PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(j), to_py_str(triples[i][j]));
      }
      // The macro takes over the reference to the tuple, so it is not released here; the same
      // holds for the strings put into the tuple.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
  });
}

PyObject* db_edge_types_from_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kEdgeTypesSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view collection = extract_text_view(bound[0], "collection");
    const qv::Database& db = b.db();
    absl::flat_hash_set<uint64_t> seen;
    std::vector<std::string> names;
    for (uint64_t id : members_of(db, collection)) {
      qv::EdgeList list = outgoing(db, id);
      for (const qv::Edge& e : list.edges()) {
        std::optional<std::string> type = db.edge_type_name(e.type_hash);
        // Duplicates are judged by the type's hash, and an unnamed type is not recorded. Unlike
        // edge_schema, this does not ask whether the peer belongs to a collection.
        if (type && seen.insert(e.type_hash).second) names.push_back(*type);
      }
    }
    std::sort(names.begin(), names.end(), byte_less);
    return to_py_str_list(names);
  });
}

// A method table entry has room only for the two-argument function type. The step through void
// (*)() keeps compilers from warning about the mismatched cast; the interpreter learns the real
// shape from the flags, so a function cast here must be listed with kArgs.
PyCFunction fastcall(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// Names from both sources meet in a set, so one found in both is listed once. The order of the
// result is unspecified, and callers that need an order sort for themselves.
std::vector<std::string> collection_name_list(const qv::Database& db) {
  absl::flat_hash_set<std::string> candidates;
  for (const auto& [id, name] : db.collection_names_by_id) candidates.insert(name);
  if (db.topology) {
    for (const std::string& name : db.topology->dict_collections()) candidates.insert(name);
  }
  std::vector<std::string> out;
  for (const std::string& name : candidates) {
    // A name alone is not enough: one whose member list is empty is dropped, as is the empty name.
    if (!name.empty() && !members_of(db, name).empty()) out.push_back(name);
  }
  return out;
}

void append_edge_methods(std::vector<PyMethodDef>& table) {
  // The part of a docstring before the "--" line is what CPython shows as the text signature, so
  // its form must be kept.
  const PyMethodDef methods[] = {
      {"link", fastcall(db_link), kArgs,
       "link($self, from_, /, to, edge_type)\n--\n\n"
       "Create a directed edge: ``from -[edge_type]-> to``."},
      {"link_meta", fastcall(db_link_meta), kArgs,
       "link_meta($self, from_, /, to, edge_type, meta_json)\n--\n\n"
       "Create a directed edge with JSON metadata. Primitive attributes route to\n"
       "the fast lane; the rest ride the JSON bag."},
      {"unlink", fastcall(db_unlink), kArgs,
       "unlink($self, from_, /, to, edge_type)\n--\n\nRemove a directed edge."},
      {"link_many", fastcall(db_link_many), kArgs,
       "link_many($self, edges)\n--\n\n"
       "Create many edges in one batch: a list of ``(from, to, edge_type)``.\n"
       "One disk sync for the whole batch."},
      {"unlink_where", fastcall(db_unlink_where), kArgs,
       "unlink_where($self, from_, /, to, edge_type, props_json)\n--\n\n"
       "Remove edges matching attribute values (``props_json`` is a JSON object\n"
       "of attribute equality conditions). Returns how many were removed."},
      {"update_edge", fastcall(db_update_edge), kArgs,
       "update_edge($self, from_, /, to, edge_type, props_json, sets_json)\n--\n\n"
       "Update attributes on matching edges: ``props_json`` selects (equality\n"
       "conditions), ``sets_json`` assigns. Returns how many were updated."},
      {"edges_from", fastcall(db_edges_from), kArgs,
       "edges_from($self, key)\n--\n\n"
       "All edges leaving a node. Each :class:`EdgeHit` has ``from_slug``,\n"
       "``to_slug``, ``edge_type``, and ``meta_json`` (attributes as JSON, or ``None``)."},
      {"edges_to", fastcall(db_edges_to), kArgs,
       "edges_to($self, key)\n--\n\nAll edges arriving at a node."},
      {"edges_between", fastcall(db_edges_between), kArgs,
       "edges_between($self, from_collection, to_collection)\n--\n\n"
       "All edges from one collection to another."},
      {"edge_count", db_edge_count, METH_NOARGS, "edge_count($self)\n--\n\nTotal number of edges."},
      {"edge_schema", db_edge_schema, METH_NOARGS,
       "edge_schema($self)\n--\n\n"
       "Return distinct ``(from_collection, edge_type, to_collection)`` triples."},
      {"edge_types_from_collection", fastcall(db_edge_types_from_collection), kArgs,
       "edge_types_from_collection($self, collection)\n--\n\n"
       "Return distinct edge type names leaving a collection."},
  };
  // The entries are copied, and the names and docs they point to are string literals that outlive
  // this local array. No closing null entry is added; CPython needs one at the end, after the last
  // group of methods.
  table.insert(table.end(), std::begin(methods), std::end(methods));
}

}  // namespace qvpy
