// Document INSERT. Rows are prepared completely before anything is logged, so a refused
// statement leaves neither log entries nor documents behind.
#include "statements/document_insert.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/absl_string.h"
#include "core/document_batch.h"
#include "core/list_routines.h"
#include "query/query_error.h"
#include "query/uuid.h"
#include "statements/catalog.h"
#include "statements/commit_journal.h"
#include "statements/materialized_views.h"
#include "statements/statement_executor.h"
#include "statements/statement_log_unit.h"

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
    case ColumnType::Vector:
      // What the column's vectors can hold; the row keeps no other array in its place.
      return v.is_array() && !v.as_array().empty() &&
             std::all_of(v.as_array().begin(), v.as_array().end(),
                         [](const JsonValue& x) { return x.is_number(); });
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

// Nesting the JSON reader takes with a wide margin: a row nested deeper takes the road that
// parses it, which refuses it where the reader does.
constexpr int kShallowNesting = 32;

// Whether the arrays and objects of a JSON text nest at most `limit` deep.
bool nests_within(std::string_view json, int limit) {
  // The common row: no bracket after the object's own.
  if (json.size() <= 1 || (std::memchr(json.data() + 1, '[', json.size() - 1) == nullptr &&
                           std::memchr(json.data() + 1, '{', json.size() - 1) == nullptr)) {
    return true;
  }
  int depth = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    switch (json[i]) {
      case '"':
        // To the closing quote; an escape takes the byte after it along.
        for (++i; i < json.size() && json[i] != '"'; ++i) i += json[i] == '\\';
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// kind_fits for a value known only by the first byte of its text in a valid JSON document.
bool kind_fits_text(ColumnType ty, char first) {
  const bool number = first == '-' || (first >= '0' && first <= '9');
  switch (ty) {
    case ColumnType::Text: return first == '"';
    case ColumnType::Integer:
    case ColumnType::Real: return number;
    case ColumnType::Bool: return first == 't' || first == 'f';
    case ColumnType::Timestamptz: return number || first == '"';
    case ColumnType::Geo: return first == '[' || first == '{';
    // A vector the row carries is no member of its text: an array there is one the column
    // refuses, which the value road words.
    case ColumnType::Vector: return false;
    case ColumnType::Json: return true;
  }
  return true;
}

}  // namespace

bool declares_vector_column(const TableSchema& schema, std::string_view field) {
  return std::any_of(schema.fields.begin(), schema.fields.end(), [field](const FieldDef& f) {
    return f.ty == ColumnType::Vector && f.name == field;
  });
}

namespace {

bool has_default(const FieldDef& f) { return f.default_uuid4 || f.default_uuid5.has_value(); }

// Whether no column of a declared table computes its value from the row's others.
bool generates_nothing(const TableSchema& schema) {
  return std::none_of(schema.fields.begin(), schema.fields.end(),
                      [](const FieldDef& f) { return f.generated.has_value(); });
}

// Whether a row text of a table that generates nothing is complete as it stands: every
// column that takes a default is given (even as null), and every column it names holds a
// value of the column's kind. False too where the text cannot say so at a glance (an escaped
// key), so that such a row takes the value road, which also words the refusal of a misfit.
bool columns_fit_text(const TableSchema& schema, std::string_view json) {
  const auto defaults = static_cast<size_t>(
      std::count_if(schema.fields.begin(), schema.fields.end(), has_default));
  size_t given = 0;
  bool fits = true;
  const std::optional<JsonScanShape> shape = scan_json(json, [&](const JsonScanMember& m) {
    if (!fits) return;
    if (m.key_escaped) {
      fits = false;
      return;
    }
    for (const FieldDef& f : schema.fields) {
      if (f.name != m.raw_key) continue;
      given += has_default(f);
      fits = json[m.value_begin] == 'n' || kind_fits_text(f.ty, json[m.value_begin]);
      return;
    }
  });
  return fits && given == defaults && shape && shape->is_object;
}

// columns_fit_text over a text its writer built itself and knows flat (no member holds an
// array or an object), as INSERT's rows are: its members are walked without the validating
// scan, which that text does not need (the put trusts what its writer noted of it too).
bool columns_fit_flat_text(const TableSchema& schema, std::string_view json) {
  const auto defaults = static_cast<size_t>(
      std::count_if(schema.fields.begin(), schema.fields.end(), has_default));
  size_t given = 0;
  const char* p = json.data();
  const char* const end = p + json.size();
  if (p == end || *p != '{') return false;
  if (++p < end && *p == '}') return defaults == 0 && p + 1 == end;
  while (p < end && *p == '"') {
    bool escaped = false;
    const char* key_end = scan_json_string(p + 1, end, &escaped);
    if (key_end == nullptr || escaped || key_end >= end || *key_end != ':') return false;
    const std::string_view key(p + 1, static_cast<size_t>(key_end - p - 2));
    p = key_end + 1;
    if (p >= end) return false;
    const char first = *p;
    if (first == '"') {
      p = scan_json_string(p + 1, end, &escaped);
      if (p == nullptr) return false;
    } else {
      while (p < end && *p != ',' && *p != '}') ++p;
    }
    for (const FieldDef& f : schema.fields) {
      if (f.name != key) continue;
      given += has_default(f);
      if (first != 'n' && !kind_fits_text(f.ty, first)) return false;
      break;
    }
    if (p >= end) return false;
    if (*p == '}') return given == defaults && p + 1 == end;
    if (*p != ',') return false;
    ++p;
  }
  return false;
}

// Whether a row text is complete for its declared table as it stands (see columns_fit_text).
bool row_fits_table(const TableSchema& schema, std::string_view json,
                    const std::optional<WrittenMembers>& written) {
  return generates_nothing(schema) && (written && written->flat
                                           ? columns_fit_flat_text(schema, json)
                                           : columns_fit_text(schema, json));
}

void complete_against_table(const TableSchema& schema, JsonValue& obj, PreparedRow& out) {
  JsonValue::Object& members = obj.as_object();
  // Geo columns keep their coordinates in the document; other numeric arrays stay vectors.
  retain_vector_fields(out.vectors, schema.fields, members);
  for (const FieldDef& f : schema.fields) {
    if (JsonValue* v = members.find(f.name)) {
      if (std::optional<JsonValue> stored = stored_column_value(f, *v)) *v = std::move(*stored);
    }
  }
  // A declared VECTOR column holds its values in the field's vectors alone; every other
  // field keeps the array as a member too.
  for (const auto& [field, data] : out.vectors) {
    if (declares_vector_column(schema, field)) members.erase(field);
  }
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
    if (f.generated) members.insert_or_assign(f.name, generated_value(*f.generated, obj));
  }
}

}  // namespace

