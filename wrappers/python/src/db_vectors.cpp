/*
 * Backs three DB methods that Python calls with the fastcall convention: storing a vector, reading
 * one back, and setting the search breadth override. Each body binds its arguments, borrows the DB
 * object, converts the arguments and only then asks for the open database, so a bad argument is
 * reported ahead of a closed DB. Writers borrow exclusively and the reader shares.
 * append_vector_methods hands the rows to the table the DB type is built from.
 */
#include "db_vectors.h"

#include "call_frame.h"
#include "conversions.h"
#include "db_type.h"

namespace qvpy {

namespace {

using Mode = Borrow::Mode;

constexpr const char* kPutParams[] = {"key", "field", "data"};
constexpr const char* kGetParams[] = {"key", "field"};
constexpr const char* kEfParams[] = {"ef"};
constexpr Signature kPutSig = {"DB", "put_vector", kPutParams, 3, 3};
constexpr Signature kGetSig = {"DB", "get_vector", kGetParams, 2, 2};
constexpr Signature kEfSig = {"DB", "set_hnsw_ef_search", kEfParams, 1, 0};

PyObject* db_put_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[3];
    bind_arguments(kPutSig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    // Views own no text, so the argument objects must stay alive until put_vector returns.
    std::string_view key = extract_text_view(bound[0], "key");
    std::string_view field = extract_text_view(bound[1], "field");
    std::vector<float> data = extract_f32_list(bound[2], "data");
    b.db().put_vector(key, field, data);
    Py_RETURN_NONE;
  });
}

PyObject* db_get_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[2];
    bind_arguments(kGetSig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view key = extract_text_view(bound[0], "key");
    std::string_view field = extract_text_view(bound[1], "field");
    std::optional<std::vector<float>> v = b.db().get_vector(key, field);
    // This tests presence, not length: a stored vector with no elements still goes on to the list
    // conversion.
    if (!v) Py_RETURN_NONE;
    return to_py_float_list(*v);
  });
}

PyObject* db_set_hnsw_ef_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1] = {nullptr};
    bind_arguments(kEfSig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
    DbBorrow b(self, Mode::Exclusive);
    std::optional<uint64_t> ef;
    // Omitted and None both leave ef empty, which clears the override; 128 stores 128, and 0 would
    // be stored as a number, not as a reset.
    if (bound[0] != nullptr && bound[0] != Py_None) ef = extract_u64(bound[0], "ef");
    b.db().ef_search_override = ef;
    Py_RETURN_NONE;
  });
}

PyCFunction fastcall(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

void append_vector_methods(std::vector<PyMethodDef>& table) {
  const PyMethodDef methods[] = {
      {"put_vector", fastcall(db_put_vector), kArgs,
       "put_vector($self, key, field, data)\n--\n\nStore a vector under a named field of a node."},
      {"get_vector", fastcall(db_get_vector), kArgs,
       "get_vector($self, key, field)\n--\n\n"
       "Retrieve the stored vector for a node's field, or ``None``."},
      {"set_hnsw_ef_search", fastcall(db_set_hnsw_ef_search), kArgs,
       "set_hnsw_ef_search($self, ef=None)\n--\n\n"
       "Override HNSW search breadth (``ef_search``). Higher = better recall,\n"
       "slower queries. ``None`` restores the per-query default."},
  };
  // The rows are copied, and their strings are literals, so the local array may go. No null end
  // row is added here; the finished table needs one.
  table.insert(table.end(), std::begin(methods), std::end(methods));
}

}  // namespace qvpy
