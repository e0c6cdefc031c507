// The batch writer of a multi-row INSERT: every row is checked and rendered first, then the
// whole batch is logged as one run of frames, its payloads written as one batch, and only
// then is memory changed. A refused row leaves nothing behind.
#include <fmt/format.h>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/gin_upkeep.h"
#include "core/gist_index.h"
#include "core/json_members.h"
#include "geo/geojson.h"

namespace qv {

namespace {

std::string_view key_of_slug(std::string_view slug) {
  size_t slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// Only an object member can hold a geometry: the summary is not looked for otherwise.
bool may_hold_geometry(const JsonValue& obj) {
  for (const auto& [key, value] : obj.as_object()) {
    if (value.is_object()) return true;
  }
  return false;
}

struct ApplyRecord {
  uint64_t id = 0;
  std::string collection;
  std::unique_ptr<SpatialMeta> spatial;
};

}  // namespace

uint64_t Database::insert_rows(std::vector<std::pair<std::string, JsonValue>>& rows,
                               const std::function<void()>& before_log) {
  if (rows.empty()) return 0;
  check_writable();
  const int64_t now = now_ms();
  const JsonValue now_value = JsonValue::from_i64(now);

  std::vector<std::string> texts;
  std::vector<ApplyRecord> records;
  texts.reserve(rows.size());
  records.reserve(rows.size());
  // Node id -> row: a repeated key, or two keys sharing a node id, would otherwise be
  // written twice and listed twice among the collection's members.
  absl::flat_hash_map<uint64_t, size_t> row_of_id;
  row_of_id.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& [slug, obj] = rows[i];
    const uint64_t id = seahash(slug);
    auto [seen, fresh] = row_of_id.try_emplace(id, i);
    if (!fresh) {
      const std::string& earlier = rows[seen->second].first;
      if (earlier == slug) {
        throw IoError(IoErrorKind::InvalidInput,
                      fmt::format("key '{}' appears more than once in one INSERT", slug));
      }
      throw IoError(IoErrorKind::AlreadyExists,
                    fmt::format("hash collision: '{}' and existing '{}' both hash to {}", slug,
                                earlier, id));
    }
    NodeRef old = node(id);
    if (old && old->slug != slug) {
      throw IoError(IoErrorKind::AlreadyExists,
                    fmt::format("hash collision: '{}' and existing '{}' both hash to {}", slug,
                                old->slug, id));
    }
    if (!obj.is_object()) throw IoError(IoErrorKind::InvalidData, "payload must be a JSON object");
    JsonValue::Object& members = obj.as_object();

    std::optional<JsonValue> created;
    if (old) {
      if (std::optional<JsonValue> prev = payload_store.read_value(old->payload_offset, old->payload_len);
          prev && prev->is_object()) {
        if (const JsonValue* c = prev->get("_created_unix")) created = *c;
      }
    }
    if (members.find("_id") == nullptr) members.insert_or_assign("_id", JsonValue::string(slug));
    if (members.find("_key") == nullptr) {
      members.insert_or_assign("_key", JsonValue::string(std::string(key_of_slug(slug))));
    }
    if (created) {
      members.insert_or_assign("_created_unix", std::move(*created));
    } else if (members.find("_created_unix") == nullptr) {
      members.insert_or_assign("_created_unix", now_value);
    }
    members.insert_or_assign("_updated_unix", now_value);

    ApplyRecord rec;
    rec.id = id;
    if (const JsonValue* c = members.find("_collection"); c != nullptr && c->is_string()) {
      check_stored_name("collection", c->as_string());
      rec.collection = c->as_string();
    }
    if (may_hold_geometry(obj)) {
      if (std::optional<SpatialMeta> m = compute_spatial_meta(obj)) {
        rec.spatial = std::make_unique<SpatialMeta>(*m);
      }
    }
    texts.push_back(write_json_value(obj));
    records.push_back(std::move(rec));
  }

