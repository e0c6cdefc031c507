// WhereNot and WhereOr (decided node by node), the set steps over nested runs, and Sort.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "core/database.h"
#include "exec/field_index.h"
#include "exec/payload_read.h"
#include "exec/step_executor.h"
#include "exec/step_predicate.h"
#include "exec/step_run.h"
#include "query/column_spec.h"
#include "query/merge_sort.h"
#include "query/value_compare.h"

namespace qv {

namespace {

// The spatial, vector, text and score steps inside a WhereNot or WhereOr: each is run once
// over the current set, and the nodes it keeps are the ones it holds for.
void collect_search_steps(const StepRun& run, const Step& step, StepResults& results) {
  const Step* s = &step;
  while (const Step::WhereNot* n = s->get_if<Step::WhereNot>()) s = &*n->step;
  if (const Step::WhereOr* o = s->get_if<Step::WhereOr>()) {
    for (const Pipeline& branch : o->branches) {
      for (const Step& b : branch) collect_search_steps(run, b, results);
    }
    return;
  }
  if (!is_search_step(*s) || results.contains(s)) return;
  std::vector<uint64_t> kept = run_step_over(run.db, *s, run.ws, run.collection, run.scoped);
  results.emplace(s, absl::flat_hash_set<uint64_t>(kept.begin(), kept.end()));
}

// ---- Sort ----

// The count of a Take that bounds the Sort directly (nothing but pass-through steps between):
// only that many entries need their place.
std::optional<uint64_t> sort_bound(const StepRun& run, size_t pos) {
  if (run.rows_counted_by_runner) return std::nullopt;
  for (size_t i = pos + 1; i < run.steps.size(); ++i) {
    const Step& s = run.steps[i];
    if (is_runner_step(s)) continue;
    if (const Step::Take* t = s.get_if<Step::Take>()) return t->count;
    return std::nullopt;
  }
  return std::nullopt;
}

// Sorts entries by `order` (a three-way comparison), equal ones keeping their order; with a
// bound, only the first `bound` entries are put in place and the rest dropped.
template <class Entry, class Order>
void sort_entries(std::vector<Entry>& entries, Order order, std::optional<uint64_t> bound) {
  if (bound && *bound < entries.size()) {
    // Ties broken by position make the order strict, so a partial sort is the stable one.
    auto less = [&](const Entry& a, const Entry& b) {
      int c = order(a, b);
      return c != 0 ? c < 0 : a.pos < b.pos;
    };
    auto mid = entries.begin() + static_cast<std::ptrdiff_t>(*bound);
    std::partial_sort(entries.begin(), mid, entries.end(), less);
    entries.erase(mid, entries.end());
    return;
  }
  stable_merge_sort(entries, order);
}

struct OneKeyEntry {
  uint64_t id;
  size_t pos;
  std::optional<JsonValue> key;
};

struct SortEntry {
  uint64_t id;
  size_t pos;
  std::vector<std::optional<JsonValue>> keys;
};

const JsonValue* ptr(const std::optional<JsonValue>& v) { return v ? &*v : nullptr; }

// A key that names a computed column (ORDER BY reaches a function, CASE or geometry output
// through its alias): evaluated on the document rather than read as a field.
bool computed_key(std::string_view field) {
  return field.starts_with("__") && !field.starts_with("__JP_");
}

// The sort keys of the ids of the set, one read of each document.
class SortKeys {
 public:
  SortKeys(const StepRun& run, const Step::Sort& sort) : run_(run) {
    for (const auto& [field, asc] : sort.keys) fields_.push_back(field);
    if (std::none_of(fields_.begin(), fields_.end(), computed_key)) {
      values_.emplace(run.db, run.ws, fields_, true);
    }
  }
  std::vector<std::optional<JsonValue>>& read(size_t i) {
    if (values_) return values_->read(i);
    scratch_.assign(fields_.size(), std::nullopt);
    if (std::optional<JsonValue> doc = run_.db.node_payload(run_.ws[i])) {
      for (size_t k = 0; k < fields_.size(); ++k) scratch_[k] = eval_column_spec(fields_[k], *doc);
    }
    return scratch_;
  }

 private:
  const StepRun& run_;
  std::vector<std::string> fields_;
  std::optional<FieldValues> values_;
  std::vector<std::optional<JsonValue>> scratch_;
};

void sort_by_documents(StepRun& run, const Step::Sort& sort, std::optional<uint64_t> bound) {
  SortKeys values(run, sort);
  if (sort.keys.size() == 1) {
    bool asc = sort.keys[0].second;
    std::vector<OneKeyEntry> entries;
    entries.reserve(run.ws.size());
    for (size_t i = 0; i < run.ws.size(); ++i) {
      entries.push_back({run.ws[i], i, std::move(values.read(i)[0])});
    }
    sort_entries(
        entries,
        [&](const OneKeyEntry& a, const OneKeyEntry& b) {
          int c = static_cast<int>(order_json_values(ptr(a.key), ptr(b.key)));
          return asc ? c : -c;
        },
        bound);
    run.ws.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) run.ws[i] = entries[i].id;
    return;
  }
  std::vector<SortEntry> entries;
  entries.reserve(run.ws.size());
  for (size_t i = 0; i < run.ws.size(); ++i) entries.push_back({run.ws[i], i, values.read(i)});
  sort_entries(
      entries,
      [&](const SortEntry& a, const SortEntry& b) {
        for (size_t k = 0; k < sort.keys.size(); ++k) {
          int c = static_cast<int>(order_json_values(ptr(a.keys[k]), ptr(b.keys[k])));
          if (c != 0) return sort.keys[k].second ? c : -c;
        }
        return 0;
      },
      bound);
  run.ws.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) run.ws[i] = entries[i].id;
}

