#include "exec/index_seed.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>

#include "common/number_order.h"
#include "core/database.h"
#include "exec/field_index.h"
#include "exec/index_answer.h"
#include "exec/payload_read.h"
#include "exec/step_predicate.h"
#include "exec/step_run.h"

namespace qv {

namespace {

// The leading run of filters after a Collection step: the steps a seed may answer ahead of
// the others, since each of them only narrows the set document by document.
bool in_leading_run(const Step& s) {
  return is_field_filter_step(s) || s.get_if<Step::WhereNot>() != nullptr ||
         s.get_if<Step::WhereOr>() != nullptr;
}

size_t leading_filter_run(std::span<const Step> steps) {
  size_t n = 0;
  while (n < steps.size() && in_leading_run(steps[n])) ++n;
  return n;
}

// How far ahead of its rank lookup an id's slot is fetched: the lookups of a large
// collection miss the cache one by one otherwise.
constexpr size_t kRankAhead = 8;

// A few members put in member order by their ranks in the list, without walking it; none
// when the list cannot rank them (paged members, an id listed twice).
std::optional<std::vector<uint64_t>> rank_members(const Database& db, uint64_t collection_id,
                                                  const std::vector<uint64_t>& ids) {
  const MemberList* found = db.member_list(collection_id);
  if (found == nullptr) return std::vector<uint64_t>{};
  const MemberList& list = *found;
  if (ids.size() * 8 >= list.size()) return std::nullopt;
  std::vector<std::pair<uint64_t, uint64_t>> ranked;
  ranked.reserve(ids.size());
  if (!ids.empty()) list.rank(ids[0]);  // builds the position index of a long list first
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kRankAhead < ids.size()) list.prefetch_rank(ids[i + kRankAhead]);
    if (std::optional<uint64_t> r = list.rank(ids[i])) {
      ranked.emplace_back(*r, ids[i]);
    } else if (list.contains(ids[i])) {
      return std::nullopt;
    }
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<uint64_t> out;
  out.reserve(ranked.size());
  // An id listed twice has one rank: its copies are neighbours now.
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (i == 0 || ranked[i].first != ranked[i - 1].first) out.push_back(ranked[i].second);
  }
  return out;
}

// The first `need` of a key's ids in member order (all of them when fewer), chosen by rank
// without ordering the rest; none when ranks are not to be had or an id repeats.
// `in_order` tells whether the ids already were in member order.
std::optional<std::vector<uint64_t>> first_members(const Database& db, uint64_t collection_id,
                                                   const std::vector<uint64_t>& ids,
                                                   uint64_t need, bool& in_order) {
  in_order = false;
  const MemberList* found = db.member_list(collection_id);
  if (found == nullptr) return std::nullopt;
  const MemberList& list = *found;
  if (need >= ids.size() && ids.size() * 8 >= list.size()) return std::nullopt;
  std::vector<std::pair<uint64_t, uint64_t>> ranked;
  ranked.reserve(ids.size());
  bool ascending = true;
  if (!ids.empty()) list.rank(ids[0]);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kRankAhead < ids.size()) list.prefetch_rank(ids[i + kRankAhead]);
    const uint64_t id = ids[i];
    std::optional<uint64_t> r = list.rank(id);
    if (!r) return std::nullopt;
    if (!ranked.empty() && ranked.back().first >= *r) ascending = false;
    ranked.emplace_back(*r, id);
  }
  in_order = ascending;
  auto cut = ranked.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(need, ranked.size()));
  std::partial_sort(ranked.begin(), cut, ranked.end());
  for (auto p = ranked.begin(); p != cut && p + 1 != cut; ++p) {
    if (p->first == (p + 1)->first) return std::nullopt;
  }
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(cut - ranked.begin()));
  for (auto p = ranked.begin(); p != cut; ++p) out.push_back(p->second);
  return out;
}

