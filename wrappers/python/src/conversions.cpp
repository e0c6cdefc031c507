#include "conversions.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <cstring>

#include "call_frame.h"
#include "sql/literals.h"

namespace qvpy {

namespace {

// Kind names of the downcast error, one fixed text each.
constexpr const char* kTextKind = "str";
constexpr const char* kBoolKind = "bool";
constexpr const char* kSequenceKind = "Sequence";
constexpr const char* kTupleKind = "tuple";
constexpr const char* kStrAsList = "a str cannot be taken as a list";

[[noreturn]] void downcast_error(PyObject* o, const char* kind) {
  raise(PyExc_TypeError,
        fmt::format("'{}' object cannot be converted to '{}'", type_name(o), kind));
}

// An error raised by iterating a list argument: it passes through without the prefix.
struct IterationError : PyErrorSet {};

// Re-raises a pending exception whose type is exactly TypeError as
// "argument '{param}': {message}", keeping its cause; anything else passes.
[[noreturn]] void rethrow_with_prefix(const char* param) {
  // Exactly TypeError: PyErr_Occurred gives the pending exception's type.
  if (param == nullptr || PyErr_Occurred() != PyExc_TypeError) {
    throw PyErrorSet{};
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  PyRef text = PyRef::steal(PyObject_Str(v.get()));
  if (!text) throw PyErrorSet{};
  PyRef msg = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
  if (!msg) throw PyErrorSet{};
  PyRef exc = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
  if (!exc) throw PyErrorSet{};
  PyObject* cause = PyException_GetCause(v.get());               // new reference or null
  if (cause != nullptr) PyException_SetCause(exc.get(), cause);  // steals it
  PyErr_SetObject(PyExc_TypeError, exc.get());
  throw PyErrorSet{};
}

template <class F>
auto with_prefix(const char* param, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const IterationError&) {
    throw PyErrorSet{};
  } catch (const PyErrorSet&) {
    rethrow_with_prefix(param);
  }
}

bool is_numpy_bool(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// The sequence check, length hint and iteration shared by the list arguments.
template <class F>
void for_each_item(PyObject* o, F&& on_item, size_t* size_hint) {
  if (!PySequence_Check(o)) downcast_error(o, kSequenceKind);
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  *size_hint = static_cast<size_t>(n);
  PyRef it = PyRef::steal(PyObject_GetIter(o));
  if (!it) throw IterationError{};
  while (true) {
    PyRef item = PyRef::steal(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) throw IterationError{};
      break;
    }
    on_item(item.get());
  }
}

std::string_view text_view_of(PyObject* o) {
  if (!PyUnicode_Check(o)) downcast_error(o, kTextKind);
  // ASCII text is its own UTF-8, right after the object's header: read in place, without
  // the call (a batch converts two texts per document).
  if (PyUnicode_IS_COMPACT_ASCII(o)) {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
  if (utf8 == nullptr) throw PyErrorSet{};
  return std::string_view(utf8, static_cast<size_t>(len));
}

std::string text_of(PyObject* o) { return std::string(text_view_of(o)); }

std::vector<float> f32_list_of(PyObject* o) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, kStrAsList);
  std::vector<float> out;
  // A list of floats, the usual vector, read in place: what the iteration below gives each
  // float, without an iterator and two calls per element. No Python code runs meanwhile, so
  // the list cannot change under the loop.
  if (PyList_CheckExact(o)) {
    const Py_ssize_t n = PyList_GET_SIZE(o);
    out.resize(static_cast<size_t>(n));
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(o, i);
      if (!PyFloat_CheckExact(item)) break;
      out[static_cast<size_t>(i)] = qv::to_f32_nearest(PyFloat_AS_DOUBLE(item));
    }
    if (i == n) return out;
    out.clear();
  }
  size_t hint = 0;
  bool reserved = false;
  for_each_item(
      o,
      [&](PyObject* item) {
        if (!reserved) {
          out.reserve(hint);
          reserved = true;
        }
        double d = PyFloat_AsDouble(item);
        if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
        // Beyond the float range a component becomes an infinity, which the store refuses.
        out.push_back(qv::to_f32_nearest(d));
      },
      &hint);
  return out;
}

