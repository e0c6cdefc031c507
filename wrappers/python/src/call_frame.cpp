/*
 * Turns Python arguments into parameter slots, guards objects with a borrow counter, and maps C++
 * exceptions to pending Python errors. Failures here go through raise, which sets the Python error
 * and then throws PyErrorSet; call_frame in the header catches it and hands over to
 * set_error_from_current_exception. Binding clears the slots, fills positionals, adds keywords,
 * then checks the required ones, and a null slot means "not given" throughout. Borrow state lives
 * in the object's own header, so each Borrow on the same object sees the same counter.
 */
#include "call_frame.h"

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "common/errors.h"
#include "sql/query_error.h"

namespace qvpy {

PyObject* g_panic_exception = nullptr;

namespace {

thread_local int64_t t_call_depth = 0;

constexpr const char* kGenericPanic = "quorvel: fatal error with no message";

std::string function_name(const Signature& sig) {
  return fmt::format("{}.{}()", sig.class_name, sig.method_name);
}

[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (sig.n_required == sig.n_params) {
    raise(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given",
                                       function_name(sig), sig.n_params, given, verb));
  }
  raise(PyExc_TypeError,
        fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                    function_name(sig), sig.n_required, sig.n_params, given, verb));
}

// Matches one keyword against the parameter names; a str subclass or an
// interned name both compare by value.
int find_param(const Signature& sig, PyObject* name) {
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &len);
  if (utf8 == nullptr) throw PyErrorSet{};
  for (int i = 0; i < sig.n_params; ++i) {
    // The length is compared first, so memcmp stays inside the parameter name, and a keyword that
    // merely begins like a parameter, or carries a NUL, does not match.
    if (std::strlen(sig.params[i]) == static_cast<size_t>(len) &&
        std::memcmp(sig.params[i], utf8, len) == 0) {
      return i;
    }
  }
  return -1;
}

void assign_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
  int idx = find_param(sig, name);
  if (idx < 0) {
    raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'",
                                       function_name(sig), PyUnicode_AsUTF8(name)));
  }
  // A filled slot means the value came by position or through an earlier keyword. This relies on
  // the binder having nulled the slots beforehand.
  if (out[idx] != nullptr) {
    raise(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'",
                                       function_name(sig), sig.params[idx]));
  }
  out[idx] = value;
}

void check_required(const Signature& sig, PyObject** out) {
  // The names are gathered only for the error: every call of every method passes here.
  bool complete = true;
  for (int i = 0; i < sig.n_required; ++i) complete = complete && out[i] != nullptr;
  if (complete) return;
  // The array has kMaxParams entries, so a signature's n_required must not exceed that.
  std::string names[kMaxParams];
  int missing = 0;
  for (int i = 0; i < sig.n_required; ++i) {
    if (out[i] == nullptr) names[missing++] = sig.params[i];
  }
  std::string list;
  for (int i = 0; i < missing; ++i) {
    // Two missing names read "'a' and 'b'"; three read "'a', 'b', and 'c'", as the comma is added
    // only when more than two are missing.
    if (i > 0) {
      if (missing > 2) list += ",";
      list += (i == missing - 1) ? " and " : " ";
    }
    list += fmt::format("'{}'", names[i]);
  }
  raise(PyExc_TypeError, fmt::format("{} missing {} required positional {}: {}",
                                     function_name(sig), missing,
                                     missing == 1 ? "argument" : "arguments", list));
}

void set_os_error(std::string_view text) {
  // Exactly OSError with one argument, so errno stays None.
  PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), text.size(), "replace"));
  // When the decoding fails it has set its own Python error, which is left pending instead.
  if (!msg) return;
  PyErr_SetObject(PyExc_OSError, msg.get());
}

void set_panic(const char* text) {
  if (text == nullptr || *text == '\0') text = kGenericPanic;
  PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(text, std::strlen(text), "replace"));
  if (!msg) return;
  PyErr_SetObject(g_panic_exception, msg.get());
}

}  // namespace

void raise(PyObject* exc_type, const std::string& message) {
  PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), message.size(), "replace"));
  // PyErrorSet is thrown even if the message could not be built, since the failed decoding leaves
  // an error pending and the catcher still finds one.
  if (msg) PyErr_SetObject(exc_type, msg.get());
  throw PyErrorSet{};
}

