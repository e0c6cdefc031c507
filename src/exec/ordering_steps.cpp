// WhereNot and WhereOr (decided node by node), the set steps over nested runs, and Sort.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "common/number_order.h"
#include "core/database.h"
#include "exec/field_index.h"
#include "exec/morsels.h"
#include "exec/payload_read.h"
#include "exec/step_executor.h"
#include "exec/step_predicate.h"
#include "exec/step_run.h"
#include "query/column_spec.h"
#include "query/merge_sort.h"
#include "query/value_compare.h"

namespace qv {

namespace {

// The spatial, vector, text and score steps inside a WhereNot or WhereOr, and IN filters of
// long lists: each is run once over the current set, and the nodes it keeps are the ones it
// holds for (a long list is then hashed once, not walked for every node).
void collect_search_steps(const StepRun& run, const Step& step, StepResults& results) {
  const Step* s = &step;
  while (const Step::WhereNot* n = s->get_if<Step::WhereNot>()) s = &*n->step;
  if (const Step::WhereOr* o = s->get_if<Step::WhereOr>()) {
    for (const Pipeline& branch : o->branches) {
      for (const Step& b : branch) collect_search_steps(run, b, results);
    }
    return;
  }
  if (!(is_search_step(*s) || long_in_list(*s)) || results.contains(s)) return;
  std::vector<uint64_t> kept = run_step_over(run.db, *s, run.ws, run.collection, run.scoped);
  results.emplace(s, absl::flat_hash_set<uint64_t>(kept.begin(), kept.end()));
}

// ---- Sort ----

// The order of entries by `order` (a three-way comparison) with ties broken by position:
// strict, so a partial sort or a heap under it gives what the stable sort gives.
template <class Order>
auto by_order_then_position(Order& order) {
  return [&order](const auto& a, const auto& b) {
    int c = order(a, b);
    return c != 0 ? c < 0 : a.pos < b.pos;
  };
}

// Sorts entries by `order`, equal ones keeping their order of position; with a bound, only
// the first `bound` entries are put in place and the rest dropped. `shuffled`: the entries
// are not in position order (they came from the morsels' heaps), so ties are broken by
// position throughout.
template <class Entry, class Order>
void sort_entries(std::vector<Entry>& entries, Order order, std::optional<uint64_t> bound,
                  bool shuffled = false) {
  if (shuffled && !(bound && *bound < entries.size())) bound = entries.size();
  if (bound && *bound <= entries.size() && (shuffled || *bound < entries.size())) {
    auto mid = entries.begin() + static_cast<std::ptrdiff_t>(*bound);
    std::partial_sort(entries.begin(), mid, entries.end(), by_order_then_position(order));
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

// The sort keys of a range of ids, one read of each document.
class SortKeys {
 public:
  SortKeys(StepRun& run, size_t begin, size_t end, const std::vector<std::string>& fields)
      : db_(run.db), ids_(std::span<const uint64_t>(run.ws).subspan(begin, end - begin)),
        fields_(fields) {
    if (std::none_of(fields_.begin(), fields_.end(), computed_key)) {
      values_.emplace(db_, ids_, fields_, true, member_locations(run, begin, end));
    }
  }
  std::vector<std::optional<JsonValue>>& read(size_t i) {
    if (values_) return values_->read(i);
    scratch_.assign(fields_.size(), std::nullopt);
    if (std::optional<JsonValue> doc = db_.node_payload(ids_[i])) {
      for (size_t k = 0; k < fields_.size(); ++k) scratch_[k] = eval_column_spec(fields_[k], *doc);
    }
    return scratch_;
  }

 private:
  const Database& db_;
  std::span<const uint64_t> ids_;
  const std::vector<std::string>& fields_;
  std::optional<FieldValues> values_;
  std::vector<std::optional<JsonValue>> scratch_;
};

// The sort entries of the working set, read in morsels on every core. With a bound below a
// morsel's size the morsel keeps only its own first `bound` entries, in a heap as it reads
// (the set's first `bound` are among them), which leaves the entries out of position order:
// `shuffled` is then set.
template <class Entry, class Make, class Order>
std::vector<Entry> read_sort_entries(StepRun& run, const std::vector<std::string>& fields,
                                     std::optional<uint64_t> bound, Make make, Order order,
                                     bool& shuffled) {
  const std::vector<uint64_t>& ws = run.ws;
  const auto less = by_order_then_position(order);
  std::vector<std::vector<Entry>> parts = map_morsels<std::vector<Entry>>(
      run.db, ws.size(), [&](size_t begin, size_t end) {
        std::span<const uint64_t> range(ws.data() + begin, end - begin);
        SortKeys values(run, begin, end, fields);
        std::vector<Entry> out;
        if (bound && *bound < range.size()) {
          out.reserve(static_cast<size_t>(*bound));
          for (size_t i = 0; i < range.size() && *bound > 0; ++i) {
            Entry e = make(range[i], begin + i, values.read(i));
            if (out.size() < *bound) {
              out.push_back(std::move(e));
              std::push_heap(out.begin(), out.end(), less);
            } else if (less(e, out.front())) {
              std::pop_heap(out.begin(), out.end(), less);
              out.back() = std::move(e);
              std::push_heap(out.begin(), out.end(), less);
            }
          }
          return out;
        }
        out.reserve(range.size());
        for (size_t i = 0; i < range.size(); ++i) {
          out.push_back(make(range[i], begin + i, values.read(i)));
        }
        return out;
      });
  // Entries in position order are also sorted right under the order with ties by position.
  shuffled = bound.has_value();
  return concat_parts(std::move(parts));
}

void sort_by_documents(StepRun& run, const Step::Sort& sort, std::optional<uint64_t> bound) {
  std::vector<std::string> fields;
  fields.reserve(sort.keys.size());
  for (const auto& [field, asc] : sort.keys) fields.push_back(field);
  bool shuffled = false;
  if (sort.keys.size() == 1) {
    bool asc = sort.keys[0].second;
    auto order = [&](const OneKeyEntry& a, const OneKeyEntry& b) {
      int c = static_cast<int>(order_json_values(ptr(a.key), ptr(b.key)));
      return asc ? c : -c;
    };
    std::vector<OneKeyEntry> entries = read_sort_entries<OneKeyEntry>(
        run, fields, bound,
        [](uint64_t id, size_t pos, std::vector<std::optional<JsonValue>>& keys) {
          return OneKeyEntry{id, pos, std::move(keys[0])};
        },
        order, shuffled);
    sort_entries(entries, order, bound, shuffled);
    run.ws.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) run.ws[i] = entries[i].id;
    return;
  }
  auto order = [&](const SortEntry& a, const SortEntry& b) {
    for (size_t k = 0; k < sort.keys.size(); ++k) {
      int c = static_cast<int>(order_json_values(ptr(a.keys[k]), ptr(b.keys[k])));
      if (c != 0) return sort.keys[k].second ? c : -c;
    }
    return 0;
  };
  std::vector<SortEntry> entries = read_sort_entries<SortEntry>(
      run, fields, bound,
      [](uint64_t id, size_t pos, std::vector<std::optional<JsonValue>>& keys) {
        return SortEntry{id, pos, keys};  // copied: the reader's vector is reused
      },
      order, shuffled);
  sort_entries(entries, order, bound, shuffled);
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
    if (key.kind() == IndexKey::Kind::Number &&
        std::fabs(key.as_number()) >= static_cast<double>(kF64ExactInt)) {
      // One double may file integers of several values: their documents give each its
      // exact place, equal ones sharing a rank.
      std::vector<std::pair<JsonValue, uint64_t>> keyed;
      for (uint64_t id : ids) {
        if (!set.contains(id)) continue;
        std::optional<JsonValue> doc = run.db.node_payload(id);
        std::optional<JsonValue> v = doc ? filter_field_value(*doc, field, true) : std::nullopt;
        keyed.emplace_back(v ? std::move(*v) : JsonValue(), id);
      }
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return compare_numbers(a.first, b.first) < 0;
      });
      for (size_t j = 0; j < keyed.size(); ++j) {
        if (j > 0 && compare_numbers(keyed[j - 1].first, keyed[j].first) != 0) r += 2;
        rank.insert_or_assign(keyed[j].second, r + 1);
      }
      return rank.size() < set.size();
    }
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
  sort_by_documents(run, sort, documents_bound(run, pos));
}

}  // namespace qv
