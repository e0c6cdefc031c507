/*
 * Answers ranked text searches without SQL. Under a shared borrow it asks the engine for ids with
 * scores, looks up each id's node for its slug, and returns (slug, score) tuples in the engine's
 * order.
 */
#include "db_text.h"

#include "call_frame.h"
#include "conversions.h"
#include "db_type.h"
#include "py_ref.h"

namespace qvpy {

namespace {

constexpr const char* kBm25Params[] = {"field", "query", "top_k"};
constexpr Signature kBm25SearchSig = {"DB", "bm25_search", kBm25Params, 3, 3};

PyObject* db_bm25_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[3];
    bind_arguments(kBm25SearchSig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
    DbBorrow b(self, Borrow::Mode::Shared);
    std::string_view field = extract_text_view(bound[0], "field");
    std::string_view query = extract_text_view(bound[1], "query");
    uint64_t top_k = extract_u64(bound[2], "top_k");
    const qv::Database& db = b.db();
    std::vector<std::pair<uint64_t, double>> hits = db.bm25_search(field, query, top_k);
    // Starts empty and grows, because ids may be skipped below and the final length is not known
    // yet.
    PyRef list = PyRef::steal(expect_object(PyList_New(0)));
    for (const auto& [id, score] : hits) {
      // The paged topology names the documents only its files hold.
      qv::NodeRef node = db.node(id);
      // An id without a node has no slug to report, so the result can be shorter than the engine's
      // hit list.
      if (node == nullptr) continue;
      PyRef slug = PyRef::steal(to_py_str(node->slug));
      PyRef value = PyRef::steal(expect_object(PyFloat_FromDouble(score)));
      // PyTuple_Pack takes references of its own, so slug and value still release theirs.
      PyRef pair = PyRef::steal(expect_object(PyTuple_Pack(2, slug.get(), value.get())));
      // PyList_Append adds its own reference too. On failure the Python error is already set, and
      // expect_object(nullptr) passes it on.
      if (PyList_Append(list.get(), pair.get()) < 0) expect_object(nullptr);
    }
    return list.release();
  });
}

// Spelling out the full function type makes the compiler reject a function of another shape.
PyCFunction fastcall(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

void append_text_methods(std::vector<PyMethodDef>& table) {
  table.push_back({"bm25_search", fastcall(db_bm25_search), METH_FASTCALL | METH_KEYWORDS,
                   "bm25_search($self, field, query, top_k)\n--\n\n"
                   "Ranked text search over a BM25-indexed field. Returns\n"
                   "``(slug, score)`` pairs, best first."});
}

}  // namespace qvpy