// The texts of an item that must be a tuple of N texts.
template <size_t N>
std::array<std::string_view, N> tuple_texts(PyObject* item) {
  if (!PyTuple_Check(item)) downcast_error(item, kTupleKind);
  Py_ssize_t len = PyTuple_GET_SIZE(item);
  if (len != static_cast<Py_ssize_t>(N)) {
    raise(PyExc_ValueError,
          fmt::format("expected tuple of length {}, but got tuple of length {}", N, len));
  }
  std::array<std::string_view, N> texts;
  for (size_t i = 0; i < N; ++i) texts[i] = text_view_of(PyTuple_GET_ITEM(item, i));
  return texts;
}

// Each item a tuple of N texts, handed to on_tuple(tuple, views) in order.
template <size_t N, class F>
void for_each_text_tuple(PyObject* o, F&& on_tuple) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, kStrAsList);
  size_t hint = 0;
  for_each_item(
      o, [&](PyObject* item) { on_tuple(item, tuple_texts<N>(item), hint); }, &hint);
}

// Views of N-text tuples. A list or tuple is read in place: its items live as long as it
// does, and no Python code runs while the views are in use, so `keep` holds the container
// alone. Any other iterable may produce fresh tuples, each of which `keep` holds.
template <size_t N, class Views>
Views text_tuple_views_of(PyObject* o) {
  Views out;
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    out.keep.push_back(PyRef::borrow(o));
    out.items.reserve(static_cast<size_t>(n));
    // The tuples and their texts lie wherever the caller's allocator put them, often in
    // no order the caches foresee: each tuple is fetched two strides ahead, its texts'
    // headers (where ASCII text begins too) one stride ahead, once the tuple is at hand.
    constexpr Py_ssize_t kAhead = 8;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i + 2 * kAhead < n) __builtin_prefetch(items[i + 2 * kAhead]);
      if (i + kAhead < n) {
        PyObject* ahead = items[i + kAhead];
        if (PyTuple_CheckExact(ahead) && PyTuple_GET_SIZE(ahead) == static_cast<Py_ssize_t>(N)) {
          for (size_t k = 0; k < N; ++k) __builtin_prefetch(PyTuple_GET_ITEM(ahead, k));
        }
      }
      out.items.push_back(tuple_texts<N>(items[i]));
    }
    return out;
  }
  for_each_text_tuple<N>(
      o, [&](PyObject* tuple, const std::array<std::string_view, N>& t, size_t hint) {
        if (out.items.empty()) {
          out.items.reserve(hint);
          out.keep.reserve(hint);
        }
        out.keep.push_back(PyRef::borrow(tuple));
        out.items.push_back(t);
      });
  return out;
}

template <size_t N>
std::vector<std::array<std::string, N>> text_tuples_of(PyObject* o) {
  std::vector<std::array<std::string, N>> out;
  for_each_text_tuple<N>(o, [&](PyObject*, const std::array<std::string_view, N>& t, size_t hint) {
    if (out.empty()) out.reserve(hint);
    std::array<std::string, N> texts;
    for (size_t i = 0; i < N; ++i) texts[i] = std::string(t[i]);
    out.push_back(std::move(texts));
  });
  return out;
}

}  // namespace

std::string extract_text(PyObject* o, const char* param) {
  return with_prefix(param, [&] { return text_of(o); });
}

std::string extract_path(PyObject* o, const char* param) {
  std::string path = extract_text(o, param);
  if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return path;
}

std::string_view extract_text_view(PyObject* o, const char* param) {
  return with_prefix(param, [&] { return text_view_of(o); });
}

TextPairViews extract_text_pair_views(PyObject* o, const char* param) {
  return with_prefix(param, [&] { return text_tuple_views_of<2, TextPairViews>(o); });
}

TextTripleViews extract_text_triple_views(PyObject* o, const char* param) {
  return with_prefix(param, [&] { return text_tuple_views_of<3, TextTripleViews>(o); });
}

std::optional<std::string> extract_optional_text(PyObject* o, const char* param) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return extract_text(o, param);
}

