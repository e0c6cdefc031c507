// Document put: the one write path for documents, and its memory step.
#include <fmt/format.h>

#include <array>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "core/json_members.h"

namespace qv {

namespace {

constexpr std::string_view kCollectionKey = "_collection";

// A GIN index a put must bring up to date: the field, and the document's text for it.
struct GinWorkItem {
  std::string field;
  std::optional<std::string> text;
};

std::string_view collection_prefix(std::string_view slug, bool* has_slash) {
  size_t slash = slug.find('/');
  *has_slash = slash != std::string_view::npos;
  return *has_slash ? slug.substr(0, slash) : slug;
}

std::string_view key_of_slug(std::string_view slug) {
  size_t slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// The previous version's "_created_unix" when it is an integer that fits i64.
std::optional<int64_t> previous_created(const PayloadStore& store, const Node& old) {
  std::optional<std::string> text = payload_json(store, old.payload_offset, old.payload_len);
  if (!text) return std::nullopt;
  std::optional<std::string_view> raw = find_top_level_member(*text, "_created_unix");
  if (!raw) return std::nullopt;
  try {
    JsonValue v = parse_json(*raw);
    return v.as_i64();
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

uint64_t Database::put(std::string_view slug, std::string_view text) {
  JsonValue v = parse_json(text);
  // Logged before the memory step, so that a refused document is refused again by replay.
  wal_append(WalEntry{WalEntry::Put{std::string(slug), std::string(text)}});
  uint64_t id = seahash(slug);
  bool existed = nodes.contains(id);

  std::vector<GinWorkItem> gin_work;
  if (!schemas.empty()) {
    const JsonValue* coll = v.get(kCollectionKey);
    if (coll != nullptr && coll->is_string()) {
      uint64_t h = seahash(coll->as_string());
      for (const auto& [name, schema] : schemas) {
        if (seahash(schema.collection) != h) continue;
        for (const std::string& field : schema.indexes.fulltext) {
          const JsonValue* fv = v.get(field);
          gin_work.push_back({field, fv != nullptr && fv->is_string()
                                         ? std::optional<std::string>(fv->as_string())
                                         : std::nullopt});
        }
      }
    }
  }

  apply_put(slug, text, std::move(v));

  for (GinWorkItem& item : gin_work) {
    if (defer_index) {
      deferred_gin.insert(item.field);
    } else if (existed) {
      rebuild_gin_index(item.field);
    } else if (item.text) {
      // seam: a new document joins an existing GIN index incrementally (its trigrams'
      // FNV-1a term ids get its document number); without the index, the field is built
      // from all documents. No GIN index can exist yet, so the build is the path.
      rebuild_gin_index(item.field);
    }
  }
  after_write();
  return id;
}

uint64_t Database::apply_put(std::string_view slug, std::string_view text, JsonValue v) {
  if (!listeners.empty()) {
    push_unique_string(pending_slugs, slug);
    bool has_slash = false;
    std::string_view prefix = collection_prefix(slug, &has_slash);
    if (has_slash) push_unique_string(pending_collections, prefix);
  }
  uint64_t id = seahash(slug);
  int64_t now = now_ms();

  if (!v.is_object()) throw JsonError("payload must be a JSON object");
  NodeRef old = node(id);
  if (old != nullptr && old->slug != slug) {
    throw JsonError(
        fmt::format("hash collision: '{}' and existing '{}' both hash to {}; refusing to overwrite "
                    "(rename one key)",
                    slug, old->slug, id));
  }

  // The system keys, spliced into the caller's text among its top-level members.
  std::string now_text = format_i64(now);
  std::string created_text;
  std::string id_text;
  std::string key_text;
  std::array<MemberEdit, 4> edits;
  size_t n_edits = 0;
  edits[n_edits++] = {"_updated_unix", now_text};
  if (v.get("_created_unix") == nullptr) {
    std::optional<int64_t> prev;
    if (old != nullptr) prev = previous_created(payload_store, *old);
    created_text = prev ? format_i64(*prev) : now_text;
    edits[n_edits++] = {"_created_unix", created_text};
  }
  if (v.get("_id") == nullptr) {
    write_json_string(slug, id_text);
    edits[n_edits++] = {"_id", id_text};
  }
  if (v.get("_key") == nullptr) {
    write_json_string(key_of_slug(slug), key_text);
    edits[n_edits++] = {"_key", key_text};
  }
  std::optional<std::string> stored =
      set_top_level_members(text, std::span<const MemberEdit>(edits.data(), n_edits));

  // seam: compute_spatial_meta of v arrives with the geospatial layer.
  std::unique_ptr<SpatialMeta> spatial;

  if (old != nullptr && !old->collection.empty()) {
    uint64_t h_old = seahash(old->collection);
    auto it = collections.find(h_old);
    if (it != collections.end()) it->second.remove(id);
    sorted_index_remove(h_old, id, {old->payload_offset, old->payload_len});
  }

  std::string collection;
  const JsonValue* coll = v.get(kCollectionKey);
  if (coll != nullptr && coll->is_string()) {
    collection = coll->as_string();
    uint64_t h = seahash(collection);
    MemberList& members = collections[h];
    if (old == nullptr || !members.contains(id)) members.append(id);
    collection_names_by_id.try_emplace(h, collection);
    sorted_index_add(h, id, v, old != nullptr);
  }

  // seam: the BM25 fields of the document (members of bm25_indexes whose value in v is a
  // string) are noted here and rebuilt or deferred below once BM25 indexes exist.

  PayloadLocation loc = payload_store.append(stored ? std::string_view(*stored) : text);
  old = nullptr;  // the record is replaced below

  auto [slug_it, slug_new] = slug_ids.try_emplace(absl_view(slug), id);
  if (!slug_new) slug_it->second = id;
  Node& rec = nodes[id];
  if (rec.slug != slug) rec.slug.assign(slug);
  rec.collection = std::move(collection);
  rec.spatial_meta = std::move(spatial);
  rec.payload_offset = loc.offset;
  rec.payload_len = loc.length;

  // seam: the spatial grid drops the id and re-enters it with its new SpatialMeta.

  if (!replaying) update_search_index(rec.collection);
  return id;
}

void Database::update_search_index(std::string_view collection) {
  if (collection.empty() || schemas.empty()) return;
  auto it = schemas.find(absl_view(collection));
  if (it == schemas.end() || it->second.indexes.search.empty()) return;
  if (defer_index) {
    deferred_search.emplace(absl_view(collection));
  } else {
    refresh_search_index(collection);
  }
}

void Database::refresh_search_index(std::string_view collection) {
  auto it = schemas.find(absl_view(collection));
  if (it == schemas.end()) return;
  std::vector<std::vector<std::string>> groups = it->second.indexes.search;
  for (const std::vector<std::string>& fields : groups) build_search_index(collection, fields);
}

}  // namespace qv
