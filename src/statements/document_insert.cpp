// Document INSERT. Rows are prepared completely before anything is logged, so a refused
// statement leaves neither log entries nor documents behind.
#include "statements/document_insert.h"

#include <fmt/format.h>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/list_routines.h"
#include "query/query_error.h"
#include "query/uuid.h"
#include "statements/catalog.h"
#include "statements/statement_executor.h"

namespace qv {

namespace {

bool kind_fits(ColumnType ty, const JsonValue& v) {
  switch (ty) {
    case ColumnType::Text: return v.is_string();
    case ColumnType::Integer:
    case ColumnType::Real: return v.is_number();
    case ColumnType::Bool: return v.is_bool();
    case ColumnType::Timestamptz: return v.is_number() || v.is_string();
    case ColumnType::Geo: return v.is_array() || v.is_object();
    case ColumnType::Vector: return v.is_array();
    case ColumnType::Json: return true;
  }
  return true;
}

JsonValue parse_row_payload(const InsertRow& row) {
  try {
    return parse_json(row.json);
  } catch (const JsonError& e) {
    throw QueryError::invalid_value(e.what());
  }
}

void complete_against_table(const TableSchema& schema, JsonValue& obj, PreparedRow& out) {
  JsonValue::Object& members = obj.as_object();
  // Geo columns keep their coordinates in the document; other numeric arrays stay vectors.
  retain_vector_fields(out.vectors, schema.fields, members);
  // A key holding null counts as given: only absent columns take a default.
  for (const FieldDef& f : schema.fields) {
    if (members.find(f.name) != nullptr) continue;
    if (f.default_uuid4) {
      members.insert_or_assign(f.name, JsonValue::string(uuid_v4_text()));
    } else if (f.default_uuid5) {
      members.insert_or_assign(f.name, JsonValue::string(uuid_v5_text(f.default_uuid5->first,
                                                                       f.default_uuid5->second)));
    }
  }
  for (const FieldDef& f : schema.fields) {
    if (f.generated) members.insert_or_assign(f.name, JsonValue::string(eval_gen_expr(*f.generated, obj)));
  }
}

}  // namespace

void store_document(Database& db, const std::string& slug, const std::string& text) {
  try {
    db.put(slug, text);
  } catch (const JsonError& e) {
    throw QueryError::invalid_value(e.message());
  } catch (const IoError& e) {
    throw QueryError::invalid_value(e.what());
  }
}

void check_column_value(const FieldDef& def, const JsonValue& value) {
  if (value.is_null() || kind_fits(def.ty, value)) return;
  throw QueryError::invalid_value(fmt::format("field '{}': expected {}, got {}", def.name,
                                              column_type_name(def.ty), write_json_value(value)));
}

void validate_column_types(const TableSchema& schema, const JsonValue& object) {
  for (const FieldDef& f : schema.fields) {
    if (const JsonValue* v = object.get(f.name)) check_column_value(f, *v);
  }
}

PreparedRow prepare_insert_row(std::string_view table, const TableSchema* schema,
                               const InsertRow& row) {
  PreparedRow out;
  out.vectors = row.vectors;
  out.slug = row.key;
  if (schema == nullptr && out.slug.empty()) throw QueryError::missing_field("_key");
  JsonValue obj = parse_row_payload(row);
  if (!obj.is_object()) {
    // The front end always builds an object; anything else is the put's refusal.
    throw QueryError::invalid_value("payload must be a JSON object");
  }
  if (schema != nullptr) {
    complete_against_table(*schema, obj, out);
    if (out.slug.empty()) {
      const JsonValue* key = obj.get("_key");
      if (key == nullptr || !key->is_string()) throw QueryError::missing_field("_key");
      out.slug = fmt::format("{}/{}", table, key->as_string());
    }
    validate_column_types(*schema, obj);
  }
  // The statement's own collection and slug win over whatever the row's columns said, so a
  // document's "_collection" and "_id" always agree with its slug and membership.
  JsonValue::Object& members = obj.as_object();
  members.insert_or_assign("_collection", JsonValue::string(std::string(table)));
  members.insert_or_assign("_id", JsonValue::string(out.slug));
  for (const auto& [field, data] : out.vectors) {
    (void)data;
    // seam: put_vector and the per-field vector stores arrive with vector search. Until
    // then a vector column is refused before anything is written rather than dropped.
    throw QueryError::invalid_value(
        fmt::format("vector column '{}' cannot be stored: vector storage is not available", field));
  }
  out.payload = std::move(obj);
  return out;
}

uint64_t run_insert(Database& db, const Statement::Insert& s) {
  const TableSchema* found = find_table_schema(db, s.table);
  std::optional<TableSchema> schema;
  if (found != nullptr) schema = *found;
  PreparedRow row = prepare_insert_row(s.table, schema ? &*schema : nullptr, s.row);
  store_document(db, row.slug, write_json_value(row.payload));
  return 1;
}

uint64_t run_insert_many(Database& db, const Statement::InsertMany& s) {
  const TableSchema* found = find_table_schema(db, s.table);
  std::optional<TableSchema> schema;
  if (found != nullptr) schema = *found;
  db.check_writable();

  std::vector<std::pair<std::string, std::string>> batch;
  batch.reserve(s.rows.size());
  // Slug and node id of every row so far: a repeated key, or two keys sharing a node id,
  // would otherwise let a later row silently replace an earlier one of the same statement.
  absl::flat_hash_map<uint64_t, size_t> row_of_id;
  for (const InsertRow& r : s.rows) {
    PreparedRow row = prepare_insert_row(s.table, schema ? &*schema : nullptr, r);
    uint64_t id = seahash(row.slug);
    auto [it, fresh] = row_of_id.try_emplace(id, batch.size());
    if (!fresh) {
      const std::string& earlier = batch[it->second].first;
      if (earlier == row.slug) {
        throw QueryError::invalid_value(
            fmt::format("key '{}' appears more than once in one INSERT", row.slug));
      }
      throw QueryError::invalid_value(fmt::format(
          "hash collision: '{}' and existing '{}' both hash to {}", row.slug, earlier, id));
    }
    if (NodeRef old = db.node(id); old && old->slug != row.slug) {
      throw QueryError::invalid_value(fmt::format(
          "hash collision: '{}' and existing '{}' both hash to {}", row.slug, old->slug, id));
    }
    batch.emplace_back(std::move(row.slug), write_json_value(row.payload));
  }

  // The bulk window: one entry and one memory change per row, one sync at the end (inside
  // COMMIT the sync, flush and notification wait for the commit).
  BulkWindow window(db, true);
  db.reserve_documents(batch.size());
  for (const auto& [slug, text] : batch) store_document(db, slug, text);
  // seam: the HNSW rebuild of touched vector fields arrives with vector search.
  window.end();
  return batch.size();
}

}  // namespace qv
