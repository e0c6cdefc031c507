#include "core/sorted_index.h"

namespace qv {

std::vector<uint64_t> sorted_index_range_ids(const SortedIndex& index, const KeyBound& lo,
                                             const KeyBound& hi) {
  auto first = index.begin();
  if (lo.kind == KeyBound::Kind::Included) first = index.lower_bound(lo.key);
  if (lo.kind == KeyBound::Kind::Excluded) first = index.upper_bound(lo.key);
  auto last = index.end();
  if (hi.kind == KeyBound::Kind::Included) last = index.upper_bound(hi.key);
  if (hi.kind == KeyBound::Kind::Excluded) last = index.lower_bound(hi.key);
  std::vector<uint64_t> out;
  // An inverted range leaves `first` past `last`: compare keys, not iterators.
  for (auto it = first; it != last && it != index.end(); ++it) {
    if (last != index.end() && !(it->first < last->first)) break;
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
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
  return FieldIndexBound::unbounded();
}

SortedIndex sorted_index_from_file(const FieldIndexFile& file) {
  SortedIndex index;
  for (FieldIndexEntry& e : file.entries(false)) {
    index.insert_or_assign(index_key_from_file(e.first), std::move(e.second));
  }
  return index;
}

}  // namespace qv
