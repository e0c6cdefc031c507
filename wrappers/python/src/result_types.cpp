/*
 * Defines the Python classes for query results and prepared statements, and turns engine rows into
 * their instances. The create functions must succeed first, since they set the global type
 * pointers that the make functions and attribute readers use. A make function takes raw memory
 * from alloc and constructs the C++ member in place; the matching dealloc destroys that member by
 * hand before freeing. Readers and reprs hold a shared borrow while they copy text into new Python
 * strings.
 */
#include "result_types.h"

#include <fmt/format.h>

#include <new>

#include "common/errors.h"
#include "common/json_reader.h"

namespace qvpy {

// Null until the matching create function succeeds; require_type stops the process if an instance
// is wanted before that.
PyTypeObject* g_hit_type = nullptr;
PyTypeObject* g_edge_hit_type = nullptr;
PyTypeObject* g_prepared_query_type = nullptr;

namespace {

// The head must stay first, because the code casts between PyObject* and this struct. Python knows
// nothing of the C++ member, so its construction and destruction are done by hand.
struct HitObject {
  BorrowHeader head;
  HitData data;
};

struct EdgeHitObject {
  BorrowHeader head;
  EdgeHitData data;
};

struct PreparedQueryObject {
  BorrowHeader head;
  std::any tokens;
};

// Used for the structs whose C++ member is called data. The type is read first, as self is gone
// after tp_free, and its reference is dropped last, because each instance of a heap type owns one.
template <class Obj>
void destroy(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* obj = reinterpret_cast<Obj*>(self);
  using Data = std::remove_reference_t<decltype(obj->data)>;
  obj->data.~Data();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Same order as destroy, written out because the member here is tokens.
void prepared_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PreparedQueryObject*>(self)->tokens.~any();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Without this slot the class would inherit object's constructor, which could yield an instance
// whose C++ member was never constructed. The message drops the module prefix: "quorvel.Hit" gives
// "Hit".
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = type->tp_name;
  const char* dot = std::strrchr(name, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : name);
  return nullptr;
}

// Returns an object with its header ready but its C++ member still raw memory. The caller must
// construct that member before the object can be released, or dealloc would destroy something that
// never existed.
template <class Obj>
Obj* alloc(PyTypeObject* type) {
  // These classes are not collected and have no subclasses: their memory is taken as tp_free
  // gives it back, without the generic allocator's zeroing, as every member is set here or by
  // the caller at once. A query's hits are made one per row.
  PyObject* o;
  if (type->tp_alloc == PyType_GenericAlloc && !PyType_IS_GC(type)) {
    o = static_cast<PyObject*>(PyObject_Malloc(static_cast<size_t>(type->tp_basicsize)));
    if (o == nullptr) PyErr_NoMemory();
    // Sets the reference count to 1 and takes the reference to the type that dealloc gives back.
    PyObject_Init(expect_object(o), type);
  } else {
    o = expect_object(type->tp_alloc(type, 0));
  }
  auto* obj = reinterpret_cast<Obj*>(o);
  // The malloc path leaves old bytes here, so the counter has to be cleared explicitly.
  obj->head.borrow = 0;
  return obj;
}

// An absent value becomes None, while an empty string stays "". Bytes that are not valid UTF-8
// become replacement characters instead of raising.
PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return expect_object(
      PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace"));
}

// Attribute readers: a shared borrow for the length of the read.
template <class Obj, auto Member>
PyObject* get_text(PyObject* self, void*) {
  return call_frame([&]() -> PyObject* {
    PyTypeObject* type = std::is_same_v<Obj, HitObject> ? g_hit_type : g_edge_hit_type;
    const char* cls = std::is_same_v<Obj, HitObject> ? "Hit" : "EdgeHit";
    Borrow b(self, type, cls, Borrow::Mode::Shared);
    const auto& field = b.as<Obj>()->data.*Member;
    // Member is a template argument, so each attribute gets its own function and this choice is
    // made at compile time: a plain string always gives a str, an optional one may give None.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
      return expect_object(
          PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()), "replace"));
    } else {
      return optional_text(field);
    }
  });
}

