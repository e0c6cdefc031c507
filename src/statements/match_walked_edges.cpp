/*
 * Binds the edge variable of each variable-length hop, per match row, to an object holding one
 * array per attribute name met on the steps walked.
 */
#include <absl/container/btree_set.h>

#include <algorithm>
#include <string>

#include "statements/match_select_parts.h"

namespace qv {

void bind_walked_edges(const Database& db, std::span<const MatchRow> matches,
                       std::span<const HopPattern> hops, std::span<BindingRow> rows) {
  std::vector<JsonValue> attrs;
  for (size_t r = 0; r < matches.size() && r < rows.size(); ++r) {
    const MatchRow& m = matches[r];
    // The empty check keeps the unsigned subtraction from wrapping.
    const size_t pairs = m.path_slugs.empty() ? 0 : m.path_slugs.size() - 1;
    size_t pos = 0;
    for (size_t i = 0; i < hops.size(); ++i) {
      // Without a recorded end a hop counts as one step. Four slugs with segment_ends {2, 3} give
      // the first hop steps 0 and 1, the second step 2.
      size_t end = i < m.segment_ends.size() ? m.segment_ends[i] : pos + 1;
      end = std::min(end, pairs);
      const HopPattern& hop = hops[i];
      if (hop.max_hops > 1 && hop.edge_var) {
        attrs.clear();
        absl::btree_set<std::string> names;
        for (size_t p = pos; p < end; ++p) {
          PathRelationship rel = match_edges_between(db, m.path_slugs[p], m.path_slugs[p + 1], hop);
          if (rel.attrs.is_object()) {
            for (const auto& [k, v] : rel.attrs.as_object()) names.insert(k);
          }
          // Pushed even when not an object, so the step still fills its slot with null.
          attrs.push_back(std::move(rel.attrs));
        }
        // Arrays stay aligned with the walk, so element k always describes step k.
        JsonValue::Object walked;
        for (const std::string& name : names) {
          JsonValue::Array values;
          values.reserve(attrs.size());
          for (const JsonValue& a : attrs) {
            const JsonValue* v = a.is_object() ? a.as_object().find(name) : nullptr;
            values.push_back(v != nullptr ? *v : JsonValue());
          }
          walked.insert_or_assign(name, JsonValue::array(std::move(values)));
        }
        // A walk of no steps binds an empty object.
        rows[r].insert_or_assign(*hop.edge_var, JsonValue::object(std::move(walked)));
      }
      // Hops that bind nothing here still advance pos for the next one.
      pos = std::max(pos, end);
    }
  }
}

}  // namespace qv
