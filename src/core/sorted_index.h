// Sorted field indexes: for one field of one collection, the documents holding each key,
// in key order. Queries answer equality, range filters and ordered walks from them; every
// put and removal keeps them current.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/index_key.h"
#include "storage/fieldstore.h"

namespace qv {

// Key -> node ids, ids in the order they were added.
using SortedIndex = absl::btree_map<IndexKey, std::vector<uint64_t>>;

// (collection id, field name).
using SortedIndexId = std::pair<uint64_t, std::string>;
using SortedIndexMap = absl::flat_hash_map<SortedIndexId, SortedIndex>;

// One end of a key range.
struct KeyBound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  IndexKey key;

  static KeyBound unbounded() { return {}; }
  static KeyBound included(IndexKey k) { return {Kind::Included, std::move(k)}; }
  static KeyBound excluded(IndexKey k) { return {Kind::Excluded, std::move(k)}; }
};

// The id lists of the keys within [lo, hi], concatenated in ascending key order. An
// empty or inverted range gives nothing.
std::vector<uint64_t> sorted_index_range_ids(const SortedIndex& index, const KeyBound& lo,
                                             const KeyBound& hi);

// The key of the index files and the in-memory key are ordered alike; these convert.
IndexKey index_key_from_file(const FieldIndexKey& key);
FieldIndexKey file_key_of(const IndexKey& key);
FieldIndexBound file_bound_of(const KeyBound& bound);

// The in-memory index holding a file's entries.
SortedIndex sorted_index_from_file(const FieldIndexFile& file);

}  // namespace qv
