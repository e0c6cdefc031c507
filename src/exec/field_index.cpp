/*
 * Finds the sorted index of a collection's field and reads it the same way whether it lives in
 * memory or in a mapped file. field_index produces a reference to one of the two, and the lookup,
 * range and count functions test the in-memory pointer first. An empty reference yields an empty
 * or zero answer, not an error. Keys and bounds are converted to the file's own form only on the
 * file path.
 */
#include "exec/field_index.h"

#include <cmath>

#include "core/database.h"

namespace qv {

FieldIndexRef field_index(const Database& db, uint64_t collection_id, std::string_view field) {
  FieldIndexRef ref;
  SortedIndexId id(collection_id, std::string(field));
  if (auto it = db.btree_indexes.find(id); it != db.btree_indexes.end()) {
    // The reference owns nothing and points into the database's own maps, so it must not be kept
    // across a change to them.
    ref.sorted = &it->second;
  } else if (auto f = db.field_index_files.find(id); f != db.field_index_files.end()) {
    ref.file = &f->second;
  }
  return ref;
}

std::vector<FieldIndexRef> collect_field_indexes(std::span<const std::string> names,
                                                 const Database& db, uint64_t collection_id) {
  std::vector<FieldIndexRef> out;
  for (const std::string& name : names) {
    // Fields without an index leave no gap. For names a, b, c with only a and c indexed, the
    // second result belongs to c, so positions cannot be matched to names unless the sizes agree.
    if (FieldIndexRef ref = field_index(db, collection_id, name)) out.push_back(ref);
  }
  return out;
}

bool has_field_index(const Database& db, uint64_t collection_id, std::string_view field) {
  return static_cast<bool>(field_index(db, collection_id, field));
}

std::vector<IndexEntry> field_store_values(const FieldIndexRef& index, bool descending) {
  std::vector<IndexEntry> out;
  // The visitor always returns true, so the walk runs to the end and every id list is copied.
  walk_field_index(index, descending, [&](const IndexKey& key, const std::vector<uint64_t>& ids) {
    out.emplace_back(key, ids);
    return true;
  });
  return out;
}

std::optional<std::vector<uint64_t>> index_lookup_ids(const FieldIndexRef& index,
                                                      const IndexKey& key) {
  if (index.sorted != nullptr) {
    auto it = index.sorted->find(key);
    if (it == index.sorted->end()) return std::nullopt;
    return it->second;
  }
  if (index.file != nullptr) return index.file->lookup(file_key_of(key));
  return std::nullopt;
}

std::vector<uint64_t> index_range_ids(const FieldIndexRef& index, const KeyBound& lo,
                                      const KeyBound& hi) {
  if (index.sorted != nullptr) return sorted_index_range_ids(*index.sorted, lo, hi);
  if (index.file != nullptr) return index.file->range(file_bound_of(lo), file_bound_of(hi));
  return {};
}

uint64_t index_id_count(const FieldIndexRef& index) {
  if (index.sorted != nullptr) return index.sorted->id_count();
  return index.file != nullptr ? index.file->id_count() : 0;
}

std::optional<IndexKey> index_key_of(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::Null:
      return IndexKey::null();
    case JsonValue::Type::Bool:
      return IndexKey::boolean(value.as_bool());
    case JsonValue::Type::Number:
      // Integers beyond 2^53 can share a key: 9007199254740992 and 9007199254740993 become the
      // same double.
      return IndexKey::number(value.as_f64());
    case JsonValue::Type::String:
      return IndexKey::str(value.as_string());
    case JsonValue::Type::Array:
    case JsonValue::Type::Object:
      break;
  }
  return std::nullopt;
}

JsonValue json_from_index_key(const IndexKey& key) {
  switch (key.kind()) {
    case IndexKey::Kind::Null:
      return JsonValue();
    case IndexKey::Kind::Bool:
      return JsonValue::boolean(key.as_bool());
    case IndexKey::Kind::Number:
      // JSON has no way to write infinity or NaN, so such a key cannot become a number.
      if (!std::isfinite(key.as_number())) return JsonValue();
      return JsonValue::from_f64(key.as_number());
    case IndexKey::Kind::Str:
      return JsonValue::string(key.as_str());
  }
  return JsonValue();
}

}  // namespace qv