// Keys that sort as one value: -0 and +0 are one number.
bool same_sort_key(const IndexKey& a, const IndexKey& b) {
  if (a.kind() == IndexKey::Kind::Number && b.kind() == IndexKey::Kind::Number) {
    return a.as_number() == b.as_number();
  }
  return a == b;
}

// The sort rank of every id of the set from the index, in ascending key order; documents
// under the Null key are read to put a missing field before null. False when the index
// lacks an id of the set (arrays and objects are not filed).
bool index_ranks(const StepRun& run, const FieldIndexRef& index, const std::string& field,
                 absl::flat_hash_map<uint64_t, uint64_t>& rank) {
  absl::flat_hash_set<uint64_t> set(run.ws.begin(), run.ws.end());
  rank.reserve(set.size());
  uint64_t r = 0;
  std::optional<IndexKey> prev;
  walk_field_index(index, false, [&](const IndexKey& key, const std::vector<uint64_t>& ids) {
    if (prev && !same_sort_key(*prev, key)) r += 2;
    prev = key;
    bool null_key = key.kind() == IndexKey::Kind::Null;
    for (uint64_t id : ids) {
      if (!set.contains(id)) continue;
      uint64_t own = r + 1;
      if (null_key) {
        std::optional<JsonValue> doc = run.db.node_payload(id);
        if (!doc || !filter_field_value(*doc, field, true)) own = r;
      }
      rank.insert_or_assign(id, own);
    }
    return rank.size() < set.size();
  });
  return rank.size() == set.size();
}

bool sort_by_index(StepRun& run, const Step::Sort& sort) {
  if (sort.keys.size() != 1 || !run.scoped) return false;
  const auto& [field, ascending] = sort.keys[0];
  FieldIndexRef index = field_index(run.db, run.collection, field);
  if (!index) return false;
  // Reading the documents is cheaper than walking a much larger index.
  if (run.ws.size() < 64 || run.ws.size() * 16 < index_id_count(index)) return false;
  absl::flat_hash_map<uint64_t, uint64_t> rank;
  if (!index_ranks(run, index, field, rank)) return false;
  std::vector<std::pair<uint64_t, uint64_t>> entries;  // (rank, id)
  entries.reserve(run.ws.size());
  for (uint64_t id : run.ws) entries.emplace_back(rank[id], id);
  stable_merge_sort(entries, [&](const auto& a, const auto& b) {
    int c = a.first < b.first ? -1 : (a.first > b.first ? 1 : 0);
    return ascending ? c : -c;
  });
  for (size_t i = 0; i < entries.size(); ++i) run.ws[i] = entries[i].second;
  return true;
}

}  // namespace

void run_logic_filter(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  if (run.ws.empty()) return;
  StepResults results;
  collect_search_steps(run, step, results);
  const StepResults* r = results.empty() ? nullptr : &results;
  std::erase_if(run.ws, [&](uint64_t id) { return !step_holds_for_node(run.db, id, step, r); });
}

void run_set_step(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  if (const Step::Union* u = step.get_if<Step::Union>()) {
    std::vector<uint64_t> nested = execute_steps(run.db, u->pipeline);
    absl::flat_hash_set<uint64_t> before(run.ws.begin(), run.ws.end());
    for (uint64_t id : nested) {
      if (!before.contains(id)) run.ws.push_back(id);
    }
    // Ids from outside the collection may have come in.
    run.scoped = false;
    return;
  }
  const Pipeline& pipeline = step.get_if<Step::Intersect>() != nullptr
                                 ? step.get_if<Step::Intersect>()->pipeline
                                 : step.get_if<Step::Subtract>()->pipeline;
  bool keep_found = step.get_if<Step::Intersect>() != nullptr;
  std::vector<uint64_t> nested = execute_steps(run.db, pipeline);
  absl::flat_hash_set<uint64_t> found(nested.begin(), nested.end());
  std::erase_if(run.ws, [&](uint64_t id) { return found.contains(id) != keep_found; });
}

void run_sort(StepRun& run, size_t pos) {
  const Step::Sort& sort = *run.steps[pos].get_if<Step::Sort>();
  if (sort.keys.empty() || run.ws.size() < 2) return;
  if (sort_by_index(run, sort)) return;
  sort_by_documents(run, sort, sort_bound(run, pos));
}

}  // namespace qv
