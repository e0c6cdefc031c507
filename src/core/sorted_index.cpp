// Upkeep of the sorted field indexes by document writes, their build, and the index
// build versions recorded in table schemas.
#include <algorithm>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/database.h"

namespace qv {

// The build finishes before anything is installed, so an exception from it leaves the present
// index and its recorded version untouched.
void Database::index_sorted_fields(std::string_view collection, std::string_view field) {
  install_sorted_index(collection, field, build_sorted_index(collection, field));
}

// Ids are appended in the order collection_members() lists them, so each key's list follows that
// order. An unknown collection gives an empty index, and documents without a location, a payload
// or a key for the field are passed over.
SortedIndex Database::build_sorted_index(std::string_view collection,
                                         std::string_view field) const {
  SortedIndex index;
  std::optional<std::vector<uint64_t>> members = collection_members(seahash(collection));
  if (!members) return index;
  for (uint64_t id : *members) {
    std::optional<PayloadLocation> loc = payload_location(id);
    if (!loc) continue;
    // A document that does not decode is refused, not left out of the index: the index
    // would answer without it.
    std::optional<JsonValue> doc = payload_value(id, *loc);
    if (!doc) continue;
    std::optional<IndexKey> key = index_key_of(*doc, field);
    if (!key) continue;
    // No note_edit() is needed, since a new index holds no count or order facts that could go
    // stale.
    index[std::move(*key)].push_back(id);
  }
  return index;
}

void Database::install_sorted_index(std::string_view collection, std::string_view field,
                                    SortedIndex index) {
  SortedIndexId id{seahash(collection), std::string(field)};
  // A file entry left behind would later be loaded by adopt_field_index_files() and overwrite the
  // index installed here. It goes first because `id` is moved from on the next line.
  field_index_files.erase(id);
  btree_indexes.insert_or_assign(std::move(id), std::move(index));
  set_index_build_version("btree", field, 1);
}

namespace {

// The field's index gone, and its build version with it so that the next open builds it.
void drop_sorted_index(Database& db, uint64_t collection_id, std::string_view collection,
                       const std::string& field) {
  SortedIndexId id{collection_id, field};
  db.btree_indexes.erase(id);
  db.field_index_files.erase(id);
  if (auto it = db.schemas.find(absl_view(collection)); it != db.schemas.end()) {
    it->second.indexes.build_versions.erase("btree:" + field);
  }
}

}  // namespace

// Only an IoError turns into false; other exceptions pass through. On failure an index that
// existed before is dropped as well, so queries do not go on using one that could not be rebuilt.
bool Database::try_index_sorted_fields(std::string_view collection, std::string_view field) {
  try {
    index_sorted_fields(collection, field);
    return true;
  } catch (const IoError&) {
  }
  drop_sorted_index(*this, seahash(collection), collection, std::string(field));
  return false;
}

// Reads the stored document back and files it under its keys. If it cannot be read, its keys are
// unknown, so all sorted indexes of the collection are given up rather than kept without this
// document.
void Database::sorted_index_add_stored(uint64_t collection_id, uint64_t id,
                                       PayloadLocation location) {
  if (!has_sorted_indexes()) return;
  std::optional<JsonValue> doc;
  try {
    doc = payload_value(id, location);
  } catch (const IoError&) {
    std::string collection(collection_name(collection_id).value_or(""));
    // The names are gathered first because drop_sorted_index() erases from both maps, which must
    // not happen while they are being iterated.
    std::vector<std::string> fields;
    for (const auto& [key, index] : btree_indexes) {
      if (key.first == collection_id) fields.push_back(key.second);
    }
    for (const auto& [key, file] : field_index_files) {
      if (key.first == collection_id) fields.push_back(key.second);
    }
    for (const std::string& f : fields) drop_sorted_index(*this, collection_id, collection, f);
    return;
  }
  if (doc) sorted_index_add(collection_id, id, *doc, true);
}

// Loads the collection's file-backed indexes into memory, where they can be edited. Both
// sorted_index_remove() and sorted_index_add() do this before their edits, as they change only
// btree_indexes.
void Database::adopt_field_index_files(uint64_t collection_id) {
  for (auto it = field_index_files.begin(); it != field_index_files.end();) {
    if (it->first.first != collection_id) {
      ++it;
      continue;
    }
    btree_indexes.insert_or_assign(it->first, sorted_index_from_file(it->second));
    // The iterator steps on before its element is erased; flat_hash_map keeps iterators to other
    // elements valid across an erase.
    field_index_files.erase(it++);
  }
}

// The payload at `location` must still be the one the document was indexed with, because the keys
// to clean up are derived from it. A key or id that is not found is simply passed over.
void Database::sorted_index_remove(uint64_t collection_id, uint64_t id, PayloadLocation location) {
  if (!field_index_files.empty()) adopt_field_index_files(collection_id);
  if (btree_indexes.empty()) return;
  bool any = std::any_of(btree_indexes.begin(), btree_indexes.end(),
                         [&](const auto& e) { return e.first.first == collection_id; });
  // Leaving here spares reading the payload when the collection has no sorted index.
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
    // No empty list stays behind, so a key is present only while some document holds it. The
    // note_edit() that follows also forgets remembered list addresses, which this erase may have
    // made invalid.
    if (it->second.empty()) index.erase(it);
    index.note_edit(-static_cast<int64_t>(removed));
  }
}

// `existed` says the id may already be filed: the list is then searched so that the id is not
// added twice. That search is linear in the list's length, and it is skipped when `existed` is
// false.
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

// Picks the schema list that belongs to the kind, then records the version under an entry such as
// "btree:age" wherever that list names the field. Other kinds change nothing.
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
