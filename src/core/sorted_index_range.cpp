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

}  // namespace qv
