// Conversions between Python objects and engine values: the accepted inputs of every
// argument kind and their exact errors, and the Python forms of results.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "py_ref.h"
#include "sql/insert_parser.h"

namespace qvpy {

// The argument conversions take the bound object and the parameter's name; a
// TypeError they raise is prefixed with "argument '{name}': ".
std::string extract_text(PyObject* o, const char* param);
// A directory path: a text without NUL, which the file system would cut short (ValueError
// "embedded null byte", as Python's own os functions raise, before anything is created).
std::string extract_path(PyObject* o, const char* param);
// The same text without a copy: the interpreter's cached UTF-8 form, valid while `o` lives
// (bound arguments live for the whole call).
std::string_view extract_text_view(PyObject* o, const char* param);
std::optional<std::string> extract_optional_text(PyObject* o, const char* param);
uint64_t extract_u64(PyObject* o, const char* param);
// Absent (null) gives false.
bool extract_bool(PyObject* o, const char* param);
std::vector<float> extract_f32_list(PyObject* o, const char* param);
std::vector<std::array<std::string, 2>> extract_text_pairs(PyObject* o, const char* param);
std::vector<std::array<std::string, 3>> extract_text_triples(PyObject* o, const char* param);

// Pairs of texts without copies: the views point into the tuples' strings, which `keep`
// holds alive (an iterable may produce fresh tuples that nothing else holds).
struct TextPairViews {
  std::vector<PyRef> keep;
  std::vector<std::array<std::string_view, 2>> items;
};
TextPairViews extract_text_pair_views(PyObject* o, const char* param);
// The same for (from, to, edge type) triples.
struct TextTripleViews {
  std::vector<PyRef> keep;
  std::vector<std::array<std::string_view, 3>> items;
};
TextTripleViews extract_text_triple_views(PyObject* o, const char* param);
// None or absent gives no parameters.
std::optional<std::vector<qv::JsonValue>> convert_params(PyObject* o, const char* param);
// A parameter list as the engine reads it without a copy: each parameter a JSON value kept
// here, or a text borrowed from its str object, which `held` keeps alive.
struct ParamRefs {
  static constexpr size_t kMax = 8;
  std::array<qv::JsonValue, kMax> scalars;
  std::array<qv::ValueRef, kMax> refs;
  std::array<PyRef, kMax> held;
  size_t size = 0;
  std::span<const qv::ValueRef> view() const { return {refs.data(), size}; }
};
// A list or tuple of at most ParamRefs::kMax parameters, each an exact str, float, bool,
// None or an int within 64 signed bits, into `out`: each as convert_params converts it.
// False, raising nothing, for any other argument, absent and None included, which
// convert_params then converts (or refuses).
bool plain_param_refs(PyObject* o, ParamRefs& out);
// One parameter: bool, int (exact within 64 bits), float, str, None, or a sequence whose
// items convert the same way, nested lists included.
qv::JsonValue param_to_json(PyObject* item);
// A parameter list that is one query vector: a list or tuple holding one list of finite
// floats (exactly float, none a subclass), or one numpy array of finite float32 or float64
// numbers (one-dimensional, two numbers or more). Its numbers are copied into `out`, which a caller
// reuses between calls; false, with `out` unspecified, for any other list, which
// convert_params converts. What the numbers bind is what convert_params gives them: an array
// of those 64-bit numbers.
bool single_vector_param(PyObject* o, std::vector<double>& out);
// The same numbers, each narrowed to the nearest 32-bit float (sql/literals.h's
// to_f32_nearest), for a caller that binds them straight into a kept query.
bool single_vector_param_f32(PyObject* o, std::vector<float>& out);

// Result conversions; failures to allocate are fatal.
PyObject* to_py_str(std::string_view s);
PyObject* to_py_optional_str(const std::optional<std::string>& s);
PyObject* to_py_bool(bool b);
PyObject* to_py_u64(uint64_t v);
PyObject* to_py_str_list(const std::vector<std::string>& items);
PyObject* to_py_float_list(const std::vector<float>& items);

}  // namespace qvpy
