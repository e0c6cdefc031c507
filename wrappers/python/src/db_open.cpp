#include "db_open.h"

#include <memory>
#include <new>
#include <string>

#include "call_frame.h"
#include "common/errors.h"
#include "conversions.h"
#include "core/database.h"
#include "db_type.h"

namespace qvpy {

namespace {

using Mode = Borrow::Mode;

constexpr const char* kPathParams[] = {"path"};
constexpr Signature kReadOnlySig = {"DB", "open_read_only", kPathParams, 1, 1};
constexpr Signature kPagedSig = {"DB", "open_paged", kPathParams, 1, 1};

// A new DB (exactly DB, also when reached through a subclass) holding `db`. A failure to
// create the object is fatal; the database ends its life first, releasing its lock.
PyObject* wrap_database(std::unique_ptr<qv::Database> db) {
  PyObject* self = g_db_type->tp_alloc(g_db_type, 0);
  if (self == nullptr) {
    db.reset();
    PyErr_Clear();
    qv::fatal("quorvel: failed to create the DB object");
  }
  auto* obj = reinterpret_cast<DbObject*>(self);
  obj->head.borrow = 0;
  new (&obj->db) std::unique_ptr<qv::Database>(std::move(db));
  return self;
}

PyObject* open_with(const Signature& sig, const qv::OpenConfig& config, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind_arguments(sig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
    std::string path = extract_path(bound[0], "path");
    return wrap_database(qv::Database::open(path, config));
  });
}

PyObject* db_open_read_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with(kReadOnlySig, qv::OpenConfig::for_read_only(), args, nargs, kwnames);
}

PyObject* db_open_paged(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with(kPagedSig, qv::OpenConfig::for_paged(), args, nargs, kwnames);
}

PyObject* db_compact(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Exclusive);
    b.db().checkpoint();
    Py_RETURN_NONE;
  });
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

void append_open_methods(std::vector<PyMethodDef>& table) {
  const PyMethodDef methods[] = {
      {"open_read_only", fastcall(db_open_read_only), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
       "open_read_only(path)\n--\n\n"
       "Open an existing database read-only (no lock contention with a writer)."},
      {"open_paged", fastcall(db_open_paged), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
       "open_paged(path)\n--\n\n"
       "Open an existing database in paged mode: identity and topology are\n"
       "served from memory-mapped files, so open time and resident memory stay\n"
       "small regardless of database size. Read-heavy workloads only."},
      {"compact", db_compact, METH_NOARGS,
       "compact($self)\n--\n\nFlush WAL snapshot and truncate the log."},
  };
  table.insert(table.end(), std::begin(methods), std::end(methods));
}

}  // namespace qvpy