uint64_t extract_u64(PyObject* o, const char* param) {
  return with_prefix(param, [&]() -> uint64_t {
    PyRef index;
    PyObject* as_int = o;
    if (!PyLong_Check(o)) {
      index = PyRef::steal(PyNumber_Index(o));
      if (!index) throw PyErrorSet{};
      as_int = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(as_int);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    return v;
  });
}

bool extract_bool(PyObject* o, const char* param) {
  if (o == nullptr) return false;
  return with_prefix(param, [&]() -> bool {
    if (PyBool_Check(o)) return o == Py_True;
    if (is_numpy_bool(o)) {
      int t = PyObject_IsTrue(o);
      if (t < 0) throw PyErrorSet{};
      return t == 1;
    }
    downcast_error(o, kBoolKind);
  });
}

std::vector<float> extract_f32_list(PyObject* o, const char* param) {
  return with_prefix(param, [&] { return f32_list_of(o); });
}

std::vector<std::array<std::string, 2>> extract_text_pairs(PyObject* o, const char* param) {
  return with_prefix(param, [&] { return text_tuples_of<2>(o); });
}

std::vector<std::array<std::string, 3>> extract_text_triples(PyObject* o, const char* param) {
  return with_prefix(param, [&] { return text_tuples_of<3>(o); });
}

namespace {

bool is_binary(PyObject* o) {
  return PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o);
}

[[noreturn]] void param_type_error() {
  raise(PyExc_TypeError,
        "parameter must be str, int, float, bool, None, or a list or tuple of these");
}

// Lists inside a parameter nest at most this deep; a list that holds itself would otherwise
// never end.
constexpr int kMaxParamDepth = 64;

// A float that is not finite: null on its own, as JSON has no such number. Inside a list it
// stays the number it is, so that where the list is read as a vector the vector is refused
// as put_vector refuses it, rather than taken as a list holding a null; written into a
// document, it still reads null.
qv::JsonValue float_value(double d, int depth) {
  return std::isfinite(d) || depth > 0 ? qv::JsonValue::from_f64(d) : qv::JsonValue();
}

// The numbers of a C-contiguous, one-dimensional buffer of 32- or 64-bit floats, each
// widened to 64 bits: `read(n, at)` is called with their count and `at(i)`, and its answer
// returned. False, with no call, for any other object or buffer.
template <class Read>
bool read_float_buffer(PyObject* o, Read&& read) {
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  std::string_view format = view.format != nullptr ? view.format : "B";
  if (!format.empty() && (format[0] == '<' || format[0] == '=' || format[0] == '@')) {
    format.remove_prefix(1);
  }
  const bool f32 = format == "f" && view.itemsize == 4;
  const bool f64 = format == "d" && view.itemsize == 8;
  bool ok = false;
  if ((f32 || f64) && view.ndim == 1) {
    const char* bytes = static_cast<const char*>(view.buf);
    auto at = [bytes, f32](size_t i) {
      if (f32) {
        float f;
        std::memcpy(&f, bytes + 4 * i, 4);
        return static_cast<double>(f);
      }
      double d;
      std::memcpy(&d, bytes + 8 * i, 8);
      return d;
    };
    ok = read(static_cast<size_t>(view.len / view.itemsize), at);
  }
  PyBuffer_Release(&view);
  return ok;
}

// A memoryview of 32- or 64-bit floats in one dimension (array('f'), array('d'), a numpy
// buffer), as put_vector takes it: its numbers as a list. None for any other buffer.
std::optional<qv::JsonValue> float_buffer(PyObject* item) {
  std::optional<qv::JsonValue> out;
  read_float_buffer(item, [&](size_t n, auto&& at) {
    qv::JsonValue::Array arr;
    arr.reserve(n);
    for (size_t i = 0; i < n; ++i) arr.push_back(float_value(at(i), 1));
    out = qv::JsonValue::array(std::move(arr));
    return true;
  });
  return out;
}

// A memoryview of integers in one dimension (array('i'), a numpy integer buffer), as
// put_vector takes it: its numbers as a list of integers, which a vector narrows as it
// narrows a list of them. None for any other buffer, and for a view of bytes or a
// bytearray, which is binary data and no list of numbers.
std::optional<qv::JsonValue> integer_buffer(PyObject* item) {
  PyObject* base = PyMemoryView_GET_BASE(item);
  if (base != nullptr && (PyBytes_Check(base) || PyByteArray_Check(base))) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(item, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string_view format = view.format != nullptr ? view.format : "B";
  if (!format.empty() && (format[0] == '<' || format[0] == '=' || format[0] == '@')) {
    format.remove_prefix(1);
  }
  constexpr std::string_view kSigned = "bhilqn", kUnsigned = "BHILQN";
  const bool is_signed = format.size() == 1 && kSigned.find(format[0]) != std::string_view::npos;
  const bool is_unsigned =
      format.size() == 1 && kUnsigned.find(format[0]) != std::string_view::npos;
  const auto size = static_cast<size_t>(view.itemsize);
  std::optional<qv::JsonValue> out;
  if ((is_signed || is_unsigned) && view.ndim == 1 &&
      (size == 1 || size == 2 || size == 4 || size == 8)) {
    const auto* bytes = static_cast<const unsigned char*>(view.buf);
    const auto n = static_cast<size_t>(view.len) / size;
    qv::JsonValue::Array arr;
    arr.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      uint64_t u = 0;
      std::memcpy(&u, bytes + i * size, size);  // the low bytes: a little-endian target
      if (is_unsigned) {
        arr.push_back(qv::JsonValue::from_u64(u));
      } else {
        const unsigned shift = static_cast<unsigned>(64 - 8 * size);
        arr.push_back(qv::JsonValue::from_i64(static_cast<int64_t>(u << shift) >> shift));
      }
    }
    out = qv::JsonValue::array(std::move(arr));
  }
  PyBuffer_Release(&view);
  return out;
}

qv::JsonValue param_value(PyObject* item, int depth) {
  // The exact built-in types first: what the general road below gives them, without the
  // TypeErrors it raises and clears on the way for a text (two formatted messages a call).
  if (PyUnicode_CheckExact(item)) return qv::JsonValue::string(text_of(item));
  if (PyFloat_CheckExact(item)) return float_value(PyFloat_AS_DOUBLE(item), depth);
  if (item == Py_None) return qv::JsonValue();
  if (PyBool_Check(item)) return qv::JsonValue::boolean(item == Py_True);
  // A vector passed as a list of floats, read in place: what the general road below gives
  // each float, without an iterator and a call per element. No Python code runs meanwhile,
  // so the list cannot change under the loop.
  if (PyList_CheckExact(item) && depth < kMaxParamDepth) {
    const Py_ssize_t n = PyList_GET_SIZE(item);
    bool floats = n > 0;
    for (Py_ssize_t i = 0; floats && i < n; ++i) {
      floats = PyFloat_CheckExact(PyList_GET_ITEM(item, i));
    }
    if (floats) {
      qv::JsonValue::Array arr;
      arr.reserve(static_cast<size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        arr.push_back(float_value(PyFloat_AS_DOUBLE(PyList_GET_ITEM(item, i)), depth + 1));
      }
      return qv::JsonValue::array(std::move(arr));
    }
  }
  if (is_numpy_bool(item)) {
    int t = PyObject_IsTrue(item);
    if (t < 0) throw PyErrorSet{};
    return qv::JsonValue::boolean(t == 1);
  }
  // A list or tuple is no number: the two number roads would only raise and clear.
  const bool plain_sequence = PyList_CheckExact(item) || PyTuple_CheckExact(item);
  if (!plain_sequence) {
    PyRef index = PyRef::steal(PyNumber_Index(item));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return qv::JsonValue::from_i64(v);
      if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
          return qv::JsonValue::from_u64(u);
        }
      }
    }
    PyErr_Clear();
  }
  if (!plain_sequence) {
    double d = PyFloat_AsDouble(item);
    if (!(d == -1.0 && PyErr_Occurred())) return float_value(d, depth);
    PyErr_Clear();
  }
  if (PyUnicode_Check(item)) return qv::JsonValue::string(text_of(item));
  if (item == Py_None) return qv::JsonValue();
  // Binary data is a sequence of its byte values to Python, but no list of numbers to the
  // caller: read so, it would bind as integers, and an INSERT would store it as a vector. A
  // view of floats is the vector put_vector takes.
  if (PyMemoryView_Check(item)) {
    if (std::optional<qv::JsonValue> floats = float_buffer(item)) return std::move(*floats);
    if (std::optional<qv::JsonValue> ints = integer_buffer(item)) return std::move(*ints);
  }
  if (is_binary(item)) param_type_error();
  // A list converts element by element like any JSON value: integers exact, floats with
  // their 64 bits, texts, nested lists. Only where a vector is expected are the numbers
  // narrowed to 32-bit floats, by the engine.
  if (!PySequence_Check(item) || PyDict_Check(item)) param_type_error();
  if (depth >= kMaxParamDepth) {
    raise(PyExc_ValueError,
          fmt::format("parameter lists nest too deep (> {} levels)", kMaxParamDepth));
  }
  qv::JsonValue::Array arr;
  size_t hint = 0;
  try {
    for_each_item(
        item,
        [&](PyObject* e) {
          if (arr.empty()) arr.reserve(hint);
          arr.push_back(param_value(e, depth + 1));
        },
        &hint);
  } catch (const IterationError&) {
    PyErr_Clear();
    param_type_error();
  }
  return qv::JsonValue::array(std::move(arr));
}

}  // namespace

