// The call frame every call from Python passes through: argument binding, the
// borrow of the receiving object, and the one translation of engine failures into
// Python exceptions. Bodies report failures by throwing; nothing else catches them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/interrupt.h"
#include "py_ref.h"

namespace qvpy {

// Thrown by a body after it has set a Python exception.
struct PyErrorSet {};

[[noreturn]] void raise(PyObject* exc_type, const std::string& message);
// Throws PyErrorSet when a Python error is pending, else returns.
void throw_if_error();
// For results the module creates itself: a failure here (out of memory) is fatal.
PyObject* expect_object(PyObject* o);

// Every object the module defines starts with this header: the borrow counter
// refuses re-entry while a call holds the object (0 free, k>0 shared, -1 exclusive).
struct BorrowHeader {
  PyObject_HEAD
  int64_t borrow;
};

// The short name of an object's type, as Python prints it ("int", "DB").
std::string type_name(PyObject* o);

// A borrow held for the length of a body. Checks that `self` is an instance of
// `type` (or of a Python subclass of it) before touching the counter.
class Borrow {
 public:
  enum class Mode { Shared, Exclusive };
  Borrow(PyObject* self, PyTypeObject* type, const char* class_name, Mode mode);
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }
  void release();

  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(self_.get());
  }

 private:
  PyRef self_;
  Mode mode_;
  bool held_ = false;
};

// What a method's arguments are called and how many of them are required.
struct Signature {
  const char* class_name;
  const char* method_name;
  const char* const* params;
  int n_params;
  int n_required;
};

constexpr int kMaxParams = 8;

// Binds vectorcall arguments to parameter slots (borrowed references, null where
// no value was given).
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);
// The same for a tuple and dictionary (the constructor slot).
void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The panic exception, a direct subclass of BaseException, created at import.
extern PyObject* g_panic_exception;

// Lets long engine calls act on pending signals (Ctrl-C): a handler that raises ends the
// call with its exception. Installed once, at import.
void install_interrupt_check();

// Translates whatever the body threw into the pending Python exception.
void set_error_from_current_exception() noexcept;

namespace detail {
struct CallDepth {
  CallDepth();
  ~CallDepth();
  // The engine may ask this thread, and only it, whether Python wants the call stopped.
  qv::CallerThread caller;
};
}  // namespace detail

// Runs one body and turns its outcome into a CPython result: a new reference,
// or null with the Python error set.
template <class Body>
PyObject* call_frame(Body&& body) noexcept {
  detail::CallDepth depth;
  try {
    PyObject* result = std::forward<Body>(body)();
    return result;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace qvpy
