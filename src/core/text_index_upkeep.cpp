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

// (id, text) of every document with a string under the field.
std::vector<std::pair<uint64_t, std::string>> field_texts(const Database& db,
                                                          std::string_view field) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (uint64_t id : db.all_node_ids()) {
    if (std::optional<std::string> text = db.document_text(id, field)) {
      out.emplace_back(id, std::move(*text));
    }
  }
  return out;
}

void build_bm25(Database& db, std::string_view field) {
  Bm25IndexBuilder builder(field);
  for (uint64_t id : db.all_node_ids()) {
    if (std::optional<std::string> text = db.document_text(id, field)) builder.add(id, *text);
  }
  db.bm25_indexes.insert_or_assign(std::string(field), std::move(builder).finish());
  db.set_index_build_version("bm25", field, kBm25BuildVersion);
}

}  // namespace

std::optional<std::string> Database::document_text(uint64_t id, std::string_view field) const {
  std::optional<PayloadLocation> loc = payload_location(id);
  if (!loc) return std::nullopt;
  return stored_field_text(payload_store, id, *loc, field);
}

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

void Database::rebuild_gin_index(std::string_view field) {
  std::vector<std::pair<uint64_t, std::string>> texts = field_texts(*this, field);
  std::vector<GinDocument> items;
  items.reserve(texts.size());
  for (const auto& [id, text] : texts) items.emplace_back(id, text);
  // Installed even when no document has a text: a store kept from before would still name
  // the documents removed since.
  gin_indexes.insert_or_assign(std::string(field), GinStore::build(items, field));
  set_index_build_version("gin", field, kGinBuildVersion);
}

void Database::rebuild_bm25_index(std::string_view field) {
  build_bm25(*this, field);
  save_bm25_files();
}

void Database::build_search_index(std::string_view collection,
                                  const std::vector<std::string>& fields) {
  std::optional<std::vector<uint64_t>> members = collection_members(seahash(collection));
  if (!members) return;
  SearchIndex index = SearchIndex::build(
      fields, *members, [this](uint64_t id) -> std::optional<JsonValue> {
        std::optional<JsonValue> v = node_payload(id);
        if (v && v->is_null()) return std::nullopt;
        return v;
      });
  search_indexes.insert_or_assign(std::string(collection), std::move(index));
}

void Database::rebuild_gin_indexes() {
  for (const std::string& f : declared_fields(*this, &IndexHint::fulltext)) rebuild_gin_index(f);
}

void Database::rebuild_bm25_indexes() {
  std::vector<std::string> fields = declared_fields(*this, &IndexHint::bm25);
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
  auto it = bm25_indexes.find(absl_view(field));
  if (it == bm25_indexes.end()) return out;
  // Removed documents leave the ranking before the cut, so top_k stays full while the
  // index ranks enough documents that exist.
  const std::vector<Bm25Hit> hits =
      it->second.search_top(query, top_k, [this](uint64_t id) { return has_node(id); });
  out.reserve(hits.size());
  for (const Bm25Hit& hit : hits) out.emplace_back(hit.doc_id, hit.score);
  return out;
}

}  // namespace qv
