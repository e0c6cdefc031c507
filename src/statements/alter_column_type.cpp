#include "statements/alter_column_type.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/json_writer.h"
#include "common/seahash.h"
#include "query/query_error.h"
#include "statements/alter_table.h"
#include "statements/commit_journal.h"
#include "statements/document_insert.h"

namespace qv {

namespace {

// The first vector the table's members hold under `field`, the running COMMIT's staged ones
// included, as JSON text.
std::optional<std::string> first_vector(const Database& db, std::span<const uint64_t> members,
                                        const std::string& field) {
  if (auto s = db.vector_stores.find(field); s != db.vector_stores.end()) {
    for (uint64_t id : members) {
      if (std::optional<std::vector<float>> v = s->second.get(id)) {
        JsonValue::Array a;
        for (float x : *v) a.push_back(JsonValue::from_f64(static_cast<double>(x)));
        return write_json_value(JsonValue::array(std::move(a)));
      }
    }
  }
  if (db.commit_journal != nullptr) {
    for (const StagedVector& v : db.commit_journal->staged_vectors) {
      if (v.field != field || v.removes) continue;
      const uint64_t id = seahash(v.slug);
      if (std::find(members.begin(), members.end(), id) == members.end()) continue;
      JsonValue::Array a;
      for (float x : v.data) a.push_back(JsonValue::from_f64(static_cast<double>(x)));
      return write_json_value(JsonValue::array(std::move(a)));
    }
  }
  return std::nullopt;
}

}  // namespace

void check_column_type_change(const Database& db, std::string_view table, const FieldDef& column,
                              ColumnType ty) {
  if (column.ty == ty) return;
  const std::vector<uint64_t> members =
      db.collection_members(seahash(table)).value_or(std::vector<uint64_t>{});
  // seam: a VECTOR column's values live in the vector store, every other column's in the
  // documents; moving them across is not done yet, so a change between the two is refused
  // while the table holds a value that would have to move.
  if (column.ty == ColumnType::Vector) {
    if (std::optional<std::string> v = first_vector(db, members, column.name)) {
      throw QueryError::invalid_value(fmt::format(
          "field '{}': the vectors of a VECTOR column do not convert to {}, got {}", column.name,
          column_type_name(ty), *v));
    }
  }
  FieldDef target = column;
  target.ty = ty;
  for (const MemberLocation& m : collect_member_locations(db, members)) {
    std::optional<JsonValue> doc = db.payload_value(m.id, {m.payload_offset, m.payload_len});
    if (!doc || !doc->is_object()) continue;
    const JsonValue* v = doc->get(column.name);
    if (v == nullptr || v->is_null()) continue;
    if (ty == ColumnType::Vector) {
      throw QueryError::invalid_value(
          fmt::format("field '{}': stored values do not convert to {}, got {}", column.name,
                      column_type_name(ty), write_json_value(*v)));
    }
    check_column_value(target, *v);
  }
}

}  // namespace qv
