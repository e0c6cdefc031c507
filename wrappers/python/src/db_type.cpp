/*
 * Defines the Python DB type: how an object is created, shown, closed and freed, and which methods
 * it has. An object owns its engine database through a unique_ptr, and a null pointer there means
 * closed. create_db_type builds the type from the one method table that the method groups fill,
 * then redirects the method descriptors so that calls through the class go straight to the
 * methods. Methods reach the engine through DbBorrow::db, which refuses a closed database.
 */
#include "db_type.h"

#include <new>
#include <vector>

#include "conversions.h"
#include "db_documents.h"
#include "db_edges.h"
#include "db_memory.h"
#include "db_open.h"
#include "db_query.h"
#include "db_text.h"
#include "db_vectors.h"

namespace qvpy {

// Null until create_db_type has succeeded; the static openers allocate their objects from it.
PyTypeObject* g_db_type = nullptr;

namespace {

constexpr const char* kDbDoc =
    "DB(path=None)\n--\n\n"
    "An embedded graph + document database.\n\nExample::\n\n"
    "    from quorvel import DB\n\n"
    "    db = DB()               # in-memory\n"
    "    db = DB(\"./data\")       # persistent (WAL-backed)\n\n"
    "    db.put(\"students/ali\", '{\"_collection\":\"students\",\"name\":\"Ali\"}')\n"
    "    db.link(\"cls/math\", \"lec/ali\", \"taught_by\")\n\n"
    "    hits = db.query(\"SELECT * FROM students\")\n"
    "    for h in hits:\n"
    "        print(h.slug, h.payload)   # payload is a JSON string";

constexpr const char* kPathParams[] = {"path"};
// One parameter, none required, so DB() is accepted.
constexpr Signature kNewSig = {"DB", "__new__", kPathParams, 1, 0};

constexpr const char* kExitParams[] = {"_et", "_ev", "_tb"};
// Python's with statement passes the exception's type, value and traceback, or three Nones, so all
// three are required.
constexpr Signature kExitSig = {"DB", "__exit__", kExitParams, 3, 3};

// Ends a database's life: the engine releases its files, maps and lock.
void end_database(DbObject* obj) {
  // The pointer is moved out first, so the object already counts as closed while the engine shuts
  // down. If it was null, both steps do nothing, which is why closing twice is harmless.
  std::unique_ptr<qv::Database> db = std::move(obj->db);
  db.reset();
}

// Opens the database before allocating the Python object, so a failed open leaves no half-built
// object to free. It allocates from the type it is given, so a subclass gets instances of its own,
// unlike the static openers.
PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind_arguments(kNewSig, args, kwargs, bound);
    std::unique_ptr<qv::Database> db;
    // DB() and DB(None) both give a database in memory.
    if (bound[0] == nullptr || bound[0] == Py_None) {
      db = std::make_unique<qv::Database>();
    } else {
      std::string path = extract_path(bound[0], "path");
      db = qv::Database::open(path, qv::OpenConfig::for_path());
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
      // Ends the database before the exception leaves. PyErrorSet carries no message, as tp_alloc
      // has already set the Python error.
      db.reset();
      throw PyErrorSet{};
    }
    auto* obj = reinterpret_cast<DbObject*>(self);
    obj->head.borrow = 0;
    // Constructs the pointer in raw memory, as wrap_database does; db_dealloc relies on it having
    // been constructed.
    new (&obj->db) std::unique_ptr<qv::Database>(std::move(db));
    return self;
  });
}

// Needs no borrow, because it runs when no reference to the object is left. Exceptions are stopped
// here, since they must not pass into CPython's C code.
void db_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* obj = reinterpret_cast<DbObject*>(self);
  try {
    end_database(obj);
  } catch (...) {
    // A database that fails while ending its life has nothing left to report to.
  }
  // The memory is freed by tp_free, which knows nothing of C++ members, so the destructor is
  // called by hand.
  obj->db.~unique_ptr();
  tp->tp_free(self);
  // An instance of a heap type holds a reference to its type. It is given back last, through the
  // saved pointer, because self is already freed and the type may go with it.
  Py_DECREF(tp);
}

PyObject* db_repr(PyObject* self) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Borrow::Mode::Shared);
    // Looks at the pointer directly instead of calling db(), so a closed database can still be
    // printed.
    return PyUnicode_FromString(b.object()->db ? "DB(open)" : "DB(closed)");
  });
}

PyObject* db_close(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    // Exclusive, so that the database does not end while another method is using it under its
    // borrow.
    DbBorrow b(self, Borrow::Mode::Exclusive);
    end_database(b.object());
    Py_RETURN_NONE;
  });
}

PyObject* db_enter(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Borrow::Mode::Shared);
    PyObject* result = Py_NewRef(self);
    return result;
  });
}

// Binds the three arguments only to check the call and does not read them. Returning False lets an
// exception from the block continue.
PyObject* db_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[3];
    bind_arguments(kExitSig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
    DbBorrow b(self, Borrow::Mode::Exclusive);
    end_database(b.object());
    Py_RETURN_FALSE;
  });
}

