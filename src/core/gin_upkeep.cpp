#include "core/gin_upkeep.h"

#include <algorithm>

#include "core/database.h"

namespace qv {

GinUpkeep::GinUpkeep(const Database& db, uint64_t id) : id_(id) {
  if (db.gin_indexes.empty()) return;
  note(db, db.payload_location(id));
}

GinUpkeep::GinUpkeep(const Database& db, uint64_t id, PayloadLocation at) : id_(id) {
  if (db.gin_indexes.empty()) return;
  note(db, at);
}

void GinUpkeep::note(const Database& db, std::optional<PayloadLocation> at) {
  before_.reserve(db.gin_indexes.size());
  for (const auto& [field, store] : db.gin_indexes) {
    if (db.deferred_gin.contains(field)) continue;
    before_.emplace_back(field, at ? stored_field_text(db.payload_store, id_, *at, field)
                                   : std::nullopt);
  }
}

template <class NowOf>
void GinUpkeep::update(Database& db, NowOf&& now_of) {
  for (const auto& [field, old_text] : before_) {
    auto it = db.gin_indexes.find(field);
    if (it == db.gin_indexes.end() || db.deferred_gin.contains(field)) continue;
    std::optional<std::string_view> now = now_of(field);
    if (now == old_text) continue;
    it->second.replace_document(id_, old_text, now);
  }
}

void GinUpkeep::apply(Database& db, const JsonValue* doc) {
  update(db, [&](const std::string& field) -> std::optional<std::string_view> {
    const JsonValue* v = doc != nullptr ? doc->get(field) : nullptr;
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  });
}

void GinUpkeep::apply_stored(Database& db) {
  std::optional<PayloadLocation> at = db.payload_location(id_);
  std::optional<std::string> text;
  update(db, [&](const std::string& field) -> std::optional<std::string_view> {
    text = at ? stored_field_text(db.payload_store, id_, *at, field) : std::nullopt;
    return text;
  });
}

GinBatchBuild::GinBatchBuild(const Database& db, size_t documents) {
  if (!db.defer_index || db.replaying || db.schemas.empty() || db.document_count() != 0) return;
  for (const auto& [name, schema] : db.schemas) {
    for (const std::string& field : schema.indexes.fulltext) {
      // A system key is spliced into the stored text by put, not read from the caller's
      // value: its store is left to the rebuild from the payloads.
      if (field.empty() || field.front() == '_') continue;
      if (db.gin_indexes.contains(field) || db.deferred_gin.contains(field)) continue;
      if (std::any_of(builds_.begin(), builds_.end(),
                      [&](const auto& b) { return b.first == field; })) {
        continue;
      }
      GinStoreBuilder& b = builds_.emplace_back(field, GinStoreBuilder(field)).second;
      b.reserve(documents);
    }
  }
}

void GinBatchBuild::note(uint64_t id, bool existed, const JsonValue& doc) {
  if (existed) {
    // The database was empty: an earlier put of this batch stored the id, and its text
    // would have to come out of a build that only adds.
    builds_.clear();
    return;
  }
  for (auto& [field, builder] : builds_) {
    const JsonValue* v = doc.get(field);
    if (v != nullptr && v->is_string()) builder.add(id, v->as_string());
  }
}

void GinBatchBuild::finish(Database& db) {
  for (auto& [field, builder] : builds_) {
    // No put of the batch asked for the store (none had a text for it), or something else
    // already made one: the build is not wanted.
    if (!db.deferred_gin.contains(field) || db.gin_indexes.contains(field)) continue;
    db.gin_indexes.insert_or_assign(field, std::move(builder).finish());
    db.set_index_build_version("gin", field, kGinBuildVersion);
    db.deferred_gin.erase(field);
  }
  builds_.clear();
}

}  // namespace qv
