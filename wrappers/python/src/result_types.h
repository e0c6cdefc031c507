// The result classes Hit and EdgeHit, and the opaque PreparedQuery handle.
// Instances are made only by the module's methods, never by calling the class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "call_frame.h"

namespace qvpy {

struct HitData {
  std::string slug;
  std::optional<std::string> payload;
};

struct EdgeHitData {
  std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<std::string> meta_json;
};

extern PyTypeObject* g_hit_type;
extern PyTypeObject* g_edge_hit_type;
extern PyTypeObject* g_prepared_query_type;

// Each returns the new type object (a new reference) or null with an error set.
PyObject* create_hit_type();
PyObject* create_edge_hit_type();
PyObject* create_prepared_query_type();

// New instances of exactly their class, borrow counter 0.
PyObject* make_hit(HitData data);
// The same, its texts moved in from wherever the caller holds them.
PyObject* make_hit(std::string& slug, std::optional<std::string>& payload);
PyObject* make_edge_hit(EdgeHitData data);
// The statement the handle carries is opaque here; the query methods own its type.
PyObject* make_prepared_query(std::any tokens);
// The carried statement, under a shared borrow the caller holds.
const std::any& prepared_query_tokens(PyObject* stmt);

PyObject* hits_to_list(std::vector<HitData> rows);
PyObject* edge_hits_to_list(std::vector<EdgeHitData> rows);

// The quoted form used by the reprs: double quotes, backslash escapes for the
// quote, the backslash and control characters.
std::string quoted(std::string_view s);

}  // namespace qvpy