// Has no closing null entry, as db_methods appends this array to the others and ends the table
// itself.
PyMethodDef lifecycle_methods[] = {
    {"close", db_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the database: release its files, maps and directory lock. Closing never\n"
     "checkpoints; the next open replays the log. A second ``close`` does nothing;\n"
     "any other method then raises ``OSError`` (\"DB is closed\")."},
    {"__enter__", db_enter, METH_NOARGS,
     "__enter__($self)\n--\n\n"
     "Return the database itself: ``with DB(path) as db:``."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_exit)),
     METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _et, _ev, _tb)\n--\n\n"
     "Close the database as :meth:`close` does when the ``with`` block ends; an\n"
     "exception raised in the block is not suppressed."},
};

// The whole method table, assembled once from the method groups, each defined in the
// file of its concern; it must outlive the type, hence the static.
PyMethodDef* db_methods() {
  // Filled on the first call only. It must not grow afterwards, because the type's descriptors
  // point into its storage.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t;
    append_document_methods(t);
    append_edge_methods(t);
    append_memory_methods(t);
    append_open_methods(t);
    append_query_methods(t);
    append_text_methods(t);
    append_vector_methods(t);
    t.insert(t.end(), std::begin(lifecycle_methods), std::end(lifecycle_methods));
    // The null entry must stay last: CPython and route_unbound_calls both stop at it.
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table.data();
}

// A call through the class (DB.get(42, "k")) reaches a method descriptor, which checks the
// receiver's type itself with CPython's own text before the method runs. The methods check
// `self` in their borrow, after binding their arguments, with the module's error; so the
// descriptors of DB hand unbound calls straight to the method. The receiver-less call keeps
// CPython's path; no-argument methods refuse arguments with CPython's texts.
vectorcallfunc g_cpython_fastcall = nullptr;
// Both pointers hold CPython's own handlers, saved before the descriptors are redirected, for
// calls that come without a receiver.
vectorcallfunc g_cpython_noargs = nullptr;

PyMethodDef* descr_method(PyObject* descr) {
  return reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
}

// For DB.get(db, "k"), nargs is 2: the method receives db as self, args + 1 and a count of 1.
// Keyword values lie after the positional ones in the same array, so moving the start by one keeps
// them in place.
PyObject* unbound_fastcall(PyObject* descr, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) return g_cpython_fastcall(descr, args, nargsf, kwnames);
  using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  auto meth = reinterpret_cast<FastWithKeywords>(
      reinterpret_cast<void (*)()>(descr_method(descr)->ml_meth));
  // Keeps CPython's recursion limit working on this route. Py_LeaveRecursiveCall must follow only
  // when entering succeeded.
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = meth(args[0], args + 1, nargs - 1, kwnames);
  Py_LeaveRecursiveCall();
  return result;
}

PyObject* unbound_noargs(PyObject* descr, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) return g_cpython_noargs(descr, args, nargsf, kwnames);
  // CPython's own refusals, raised before the receiver is looked at, as for a bound call.
  const char* name = descr_method(descr)->ml_name;
  // kwnames may be null or an empty tuple when no keywords were passed, and both are accepted.
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
    PyErr_Format(PyExc_TypeError, "DB.%s() takes no keyword arguments", name);
    return nullptr;
  }
  // The receiver is not counted in the message: DB.close(db, 1) has nargs 2 and reports 1 given.
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "DB.%s() takes no arguments (%zd given)", name, nargs - 1);
    return nullptr;
  }
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = descr_method(descr)->ml_meth(args[0], nullptr);
  Py_LeaveRecursiveCall();
  return result;
}

void route_unbound_calls(PyTypeObject* type) {
  for (PyMethodDef* def = db_methods(); def->ml_name != nullptr; ++def) {
    // Static methods have no receiver and are not stored as method descriptors, so they keep their
    // own call path.
    if (def->ml_flags & METH_STATIC) continue;
    PyObject* descr = PyDict_GetItemString(type->tp_dict, def->ml_name);  // borrowed
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMethodDescr_Type)) continue;
    auto* d = reinterpret_cast<PyMethodDescrObject*>(descr);
    if (def->ml_flags == (METH_FASTCALL | METH_KEYWORDS)) {
      // Saved before the overwrite on the next line. One pointer is enough, since CPython uses the
      // same handler for all method descriptors with these flags.
      if (g_cpython_fastcall == nullptr) g_cpython_fastcall = d->vectorcall;
      d->vectorcall = unbound_fastcall;
    } else if (def->ml_flags == METH_NOARGS) {
      if (g_cpython_noargs == nullptr) g_cpython_noargs = d->vectorcall;
      d->vectorcall = unbound_noargs;
    }
  }
}

}  // namespace

// raise throws, so the dereference below is reached only with an open database. The reference must
// not outlive the borrow.
qv::Database& DbBorrow::db() const {
  if (!object()->db) raise(PyExc_OSError, "DB is closed");
  return *object()->db;
}

PyObject* create_db_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDbDoc)},
      {Py_tp_new, reinterpret_cast<void*>(db_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(db_repr)},
      {Py_tp_methods, db_methods()},
      {0, nullptr},
  };
  PyType_Spec spec = {"quorvel.DB", sizeof(DbObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                      slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (t == nullptr) return nullptr;
  g_db_type = reinterpret_cast<PyTypeObject*>(t);
  // Has to follow PyType_FromSpec, which creates the descriptors in the type's dictionary.
  route_unbound_calls(g_db_type);
  return t;
}

}  // namespace qvpy
