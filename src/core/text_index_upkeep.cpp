// The text indexes (GIN trigrams, BM25, typo-tolerant search) that document writes keep
// current. The core decides when they are rebuilt; the text layer builds them.
//
// Every rebuild visits every document the database serves, the paged topology's included:
// an index that missed the file-only documents would drop them from every text query.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/gin_upkeep.h"
#include "core/list_routines.h"
#include "core/json_members.h"

namespace qv {

namespace {

// Each name once, in the catalog's order of first sight.
std::vector<std::string> declared_fields(const Database& db,
                                         std::vector<std::string> IndexHint::*list) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  for (const auto& [name, schema] : db.schemas) {
    for (const std::string& f : schema.indexes.*list) {
      if (seen.insert(f).second) out.push_back(f);
    }
  }
  return out;
}

bool any_table_declares(const Database& db, std::vector<std::string> IndexHint::*list,
                        std::string_view field) {
  for (const auto& [name, schema] : db.schemas) {
    if (string_list_contains(field, schema.indexes.*list)) return true;
  }
  return false;
}

// The field's text in the document at `at`, for a build that must not leave a document out:
// a payload that fails its check (or a JSON record that is not an object) throws as its own
// read does.
std::optional<std::string> checked_field_text(const Database& db, uint64_t id,
                                              PayloadLocation at, std::string_view field) {
  // A JSON record answers from its member's text alone; other records are decoded whole.
  if (std::optional<std::string_view> text =
          payload_json_in_place(db.payload_store, at.offset, at.length)) {
    if (text->empty()) return std::nullopt;
    if (!looks_like_object_text(*text)) db.throw_damaged_payload(id);
    std::optional<std::string_view> member = find_top_level_member(*text, field);
    if (!member || member->empty() || member->front() != '"') return std::nullopt;
    JsonValue v;
    try {
      v = parse_json(*member);
    } catch (const JsonError&) {
      db.throw_damaged_payload(id);
    }
    if (!v.is_string()) return std::nullopt;
    return std::string(v.as_string());
  }
  std::optional<JsonValue> doc = db.payload_value(id, at);
  if (!doc) return std::nullopt;
  const JsonValue* v = doc->get(field);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Calls take(id, text) for every document with a string under the field, in all_node_ids
// order; `reading` is the document being read when a read throws.
template <class Take>
void for_each_field_text(const Database& db, std::string_view field, uint64_t& reading,
                         Take&& take) {
  for (uint64_t id : db.all_node_ids()) {
    reading = id;
    std::optional<PayloadLocation> loc = db.payload_location(id);
    if (!loc) continue;
    if (std::optional<std::string> text = checked_field_text(db, id, *loc, field)) {
      take(id, std::move(*text));
    }
  }
}

GinStore gin_store_reading(const Database& db, std::string_view field, uint64_t& reading) {
  std::vector<std::pair<uint64_t, std::string>> texts;
  for_each_field_text(db, field, reading, [&](uint64_t id, std::string text) {
    texts.emplace_back(id, std::move(text));
  });
  std::vector<GinDocument> items;
  items.reserve(texts.size());
  for (const auto& [id, text] : texts) items.emplace_back(id, text);
  return GinStore::build(items, field);
}

Bm25Index bm25_index_reading(const Database& db, std::string_view field, uint64_t& reading) {
  Bm25IndexBuilder builder(field);
  for_each_field_text(db, field, reading,
                      [&](uint64_t id, const std::string& text) { builder.add(id, text); });
  return std::move(builder).finish();
}

std::optional<SearchIndex> search_index_reading(const Database& db, std::string_view collection,
                                                const std::vector<std::string>& fields,
                                                uint64_t& reading) {
  std::optional<std::vector<uint64_t>> members = db.collection_members(seahash(collection));
  if (!members) return std::nullopt;
  return SearchIndex::build(fields, *members, [&](uint64_t id) -> std::optional<JsonValue> {
    reading = id;
    std::optional<JsonValue> v = db.node_payload(id);
    if (v && v->is_null()) return std::nullopt;
    return v;
  });
}

void clear_build_version(Database& db, std::string_view kind, std::string_view field) {
  std::string entry = std::string(kind) + ":" + std::string(field);
  for (auto& [name, schema] : db.schemas) schema.indexes.build_versions.erase(entry);
}

// The open's and the upkeep's BM25 build: installed when whole, else the field is left
// without an index and the refusal noted. The files are the caller's to save.
void build_bm25(Database& db, std::string_view field) {
  uint64_t reading = 0;
  try {
    Bm25Index index = bm25_index_reading(db, field, reading);
    db.bm25_indexes.insert_or_assign(std::string(field), std::move(index));
    db.set_index_build_version("bm25", field, kBm25BuildVersion);
    db.unbuilt_bm25.erase(absl_view(field));
  } catch (const IoError& e) {
    db.bm25_indexes.erase(absl_view(field));
    clear_build_version(db, "bm25", field);
    db.unbuilt_bm25.insert_or_assign(std::string(field),
                                     Database::UnbuiltTextIndex{reading, e.what()});
  }
}

}  // namespace

std::optional<std::string> stored_field_text(const PayloadStore& store, uint64_t id,
                                             PayloadLocation at, std::string_view field) {
  // A JSON record answers from its member's text alone; other records are decoded whole.
  if (std::optional<std::string_view> text =
          payload_json_in_place(store, at.offset, at.length)) {
    std::optional<std::string_view> member = find_top_level_member(*text, field);
    if (!member || member->empty() || member->front() != '"') return std::nullopt;
    try {
      JsonValue v = parse_json(*member);
      if (!v.is_string()) return std::nullopt;
      return std::string(v.as_string());
    } catch (const JsonError&) {
      return std::nullopt;
    }
  }
  std::optional<std::pair<uint64_t, std::string>> hit =
      payload_text_field(store, field, id, at.offset, at.length);
  if (!hit) return std::nullopt;
  return std::move(hit->second);
}

GinStore Database::gin_store_over_documents(std::string_view field) const {
  uint64_t reading = 0;
  return gin_store_reading(*this, field, reading);
}

Bm25Index Database::bm25_index_over_documents(std::string_view field) const {
  uint64_t reading = 0;
  return bm25_index_reading(*this, field, reading);
}

std::optional<SearchIndex> Database::search_index_over_documents(
    std::string_view collection, const std::vector<std::string>& fields) const {
  uint64_t reading = 0;
  return search_index_reading(*this, collection, fields, reading);
}

void Database::install_gin_store(std::string_view field, GinStore store) {
  gin_indexes.insert_or_assign(std::string(field), std::move(store));
  set_index_build_version("gin", field, kGinBuildVersion);
}

void Database::install_bm25_index(std::string_view field, Bm25Index index) {
  bm25_indexes.insert_or_assign(std::string(field), std::move(index));
  set_index_build_version("bm25", field, kBm25BuildVersion);
  unbuilt_bm25.erase(absl_view(field));
  save_bm25_files();
}

void Database::install_search_index(std::string_view collection, SearchIndex index) {
  search_indexes.insert_or_assign(std::string(collection), std::move(index));
  unbuilt_search.erase(absl_view(collection));
}

void Database::rebuild_gin_index(std::string_view field) {
  // Installed even when no document has a text: a store kept from before would still name
  // the documents removed since.
  try {
    install_gin_store(field, gin_store_over_documents(field));
  } catch (const IoError&) {
    // Without its store LIKE reads the documents and refuses the damaged one; a store
    // without that document would answer without it.
    gin_indexes.erase(absl_view(field));
    clear_build_version(*this, "gin", field);
  }
}

void Database::rebuild_bm25_index(std::string_view field) {
  build_bm25(*this, field);
  save_bm25_files();
}

void Database::build_search_index(std::string_view collection,
                                  const std::vector<std::string>& fields) {
  uint64_t reading = 0;
  try {
    std::optional<SearchIndex> index = search_index_reading(*this, collection, fields, reading);
    if (index) install_search_index(collection, std::move(*index));
  } catch (const IoError& e) {
    search_indexes.erase(absl_view(collection));
    unbuilt_search.insert_or_assign(std::string(collection), UnbuiltTextIndex{reading, e.what()});
  }
}

const Bm25Index* Database::bm25_index_for_query(std::string_view field) const {
  if (auto it = bm25_indexes.find(absl_view(field)); it != bm25_indexes.end()) return &it->second;
  if (unbuilt_bm25.empty()) return nullptr;
  auto u = unbuilt_bm25.find(absl_view(field));
  if (u != unbuilt_bm25.end() && any_table_declares(*this, &IndexHint::bm25, field)) {
    throw IoError(IoErrorKind::InvalidData, u->second.refusal);
  }
  return nullptr;
}

const SearchIndex* Database::search_index_for_query(std::string_view collection) const {
  if (auto it = search_indexes.find(absl_view(collection)); it != search_indexes.end()) {
    return &it->second;
  }
  if (unbuilt_search.empty()) return nullptr;
  auto u = unbuilt_search.find(absl_view(collection));
  if (u == unbuilt_search.end()) return nullptr;
  auto schema = schemas.find(absl_view(collection));
  if (schema != schemas.end() && !schema->second.indexes.search.empty()) {
    throw IoError(IoErrorKind::InvalidData, u->second.refusal);
  }
  return nullptr;
}

void Database::retry_unbuilt_text_indexes(uint64_t id) {
  std::vector<std::string> bm25;
  for (const auto& [field, u] : unbuilt_bm25) {
    if (u.document == id) bm25.push_back(field);
  }
  std::vector<std::string> search;
  for (const auto& [collection, u] : unbuilt_search) {
    if (u.document == id) search.push_back(collection);
  }
  if (defer_index) {
    deferred_bm25.insert(bm25.begin(), bm25.end());
  } else if (!bm25.empty()) {
    rebuild_bm25_indexes(std::move(bm25));
  }
  for (const std::string& collection : search) update_search_index(collection);
}

void Database::rebuild_gin_indexes() {
  for (const std::string& f : declared_fields(*this, &IndexHint::fulltext)) rebuild_gin_index(f);
}

void Database::rebuild_bm25_indexes() {
  rebuild_bm25_indexes(declared_fields(*this, &IndexHint::bm25));
}

void Database::rebuild_bm25_indexes(std::vector<std::string> fields) {
  // A commit per field would write file sets that lack the fields not yet rebuilt, and in
  // an order that varies from run to run; one commit after all of them writes the same
  // steps every time.
  std::sort(fields.begin(), fields.end());
  for (const std::string& f : fields) build_bm25(*this, f);
  if (!fields.empty()) save_bm25_files();
}

void Database::rebuild_search_indexes() {
  for (const auto& [collection, fields] : collect_search_declarations(schemas)) {
    build_search_index(collection, fields);
  }
}

void Database::build_gin_index_for_table(std::string_view field) {
  // A store serves the LIKE step over any set of documents, so while some table still
  // declares the field it keeps covering every document, not only that table's.
  if (any_table_declares(*this, &IndexHint::fulltext, field)) {
    rebuild_gin_index(field);
  } else {
    gin_indexes.erase(std::string(field));
  }
}

void Database::build_bm25_index_for_table(std::string_view field) {
  // Puts index a document under any field with an index, whatever its collection; the
  // rebuild covers the same set, so the scores do not depend on the history.
  if (any_table_declares(*this, &IndexHint::bm25, field)) {
    build_bm25(*this, field);
  } else {
    bm25_indexes.erase(std::string(field));
    unbuilt_bm25.erase(absl_view(field));
  }
  save_bm25_files();
}

void Database::save_bm25_files() {
  if (!dir || read_only || !bm25_files_saver) return;
  if (commit_depth != 0) {
    bm25_files_stale = 1;
    return;
  }
  bm25_files_stale = 0;
  try {
    bm25_files_saver(*this);
  } catch (const IoError&) {
    // The indexes in memory stay valid; the files keep the last committed set, and an open
    // that finds documents changed since rebuilds rather than loads.
  }
}

std::vector<std::pair<uint64_t, double>> Database::bm25_search(std::string_view field,
                                                               std::string_view query,
                                                               uint64_t top_k) const {
  std::vector<std::pair<uint64_t, double>> out;
  if (top_k == 0) return out;
  const Bm25Index* index = bm25_index_for_query(field);
  if (index == nullptr) return out;
  // Removed documents leave the ranking before the cut, so top_k stays full while the
  // index ranks enough documents that exist.
  const std::vector<Bm25Hit> hits =
      index->search_top(query, top_k, [this](uint64_t id) { return has_node(id); });
  out.reserve(hits.size());
  for (const Bm25Hit& hit : hits) out.emplace_back(hit.doc_id, hit.score);
  return out;
}

}  // namespace qv
