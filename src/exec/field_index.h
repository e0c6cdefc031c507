// The executor's view of the sorted field indexes of a (collection, field): the in-memory
// index the core keeps current, else the mapped "fieldidx_" file a paged open attached.
// Filters, sorts, the collection planners, grouping and EXPLAIN read indexes only through
// here, and all of them order keys the same way (Null < Bool < Number < Str).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "core/index_key.h"
#include "core/sorted_index.h"
#include "storage/fieldstore.h"

namespace qv {

class Database;

// Which index answers a (collection, field): in-memory first, then the file; or none.
struct FieldIndexRef {
  const SortedIndex* sorted = nullptr;
  const FieldIndexFile* file = nullptr;
  explicit operator bool() const { return sorted != nullptr || file != nullptr; }
};

FieldIndexRef field_index(const Database& db, uint64_t collection_id, std::string_view field);
bool has_field_index(const Database& db, uint64_t collection_id, std::string_view field);
// The index of each named field that has one, in the names' order; a result shorter than
// the list means some field has none.
std::vector<FieldIndexRef> collect_field_indexes(std::span<const std::string> names,
                                                 const Database& db, uint64_t collection_id);

using IndexEntry = std::pair<IndexKey, std::vector<uint64_t>>;

// Every (key, ids) entry, ascending, or descending when the flag is set.
std::vector<IndexEntry> field_store_values(const FieldIndexRef& index, bool descending);
// Walks the entries in key order without copying the in-memory lists; `visit(key, ids)`
// returns false to stop the walk.
template <class F>
void walk_field_index(const FieldIndexRef& index, bool descending, F&& visit);
// The ids filed under exactly `key`; none when the key is absent.
std::optional<std::vector<uint64_t>> index_lookup_ids(const FieldIndexRef& index,
                                                      const IndexKey& key);
// The ids of every key within the bounds, concatenated in ascending key order.
std::vector<uint64_t> index_range_ids(const FieldIndexRef& index, const KeyBound& lo,
                                      const KeyBound& hi);
// How many ids the index files in all.
uint64_t index_id_count(const FieldIndexRef& index);

// The key of a value: null, boolean, number (as f64), string; none for arrays and objects.
std::optional<IndexKey> index_key_of(const JsonValue& value);
// The value of a key: a Number key gives a float (null when not finite).
JsonValue json_from_index_key(const IndexKey& key);

// ---- implementation of the template ----

template <class F>
void walk_field_index(const FieldIndexRef& index, bool descending, F&& visit) {
  if (index.sorted != nullptr) {
    if (descending) {
      for (auto it = index.sorted->rbegin(); it != index.sorted->rend(); ++it) {
        if (!visit(it->first, it->second)) return;
      }
    } else {
      for (const auto& [key, ids] : *index.sorted) {
        if (!visit(key, ids)) return;
      }
    }
    return;
  }
  if (index.file == nullptr) return;
  // Entry by entry: a walk that stops after a few keys reads only those.
  const uint64_t n = index.file->count();
  for (uint64_t k = 0; k < n; ++k) {
    const FieldIndexEntry e = index.file->entry(descending ? n - 1 - k : k);
    if (!visit(index_key_from_file(e.first), e.second)) return;
  }
}

}  // namespace qv
