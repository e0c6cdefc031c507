// Sorted field indexes: for one field of one collection, the documents holding each key,
// in key order. Queries answer equality, range filters and ordered walks from them; every
// put and removal keeps them current.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/index_key.h"
#include "storage/fieldstore.h"

namespace qv {

// Key -> node ids, ids in the order they were added. Beside the map it remembers two facts
// that queries would otherwise walk the whole index for: how many ids it files, and which of
// its lists are in the collection's member order. Code that changes the lists in place calls
// note_edit() after; a new or copied index starts without facts.
class SortedIndex : public absl::btree_map<IndexKey, std::vector<uint64_t>> {
 public:
  using Map = absl::btree_map<IndexKey, std::vector<uint64_t>>;

  SortedIndex() = default;
  SortedIndex(const SortedIndex& other) : Map(other) {}
  SortedIndex(SortedIndex&& other) noexcept;
  SortedIndex& operator=(const SortedIndex& other);
  SortedIndex& operator=(SortedIndex&& other) noexcept;

  // After an in-place change of the lists: `added` ids more (fewer when negative), or none
  // when the change was not counted.
  void note_edit(std::optional<int64_t> added);
  // How many ids the lists hold in all; walks the index once per uncounted change.
  uint64_t id_count() const;
  // Whether `ids`, one of this index's lists, was found in member order while the member
  // list had stamp `member_stamp` (MemberList::stamp) and the index has not changed since.
  bool known_in_member_order(const std::vector<uint64_t>& ids, uint64_t member_stamp) const;
  void remember_in_member_order(const std::vector<uint64_t>& ids, uint64_t member_stamp) const;

 private:
  friend SortedIndex sorted_index_from_file(const FieldIndexFile& file);

  // Queries under a shared borrow may fill these from several threads at once.
  mutable std::mutex mu_;
  mutable std::optional<uint64_t> id_count_;
  mutable uint64_t ordered_stamp_ = 0;
  mutable absl::flat_hash_set<const std::vector<uint64_t>*> ordered_;
};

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
// How many ids those lists hold, counted only until the count passes `cap`.
uint64_t sorted_index_range_count(const SortedIndex& index, const KeyBound& lo,
                                  const KeyBound& hi, uint64_t cap);

// The key of the index files and the in-memory key are ordered alike; these convert.
IndexKey index_key_from_file(const FieldIndexKey& key);
FieldIndexKey file_key_of(const IndexKey& key);
FieldIndexBound file_bound_of(const KeyBound& bound);

// The in-memory index holding a file's entries.
SortedIndex sorted_index_from_file(const FieldIndexFile& file);

}  // namespace qv
