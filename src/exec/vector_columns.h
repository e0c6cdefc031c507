// How a filter, a graph select and a join read a declared table's Vector column. The
// column's values live in the field's vector store, not in the document, and rows show them
// (attach_vector_columns); a filter must test the value the row shows, and the documents a
// graph select or a join binds carry the stored vectors, so each reads the store too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "query/match_query.h"
#include "query/step.h"

namespace qv {

class Database;
class VectorStore;

// The stored vector as a row shows it: an array of numbers, null for a component that is
// not finite.
JsonValue vector_json(std::span<const float> v);

// The reading of one field name that some declared table holds as a Vector column. Asked
// per document on the NOT and OR roads, so it holds nothing it would have to allocate.
struct VectorColumnRead {
  const Database* db = nullptr;
  const VectorStore* store = nullptr;
  std::string_view field;  // the caller's name, which must outlive the reading

  // The value a row of the document `id` shows for the field, given its collection (the
  // document's "_collection" member) and what the document itself holds (`own`): the stored
  // vector for a row of a declaring table that has one, `own` otherwise.
  // `stored`, when given, is set to whether the answer is the stored vector.
  std::optional<JsonValue> value(uint64_t id, const JsonValue* collection,
                                 std::optional<JsonValue> own, bool* stored = nullptr) const;
};

// A comparison (=, <>, IN) as it meets a stored vector: every number of each array it
// compares with narrowed to the nearest 32-bit float, as the column narrowed the vector it
// stores, so a vector is found by the value it was written with. None for any other step,
// and for one with no array to narrow.
std::optional<Step> narrowed_vector_step(const Step& step);

// Adds to a node's document, as a graph select or a join reads it for its bindings, the
// stored vectors of its table's Vector columns, as a collection SELECT's rows show them: all
// of them for a whole document, those `fields` names for a document read down to `fields`.
// Nothing for a document of an undeclared collection, or when no declared table has Vector
// columns with stores.
void attach_node_vectors(const Database& db, uint64_t id, JsonValue& doc,
                         std::span<const std::string> fields = {}, bool fields_only = false);

// None, the usual answer and a cheap one, when no declared table holds `field` as a Vector
// column with a store.
std::optional<VectorColumnRead> vector_column_read(const Database& db, std::string_view field);

}  // namespace qv
