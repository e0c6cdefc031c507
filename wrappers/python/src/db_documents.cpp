#include "db_documents.h"

#include <exception>

#include "call_frame.h"
#include "common/errors.h"
#include "common/seahash.h"
#include "conversions.h"
#include "core/document_batch.h"
#include "db_type.h"
#include "statements/materialized_views.h"

namespace qvpy {

namespace {

using Mode = Borrow::Mode;

constexpr const char* kKeyParams[] = {"key"};
constexpr const char* kPutParams[] = {"key", "json"};
constexpr const char* kPairsParams[] = {"pairs"};
constexpr Signature kPutSig = {"DB", "put", kPutParams, 2, 2};
constexpr Signature kGetSig = {"DB", "get", kKeyParams, 1, 1};
constexpr Signature kRemoveSig = {"DB", "remove", kKeyParams, 1, 1};
constexpr Signature kContainsSig = {"DB", "contains", kKeyParams, 1, 1};
constexpr Signature kPutManySig = {"DB", "put_many", kPairsParams, 1, 1};

template <size_t N>
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject* (&bound)[N]) {
  bind_arguments(sig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
}

PyObject* db_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[2];
    bind(kPutSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    std::string_view key = extract_text_view(bound[0], "key");
    std::string_view json = extract_text_view(bound[1], "json");
    qv::refuse_put_into_view(b.db(), key, json);
    b.db().put(key, json);
    Py_RETURN_NONE;
  });
}

PyObject* db_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kGetSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view key = extract_text_view(bound[0], "key");
    const qv::Database& db = b.db();
    // The node id decides; two slugs never share one.
    std::optional<qv::PayloadLocation> loc = db.payload_location(qv::seahash(key));
    if (!loc) Py_RETURN_NONE;
    // contains() says the document is there: damage must not read as "no document", nor as
    // the bytes a damaged location points at.
    auto damaged = [&]() -> PyObject* {
      throw qv::IoError(qv::IoErrorKind::InvalidData,
                        "document '" + std::string(key) + "' is damaged: its stored form " +
                            "fails its checksum or is not a JSON object");
    };
    // Text with no form byte is handed on unparsed: it must be JSON, else it is a record of
    // another form whose form byte was damaged.
    bool bare = false;
    if (auto text = qv::payload_json_in_place(db.payload_store, loc->offset, loc->length, &bare)) {
      if (bare ? !qv::bare_text_is_document(*text) : !qv::looks_like_object_text(*text)) {
        return damaged();
      }
      return to_py_str(*text);
    }
    std::optional<std::string> text =
        qv::payload_json(db.payload_store, loc->offset, loc->length, &bare);
    if (!text) {
      if (qv::payload_is_damaged(db.payload_store, loc->offset, loc->length)) return damaged();
      Py_RETURN_NONE;
    }
    if (bare ? !qv::bare_text_is_document(*text) : !qv::looks_like_object_text(*text)) {
      return damaged();
    }
    return to_py_str(*text);
  });
}

PyObject* db_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kRemoveSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    std::string_view key = extract_text_view(bound[0], "key");
    // A closed DB raises like every other method (and so changes nothing).
    qv::Database& db = b.db();
    qv::refuse_remove_from_view(db, key);
    // Logged also for a key that holds no document.
    db.wal_append(qv::WalEntry{qv::WalEntry::Remove{std::string(key)}});
    db.apply_remove(key);
    db.after_write();
    Py_RETURN_NONE;
  });
}

PyObject* db_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kContainsSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view key = extract_text_view(bound[0], "key");
    const qv::Database& db = b.db();
    // In paged mode the topology files answer for ids the node table lacks.
    return to_py_bool(db.has_node(qv::seahash(key)));
  });
}

