/*
 * Two tests that stop at the first counterexample, and a loader that turns field indexes from
 * key-to-ids into id-to-fields, gathering in a local map so `rows` changes only after the last
 * index is walked.
 */
#include "exec/match_support.h"

#include <algorithm>

#include "exec/field_index.h"

namespace qv {

bool conditions_all_at_position(std::span<const MatchCondition> conditions,
                                const VariablePositions& positions, size_t position) {
  for (const MatchCondition& c : conditions) {
    // A variable without a position is passed over, so an empty list or one of only such variables
    // yields true.
    auto it = positions.find(c.var);
    if (it != positions.end() && it->second != position) return false;
  }
  return true;
}

bool any_pair_outside_variable(std::span<const std::pair<std::string, std::string>> pairs,
                               std::string_view var) {
  for (const auto& [v, prop] : pairs) {
    // An empty property of `var` itself does not count as outside.
    if (v != var || (!prop.empty() && prop.front() == '_')) return true;
  }
  return false;
}

bool index_range_candidates(const Database& db, uint64_t collection,
                            std::span<const uint64_t> ids, std::span<const std::string> fields,
                            PayloadMap& rows) {
  if (collection == 0 || fields.empty()) return false;
  std::vector<FieldIndexRef> indexes;
  for (const std::string& f : fields) {
    FieldIndexRef index = field_index(db, collection, f);
    if (!index) return false;
    indexes.push_back(index);
  }
  const IdSet wanted(ids.begin(), ids.end());
  absl::flat_hash_map<uint64_t, JsonValue::Object> found;
  for (size_t i = 0; i < fields.size(); ++i) {
    walk_field_index(indexes[i], false, [&](const IndexKey& key, const std::vector<uint64_t>& on) {
      for (uint64_t id : on) {
        // An id filed under several keys of one field keeps the last key walked.
        if (wanted.contains(id)) found[id].insert_or_assign(fields[i], json_from_index_key(key));
      }
      return true;
    });
  }
  for (uint64_t id : ids) {
    auto it = found.find(id);
    // An id found in no index still gets a row, an empty object. The fields are copied because
    // `ids` may repeat: after a move, the second pass could overwrite the row with an emptied one.
    rows.insert_or_assign(id, JsonValue::object(it == found.end() ? JsonValue::Object()
                                                                  : it->second));
  }
  return true;
}

}  // namespace qv