// The payload is cut at byte 80, moved back to a character start so the text stays valid.
std::string_view payload_head(std::string_view p) {
  if (p.size() <= 80) return p;
  // p[80] exists because the size is over 80. If a three-byte character starts at byte 79, p[80]
  // is a continuation byte, so cut drops to 79 and the character is left out whole.
  size_t cut = 80;
  while (cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
  return p.substr(0, cut);
}

PyObject* hit_repr(PyObject* self) {
  return call_frame([&]() -> PyObject* {
    Borrow b(self, g_hit_type, "Hit", Borrow::Mode::Shared);
    const HitData& d = b.as<HitObject>()->data;
    // Only the slug is quoted and escaped; the payload head goes in raw, as in Hit(slug="a",
    // payload={"x":1}).
    std::string text = fmt::format("Hit(slug={}, payload={})", quoted(d.slug),
                                   d.payload ? payload_head(*d.payload) : "None");
    return expect_object(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  });
}

// Keeps an absent value apart from a text that reads None: the first gives None, the second
// Some("None").
std::string present(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", quoted(*s)) : std::string("None");
}

PyObject* edge_hit_repr(PyObject* self) {
  return call_frame([&]() -> PyObject* {
    Borrow b(self, g_edge_hit_type, "EdgeHit", Borrow::Mode::Shared);
    const EdgeHitData& d = b.as<EdgeHitObject>()->data;
    // meta_json is not shown in the repr.
    std::string text = fmt::format("EdgeHit(from={}, to={}, type={})", present(d.from_slug),
                                   present(d.to_slug), present(d.edge_type));
    return expect_object(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  });
}

constexpr const char* kHitDoc =
    "A single result row from a query.\n\nAttributes:\n    slug (str): The node's key path, "
    "e.g. ``\"students/ali\"``.\n    payload (str | None): Raw JSON string of the node payload, "
    "or ``None``.\n        Parse with ``json.loads(hit.payload)``.";

constexpr const char* kEdgeHitDoc =
    "A resolved edge from a graph query or edge inspection call.\n\nAttributes:\n    from_slug "
    "(str | None): Slug of the source node.\n    to_slug (str | None): Slug of the target "
    "node.\n    edge_type (str | None): Human-readable edge type label, e.g. "
    "``\"route_to\"``.\n    meta_json (str | None): Raw JSON string of edge metadata, or "
    "``None``.\n        Parse with ``json.loads(hit.meta_json)``.";

constexpr const char* kPreparedQueryDoc =
    "A prepared (compiled) query \u2014 from :meth:`DB.prepare`, run with\n"
    ":meth:`DB.query_prepared`. Opaque; reuse for the same shape with new params.";

// The null setters make the attributes read-only. The type keeps pointing at these rows, so the
// array must have static storage, and the null row ends it.
PyGetSetDef hit_getset[] = {
    {"slug", get_text<HitObject, &HitData::slug>, nullptr, nullptr, nullptr},
    {"payload", get_text<HitObject, &HitData::payload>, nullptr,
     "Raw JSON string \u2014 call json.loads() on the Python side.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef edge_hit_getset[] = {
    {"from_slug", get_text<EdgeHitObject, &EdgeHitData::from_slug>, nullptr, nullptr, nullptr},
    {"to_slug", get_text<EdgeHitObject, &EdgeHitData::to_slug>, nullptr, nullptr, nullptr},
    {"edge_type", get_text<EdgeHitObject, &EdgeHitData::edge_type>, nullptr, nullptr, nullptr},
    {"meta_json", get_text<EdgeHitObject, &EdgeHitData::meta_json>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* create_type(const char* name, int basicsize, PyType_Slot* slots) {
  // The default flags allow neither subclassing nor garbage collection; alloc's direct allocation
  // relies on both.
  PyType_Spec spec = {name, basicsize, 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out;
  qv::append_debug_string(s, out);
  return out;
}

PyObject* create_hit_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kHitDoc)},
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy<HitObject>)},
      {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
      {Py_tp_getset, hit_getset},
      {0, nullptr},
  };
  // The size given here is what alloc requests for each instance, so it must be that of the whole
  // struct.
  PyObject* t = create_type("quorvel.Hit", sizeof(HitObject), slots);
  if (t) g_hit_type = reinterpret_cast<PyTypeObject*>(t);
  return t;
}

PyObject* create_edge_hit_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kEdgeHitDoc)},
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy<EdgeHitObject>)},
      {Py_tp_repr, reinterpret_cast<void*>(edge_hit_repr)},
      {Py_tp_getset, edge_hit_getset},
      {0, nullptr},
  };
  PyObject* t = create_type("quorvel.EdgeHit", sizeof(EdgeHitObject), slots);
  if (t) g_edge_hit_type = reinterpret_cast<PyTypeObject*>(t);
  return t;
}