// put_many's batch state: whatever ends the batch, the clock override it set, bulk mode and
// the log's held frames are undone, so a DB that survives a fatal error is not left frozen
// in a batch. The log holds frames because nothing is acknowledged before the batch's sync.
class BatchScope {
 public:
  explicit BatchScope(qv::Database& db) : db_(db) {
    db_.bulk = 1;
    db_.defer_index = 1;
    if (!db_.now_override) {
      db_.now_override = qv::system_now_ms();
      set_clock_ = true;
    }
    if (db_.wal) db_.wal->hold_flush = true;
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
  // Frames still held on an unforeseen exit are written by the log's next append, sync or
  // drop, in order. Index deferral ends with the batch too, or every later put would
  // leave the text indexes behind; what it queued is rebuilt from the documents that stayed.
  ~BatchScope() {
    end();
    if (indexes_flushed_) return;
    try {
      db_.flush_deferred_indexes();
    } catch (...) {
      // Already unwinding from the batch's own failure; the deferral is lifted regardless.
    }
    db_.defer_index = 0;
  }

  // The batch's text-index work, once its log entries are safe.
  void flush_indexes() {
    db_.flush_deferred_indexes();
    indexes_flushed_ = true;
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    if (set_clock_) db_.now_override.reset();
    db_.bulk = 0;
    if (db_.wal) db_.wal->hold_flush = false;
  }

 private:
  qv::Database& db_;
  bool set_clock_ = false;
  bool ended_ = false;
  bool indexes_flushed_ = false;
};

PyObject* db_put_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kPutManySig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    // Converted whole before anything is stored. Pool threads read the texts while the batch
    // runs: the str objects' bytes stay put, since the call holds the GIL throughout and runs
    // no Python code that could drop or change them.
    TextPairViews pairs = extract_text_pair_views(bound[0], "pairs");
    qv::Database& db = b.db();
    // A pair into a view's rows refuses the batch before anything is stored.
    for (const auto& [key, json] : pairs.items) qv::refuse_put_into_view(db, key, json);
    std::exception_ptr failure;
    {
      BatchScope batch(db);
      // A failed log write takes the puts whose frames it lost back out of memory.
      qv::BatchUndo undo(db);
      qv::reserve_for_puts(db, pairs.items);
      try {
        qv::put_documents(db, pairs.items, &undo);
      } catch (const qv::JsonError&) {
        // The pairs before it stay stored; the batch still ends as usual.
        failure = std::current_exception();
      } catch (const qv::IoError&) {
        // A pair the log refuses (an entry above the frame limit) ends the batch the same way.
        failure = std::current_exception();
      } catch (...) {
        undo.take_back_unwritten();
        throw;
      }
      batch.end();
      try {
        // Written also when syncs are disabled; a failure is fatal as a failed append's.
        if (db.wal) db.wal->flush_held();
        db.sync_wal_or_panic();
      } catch (...) {
        undo.take_back_unwritten();
        throw;
      }
      batch.flush_indexes();
      db.after_write();
    }
    if (failure) std::rethrow_exception(failure);
    return to_py_u64(pairs.items.size());
  });
}

PyObject* db_begin_bulk(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Exclusive);
    b.db().bulk = 1;
    Py_RETURN_NONE;
  });
}

PyObject* db_end_bulk(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Exclusive);
    qv::Database& db = b.db();
    db.bulk = 0;
    db.sync_wal_or_panic();
    db.flush_pending_vectors();
    db.after_write();
    Py_RETURN_NONE;
  });
}

PyObject* db_all_slugs(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Shared);
    const qv::Database& db = b.db();
    std::vector<uint64_t> ids = db.all_node_ids();
    PyRef list = PyRef::steal(expect_object(PyList_New(0)));
    for (uint64_t id : ids) {
      qv::NodeRef n = db.node(id);
      if (n == nullptr) continue;
      PyRef s = PyRef::steal(to_py_str(n->slug));
      if (PyList_Append(list.get(), s.get()) < 0) expect_object(nullptr);
    }
    return list.release();
  });
}

PyObject* db_node_count(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Shared);
    return to_py_u64(b.db().document_count());
  });
}

PyObject* db_trim_memory(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Exclusive);
    b.db().shrink_node_map();
    Py_RETURN_NONE;
  });
}

PyCFunction fastcall(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

void append_document_methods(std::vector<PyMethodDef>& table) {
  const PyMethodDef methods[] = {
      {"put", fastcall(db_put), kArgs,
       "put($self, key, json)\n--\n\n"
       "Store a node: a JSON object under a slug such as ``\"students/ali\"``.\n"
       "Its ``_collection`` member places it in a collection for SQL; ``_id``, the time\n"
       "stamps and (when absent) ``_key`` are added."},
      {"get", fastcall(db_get), kArgs,
       "get($self, key)\n--\n\nRetrieve a node's raw JSON string, or ``None``."},
      {"remove", fastcall(db_remove), kArgs,
       "remove($self, key)\n--\n\nDelete a node (and its edges)."},
      {"contains", fastcall(db_contains), kArgs,
       "contains($self, key)\n--\n\nReturn ``True`` if the node exists."},
      {"put_many", fastcall(db_put_many), kArgs,
       "put_many($self, pairs)\n--\n\n"
       "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n"
       "One disk sync for the whole batch \u2014 the fast path for bulk loads."},
      {"begin_bulk", db_begin_bulk, METH_NOARGS,
       "begin_bulk($self)\n--\n\n"
       "Begin a bulk-load scope: defers the per-write disk sync until\n"
       ":meth:`end_bulk`. Wrap large streams of ``put`` / ``put_vector`` /\n"
       "``link`` calls in a bulk scope to avoid one sync per write."},
      {"end_bulk", db_end_bulk, METH_NOARGS,
       "end_bulk($self)\n--\n\n"
       "End a bulk-load scope: one disk sync for everything since\n:meth:`begin_bulk`."},
      {"all_slugs", db_all_slugs, METH_NOARGS,
       "all_slugs($self)\n--\n\nEvery node key in the database."},
      {"node_count", db_node_count, METH_NOARGS, "node_count($self)\n--\n\nTotal number of nodes."},
      {"trim_memory", db_trim_memory, METH_NOARGS,
       "trim_memory($self)\n--\n\n"
       "Shrink resident memory to the live working set (also runs inside\n"
       ":meth:`compact`). Never drops indexes."},
  };
  table.insert(table.end(), std::begin(methods), std::end(methods));
}

}  // namespace qvpy