qv::JsonValue param_to_json(PyObject* item) { return param_value(item, 0); }

namespace {

bool is_numpy_array(PyObject* o) {
  return std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") == 0;
}

// A one-dimensional array of float32 or float64 numbers, all finite, at least two of them:
// each number handed to `put(i, d)` widened to 64 bits, which is what iterating it gives the
// general conversion, after `size(n)`. (One number alone converts as a float, not as a list;
// other arrays go that road too.)
template <class Size, class Put>
bool numpy_vector(PyObject* o, Size&& size, Put&& put) {
  return read_float_buffer(o, [&](size_t n, auto&& at) {
    if (n < 2) return false;
    size(n);
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) {
      const double d = at(i);
      ok = std::isfinite(d);
      put(i, d);
    }
    return ok;
  });
}

// single_vector_param's reading, each number handed to `put(i, d)` after `size(n)`.
template <class Size, class Put>
bool read_vector_param(PyObject* o, Size&& size, Put&& put) {
  if (o == nullptr || !(PyList_CheckExact(o) || PyTuple_CheckExact(o)) ||
      PySequence_Fast_GET_SIZE(o) != 1) {
    return false;
  }
  PyObject* item = PySequence_Fast_GET_ITEM(o, 0);
  if (is_numpy_array(item)) return numpy_vector(item, size, put);
  if (!PyList_CheckExact(item)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(item);
  if (n == 0) return false;
  size(static_cast<size_t>(n));
  // No Python code runs in the loop, so the list cannot change under it.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PyList_GET_ITEM(item, i);
    if (!PyFloat_CheckExact(e)) return false;
    const double d = PyFloat_AS_DOUBLE(e);
    // A NaN or an infinity binds null, which the general road makes.
    if (!std::isfinite(d)) return false;
    put(static_cast<size_t>(i), d);
  }
  return true;
}

}  // namespace