void store_document(Database& db, std::string_view slug, std::string_view text,
                    std::optional<std::string_view> collection) {
  if (collection) {
    journal_put_in(db, slug, *collection);
  } else {
    journal_put(db, slug, text);
  }
  try {
    db.put(slug, text);
  } catch (const JsonError& e) {
    throw QueryError::invalid_value(e.message());
  } catch (const IoError& e) {
    throw QueryError::invalid_value(e.what());
  }
}

void store_written(Database& db, std::string_view slug, std::string_view text,
                   std::string_view table, const WrittenMembers& written,
                   std::optional<uint64_t> id) {
  const uint64_t node_id = id ? *id : seahash(slug);
  journal_put_in(db, slug, table, node_id);
  try {
    put_written(db, slug, text, table, written, node_id);
  } catch (const JsonError& e) {
    throw QueryError::invalid_value(e.message());
  } catch (const IoError& e) {
    throw QueryError::invalid_value(e.what());
  }
}

std::optional<JsonValue> stored_column_value(const FieldDef& def, const JsonValue& value) {
  if (def.ty != ColumnType::Geo || !value.is_string()) return std::nullopt;
  try {
    JsonValue parsed = parse_json(value.as_string());
    if (parsed.is_object()) return parsed;
  } catch (const JsonError&) {
  }
  return std::nullopt;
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

void VectorChecks::check(const Database& db, const std::string& field,
                         const std::vector<float>& data) {
  try {
    db.check_vector_put(field, data);
  } catch (const IoError& e) {
    throw QueryError::invalid_value(e.what());
  }
  // A field without a store yet takes the length of its first vector in the statement.
  if (db.vector_stores.contains(field)) return;
  auto [it, fresh] = dims_.try_emplace(field, data.size());
  if (!fresh && it->second != data.size()) {
    throw QueryError::invalid_value(fmt::format(
        "vector of field '{}' has {} components, expected {}", field, data.size(), it->second));
  }
}

bool holds_vector(const Database& db, std::string_view slug, uint64_t id,
                  std::string_view field) {
  if (db.commit_journal != nullptr && db.commit_journal->staged_ids.contains(id)) {
    const auto& staged = db.commit_journal->staged_vectors;
    for (auto v = staged.rbegin(); v != staged.rend(); ++v) {
      if (v->field == field && v->slug == slug) return !v->removes;
    }
  }
  auto store = db.vector_stores.find(absl_view(field));
  return store != db.vector_stores.end() && store->second.holds(id);
}

void log_statement_vector(Database& db, StagedVector v, std::vector<StagedVector>& later) {
  if (v.removes) {
    db.wal_append(WalEntry{WalEntry::RemoveVector{v.slug, v.field}});
  } else {
    db.wal_append(WalEntry{WalEntry::PutVector{v.slug, v.field, v.data}});
  }
  if (db.commit_journal != nullptr) {
    db.commit_journal->staged_ids.insert(seahash(v.slug));
    db.commit_journal->staged_vectors.push_back(std::move(v));
  } else {
    later.push_back(std::move(v));
  }
}

void store_staged_vectors(Database& db, std::vector<StagedVector>& vectors) {
  std::vector<std::string> fields;
  for (const StagedVector& v : vectors) {
    if (v.removes) {
      db.drop_vector(v.slug, v.field);
      continue;
    }
    db.apply_put_vector(v.slug, v.field, v.data);
    if (std::find(fields.begin(), fields.end(), v.field) == fields.end()) fields.push_back(v.field);
  }
  vectors.clear();
  for (const std::string& field : fields) {
    if (!db.vector_field_indexed(field)) continue;
    try {
      db.rebuild_hnsw_index_as_recorded(field);
    } catch (const IoError&) {
      // No vectors stored: nothing to build.
    }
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
  out.payload = std::move(obj);
  return out;
}

namespace {

// Whether a row is stored as its text: nothing completes a row of an undeclared table, nor
// one of a declared table whose columns fill nothing in when its values fit their columns,
// and the parser's text, which already holds the table and slug, is what writing its parsed
// value back would give. A text its writer knows flat is not looked through for brackets.
bool stored_as_text(const TableSchema* schema, std::string_view slug, std::string_view json,
                    const std::optional<WrittenMembers>& written = std::nullopt) {
  return !slug.empty() && ((written && written->flat) || nests_within(json, kShallowNesting)) &&
         (schema == nullptr || row_fits_table(*schema, json, written));
}

// Whether a row written over `slug` may replace a vector of the document there, which only
// the value road weighs: some store, or the running COMMIT, holds one of it.
bool may_replace_vectors(const Database& db, std::string_view slug) {
  if (slug.empty()) return false;
  const bool staged = db.commit_journal != nullptr && !db.commit_journal->staged_ids.empty();
  if (db.vector_stores.empty() && !staged) return false;
  const uint64_t id = seahash(slug);
  if (staged && db.commit_journal->staged_ids.contains(id)) return true;
  return std::any_of(db.vector_stores.begin(), db.vector_stores.end(),
                     [id](const auto& s) { return s.second.holds(id); });
}

// The fields whose vector of the replaced document the prepared row does not carry on: a
// declared VECTOR column it clears (null), a member holding anything but a vector, and a
// member it leaves out whose array made the vector. A declared column the row leaves out
// keeps its vector, as does one put alone beside a document with no such member: no value
// of the row spoke of them.
std::vector<std::string> replaced_vectors(const Database& db, const TableSchema* schema,
                                          const PreparedRow& row) {
  std::vector<std::string> fields;
  if (!may_replace_vectors(db, row.slug)) return fields;
  const uint64_t id = seahash(row.slug);
  std::vector<std::string> held;
  for (const auto& [field, store] : db.vector_stores) held.push_back(field);
  if (db.commit_journal != nullptr && db.commit_journal->staged_ids.contains(id)) {
    for (const StagedVector& v : db.commit_journal->staged_vectors) {
      if (v.slug == row.slug && std::find(held.begin(), held.end(), v.field) == held.end()) {
        held.push_back(v.field);
      }
    }
  }
  std::optional<JsonValue> old;
  bool old_read = false;
  for (const std::string& field : held) {
    if (!holds_vector(db, row.slug, id, field)) continue;
    if (std::any_of(row.vectors.begin(), row.vectors.end(),
                    [&](const auto& v) { return v.first == field; })) {
      continue;
    }
    bool drop = row.payload.get(field) != nullptr;
    if (!drop && (schema == nullptr || !declares_vector_column(*schema, field))) {
      if (!old_read) {
        old_read = true;
        old = db.node_payload(id);
      }
      const JsonValue* member = old && old->is_object() ? old->get(field) : nullptr;
      drop = member != nullptr && member->is_array();
    }
    if (drop) fields.push_back(field);
  }
  return fields;
}

// run_insert of a row that takes the value road.
uint64_t insert_completed(Database& db, std::string_view table, const TableSchema* schema,
                          const InsertRow& r) {
  PreparedRow row = prepare_insert_row(table, schema, r);
  // Its vectors are checked before the put, so a refused one leaves no document.
  VectorChecks checks;
  for (const auto& [field, data] : row.vectors) checks.check(db, field, data);
  const std::vector<std::string> cleared = replaced_vectors(db, schema, row);
  StatementLogUnit unit(db);
  if (row.vectors.empty() && cleared.empty()) {
    store_document(db, row.slug, write_json_value(row.payload), table);
    return 1;
  }
  // Document and vectors as one frame; the vectors reach their stores once it is durable.
  unit.open();
  store_document(db, row.slug, write_json_value(row.payload), table);
  std::vector<StagedVector> later;
  for (auto& [field, data] : row.vectors) {
    log_statement_vector(db, StagedVector{row.slug, field, std::move(data)}, later);
  }
  for (const std::string& field : cleared) {
    log_statement_vector(db, StagedVector{row.slug, field, {}, true}, later);
  }
  unit.close();
  for (StagedVector& v : later) {
    if (v.removes) {
      db.drop_vector(v.slug, v.field);
    } else {
      db.store_vector(v.slug, v.field, v.data);  // into the live graph, as put_vector does
    }
    db.after_write();
  }
  return 1;
}

}  // namespace

uint64_t run_insert_text(Database& db, std::string_view table, std::string_view slug,
                         std::string_view json) {
  const TableSchema* schema = find_table_schema(db, table);
  if (stored_as_text(schema, slug, json) && !may_replace_vectors(db, slug)) {
    store_document(db, slug, json, table);
    return 1;
  }
  return insert_completed(db, table, schema,
                          InsertRow{std::string(slug), std::string(json), {}, std::nullopt});
}

uint64_t run_insert_texts(Database& db, std::string_view table,
                          std::span<const std::pair<std::string_view, std::string_view>> rows,
                          std::span<const std::optional<WrittenMembers>> written) {
  refuse_write_into_view(db, table, "INSERT into");
  // A put declares no table: a run into an undeclared table stays undeclared throughout,
  // and its lookup is made once. A declared one is looked up row by row, as each statement
  // would.
  const bool declared = find_table_schema(db, table) != nullptr;
  // The rows' slots in the node table lie at random: each pair is
  // fetched a few rows before its put reads it, and the node id hashed then is the put's.
  constexpr size_t kAhead = 8;
  std::array<uint64_t, kAhead> ids{};
  auto fetch = [&](size_t i) {
    std::string_view slug = rows[i].first;
    if (slug.empty()) return;
    ids[i % kAhead] = seahash(slug);
    db.nodes.prefetch(ids[i % kAhead]);
  };
  for (size_t i = 0; i < std::min(kAhead, rows.size()); ++i) fetch(i);
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t id = ids[i % kAhead];
    if (i + kAhead < rows.size()) fetch(i + kAhead);
    const auto& [slug, json] = rows[i];
    const std::optional<WrittenMembers> unknown;
    const TableSchema* schema = declared ? find_table_schema(db, table) : nullptr;
    if (!stored_as_text(schema, slug, json, written.empty() ? unknown : written[i]) ||
        may_replace_vectors(db, slug)) {
      run_insert_text(db, table, slug, json);
      continue;
    }
    if (!written.empty() && written[i]) {
      store_written(db, slug, json, table, *written[i], id);
    } else {
      store_document(db, slug, json, table);
    }
  }
  return rows.size();
}

uint64_t run_insert(Database& db, const Statement::Insert& s) {
  refuse_write_into_view(db, s.table, "INSERT into");
  const TableSchema* schema = find_table_schema(db, s.table);
  if (s.row.vectors.empty() && stored_as_text(schema, s.row.key, s.row.json, s.row.written) &&
      !may_replace_vectors(db, s.row.key)) {
    if (s.row.written) {
      store_written(db, s.row.key, s.row.json, s.table, *s.row.written);
    } else {
      store_document(db, s.row.key, s.row.json, s.table);
    }
    return 1;
  }
  return insert_completed(db, s.table, schema, s.row);
}

namespace {

// Rows stored as the parser wrote them (see stored_as_text): their texts already hold the
// table and slug. False when a row needs the value road.
bool plain_rows(const Database& db, const TableSchema* schema,
                std::span<const std::pair<std::string_view, std::string_view>> rows,
                std::span<const std::optional<WrittenMembers>> written) {
  if (schema != nullptr && !generates_nothing(*schema)) return false;
  const std::optional<WrittenMembers> unknown;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [slug, json] = rows[i];
    const std::optional<WrittenMembers>& w = written.empty() ? unknown : written[i];
    if (slug.empty() || !nests_within(json, kShallowNesting)) return false;
    if (may_replace_vectors(db, slug)) return false;
    if (schema != nullptr && !row_fits_table(*schema, json, w)) return false;
  }
  return true;
}

// The text road of a multi-row INSERT: one log batch and one sync, as the value road.
// `written`, empty or what build_row kept of each row's text.
uint64_t insert_plain_rows(Database& db, std::string_view table,
                           std::span<const std::pair<std::string_view, std::string_view>> rows,
                           std::span<const std::optional<WrittenMembers>> written) {
  BulkWindow window(db, true);
  // The rows of a statement replacing stored documents find their records all over a large
  // node table: each is fetched a few rows before the journal reads it.
  constexpr size_t kAhead = 8;
  std::vector<uint64_t> ids;  // handed on, so that the batch hashes no slug again
  if (db.commit_journal != nullptr) {
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(seahash(row.first));
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i + kAhead < rows.size()) db.nodes.prefetch(ids[i + kAhead]);
      journal_put_in(db, rows[i].first, table, ids[i]);
    }
  }
  StatementLogUnit unit(db);
  try {
    insert_written_rows(db, table, rows, written, [&] {
      if (rows.size() > 1) unit.open();
    }, ids);
  } catch (const IoError& e) {
    throw QueryError::invalid_value(e.what());
  }
  unit.close();
  window.end();
  return rows.size();
}

}  // namespace

