// The extension module quorvel: its four classes and the panic exception.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "call_frame.h"
#include "db_type.h"
#include "result_types.h"
#include "statements/match_select_runner.h"
#include "statements/statement_replay_install.h"

namespace {

using qvpy::PyRef;

// The -1 state size tells Python that the module keeps its state in globals, which is why
// init_module guards against a second interpreter.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "quorvel", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;
// -1 means no interpreter has been recorded yet.
int64_t g_interpreter_id = -1;

// Appends the name to the `__all__` list and binds the class on the module. Both calls take their
// own references, so the local ones are dropped on every path.
int add_class(PyObject* module, PyObject* all, const char* name, PyObject* (*create)()) {
  PyRef type = PyRef::steal(create());
  if (!type) return -1;
  PyRef py_name = PyRef::steal(PyUnicode_FromString(name));
  if (!py_name || PyList_Append(all, py_name.get()) < 0) return -1;
  return PyModule_AddObjectRef(module, name, type.get());
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) {
    // Returning null with no exception set would itself be an error, so one is supplied.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  if (g_interpreter_id == -1) {
    // Recorded before anything is built: after a failed first import, a retry must still come from
    // this same interpreter.
    g_interpreter_id = id;
  } else if (g_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "quorvel does not support subinterpreters: it can be imported only in the "
                    "interpreter that first imported it");
    return nullptr;
  }
  // A repeated call gets the same module, so the class objects behind the global type pointers are
  // not replaced.
  if (g_module != nullptr) return Py_NewRef(g_module);

  if (qvpy::g_panic_exception == nullptr) {
    qvpy::g_panic_exception = PyErr_NewExceptionWithDoc(
        "quorvel.PanicException",
        "Raised when the engine stops an operation on a fatal error (for example a failed "
        "log write). Derives from BaseException, so `except Exception` does not catch it.",
        PyExc_BaseException, nullptr);
    if (qvpy::g_panic_exception == nullptr) return nullptr;
  }

  qv::install_match_select_runner();
  qvpy::install_interrupt_check();
  PyRef module = PyRef::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  PyRef all = PyRef::steal(PyList_New(0));
  // The module holds this same list object, so the names add_class appends later show up in it.
  if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  if (add_class(module.get(), all.get(), "DB", qvpy::create_db_type) < 0 ||
      add_class(module.get(), all.get(), "Hit", qvpy::create_hit_type) < 0 ||
      add_class(module.get(), all.get(), "EdgeHit", qvpy::create_edge_hit_type) < 0 ||
      add_class(module.get(), all.get(), "PreparedQuery", qvpy::create_prepared_query_type) <
          0) {
    return nullptr;
  }
  // Set only after every class is in place; an earlier failure leaves it null and the next attempt
  // builds afresh.
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_quorvel() {
  return qvpy::call_frame([]() -> PyObject* {
    // Before any open: replay reaches the statement layer's steps only through this.
    qv::install_statement_replay();
    PyObject* m = init_module();
    if (m == nullptr) throw qvpy::PyErrorSet{};
    return m;
  });
}