bool single_vector_param(PyObject* o, std::vector<double>& out) {
  return read_vector_param(
      o, [&](size_t n) { out.resize(n); }, [&](size_t i, double d) { out[i] = d; });
}

bool single_vector_param_f32(PyObject* o, std::vector<float>& out) {
  // A list of floats, as a query loop passes its vectors, is read in one tight pass: a number
  // within the float range is finite and narrows by a plain conversion, as to_f32_nearest
  // narrows it; anything else takes the general reading below, which decides alike.
  if (o != nullptr && (PyList_CheckExact(o) || PyTuple_CheckExact(o)) &&
      PySequence_Fast_GET_SIZE(o) == 1) {
    PyObject* item = PySequence_Fast_GET_ITEM(o, 0);
    if (PyList_CheckExact(item) && PyList_GET_SIZE(item) != 0) {
      const Py_ssize_t n = PyList_GET_SIZE(item);
      out.resize(static_cast<size_t>(n));
      float* dst = out.data();
      PyObject** items = reinterpret_cast<PyListObject*>(item)->ob_item;
      constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
      Py_ssize_t i = 0;
      for (; i < n; ++i) {
        PyObject* e = items[i];
        if (!PyFloat_CheckExact(e)) return false;
        const double d = PyFloat_AS_DOUBLE(e);
        if (!(std::fabs(d) <= kMax)) break;
        dst[i] = static_cast<float>(d);
      }
      if (i == n) return true;
    }
  }
  return read_vector_param(
      o, [&](size_t n) { out.resize(n); },
      [&](size_t i, double d) { out[i] = qv::to_f32_nearest(d); });
}