// With no getset or repr slot, Python code can hold and pass the handle but not look inside it.
PyObject* create_prepared_query_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kPreparedQueryDoc)},
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
      {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
      {0, nullptr},
  };
  PyObject* t = create_type("quorvel.PreparedQuery", sizeof(PreparedQueryObject), slots);
  if (t) g_prepared_query_type = reinterpret_cast<PyTypeObject*>(t);
  return t;
}

namespace {
PyTypeObject* require_type(PyTypeObject* t, const char* name) {
  if (t == nullptr) {
    PyErr_Print();
    qv::fatal(fmt::format("failed to create type object for {}", name));
  }
  return t;
}
}  // namespace

PyObject* make_hit(HitData data) {
  auto* obj = alloc<HitObject>(require_type(g_hit_type, "Hit"));
  // Moving strings and optionals cannot throw, so the raw object never escapes half built.
  new (&obj->data) HitData(std::move(data));
  return reinterpret_cast<PyObject*>(obj);
}

// The caller's variables are left moved-from: payload still reports a value if it had one, so
// assign both again before reuse.
PyObject* make_hit(std::string& slug, std::optional<std::string>& payload) {
  auto* obj = alloc<HitObject>(require_type(g_hit_type, "Hit"));
  new (&obj->data) HitData{std::move(slug), std::move(payload)};
  return reinterpret_cast<PyObject*>(obj);
}

PyObject* make_edge_hit(EdgeHitData data) {
  auto* obj = alloc<EdgeHitObject>(require_type(g_edge_hit_type, "EdgeHit"));
  new (&obj->data) EdgeHitData(std::move(data));
  return reinterpret_cast<PyObject*>(obj);
}

PyObject* make_prepared_query(std::any tokens) {
  auto* obj =
      alloc<PreparedQueryObject>(require_type(g_prepared_query_type, "PreparedQuery"));
  new (&obj->tokens) std::any(std::move(tokens));
  return reinterpret_cast<PyObject*>(obj);
}

// The cast is unchecked: stmt must already be known to be a PreparedQuery. The reference is good
// only while that object lives.
const std::any& prepared_query_tokens(PyObject* stmt) {
  return reinterpret_cast<PreparedQueryObject*>(stmt)->tokens;
}

PyObject* hits_to_list(std::vector<HitData> rows) {
  PyRef list = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (size_t i = 0; i < rows.size(); ++i) {
    // PyList_SET_ITEM takes over the new reference and checks nothing, which suits a fresh list of
    // exactly this size. If make_hit throws midway, the PyRef frees the list with the hits placed
    // so far; the unfilled slots are null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_hit(std::move(rows[i])));
  }
  return list.release();
}

// Works as hits_to_list does: row order is kept and no rows give an empty list.
PyObject* edge_hits_to_list(std::vector<EdgeHitData> rows) {
  PyRef list = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (size_t i = 0; i < rows.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_edge_hit(std::move(rows[i])));
  }
  return list.release();
}

}  // namespace qvpy
