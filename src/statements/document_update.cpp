// Document UPDATE, both paths. Neither path changes memory before every matched document
// has been checked, and the fast path logs before it writes.
#include "statements/document_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "exec/payload_read.h"
#include "exec/step_executor.h"
#include "query/query_error.h"
#include "statements/catalog.h"
#include "statements/commit_journal.h"
#include "statements/document_insert.h"
#include "statements/statement_executor.h"
#include "statements/statement_log_unit.h"

namespace qv {

namespace {

struct MatchedDoc {
  uint64_t id = 0;
  std::string slug;
  std::string collection;
  std::string text;
};

// Every matched document, the paged topology's included.
std::vector<MatchedDoc> matched_documents(const Database& db, const Pipeline& steps) {
  std::vector<MatchedDoc> docs;
  for (uint64_t id : execute_steps(db, steps)) {
    NodeRef n = db.node(id);
    if (!n) continue;
    std::optional<std::string> text = payload_json(db.payload_store, n->payload_offset, n->payload_len);
    if (!text) continue;
    docs.push_back(MatchedDoc{id, n->slug, n->collection, std::move(*text)});
  }
  return docs;
}

bool is_vector_value(const JsonValue& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  return std::all_of(v.as_array().begin(), v.as_array().end(),
                     [](const JsonValue& x) { return x.is_number(); });
}

bool is_geo_field(const Database& db, std::string_view field) {
  for (const auto& [name, schema] : db.schemas) {
    for (const FieldDef& f : schema.fields) {
      if (f.name == field && f.ty == ColumnType::Geo) return true;
    }
  }
  return false;
}

bool schemas_have_generated_columns(const Database& db) {
  for (const auto& [name, schema] : db.schemas) {
    for (const FieldDef& f : schema.fields) {
      if (f.generated) return true;
    }
  }
  return false;
}

void validate_assignments(const TableSchema& schema, const Assignments& assignments) {
  for (const auto& [field, value] : assignments) {
    for (const FieldDef& f : schema.fields) {
      if (f.name == field) check_column_value(f, value);
    }
  }
}

// The slow path: each document as an object, stored by put in one bulk window, with its
// vector assignments stored after it.
uint64_t update_through_put(Database& db, const Statement::Update& s) {
  std::vector<MatchedDoc> docs = matched_documents(db, s.steps);
  struct Rewrite {
    std::string slug;
    std::string text;
    std::vector<std::pair<const std::string*, std::vector<float>>> vectors;
  };
  std::vector<Rewrite> updates;
  updates.reserve(docs.size());
  VectorChecks checks;
  // Every document is checked and rewritten before the first put, so a refusal leaves the
  // earlier documents as they were.
  for (const MatchedDoc& d : docs) {
    JsonValue obj;
    try {
      obj = parse_json(d.text);
    } catch (const JsonError&) {
      continue;  // an unreadable payload is not matched
    }
    if (!obj.is_object()) continue;
    const TableSchema* schema = nullptr;
    if (const JsonValue* c = obj.get("_collection"); c != nullptr && c->is_string()) {
      schema = find_table_schema(db, c->as_string());
    }
    if (schema != nullptr) validate_assignments(*schema, s.assignments);
    Rewrite w;
    w.slug = d.slug;
    for (const auto& [field, value] : s.assignments) {
      bool geo = false;
      if (schema != nullptr) {
        for (const FieldDef& f : schema->fields) geo = geo || (f.name == field && f.ty == ColumnType::Geo);
      }
      if (!geo && is_vector_value(value)) {
        std::vector<float> data;
        data.reserve(value.as_array().size());
        for (const JsonValue& x : value.as_array()) data.push_back(static_cast<float>(x.as_f64()));
        checks.check(db, field, data);
        w.vectors.emplace_back(&field, std::move(data));
        continue;
      }
      obj.as_object().insert_or_assign(field, value);
    }
    if (schema != nullptr) {
      for (const FieldDef& f : schema->fields) {
        if (f.generated) {
          obj.as_object().insert_or_assign(f.name, JsonValue::string(eval_gen_expr(*f.generated, obj)));
        }
      }
    }
    w.text = write_json_value(obj);
    updates.push_back(std::move(w));
  }
  db.check_writable();
  BulkWindow window(db, true);
  StatementLogUnit unit(db);
  size_t entries = updates.size();
  for (const Rewrite& w : updates) entries += w.vectors.size();
  if (entries > 1) unit.open();
  std::vector<StagedVector> later;
  for (Rewrite& w : updates) {
    store_document(db, w.slug, w.text);
    for (auto& [field, data] : w.vectors) {
      log_statement_vector(db, StagedVector{w.slug, *field, std::move(data)}, later);
    }
  }
  unit.close();
  window.end();
  store_staged_vectors(db, later);
  return updates.size();
}

}  // namespace

uint64_t apply_update(Database& db, const Pipeline& steps, const Assignments& assignments,
                      int64_t now_ms) {
  std::optional<WalEntry::Update> logical;
  if (db.wal_mode == 1 && db.wal) {
    WalEntry::Update e;
    write_pipeline_json(steps, e.steps_json);
    // Steps nested deeper than the log reader reads back would be skipped at replay: such
    // an update is logged as its payloads instead.
    bool readable = true;
    try {
      (void)parse_pipeline_json(e.steps_json);
    } catch (const std::exception&) {
      readable = false;
    }
    if (readable) {
      JsonValue::Array pairs;
      for (const auto& [field, value] : assignments) {
        JsonValue::Array pair;
        pair.push_back(JsonValue::string(field));
        pair.push_back(value);
        pairs.push_back(JsonValue::array(std::move(pair)));
      }
      e.updates_json = write_json_value(JsonValue::array(std::move(pairs)));
      e.now_ms = now_ms;
      logical = std::move(e);
    }
  }

  std::vector<MatchedDoc> docs = matched_documents(db, steps);
  if (docs.empty()) return 0;
  if (const TableSchema* schema = find_table_schema(db, docs.front().collection)) {
    validate_assignments(*schema, assignments);
  }
  if (!db.replaying) db.check_writable();

  // Every new payload first: nothing is logged or changed before all are known.
  std::vector<std::pair<std::string, std::string>> rendered;
  for (const auto& [field, value] : assignments) rendered.emplace_back(field, write_json_value(value));
  std::string now_text = format_i64(now_ms);
  std::vector<std::string> texts;
  texts.reserve(docs.size());
  for (const MatchedDoc& d : docs) {
    std::string text = d.text;
    for (const auto& [field, value] : rendered) {
      if (std::optional<std::string> next = splice_payload_field(text, field, value)) text = std::move(*next);
    }
    if (std::optional<std::string> next = splice_payload_field(text, "_updated_unix", now_text)) {
      text = std::move(*next);
    }
    texts.push_back(std::move(text));
  }

  if (db.wal) {
    if (logical) {
      db.wal_append(WalEntry{std::move(*logical)});
    } else {
      // One sync for the batch; the flag comes back even when an entry is refused.
      uint8_t bulk = db.bulk;
      db.bulk = 1;
      try {
        StatementLogUnit unit(db);
        if (docs.size() > 1) unit.open();
        for (size_t i = 0; i < docs.size(); ++i) {
          db.wal_append(WalEntry{WalEntry::Put{docs[i].slug, texts[i]}});
        }
        unit.close();
      } catch (...) {
        db.bulk = bulk;
        throw;
      }
      db.bulk = bulk;
      if (!db.bulk) db.sync_wal_or_panic();
    }
  }

  // The memory step of a put keeps "_created_unix" and stamps "_updated_unix" from the
  // clock: pinned to the update's time, so a replay writes the logged time again. It also
  // keeps sorted indexes, membership and spatial metadata in step with the new text.
  bool was_deferring = db.defer_index != 0;
  std::optional<int64_t> clock = db.now_override;
  db.now_override = now_ms;
  db.defer_index = 1;
  try {
    for (size_t i = 0; i < docs.size(); ++i) {
      journal_put(db, docs[i].slug, texts[i]);
      db.apply_put(docs[i].slug, texts[i], parse_json(texts[i]));
    }
  } catch (...) {
    db.now_override = clock;
    db.defer_index = was_deferring;
    throw;
  }
  db.now_override = clock;
  for (const auto& [field, value] : assignments) {
    if (db.gin_indexes.contains(field)) db.deferred_gin.insert(field);
    if (db.bm25_indexes.contains(field)) db.deferred_bm25.insert(field);
  }
  // Inside COMMIT the rebuilds stay queued, and deferral on, for the commit's own flush.
  if (!was_deferring && db.commit_depth == 0) db.flush_deferred_indexes();
  db.notify_listeners();
  return docs.size();
}

uint64_t run_update(Database& db, const Statement::Update& s) {
  bool slow = std::any_of(s.assignments.begin(), s.assignments.end(),
                          [](const auto& a) { return is_vector_value(a.second); });
  if (!slow) {
    slow = std::any_of(s.assignments.begin(), s.assignments.end(),
                       [&](const auto& a) { return is_geo_field(db, a.first); });
  }
  if (!slow) slow = schemas_have_generated_columns(db);
  if (slow) return update_through_put(db, s);
  return apply_update(db, s.steps, s.assignments, system_now_ms());
}

void replay_update(Database& db, const WalEntry::Update& e) {
  Pipeline steps;
  Assignments assignments;
  try {
    steps = parse_pipeline_json(e.steps_json);
    JsonValue pairs = parse_json(e.updates_json);
    if (!pairs.is_array()) return;
    for (const JsonValue& p : pairs.as_array()) {
      if (!p.is_array() || p.as_array().size() != 2 || !p.as_array()[0].is_string()) return;
      assignments.emplace_back(p.as_array()[0].as_string(), p.as_array()[1]);
    }
  } catch (const std::exception&) {
    return;
  }
  apply_update(db, steps, assignments, e.now_ms);
}

}  // namespace qv
