/*
 * Edits the text stores around one write by comparing a document's texts before and after it. The
 * constructor must run while the old payload can still be read, and one of the apply calls after
 * the write. Both hand update a function that gives the new text, from the caller's value or from
 * the stored payload.
 */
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
    // A document with no location still gets an entry, without a text, so that update can add its
    // first one.
    before_.emplace_back(field, at ? stored_field_text(db.payload_store, id_, *at, field)
                                   : std::nullopt);
  }
}

template <class NowOf>
void GinUpkeep::update(Database& db, NowOf&& now_of) {
  for (const auto& [field, old_text] : before_) {
    auto it = db.gin_indexes.find(field);
    // The stores are looked up again, since one may have gone or been deferred after the note.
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
  if (at && payload_is_damaged(db.payload_store, at->offset, at->length)) {
    // The stored version fails its check: a store that took it for one without a text would
    // let LIKE skip it. Each store is built again, which leaves it unbuilt over the damage.
    for (const auto& [field, old_text] : before_) db.rebuild_gin_index(field);
    return;
  }
  // Declared outside the lambda because the returned view points into it: the text must last until
  // update has used it, and the next field overwrites it.
  std::optional<std::string> text;
  update(db, [&](const std::string& field) -> std::optional<std::string_view> {
    text = at ? stored_field_text(db.payload_store, id_, *at, field) : std::nullopt;
    return text;
  });
}

}  // namespace qv