void throw_if_error() {
  if (PyErr_Occurred()) throw PyErrorSet{};
}

PyObject* expect_object(PyObject* o) {
  if (o == nullptr) {
    PyErr_Clear();
    qv::fatal("quorvel: an operation expected to succeed returned an error");
  }
  return o;
}

std::string type_name(PyObject* o) {
  // tp_name may carry a module path: "collections.OrderedDict" gives "OrderedDict", while "int"
  // has no dot and is returned whole.
  const char* name = Py_TYPE(o)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

// The type check comes before the cast, because only the module's own objects begin with a
// BorrowHeader. Each raise happens before the counter changes, so a refused borrow has nothing to
// undo.
Borrow::Borrow(PyObject* self, PyTypeObject* type, const char* class_name, Mode mode)
    : mode_(mode) {
  if (self == nullptr || !PyObject_TypeCheck(self, type)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'",
                                       self ? type_name(self) : "NoneType", class_name));
  }
  auto* h = reinterpret_cast<BorrowHeader*>(self);
  if (mode == Mode::Shared) {
    if (h->borrow == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
    h->borrow += 1;
  } else {
    // Any holder refuses an exclusive borrow: with two shared borrows the counter is 2, and with
    // an exclusive one it is -1.
    if (h->borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
    h->borrow = -1;
  }
  held_ = true;
  self_ = PyRef::borrow(self);
}

// May be called early by a body; held_ makes the destructor's later call do nothing, so the
// counter is not lowered twice.
void Borrow::release() {
  if (!held_) return;
  held_ = false;
  auto* h = reinterpret_cast<BorrowHeader*>(self_.get());
  if (mode_ == Mode::Shared) {
    h->borrow -= 1;
  } else {
    h->borrow = 0;
  }
  // Dropped last, because the header was reached through this reference.
  self_ = PyRef();
}

// out needs room for n_params entries. The slots take no references of their own, so the caller's
// arguments must outlive their use.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
  for (int i = 0; i < sig.n_params; ++i) out[i] = nullptr;
  // Too many positionals is reported first, whatever the keywords say.
  if (nargs > sig.n_params) too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Vectorcall places keyword values right after the positionals: with nargs 2, the second
      // keyword (k = 1) has its value at args[3].
      assign_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
  }
  check_required(sig, out);
}

void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (int i = 0; i < sig.n_params; ++i) out[i] = nullptr;
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > sig.n_params) too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) assign_keyword(sig, key, value, out);
  }
  check_required(sig, out);
}

// Must run inside a catch block: the bare throw rethrows the exception being handled, and with
// none active the program terminates. The specific handlers stand before std::exception, which
// would otherwise take those derived from it.
void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    // An error already pending is kept as it is; the SystemError only ensures that a null result
    // never reaches Python without an exception.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const qv::Interrupted&) {
    // The signal handler's exception is pending already.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const qv::FatalError& e) {
    set_panic(e.what());
  } catch (const qv::QueryError& e) {
    // The whole rendered text: a quoted name or literal may carry a NUL, where what()
    // would stop.
    set_os_error(e.render());
  } catch (const qv::JsonError& e) {
    set_os_error(e.what());
  } catch (const qv::IoError& e) {
    set_os_error(e.what());
  } catch (const std::bad_alloc&) {
    // Memory exhaustion is reported as a panic; without this handler the std::exception one would
    // turn it into an OSError.
    set_panic("quorvel: out of memory");
  } catch (const std::exception& e) {
    // Query errors and every other engine error carry their full text.
    set_os_error(e.what());
  } catch (...) {
    set_panic(nullptr);
  }
}

void install_interrupt_check() {
  // Runs on the calling thread, which holds the interpreter lock for the whole call.
  qv::set_interrupt_check([] {
    // A nonzero result means a Python signal handler raised. Its exception stays pending while
    // Interrupted unwinds the engine, and the translation above then leaves it in place.
    if (PyErr_CheckSignals() != 0) throw qv::Interrupted();
  });
}

detail::CallDepth::CallDepth() { ++t_call_depth; }
detail::CallDepth::~CallDepth() { --t_call_depth; }

}  // namespace qvpy