std::optional<std::vector<qv::JsonValue>> convert_params(PyObject* o, const char* param) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  std::vector<PyRef> items;
  with_prefix(param, [&] {
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, kStrAsList);
    if (is_binary(o)) {
      raise(PyExc_TypeError, fmt::format("a {} cannot be taken as a list", type_name(o)));
    }
    if (!PySequence_Check(o)) downcast_error(o, kSequenceKind);
    return 0;
  });
  // A list or tuple of a few values, as a loop of statements passes, is taken straight from
  // its items: no iterator and no list of references on the heap per call. Every item is
  // held before the first is converted, as below.
  constexpr Py_ssize_t kFew = 8;
  if ((PyList_CheckExact(o) || PyTuple_CheckExact(o)) && PySequence_Fast_GET_SIZE(o) <= kFew) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    std::array<PyRef, kFew> held;
    for (Py_ssize_t i = 0; i < n; ++i) held[i] = PyRef::borrow(PySequence_Fast_GET_ITEM(o, i));
    std::vector<qv::JsonValue> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(param_to_json(held[i].get()));
    return out;
  }
  size_t hint = 0;
  for_each_item(
      o, [&](PyObject* item) { items.push_back(PyRef::borrow(item)); }, &hint);
  std::vector<qv::JsonValue> out;
  out.reserve(items.size());
  for (const PyRef& item : items) out.push_back(param_to_json(item.get()));
  return out;
}

bool plain_param_refs(PyObject* o, ParamRefs& out) {
  if (o == nullptr || !(PyList_CheckExact(o) || PyTuple_CheckExact(o))) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
  if (n > static_cast<Py_ssize_t>(ParamRefs::kMax)) return false;
  // Every item is held before the first is read, as convert_params holds them; reading an
  // exact built-in type runs no Python code.
  for (Py_ssize_t i = 0; i < n; ++i) out.held[i] = PyRef::borrow(PySequence_Fast_GET_ITEM(o, i));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = out.held[i].get();
    qv::ValueRef& ref = out.refs[i];
    qv::JsonValue& scalar = out.scalars[i];
    ref = qv::ValueRef{&scalar, {}, false};
    if (PyUnicode_CheckExact(item)) {
      Py_ssize_t len = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(item, &len);
      if (utf8 == nullptr) {
        // A text without a UTF-8 form: convert_params raises its error.
        PyErr_Clear();
        return false;
      }
      ref = qv::ValueRef{nullptr, std::string_view(utf8, static_cast<size_t>(len)), false};
    } else if (PyFloat_CheckExact(item)) {
      const double d = PyFloat_AS_DOUBLE(item);
      scalar = std::isfinite(d) ? qv::JsonValue::from_f64(d) : qv::JsonValue();
    } else if (item == Py_None) {
      scalar = qv::JsonValue();
    } else if (PyBool_Check(item)) {
      scalar = qv::JsonValue::boolean(item == Py_True);
    } else if (PyLong_CheckExact(item)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow != 0) return false;
      scalar = qv::JsonValue::from_i64(v);
    } else {
      return false;
    }
  }
  out.size = static_cast<size_t>(n);
  return true;
}

PyObject* to_py_str(std::string_view s) {
  return expect_object(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

PyObject* to_py_optional_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return to_py_str(*s);
}

PyObject* to_py_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }

PyObject* to_py_u64(uint64_t v) { return expect_object(PyLong_FromUnsignedLongLong(v)); }

PyObject* to_py_str_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py_str(items[i]));
  }
  return list.release();
}

PyObject* to_py_float_list(const std::vector<float>& items) {
  PyRef list = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    expect_object(PyFloat_FromDouble(static_cast<double>(items[i]))));
  }
  return list.release();
}

}  // namespace qvpy