  if (before_log) before_log();
  if (wal) {
    std::vector<WalEntry> entries;
    entries.reserve(rows.size() + 1);
    // The rows' clock goes first, so that replay stamps them as they are stamped here.
    const bool log_clock = wal->logged_clock != now;
    if (log_clock) entries.push_back(WalEntry{WalEntry::Clock{now}});
    for (size_t i = 0; i < rows.size(); ++i) {
      entries.push_back(WalEntry{WalEntry::Put{rows[i].first, texts[i]}});
    }
    try {
      wal->append_batch(entries);
      if (log_clock) wal->logged_clock = now;
    } catch (const IoError& e) {
      // A refused entry (one above the frame limit) is the caller's error, and nothing was
      // written; a failed write is the disk's.
      if (e.kind() == IoErrorKind::InvalidInput) throw;
      fatal(std::string("quorvel: WAL batch append failed: ") + e.what());
    }
    if (!bulk) sync_wal_or_panic();
  }

  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<PayloadLocation> locations = payload_store.append_batch(views);

  reserve_documents(rows.size());
  absl::flat_hash_set<std::string> touched;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& slug = rows[i].first;
    const JsonValue& obj = rows[i].second;
    ApplyRecord& rec = records[i];
    const uint64_t id = rec.id;
    if (!listeners.empty()) {
      push_unique_string(pending_slugs, slug);
      if (size_t slash = slug.find('/'); slash != std::string::npos) {
        push_unique_string(pending_collections, std::string_view(slug).substr(0, slash));
      }
    }
    NodeRef old = node(id);
    const bool existed = static_cast<bool>(old);
    if (old && !old->collection.empty()) {
      uint64_t h_old = seahash(old->collection);
      if (old->collection != rec.collection) {
        if (auto it = collections.find(h_old); it != collections.end()) it->second.remove(id);
      }
      sorted_index_remove(h_old, id, {old->payload_offset, old->payload_len});
    }
    std::optional<GinUpkeep> gin_upkeep;
    if (!gin_indexes.empty()) gin_upkeep.emplace(*this, id);
    old = nullptr;  // the record is replaced below
    if (!rec.collection.empty()) {
      uint64_t h = seahash(rec.collection);
      MemberList& members = collections[h];
      if (!existed || !members.contains(id)) members.append(id);
      collection_names_by_id.try_emplace(h, rec.collection);
      if (has_sorted_indexes()) sorted_index_add(h, id, obj, existed);
      touched.insert(rec.collection);
    }
    auto [slug_it, slug_new] = slug_ids.try_emplace(absl_view(slug), id);
    if (!slug_new) slug_it->second = id;
    auto [node_it, node_new] = nodes.try_emplace(id);
    Node& node_rec = node_it->second;
    if (node_new || node_rec.collection != rec.collection) note_graph_change();
    if (node_rec.slug != slug) node_rec.slug = slug;
    node_rec.collection = std::move(rec.collection);
    foreign_members.note(id, slug, node_rec.collection);
    node_rec.spatial_meta = std::move(rec.spatial);
    node_rec.payload_offset = locations[i].offset;
    node_rec.payload_len = locations[i].length;
    // The rows are complete, "_id" and "_key" included, as they are stored.
    if (gist_index_built) gist_index_enter(*this, id, obj);
    if (gin_upkeep) gin_upkeep->apply(*this, &obj);
    if (spatial_grid) {
      spatial_grid->remove(id);
      if (node_rec.spatial_meta) {
        spatial_grid->insert(id, *node_rec.spatial_meta);
        spatial_grid->store_entry(id, *node_rec.spatial_meta);
      }
    }
  }

  // BM25 and search indexes are rebuilt per field or collection, not fed per document; the
  // GIN stores were edited row by row above.
  if (!bm25_indexes.empty() || !gin_indexes.empty() || !schemas.empty()) {
    for (const auto& [field, index] : bm25_indexes) deferred_bm25.insert(field);
    for (const std::string& collection : touched) {
      auto it = schemas.find(collection);
      if (it == schemas.end()) continue;
      // A declared GIN field without a store yet gets one, as a put of it would.
      for (const std::string& field : it->second.indexes.fulltext) {
        if (!gin_indexes.contains(field)) deferred_gin.insert(field);
      }
      if (!it->second.indexes.search.empty()) deferred_search.insert(collection);
    }
    if (!defer_index) flush_deferred_indexes();
  }
  if (!bulk) after_write();
  return rows.size();
}

}  // namespace qv