uint64_t run_insert_many_texts(Database& db, std::string_view table,
                               std::span<const std::pair<std::string_view, std::string_view>> rows,
                               std::span<const std::optional<WrittenMembers>> written) {
  refuse_write_into_view(db, table, "INSERT into");
  if (plain_rows(db, find_table_schema(db, table), rows, written)) {
    db.check_writable();
    return insert_plain_rows(db, table, rows, written);
  }
  Statement::InsertMany s{std::string(table), {}};
  s.rows.reserve(rows.size());
  for (const auto& [slug, json] : rows) {
    s.rows.push_back(InsertRow{std::string(slug), std::string(json), {}, std::nullopt});
  }
  return run_insert_many(db, s);
}

uint64_t run_insert_many(Database& db, const Statement::InsertMany& s) {
  refuse_write_into_view(db, s.table, "INSERT into");
  const TableSchema* schema = find_table_schema(db, s.table);
  db.check_writable();
  if (std::all_of(s.rows.begin(), s.rows.end(), [](const InsertRow& r) {
        return r.vectors.empty();
      })) {
    std::vector<std::pair<std::string_view, std::string_view>> texts;
    std::vector<std::optional<WrittenMembers>> written;
    texts.reserve(s.rows.size());
    written.reserve(s.rows.size());
    for (const InsertRow& r : s.rows) {
      texts.emplace_back(r.key, r.json);
      written.push_back(r.written);
    }
    if (plain_rows(db, schema, texts, written)) {
      return insert_plain_rows(db, s.table, texts, written);
    }
  }

  std::vector<std::pair<std::string, JsonValue>> batch;
  batch.reserve(s.rows.size());
  struct PendingVector {
    size_t row;
    const std::string* field;
    const std::vector<float>* data;
  };
  std::vector<PendingVector> pending;
  std::vector<std::pair<size_t, std::string>> cleared;  // (row, field)
  std::vector<PreparedRow> prepared;
  prepared.reserve(s.rows.size());
  VectorChecks checks;
  for (const InsertRow& r : s.rows) {
    prepared.push_back(prepare_insert_row(s.table, schema, r));
    PreparedRow& row = prepared.back();
    for (const auto& [field, data] : row.vectors) {
      checks.check(db, field, data);
      pending.push_back({batch.size(), &field, &data});
    }
    for (std::string& field : replaced_vectors(db, schema, row)) {
      cleared.emplace_back(batch.size(), std::move(field));
    }
    batch.emplace_back(row.slug, std::move(row.payload));
  }

  // The bulk window: one log batch and one payload batch for the documents, then the
  // vectors, one sync at the end (inside COMMIT the sync, flush and notification wait for
  // the commit).
  BulkWindow window(db, true);
  for (const auto& [slug, obj] : batch) journal_put_in(db, slug, s.table);
  StatementLogUnit unit(db);
  try {
    db.insert_rows(batch, [&] {
      if (batch.size() + pending.size() + cleared.size() > 1) unit.open();
    });
  } catch (const IoError& e) {
    throw QueryError::invalid_value(e.what());
  }
  std::vector<StagedVector> later;
  for (const PendingVector& v : pending) {
    log_statement_vector(db, StagedVector{batch[v.row].first, *v.field, *v.data}, later);
  }
  for (auto& [r, field] : cleared) {
    log_statement_vector(db, StagedVector{batch[r].first, std::move(field), {}, true}, later);
  }
  unit.close();
  window.end();
  store_staged_vectors(db, later);
  return batch.size();
}

}  // namespace qv
