/*
 * Makes Vector columns readable as rows show them, with values taken from the field's vector
 * store. vector_column_read tells whether some schema declares the field at all; value() then
 * decides for each document by that document's own table. narrowed_vector_step prepares a
 * comparison's operands to match vector_json, which widens the stored floats to doubles.
 * attach_node_vectors writes the same arrays straight into a document.
 */
#include "exec/vector_columns.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "common/errors.h"
#include "core/absl_string.h"
#include "core/database.h"
#include "storage/vecstore.h"

namespace qv {

JsonValue vector_json(std::span<const float> v) {
  JsonValue::Array components;
  components.reserve(v.size());
  for (float x : v) {
    components.push_back(std::isfinite(x) ? JsonValue::from_f64(static_cast<double>(x))
                                          : JsonValue());
  }
  return JsonValue::array(std::move(components));
}

namespace {

bool declares_vector(const TableSchema& schema, std::string_view field) {
  return std::any_of(schema.fields.begin(), schema.fields.end(), [field](const FieldDef& f) {
    return f.ty == ColumnType::Vector && f.name == field;
  });
}

}  // namespace

std::optional<JsonValue> VectorColumnRead::value(uint64_t id, const JsonValue* collection,
                                                 std::optional<JsonValue> own,
                                                 bool* stored) const {
  // Cleared first, so that each early return of `own` reports that no stored vector was used.
  if (stored != nullptr) *stored = false;
  if (collection == nullptr || !collection->is_string()) return own;
  auto schema = db->schemas.find(absl_view(collection->as_string()));
  if (schema == db->schemas.end() || !declares_vector(schema->second, field)) return own;
  std::optional<std::vector<float>> v = store->get(id);
  if (!v) return own;
  if (stored != nullptr) *stored = true;
  return vector_json(*v);
}

namespace {

// The array with its numbers narrowed; false when `v` is no array holding a number. A number
// beyond the float range stays: no stored component equals it either way.
bool narrow_array(JsonValue& v) {
  if (!v.is_array()) return false;
  bool any = false;
  for (JsonValue& x : v.as_array()) {
    if (!x.is_number()) continue;
    const double d = x.as_f64();
    // This test also keeps the cast below defined: converting a finite double beyond the float
    // range is not.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) continue;
    // 0.1 becomes 0.10000000149011612, the double vector_json makes of a stored 0.1f.
    x = JsonValue::from_f64(static_cast<double>(static_cast<float>(d)));
    any = true;
  }
  return any;
}

}  // namespace

std::optional<Step> narrowed_vector_step(const Step& step) {
  if (const auto* eq = step.get_if<Step::WhereEq>()) {
    Step::WhereEq n = *eq;
    if (narrow_array(n.value)) return Step(std::move(n));
  } else if (const auto* ne = step.get_if<Step::WhereNeq>()) {
    Step::WhereNeq n = *ne;
    if (narrow_array(n.value)) return Step(std::move(n));
  } else if (const auto* in = step.get_if<Step::WhereIn>()) {
    Step::WhereIn n = *in;
    bool any = false;
    // narrow_array stands left of || so that it runs on each value; the other way round, the
    // values after the first narrowed one would keep their doubles.
    for (JsonValue& v : n.values) any = narrow_array(v) || any;
    if (any) return Step(std::move(n));
  }
  return std::nullopt;
}

void attach_node_vectors(const Database& db, uint64_t id, JsonValue& doc,
                         std::span<const std::string> fields, bool fields_only) {
  if (db.vector_stores.empty() || db.schemas.empty() || !doc.is_object()) return;
  // The node's collection, as the document's "_collection" names it: the document may be
  // read down to a few fields without that member.
  NodeRef node = db.node(id);
  if (node == nullptr || node->collection.empty()) return;
  auto schema = db.schemas.find(absl_view(node->collection));
  if (schema == db.schemas.end()) return;
  for (const FieldDef& f : schema->second.fields) {
    if (f.ty != ColumnType::Vector) continue;
    // With fields_only an empty `fields` adds nothing; without it `fields` is ignored.
    if (fields_only && std::find(fields.begin(), fields.end(), f.name) == fields.end()) continue;
    auto store = db.vector_stores.find(absl_view(f.name));
    if (store == db.vector_stores.end()) continue;
    if (std::optional<std::vector<float>> v = store->second.get(id)) {
      // Replaces a member of that name in the document, as value() prefers the stored vector to
      // `own`.
      doc.as_object().insert_or_assign(f.name, vector_json(*v));
    }
  }
}

std::optional<VectorColumnRead> vector_column_read(const Database& db, std::string_view field) {
  if (db.vector_stores.empty() || db.schemas.empty()) return std::nullopt;
  auto store = db.vector_stores.find(absl_view(field));
  if (store == db.vector_stores.end()) return std::nullopt;
  for (const auto& [name, schema] : db.schemas) {
    // One declaring schema is enough here; value() settles whether a given document's table is
    // one. The result points into db and views `field`, so it must outlive neither.
    if (declares_vector(schema, field)) return VectorColumnRead{&db, &store->second, field};
  }
  return std::nullopt;
}

}  // namespace qv
