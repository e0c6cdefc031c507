// Upkeep of the sorted field indexes by document writes, their build, and the index
// build versions recorded in table schemas.
#include <algorithm>

#include "common/seahash.h"
#include "core/database.h"

namespace qv {

void Database::index_sorted_fields(std::string_view collection, std::string_view field) {
  uint64_t h = seahash(collection);
  SortedIndex index;
  std::optional<std::vector<uint64_t>> members = collection_members(h);
  if (members) {
    for (uint64_t id : *members) {
      std::optional<PayloadLocation> loc = payload_location(id);
      if (!loc) continue;
      std::optional<JsonValue> doc = payload_store.read_value(loc->offset, loc->length);
      if (!doc) continue;
      std::optional<IndexKey> key = index_key_of(*doc, field);
      if (!key) continue;
      index[std::move(*key)].push_back(id);
    }
  }
  SortedIndexId id{h, std::string(field)};
  field_index_files.erase(id);
  btree_indexes.insert_or_assign(std::move(id), std::move(index));
  set_index_build_version("btree", field, 1);
}

void Database::adopt_field_index_files(uint64_t collection_id) {
  for (auto it = field_index_files.begin(); it != field_index_files.end();) {
    if (it->first.first != collection_id) {
      ++it;
      continue;
    }
    btree_indexes.insert_or_assign(it->first, sorted_index_from_file(it->second));
    field_index_files.erase(it++);
  }
}

void Database::sorted_index_remove(uint64_t collection_id, uint64_t id, PayloadLocation location) {
  if (!field_index_files.empty()) adopt_field_index_files(collection_id);
  if (btree_indexes.empty()) return;
  bool any = std::any_of(btree_indexes.begin(), btree_indexes.end(),
                         [&](const auto& e) { return e.first.first == collection_id; });
  if (!any) return;
  // An unreadable payload counts as null: every field's key is then Null.
  JsonValue doc = payload_store.read_value(location.offset, location.length).value_or(JsonValue());
  for (auto& [index_id, index] : btree_indexes) {
    if (index_id.first != collection_id) continue;
    std::optional<IndexKey> key = index_key_of(doc, index_id.second);
    if (!key) continue;
    auto it = index.find(*key);
    if (it == index.end()) continue;
    size_t removed = std::erase(it->second, id);
    if (it->second.empty()) index.erase(it);
    index.note_edit(-static_cast<int64_t>(removed));
  }
}

void Database::sorted_index_add(uint64_t collection_id, uint64_t id, const JsonValue& doc,
                                bool existed) {
  if (!field_index_files.empty()) adopt_field_index_files(collection_id);
  for (auto& [index_id, index] : btree_indexes) {
    if (index_id.first != collection_id) continue;
    std::optional<IndexKey> key = index_key_of(doc, index_id.second);
    if (!key) continue;
    std::vector<uint64_t>& ids = index[std::move(*key)];
    if (existed && std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
    index.note_edit(1);
  }
}

void Database::set_index_build_version(std::string_view kind, std::string_view field,
                                       uint32_t version) {
  std::vector<std::string> IndexHint::*list = nullptr;
  if (kind == "gin") {
    list = &IndexHint::fulltext;
  } else if (kind == "bm25") {
    list = &IndexHint::bm25;
  } else if (kind == "btree") {
    list = &IndexHint::range;
  } else {
    return;
  }
  std::string entry = std::string(kind) + ":" + std::string(field);
  for (auto& [name, schema] : schemas) {
    const std::vector<std::string>& fields = schema.indexes.*list;
    if (std::find(fields.begin(), fields.end(), field) != fields.end()) {
      schema.indexes.build_versions.insert_or_assign(entry, version);
    }
  }
}

}  // namespace qv
