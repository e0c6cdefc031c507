// Stand-ins the runner uses until the executor core's read services land.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/database.h"

namespace qv::runner_detail {

// seam: the executor core's field_index / has_field_index (which also consult field-index
// files) replace this lookup of the in-memory sorted index once they land.
inline const SortedIndex* find_sorted_index(const Database& db, uint64_t collection,
                                            std::string_view field) {
  auto it = db.btree_indexes.find(SortedIndexId(collection, std::string(field)));
  return it == db.btree_indexes.end() ? nullptr : &it->second;
}

}  // namespace qv::runner_detail