// The members among the ids of one in-memory index list, in member order, only the first
// `need` of them: the list's own head when the list was found in member order before (a fact
// the index keeps until it or the member list changes), else the list ranked, and remembered
// when it proves to be in order. None when the ranks cannot say (paged members, an id that is
// not a member or repeats): members_among decides then.
std::optional<std::vector<uint64_t>> list_members(const Database& db, uint64_t collection_id,
                                                  const SortedIndex& index,
                                                  const std::vector<uint64_t>& list,
                                                  uint64_t need) {
  const MemberList* members = db.member_list(collection_id);
  if (members == nullptr) return std::nullopt;
  const uint64_t stamp = members->stamp();
  if (index.known_in_member_order(list, stamp)) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(need, list.size()));
    return std::vector<uint64_t>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  }
  bool in_order = false;
  std::optional<std::vector<uint64_t>> ranked =
      first_members(db, collection_id, list, need, in_order);
  if (ranked && in_order) index.remember_in_member_order(list, stamp);
  return ranked;
}

// The equality's answer from the one in-memory list it reads, as list_members gives it; none
// where the key is not one list (zero is filed under two keys) or the index is a file.
std::optional<std::vector<uint64_t>> equal_members(const Database& db, uint64_t collection_id,
                                                   const FieldIndexRef& index,
                                                   const JsonValue& value, uint64_t need) {
  if (index.sorted == nullptr) return std::nullopt;
  if (!value.is_string() && !value.is_bool() && !(value.is_number() && value.as_f64() != 0)) {
    return std::nullopt;
  }
  auto found = index.sorted->find(*index_key_of(value));
  if (found == index.sorted->end()) return std::vector<uint64_t>{};
  return list_members(db, collection_id, *index.sorted, found->second, need);
}

}  // namespace

std::vector<uint64_t> members_among(const Database& db, uint64_t collection_id,
                                    const std::vector<uint64_t>& ids, bool keep) {
  if (keep && ids.empty()) return {};
  if (keep) {
    if (std::optional<std::vector<uint64_t>> few = rank_members(db, collection_id, ids)) {
      return std::move(*few);
    }
  }
  std::vector<uint64_t> members = db.collection_members(collection_id).value_or(
      std::vector<uint64_t>{});
  absl::flat_hash_set<uint64_t> set(ids.begin(), ids.end());
  std::erase_if(members, [&](uint64_t id) { return set.contains(id) != keep; });
  return members;
}

namespace {

struct RangeRecord {
  std::string field;
  NumberRange range;
  std::vector<size_t> positions;
};

// Range filters grouped by field as they are met, fields in the order they first appear. A
// long AND chain may name many fields: each is found by hash, not by a walk of the others.
class RangeGrouping {
 public:
  void add(const Step& s, size_t pos) {
    const std::string* field = range_field(s);
    if (field == nullptr) return;
    // A chain names its fields in runs: the field of the last range is asked first.
    if (last_ == records_.size() || records_[last_].field != *field) {
      auto [at, added] = by_field_.try_emplace(*field, records_.size());
      if (added) records_.push_back({*field, {}, {}});
      last_ = at->second;
    }
    RangeRecord& r = records_[last_];
    r.range.fold(s);
    r.positions.push_back(pos);
  }
  std::vector<RangeRecord> take() { return std::move(records_); }

 private:
  std::vector<RangeRecord> records_;
  absl::flat_hash_map<std::string_view, size_t> by_field_;
  size_t last_ = 0;  // the record of the last range added; records_.size() before any
};

// The range filters of the run, grouped by field.
std::vector<RangeRecord> range_records(std::span<const Step> steps, size_t run) {
  RangeGrouping grouping;
  for (size_t i = 0; i < run; ++i) grouping.add(steps[i], i);
  return grouping.take();
}

// leading_filter_run and the range records of that run, in one walk of the steps.
size_t leading_run_records(std::span<const Step> steps, std::vector<RangeRecord>& records) {
  RangeGrouping grouping;
  size_t n = 0;
  for (; n < steps.size() && in_leading_run(steps[n]); ++n) grouping.add(steps[n], n);
  records = grouping.take();
  return n;
}

// Keys that sort as one value: -0 and +0 are one number.
bool same_sort_key(const IndexKey& a, const IndexKey& b) {
  if (a.kind() == IndexKey::Kind::Number && b.kind() == IndexKey::Kind::Number) {
    return a.as_number() == b.as_number();
  }
  return a == b;
}

}  // namespace

