/*
 * Answers key ranges over a sorted index, converts keys and bounds between memory and file form,
 * and keeps the facts a SortedIndex remembers about itself. Both range queries run through one
 * walk that calls back for each id list. Loading from a file sets the id count directly, while
 * later edits adjust or discard it through note_edit(). The count and the order facts are guarded
 * by the index's mutex; the map itself is not, so it must not be edited while others read it.
 */
#include "core/sorted_index.h"

namespace qv {

namespace {

// Calls visit(ids) for the list of each key within [lo, hi], in ascending key order, while
// it returns true.
template <class F>
void for_each_range_list(const SortedIndex& index, const KeyBound& lo, const KeyBound& hi,
                         F&& visit) {
  // `last` is the first key outside the range. With keys 1, 3 and 5, the range from 3 included to
  // 5 excluded starts at 3, has `last` at 5 and visits only 3.
  auto first = index.begin();
  if (lo.kind == KeyBound::Kind::Included) first = index.lower_bound(lo.key);
  if (lo.kind == KeyBound::Kind::Excluded) first = index.upper_bound(lo.key);
  auto last = index.end();
  if (hi.kind == KeyBound::Kind::Included) last = index.upper_bound(hi.key);
  if (hi.kind == KeyBound::Kind::Excluded) last = index.lower_bound(hi.key);
  // An inverted range leaves `first` past `last`: compare keys, not iterators.
  for (auto it = first; it != last && it != index.end(); ++it) {
    // From 5 included to 1 included, `first` is at 5 and `last` at 3; 5 is not below 3, so nothing
    // is visited.
    if (last != index.end() && !(it->first < last->first)) break;
    if (!visit(it->second)) return;
  }
}

}  // namespace

std::vector<uint64_t> sorted_index_range_ids(const SortedIndex& index, const KeyBound& lo,
                                             const KeyBound& hi) {
  std::vector<uint64_t> out;
  for_each_range_list(index, lo, hi, [&](const std::vector<uint64_t>& ids) {
    out.insert(out.end(), ids.begin(), ids.end());
    return true;
  });
  return out;
}

// A result above `cap` only means "more than cap". Lists of 4, 4 and 4 ids with a cap of 5 stop
// after the second and return 8, not 12.
uint64_t sorted_index_range_count(const SortedIndex& index, const KeyBound& lo,
                                  const KeyBound& hi, uint64_t cap) {
  uint64_t n = 0;
  for_each_range_list(index, lo, hi, [&](const std::vector<uint64_t>& ids) {
    n += ids.size();
    return n <= cap;
  });
  return n;
}

IndexKey index_key_from_file(const FieldIndexKey& key) {
  switch (key.kind) {
    case FieldIndexKey::Kind::Null:
      return IndexKey::null();
    case FieldIndexKey::Kind::Bool:
      return IndexKey::boolean(key.boolean);
    case FieldIndexKey::Kind::Number:
      return IndexKey::number(key.number);
    case FieldIndexKey::Kind::Str:
      return IndexKey::str(key.str);
  }
  return IndexKey::null();
}

FieldIndexKey file_key_of(const IndexKey& key) {
  switch (key.kind()) {
    case IndexKey::Kind::Null:
      return FieldIndexKey::null();
    case IndexKey::Kind::Bool:
      return FieldIndexKey::of_bool(key.as_bool());
    case IndexKey::Kind::Number:
      return FieldIndexKey::of_number(key.as_number());
    case IndexKey::Kind::Str:
      return FieldIndexKey::of_str(key.as_str());
  }
  return FieldIndexKey::null();
}

FieldIndexBound file_bound_of(const KeyBound& bound) {
  switch (bound.kind) {
    case KeyBound::Kind::Included:
      return FieldIndexBound::included(file_key_of(bound.key));
    case KeyBound::Kind::Excluded:
      return FieldIndexBound::excluded(file_key_of(bound.key));
    case KeyBound::Kind::Unbounded:
      break;
  }
  // The bound's key is ignored when it is unbounded.
  return FieldIndexBound::unbounded();
}

SortedIndex sorted_index_from_file(const FieldIndexFile& file) {
  SortedIndex index;
  uint64_t ids = 0;
  for (FieldIndexEntry& e : file.entries(false)) {
    auto [at, fresh] = index.try_emplace(index_key_from_file(e.first));
    // When a key comes up again, the later list replaces the earlier one, so the earlier size
    // leaves the count. Lists of 3 and then 2 ids under one key count as 2.
    if (!fresh) ids -= at->second.size();
    ids += e.second.size();
    at->second = std::move(e.second);
  }
  // Counted on the way: the first ordered walk after the write that brought the index into
  // memory would count it whole otherwise.
  index.id_count_ = ids;
  return index;
}

}  // namespace qv

namespace qv {

// A move keeps the lists where they are, so the count still holds; the order facts are
// dropped all the same, being cheap to find again.
SortedIndex::SortedIndex(SortedIndex&& other) noexcept : Map(std::move(other)) {
  std::lock_guard lock(other.mu_);
  id_count_ = other.id_count_;
}

SortedIndex& SortedIndex::operator=(const SortedIndex& other) {
  if (this != &other) {
    Map::operator=(other);
    // The remembered addresses and count describe the lists just replaced, so neither may survive
    // the assignment.
    note_edit(std::nullopt);
  }
  return *this;
}

SortedIndex& SortedIndex::operator=(SortedIndex&& other) noexcept {
  if (this != &other) {
    Map::operator=(std::move(other));
    note_edit(std::nullopt);
  }
  return *this;
}

// A known count of 10 with `added` -3 becomes 7; an unknown count stays unknown whatever `added`
// is. The order facts go in every case, as they hold list addresses, and inserting into or erasing
// from a btree_map can move its values.
void SortedIndex::note_edit(std::optional<int64_t> added) {
  std::lock_guard lock(mu_);
  if (id_count_ && added) {
    *id_count_ = static_cast<uint64_t>(static_cast<int64_t>(*id_count_) + *added);
  } else {
    id_count_.reset();
  }
  ordered_.clear();
}

uint64_t SortedIndex::id_count() const {
  // The lock is held during the walk, so threads asking at the same time wait for one count
  // instead of each making their own.
  std::lock_guard lock(mu_);
  if (!id_count_) {
    uint64_t n = 0;
    for (const auto& [key, ids] : *this) n += ids.size();
    id_count_ = n;
  }
  return *id_count_;
}

// Lists are recognised by address, so a copy of one is not known here. False means only that
// nothing is remembered, not that the list is out of order.
bool SortedIndex::known_in_member_order(const std::vector<uint64_t>& ids,
                                        uint64_t member_stamp) const {
  std::lock_guard lock(mu_);
  return ordered_stamp_ == member_stamp && ordered_.contains(&ids);
}

void SortedIndex::remember_in_member_order(const std::vector<uint64_t>& ids,
                                           uint64_t member_stamp) const {
  std::lock_guard lock(mu_);
  // One stamp covers the whole set, so facts found under another stamp must go before this one is
  // added.
  if (ordered_stamp_ != member_stamp) {
    ordered_.clear();
    ordered_stamp_ = member_stamp;
  }
  ordered_.insert(&ids);
}

}  // namespace qv
