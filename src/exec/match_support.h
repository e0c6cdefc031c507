// Small routines the graph-select core uses to pick its fast paths: id-set unions, tests
// over output items, conditions and property pairs, and the loading of indexed fields of
// many nodes from the field indexes instead of their documents.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "exec/match_filter.h"
#include "query/graph_expr.h"
#include "query/match_query.h"

namespace qv {

class Database;

using IdSet = absl::flat_hash_set<uint64_t>;

// Every id of the leading list, of every list held by the map and of the trailing list.
template <class K>
IdSet union_id_sets(const absl::flat_hash_map<K, std::vector<uint64_t>>& lists,
                    std::span<const uint64_t> leading = {},
                    std::span<const uint64_t> trailing = {}) {
  IdSet out(leading.begin(), leading.end());
  for (const auto& [key, ids] : lists) out.insert(ids.begin(), ids.end());
  out.insert(trailing.begin(), trailing.end());
  return out;
}
// The same, leaving out ids that already have a loaded row.
template <class K>
IdSet union_id_sets_keyed(const absl::flat_hash_map<K, std::vector<uint64_t>>& lists,
                          const PayloadMap& loaded, std::span<const uint64_t> leading = {},
                          std::span<const uint64_t> trailing = {}) {
  IdSet out;
  auto add = [&](uint64_t id) {
    if (!loaded.contains(id)) out.insert(id);
  };
  for (uint64_t id : leading) add(id);
  for (const auto& [key, ids] : lists) {
    for (uint64_t id : ids) add(id);
  }
  for (uint64_t id : trailing) add(id);
  return out;
}

// True when every item is a property of `var`, a count of all rows, or the clock.
template <class Item>
bool all_items_name_match(std::span<const Item> items, std::string_view var) {
  for (const Item& item : items) {
    const auto& v = item.expr.value;
    if (const auto* p = std::get_if<OutputExpr::Prop>(&v)) {
      if (p->var != var) return false;
    } else if (!std::holds_alternative<OutputExpr::Count>(v) &&
               !std::holds_alternative<OutputExpr::Now>(v)) {
      return false;
    }
  }
  return true;
}

// True when every condition whose variable has a position refers to `position`.
bool conditions_all_at_position(std::span<const MatchCondition> conditions,
                                const VariablePositions& positions, size_t position);

// True when some (variable, property) pair names another variable or a property that
// begins with '_'.
bool any_pair_outside_variable(std::span<const std::pair<std::string, std::string>> pairs,
                               std::string_view var);

// Fills the rows of the ids with the wanted fields taken from the collection's field
// indexes (numbers as floats, a document filed under null as null); false, with nothing
// filled, when the collection is 0, no field is wanted or some field has no index. The
// index view suits numeric aggregates; it does not tell 3 from 3.0 nor null from absent.
bool index_range_candidates(const Database& db, uint64_t collection,
                            std::span<const uint64_t> ids, std::span<const std::string> fields,
                            PayloadMap& rows);

}  // namespace qv