namespace {

std::optional<SeedResult> range_seed_of(const Database& db, uint64_t collection_id,
                                        const std::vector<RangeRecord>& records) {
  std::vector<std::pair<std::vector<uint64_t>, const RangeRecord*>> scans;
  for (const RangeRecord& r : records) {
    if (FieldIndexRef index = field_index(db, collection_id, r.field)) {
      scans.emplace_back(r.range.ids(index), &r);
    }
  }
  if (scans.size() < 2) return std::nullopt;
  std::stable_sort(scans.begin(), scans.end(), [](const auto& a, const auto& b) {
    return a.first.size() < b.first.size();
  });
  absl::flat_hash_set<uint64_t> set(scans[0].first.begin(), scans[0].first.end());
  for (size_t i = 1; i < scans.size() && !set.empty(); ++i) {
    absl::flat_hash_set<uint64_t> next;
    for (uint64_t id : scans[i].first) {
      if (set.contains(id)) next.insert(id);
    }
    set = std::move(next);
  }
  SeedResult out;
  out.ids = members_among(db, collection_id, std::vector<uint64_t>(set.begin(), set.end()), true);
  // A range whose ids are a superset leaves its filters to run on the documents.
  for (const RangeRecord& r : records) {
    if (r.range.exact() &&
        std::any_of(scans.begin(), scans.end(), [&](const auto& s) { return s.second == &r; })) {
      out.answered.insert(out.answered.end(), r.positions.begin(), r.positions.end());
    }
  }
  return out;
}

// index_seed over the leading run of `run` filters; `records`, when given, are that run's
// range records.
std::optional<SeedResult> index_seed_in(const Database& db, uint64_t collection_id,
                                        std::span<const Step> steps, size_t run,
                                        std::vector<RangeRecord>* records,
                                        bool rows_counted_by_runner) {
  for (size_t i = 0; i < run; ++i) {
    const Step& s = steps[i];
    if (const auto* eq = s.get_if<Step::WhereEq>()) {
      FieldIndexRef index = field_index(db, collection_id, eq->field);
      if (!index) continue;
      // The only filter, bounded by a Skip and Take that count documents: only the ids they
      // reach are wanted.
      std::optional<uint64_t> need;
      if (i == 0) {
        StepRun probe(db, steps);
        probe.rows_counted_by_runner = rows_counted_by_runner;
        need = documents_bound(probe, i);
      }
      // A key that may file other values too gives candidates: the filter runs on them.
      if (!index_key_exact(eq->value)) {
        std::optional<std::vector<uint64_t>> ids = index_equal_ids(index, eq->value);
        if (!ids) continue;
        return SeedResult{members_among(db, collection_id, *ids, true), {}};
      }
      if (std::optional<std::vector<uint64_t>> ids =
              equal_members(db, collection_id, index, eq->value, need.value_or(UINT64_MAX))) {
        return SeedResult{std::move(*ids), {i}};
      }
      std::optional<std::vector<uint64_t>> ids = index_equal_ids(index, eq->value);
      if (!ids) continue;
      return SeedResult{members_among(db, collection_id, *ids, true), {i}};
    }
    if (const auto* neq = s.get_if<Step::WhereNeq>()) {
      // Leaving out every id of an inexact key would drop values unequal to this one.
      if (!index_key_exact(neq->value)) continue;
      FieldIndexRef index = field_index(db, collection_id, neq->field);
      if (!index) continue;
      // Members the index lacks (no readable document, an array or an object) pass.
      std::optional<std::vector<uint64_t>> ids = index_equal_ids(index, neq->value);
      if (!ids) continue;
      return SeedResult{members_among(db, collection_id, *ids, false), {i}};
    }
    if (const std::string* field = range_field(s)) {
      FieldIndexRef index = field_index(db, collection_id, *field);
      if (!index) continue;
      // Every bound on this field in the run, the tightest kept.
      std::vector<RangeRecord> found;
      if (records == nullptr) {
        found = range_records(steps, run);
        records = &found;
      }
      for (RangeRecord& r : *records) {
        if (r.field != *field) continue;
        SeedResult out{members_among(db, collection_id, r.range.ids(index), true), {}};
        if (r.range.exact()) out.answered = std::move(r.positions);
        return out;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SeedResult> range_index_seed(const Database& db, uint64_t collection_id,
                                           std::span<const Step> steps) {
  return range_seed_of(db, collection_id, range_records(steps, leading_filter_run(steps)));
}

std::optional<SeedResult> index_seed(const Database& db, uint64_t collection_id,
                                     std::span<const Step> steps, bool rows_counted_by_runner) {
  return index_seed_in(db, collection_id, steps, leading_filter_run(steps), nullptr,
                       rows_counted_by_runner);
}

std::optional<SeedResult> range_or_index_seed(const Database& db, uint64_t collection_id,
                                              std::span<const Step> steps,
                                              bool rows_counted_by_runner) {
  std::vector<RangeRecord> records;
  const size_t run = leading_run_records(steps, records);
  if (std::optional<SeedResult> seed = range_seed_of(db, collection_id, records)) return seed;
  return index_seed_in(db, collection_id, steps, run, &records, rows_counted_by_runner);
}

std::optional<SeedResult> sorted_index_order_seed(const Database& db, uint64_t collection_id,
                                                  std::span<const Step> steps) {
  // Only steps that leave the set alone may come before the Sort: the order of the members
  // is then all the Sort sees.
  size_t k = 0;
  while (k < steps.size() && is_runner_step(steps[k])) ++k;
  if (k == steps.size()) return std::nullopt;
  const Step::Sort* sort = steps[k].get_if<Step::Sort>();
  if (sort == nullptr || sort->keys.size() != 1) return std::nullopt;
  const auto& [field, ascending] = sort->keys[0];
  FieldIndexRef index = field_index(db, collection_id, field);
  if (!index) return std::nullopt;
  // Members the index does not file (arrays, objects, unreadable documents) need the
  // documents.
  std::vector<uint64_t> members;
  const MemberList* member_list = db.member_list(collection_id);
  const size_t member_count = member_list == nullptr ? 0 : member_list->size();
  if (index_id_count(index) != member_count) return std::nullopt;

  // The Skip and Take that bound the Sort directly, with nothing but pass-through steps
  // between: only the skipped and the taken ids need their place.
  StepRun probe(db, steps);
  std::optional<uint64_t> cut = documents_bound(probe, k);

  SeedResult out;
  out.answered.push_back(k);
  if (cut && *cut == 0) return out;
  uint64_t limit = cut.value_or(UINT64_MAX);
  out.ids.reserve(static_cast<size_t>(std::min<uint64_t>({limit, member_count, 4096})));

  // A list of the in-memory index found in member order stays so until the index or the
  // member list changes: later walks take its ids as they stand.
  if (index.sorted == nullptr) member_list = nullptr;
  absl::flat_hash_map<uint64_t, size_t> position;
  // Puts the ids in member order; only the first `need` of them are wanted. `source`: the
  // index list the ids are, when they are one whole list.
  auto in_member_order = [&](std::vector<uint64_t>& ids, uint64_t need,
                             const std::vector<uint64_t>* source) {
    if (ids.size() < 2) return;
    bool in_order = false;
    if (std::optional<std::vector<uint64_t>> ranked =
            first_members(db, collection_id, ids, need, in_order)) {
      if (in_order && source != nullptr && member_list != nullptr) {
        index.sorted->remember_in_member_order(*source, member_list->stamp());
      }
      ids = std::move(*ranked);
      return;
    }
    if (position.empty()) {
      if (members.empty()) {
        members = db.collection_members(collection_id).value_or(std::vector<uint64_t>{});
      }
      position.reserve(members.size());
      for (size_t i = 0; i < members.size(); ++i) position.emplace(members[i], i);
    }
    std::stable_sort(ids.begin(), ids.end(),
                     [&](uint64_t a, uint64_t b) { return position[a] < position[b]; });
  };
  // `ordered`: the ids are known to be in member order already; `source` as above.
  auto emit = [&](std::span<const uint64_t> ids, bool ordered,
                  const std::vector<uint64_t>* source) {
    if (out.ids.size() >= limit) return;
    std::vector<uint64_t> sorted;
    if (!ordered) {
      sorted.assign(ids.begin(), ids.end());
      in_member_order(sorted, limit - out.ids.size(), source);
      ids = sorted;
    }
    for (uint64_t id : ids) {
      if (out.ids.size() >= limit) return;
      out.ids.push_back(id);
    }
  };
  // Equal keys (one group) keep member order; under the Null key a missing field comes
  // before null, so after it in a descending walk. A group of one list is read in place.
  std::vector<uint64_t> group;
  const std::vector<uint64_t>* group_list = nullptr;
  std::optional<IndexKey> group_key;
  auto flush = [&] {
    std::span<const uint64_t> ids = group_list ? std::span<const uint64_t>(*group_list)
                                               : std::span<const uint64_t>(group);
    if (ids.empty()) return;
    const bool ordered = group_list != nullptr && member_list != nullptr &&
                         index.sorted->known_in_member_order(*group_list, member_list->stamp());
    if (group_key->kind() == IndexKey::Kind::Null) {
      std::vector<uint64_t> missing, null;
      for (uint64_t id : ids) {
        std::optional<JsonValue> doc = db.node_payload(id);
        bool absent = !doc || !filter_field_value(*doc, field, true);
        (absent ? missing : null).push_back(id);
      }
      emit(ascending ? missing : null, ordered, nullptr);
      emit(ascending ? null : missing, ordered, nullptr);
    } else if (group_key->kind() == IndexKey::Kind::Number && ids.size() > 1 &&
               std::fabs(group_key->as_number()) >= static_cast<double>(kF64ExactInt)) {
      // One double key may file integers of several values: they take their exact order,
      // equal ones in member order.
      std::vector<uint64_t> exact(ids.begin(), ids.end());
      if (!ordered) in_member_order(exact, exact.size(), nullptr);
      std::vector<std::pair<JsonValue, uint64_t>> keyed;
      keyed.reserve(exact.size());
      for (uint64_t id : exact) {
        std::optional<JsonValue> doc = db.node_payload(id);
        std::optional<JsonValue> v = doc ? filter_field_value(*doc, field, true) : std::nullopt;
        keyed.emplace_back(v ? std::move(*v) : JsonValue(), id);
      }
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        const std::partial_ordering o = compare_numbers(a.first, b.first);
        return ascending ? o < 0 : o > 0;
      });
      for (size_t j = 0; j < keyed.size(); ++j) exact[j] = keyed[j].second;
      emit(exact, true, nullptr);
    } else {
      emit(ids, ordered, group_list);
    }
    group.clear();
    group_list = nullptr;
  };
  walk_field_index(index, !ascending, [&](const IndexKey& key, const std::vector<uint64_t>& ids) {
    if (group_key && !same_sort_key(*group_key, key)) flush();
    if (out.ids.size() >= limit) return false;
    group_key = key;
    // A list walked from a file is a temporary: only in-memory lists are kept by address.
    if (group.empty() && group_list == nullptr && index.sorted != nullptr) {
      group_list = &ids;
    } else {
      if (group_list != nullptr) group.assign(group_list->begin(), group_list->end());
      group_list = nullptr;
      group.insert(group.end(), ids.begin(), ids.end());
    }
    return true;
  });
  flush();
  return out;
}

const GistPathIndex* like_signature_index(const Database& db, std::string_view field) {
  // The index's path of a top-level member is its bare name. A name with "." or "[" could
  // also be the path of a nested string, and a leading "\\" is not part of the member the
  // document test reads, so those fields are left to the documents.
  if (!db.gist_index_built || field.empty() || !is_plain_field(field) ||
      field.find_first_of(".[\\") != std::string_view::npos) {
    return nullptr;
  }
  return db.gist_index.find(field);
}

}  // namespace qv
