#include "exec/step_executor.h"

#include <algorithm>

#include "common/seahash.h"
#include "core/database.h"
#include "exec/bounded_filters.h"
#include "exec/index_seed.h"
#include "exec/key_strays.h"
#include "exec/morsels.h"
#include "exec/nearest_seed.h"
#include "exec/payload_read.h"
#include "exec/score_steps.h"
#include "exec/step_predicate.h"
#include "exec/spatial_steps.h"
#include "exec/step_run.h"
#include "exec/vector_steps.h"
#include "query/column_spec.h"

namespace qv {

namespace {

bool is_aggregate_column(const std::string& text) {
  // A plain member name (no "__", no parentheses) is never an aggregate: it needs no parse.
  if (is_plain_field(text)) return false;
  return std::holds_alternative<ColumnSpec::Aggregate>(ColumnSpec::parse(text).body);
}

void apply_notes(StepRun& run, const StepNotes& notes) {
  run.rows_counted_by_runner = run.rows_counted_by_runner || notes.rows_counted_by_runner;
  run.sort_by_runner = run.sort_by_runner || notes.sort_by_runner;
  run.may_take = notes.take;
}

// note_step over every step (a long WHERE is a step a condition, walked once here).
void check_and_note_runner_rows(StepRun& run) {
  StepNotes notes;
  for (const Step& s : run.steps) note_step(run.db, s, notes);
  apply_notes(run, notes);
}

// Brings a kept record up to the member list `ids` as it is now, in place; false when that
// cannot be done soundly, the record then being spoilt. A member whose node entry the table
// names as changed since the record was made is looked up again; any other member's entry
// is as it was, so its location is the record's, found by walking the record's ids beside
// the list. A write only removes members and appends them, so the walk's reads stay ahead of
// its writes; a list that moved otherwise, or a table that cannot name its changes, gives
// false, and the scan looks every member up.
bool mend_member_locations(const Database& db, MemberLocations& rec,
                           std::span<const uint64_t> ids) {
  std::vector<uint64_t> changed;
  if (!db.nodes.changed_since(rec.node_stamp, changed)) return false;
  // A one-word filter in front of the few changed ids: most members pass it at one compare.
  const auto bit = [](uint64_t id) { return uint64_t{1} << ((id * 0x9E3779B97F4A7C15ull) >> 58); };
  uint64_t filter = 0;
  for (uint64_t id : changed) filter |= bit(id);
  const auto is_changed = [&](uint64_t id) {
    return (filter & bit(id)) != 0 &&
           std::find(changed.begin(), changed.end(), id) != changed.end();
  };
  const size_t old_size = rec.ids.size();
  if (ids.size() > old_size) {
    rec.ids.resize(ids.size());
    rec.locs.resize(ids.size());
  }
  size_t i = 0;  // the next of the record's old entries to read
  for (size_t j = 0; j < ids.size(); ++j) {
    const uint64_t id = ids[j];
    while (i < old_size && rec.ids[i] != id && is_changed(rec.ids[i])) ++i;
    if (is_changed(id)) {
      if (i < old_size && rec.ids[i] == id) ++i;  // its old entry, now read
      if (j >= i && j < old_size) return false;   // would write over an entry not yet read
      payload_locations_into(db, ids.subspan(j, 1), std::span(rec.locs).subspan(j, 1));
      rec.ids[j] = id;
      continue;
    }
    // Here j <= i while j < old_size: each step reads at least one old entry, except a
    // changed member's, which the check above lets through only behind the reads.
    if (i == old_size || rec.ids[i] != id) return false;
    if (i != j) {
      rec.ids[j] = id;
      rec.locs[j] = rec.locs[i];
    }
    ++i;
  }
  rec.ids.resize(ids.size());
  rec.locs.resize(ids.size());
  rec.filled.store(ids.size());
  return true;
}

// Gives the run the payload locations of the collection's members it has just listed: the
// kept ones while nothing changed since they were made, mended when a few writes came
// between, else an empty record for the first read to fill. Kept records that can no longer
// be mended are dropped here.
void start_member_scan(StepRun& run, size_t pos, uint64_t hash) {
  const Database& db = run.db;
  auto list = db.collections.find(hash);
  if (db.has_topology() || list == db.collections.end() || run.ws.empty()) return;
  const uint64_t list_stamp = list->second.stamp();
  const uint64_t node_stamp = db.nodes.stamp();
  run.members_pos = pos;
  {
    std::lock_guard<std::mutex> lock(db.member_locations_lock);
    std::vector<uint64_t> changed;
    absl::erase_if(db.member_locations, [&](const auto& kv) {
      return !db.nodes.changed_since(kv.second->node_stamp, changed);
    });
    auto kept = db.member_locations.find(hash);
    if (kept != db.member_locations.end() &&
        (kept->second->node_stamp != node_stamp || kept->second->list_stamp != list_stamp)) {
      // Mended in place only while the map alone holds it: no scan can be reading it then,
      // and any that wants it comes through this lock. Records are made non-const.
      auto& rec = const_cast<MemberLocations&>(*kept->second);
      if (kept->second.use_count() == 1 && mend_member_locations(db, rec, run.ws)) {
        rec.list_stamp = list_stamp;
        rec.node_stamp = node_stamp;
      } else {
        db.member_locations.erase(kept);
      }
      kept = db.member_locations.find(hash);
    }
    if (kept != db.member_locations.end() && kept->second->list_stamp == list_stamp &&
        kept->second->locs.size() == run.ws.size()) {
      run.members.ready = kept->second;
      return;
    }
  }
  auto fill = std::make_shared<MemberLocations>();
  fill->list_stamp = list_stamp;
  fill->node_stamp = node_stamp;
  fill->ids = run.ws;
  fill->locs.resize(run.ws.size());
  fill->collection = hash;
  run.members.fill = std::move(fill);
}

// After the step at `pos`: a record of member locations the step filled whole is kept for
// the next scans; and once a step other than the seed ran, the set is no longer the plain
// member list.
void end_member_scan(StepRun& run, size_t pos) {
  keep_member_locations(run.db, run.members);
  // The runner's steps leave the set as it is.
  if (run.members_pos != pos && !is_runner_step(run.steps[pos])) run.members = MemberScan();
}

void seed_collection(StepRun& run, size_t pos, uint64_t hash) {
  run.collection = hash;
  std::span<const Step> rest = run.steps.subspan(pos + 1);
  std::optional<SeedResult> seed =
      nearest_neighbour_seed(run.db, hash, rest, run.rows_counted_by_runner || run.sort_by_runner);
  if (!seed) seed = bm25_top_seed(run.db, hash, rest, run.rows_counted_by_runner);
  if (!seed) seed = spatial_candidate_seed(run.db, hash, rest);
  if (!seed) seed = bounded_filter_seed(run, pos, hash);
  if (!seed) seed = range_or_index_seed(run.db, hash, rest, run.rows_counted_by_runner);
  if (!seed && !run.sort_by_runner) {
    seed = sorted_index_order_seed(run.db, hash, rest);
    // The order seed cuts at a Take only when that Take counts documents.
    if (seed && run.rows_counted_by_runner) seed.reset();
  }
  if (seed) {
    run.ws = std::move(seed->ids);
    for (size_t p : seed->answered) run.answered.insert(pos + 1 + p);
    if (run.bm25_scores != nullptr) {
      for (auto& [key, scores] : seed->bm25_scores) (*run.bm25_scores)[key] = std::move(scores);
    }
  } else if (std::optional<uint64_t> need = documents_bound(run, pos)) {
    // Nothing but a Skip and Take follows: only the members they reach are listed.
    run.ws.clear();
    if (const MemberList* list = run.db.member_list(hash); list != nullptr && *need > 0) {
      run.ws.reserve(static_cast<size_t>(std::min<uint64_t>(*need, list->size())));
      list->for_each_while([&](uint64_t id) {
        run.ws.push_back(id);
        return run.ws.size() < *need;
      });
    }
  } else {
    run.ws = run.db.collection_members(hash).value_or(std::vector<uint64_t>{});
    start_member_scan(run, pos, hash);
  }
  run.scoped = true;
}

// The key lookups of a collection (the slugs "<collection>/<key>" followed by a filter on
// the collection) also find the collection's members stored under another slug with those
// keys, and give what they find in member order, as a scan of the collection would.
// `reorder`: the found ids are put in member order (and listed once) even when no foreign
// member joined them, as several lookups need.
void add_foreign_members(StepRun& run, size_t pos, std::span<const uint64_t> lookup_ids,
                         bool reorder) {
  if (pos + 1 >= run.steps.size()) return;
  const Step::WhereEq* in = run.steps[pos + 1].get_if<Step::WhereEq>();
  if (in == nullptr || in->field != "_collection" || !in->value.is_string()) return;
  const Database& db = run.db;
  std::vector<uint64_t> found = run.ws;
  for (uint64_t lookup_id : lookup_ids) {
    db.foreign_members.append_listed(lookup_id, db.topology ? &*db.topology : nullptr, found);
  }
  if (reorder || found.size() != run.ws.size()) {
    run.ws = members_among(db, seahash(in->value.as_string()), found, true);
  }
  // The filter itself, from the node table: a node keeps the "_collection" string of its
  // last put, so a non-empty name matches there exactly where the document's member does,
  // and the document need not be walked for it. Paged nodes are left to the documents.
  const std::string& name = in->value.as_string();
  if (name.empty() || db.has_topology()) return;
  std::erase_if(run.ws, [&](uint64_t id) {
    auto it = db.nodes.find(id);
    return it == db.nodes.end() || it->second.collection != name;
  });
  run.answered.insert(pos + 1);
}

// The collection a key lookup at `pos` is in: the "_collection" filter right after it. Null
// for any other step there.
const std::string* lookup_collection(const StepRun& run, size_t pos) {
  if (pos + 1 >= run.steps.size()) return nullptr;
  const Step::WhereEq* in = run.steps[pos + 1].get_if<Step::WhereEq>();
  if (in == nullptr || in->field != "_collection" || !in->value.is_string()) return nullptr;
  return &in->value.as_string();
}

void dispatch(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  const Database& db = run.db;
  if (const Step::One* s = step.get_if<Step::One>()) {
    // A key lookup in a collection where some document's "_key" is not its slug's key:
    // the collection is scanned, and the key's filter that follows reads the members.
    if (const std::string* name = lookup_collection(run, pos);
        name != nullptr && collection_key_strays(db, *name)) {
      seed_collection(run, pos, seahash(*name));
      return;
    }
    run.ws.clear();
    if (db.has_node(s->id)) run.ws.push_back(s->id);
    add_foreign_members(run, pos, std::span<const uint64_t>(&s->id, 1), false);
    run.scoped = false;
  } else if (const Step::Many* s = step.get_if<Step::Many>()) {
    const std::string* name = lookup_collection(run, pos);
    if (name != nullptr && collection_key_strays(db, *name)) {
      seed_collection(run, pos, seahash(*name));
      return;
    }
    run.ws.clear();
    for (uint64_t id : s->ids) {
      if (db.has_node(id)) run.ws.push_back(id);
    }
    // The key lookups of a collection: each slug's foreign members too, and the whole in
    // member order, once each, as a scan of the collection would give them.
    if (name != nullptr) add_foreign_members(run, pos, s->ids, true);
    run.scoped = false;
  } else if (step.get_if<Step::All>() != nullptr) {
    run.ws = db.all_node_ids();
    run.scoped = false;
  } else if (const Step::Collection* s = step.get_if<Step::Collection>()) {
    seed_collection(run, pos, s->hash);
  } else if (step.index() >= kStepKind<Step::Forward> && step.index() <= kStepKind<Step::Roots>) {
    run_traversal(run, pos);
  } else if (is_field_filter_step(step)) {
    run_field_filter(run, pos);
  } else if (step.get_if<Step::WhereNot>() != nullptr || step.get_if<Step::WhereOr>() != nullptr) {
    run_logic_filter(run, pos);
  } else if (step.get_if<Step::Intersect>() != nullptr || step.get_if<Step::Union>() != nullptr ||
             step.get_if<Step::Subtract>() != nullptr) {
    run_set_step(run, pos);
  } else if (step.get_if<Step::Sort>() != nullptr) {
    if (!run.sort_by_runner) run_sort(run, pos);
  } else if (const Step::Skip* s = step.get_if<Step::Skip>()) {
    if (run.rows_counted_by_runner) return;
    size_t n = static_cast<size_t>(std::min<uint64_t>(s->count, run.ws.size()));
    run.ws.erase(run.ws.begin(), run.ws.begin() + static_cast<std::ptrdiff_t>(n));
  } else if (const Step::Take* s = step.get_if<Step::Take>()) {
    if (run.rows_counted_by_runner) return;
    if (s->count < run.ws.size()) run.ws.resize(static_cast<size_t>(s->count));
  } else if (is_search_step(step)) {
    run_search_step(run, pos);
  }
  // Everything else (ScoreProject, GroupBy, Having, Distinct, Select) is the runner's.
}

}  // namespace

void note_step(const Database& db, const Step& s, StepNotes& notes) {
  // Most steps of a long pipeline are filters: they hold no query vector and no runner
  // work, and are passed at one test.
  if (is_field_filter_step(s)) return;
  notes.take = notes.take || s.get_if<Step::Take>() != nullptr;
  check_query_vectors(db, std::span<const Step>(&s, 1));
  if (s.get_if<Step::GroupBy>() != nullptr) {
    notes.rows_counted_by_runner = true;
    notes.sort_by_runner = true;
  } else if (s.get_if<Step::Distinct>() != nullptr || s.get_if<Step::Having>() != nullptr) {
    notes.rows_counted_by_runner = true;
  } else if (const Step::Select* sel = s.get_if<Step::Select>()) {
    if (std::any_of(sel->columns.begin(), sel->columns.end(), is_aggregate_column)) {
      notes.rows_counted_by_runner = true;
    }
  }
}

bool is_runner_step(const Step& s) {
  return s.get_if<Step::ScoreProject>() != nullptr || s.get_if<Step::GroupBy>() != nullptr ||
         s.get_if<Step::Having>() != nullptr || s.get_if<Step::Distinct>() != nullptr ||
         s.get_if<Step::Select>() != nullptr;
}

bool is_field_filter_step(const Step& s) {
  return (s.index() >= kStepKind<Step::WhereEq> && s.index() <= kStepKind<Step::Like>) ||
         s.get_if<Step::WhereIsNull>() != nullptr;
}

bool is_document_filter_step(const Step& s) {
  return is_field_filter_step(s) || s.get_if<Step::WhereNot>() != nullptr ||
         s.get_if<Step::WhereOr>() != nullptr || s.get_if<Step::Intersect>() != nullptr ||
         s.get_if<Step::Subtract>() != nullptr ||
         (s.index() >= kStepKind<Step::StDWithin> && s.index() <= kStepKind<Step::StArea>) ||
         s.get_if<Step::SearchFilter>() != nullptr || s.get_if<Step::Bm25Filter>() != nullptr;
}

bool is_search_step(const Step& s) {
  return (s.index() >= kStepKind<Step::StDWithin> && s.index() <= kStepKind<Step::Bm25Filter>) ||
         s.get_if<Step::SortByVector>() != nullptr || s.get_if<Step::SortByExpr>() != nullptr;
}

void run_search_step(StepRun& run, size_t pos) {
  if (run_spatial_step(run, pos)) return;
  const Step& step = run.steps[pos];
  if (step.get_if<Step::SearchFilter>() != nullptr || step.get_if<Step::Bm25Filter>() != nullptr ||
      step.get_if<Step::SortByExpr>() != nullptr) {
    run_text_score_step(run, pos);
    return;
  }
  if (step.get_if<Step::VectorNear>() != nullptr || step.get_if<Step::SortByVector>() != nullptr) {
    run_vector_step(run, pos);
    return;
  }
}

std::vector<uint64_t> run_step_over(const Database& db, const Step& step,
                                    std::vector<uint64_t> ws, uint64_t collection, bool scoped) {
  std::span<const Step> one(&step, 1);
  StepRun run(db, one, std::move(ws));
  run.collection = collection;
  run.scoped = scoped;
  dispatch(run, 0);
  return std::move(run.ws);
}

namespace {

// The steps in order, noted before (check_and_note_runner_rows or the caller's notes).
void run_noted_steps(StepRun& run) {
  for (size_t pos = 0; pos < run.steps.size(); ++pos) {
    if (run.answered.contains(pos)) continue;
    if (!run_bounded_filters(run, pos)) dispatch(run, pos);
    end_member_scan(run, pos);
  }
}

void run_steps(StepRun& run) {
  check_and_note_runner_rows(run);
  run_noted_steps(run);
}

}  // namespace

std::vector<uint64_t> execute_steps(const Database& db, std::span<const Step> steps,
                                    MemberScan* scan, Bm25Table* bm25_scores) {
  StepRun run(db, steps);
  run.bm25_scores = bm25_scores;
  run_steps(run);
  if (scan != nullptr) *scan = std::move(run.members);
  return std::move(run.ws);
}

namespace {

// The ids of a run, and in `found` the node table entries it left, handed on only while
// they are still the set's, id for id.
std::vector<uint64_t> found_of(StepRun& run, FoundNodes& found) {
  found = std::move(run.found);
  bool same = found.size() == run.ws.size();
  for (size_t i = 0; same && i < found.size(); ++i) same = found[i]->first == run.ws[i];
  if (!same) found.clear();
  return std::move(run.ws);
}

}  // namespace

std::vector<uint64_t> execute_steps(const Database& db, std::span<const Step> steps,
                                    FoundNodes& found, const StepNotes& notes) {
  StepRun run(db, steps);
  apply_notes(run, notes);
  run_noted_steps(run);
  return found_of(run, found);
}

std::vector<uint64_t> execute_steps(const Database& db, std::span<const Step> steps,
                                    FoundNodes& found) {
  StepRun run(db, steps);
  run_steps(run);
  return found_of(run, found);
}

std::optional<uint64_t> documents_bound(const StepRun& run, size_t pos) {
  if (run.rows_counted_by_runner) return std::nullopt;
  uint64_t skipped = 0;
  for (size_t i = pos + 1; i < run.steps.size(); ++i) {
    const Step& s = run.steps[i];
    if (is_runner_step(s)) continue;
    if (const Step::Skip* k = s.get_if<Step::Skip>()) {
      skipped = k->count > UINT64_MAX - skipped ? UINT64_MAX : skipped + k->count;
      continue;
    }
    if (const Step::Take* t = s.get_if<Step::Take>()) {
      return t->count > UINT64_MAX - skipped ? UINT64_MAX : skipped + t->count;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- field values ----

std::vector<std::optional<PayloadLocation>> payload_locations(const Database& db,
                                                              std::span<const uint64_t> ids) {
  std::vector<std::optional<PayloadLocation>> out(ids.size());
  payload_locations_into(db, ids, out);
  return out;
}

void payload_locations_into(const Database& db, std::span<const uint64_t> ids,
                            std::span<std::optional<PayloadLocation>> out) {
  if (db.has_topology()) {
    for (size_t i = 0; i < ids.size(); ++i) out[i] = db.payload_location(ids[i]);
    return;
  }
  // The node table is large and its entries are far apart: each lookup misses the cache
  // twice, at its control bytes and at its entry, which may lie well past the start of the
  // group the table's own prefetch fetches. So the control bytes are fetched kAhead places
  // ahead, the entry is found and fetched kFound places ahead, and read in place.
  constexpr size_t kAhead = 16;
  constexpr size_t kFound = 8;
  const Node* found[kFound] = {};
  auto find = [&](uint64_t id) -> const Node* {
    auto it = db.nodes.find(id);
    return it == db.nodes.end() ? nullptr : &it->second;
  };
  const size_t n = ids.size();
  for (size_t i = 0; i < std::min(kFound, n); ++i) found[i] = find(ids[i]);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) db.nodes.prefetch(ids[i + kAhead]);
    const Node* node = found[i % kFound];
    if (i + kFound < n) {
      const Node* next = find(ids[i + kFound]);
      if (next != nullptr) __builtin_prefetch(&next->payload_offset);
      found[i % kFound] = next;
    }
    out[i] = node == nullptr ? std::nullopt
                             : std::optional(PayloadLocation{node->payload_offset, node->payload_len});
  }
}

std::optional<std::span<const std::optional<PayloadLocation>>> member_locations(StepRun& run,
                                                                                size_t begin,
                                                                                size_t end) {
  return member_locations(run.db, run.members, run.ws, begin, end);
}

std::optional<std::span<const std::optional<PayloadLocation>>> member_locations(
    const Database& db, MemberScan& scan, std::span<const uint64_t> ids, size_t begin,
    size_t end) {
  using Span = std::span<const std::optional<PayloadLocation>>;
  if (scan.ready && scan.ready->locs.size() == ids.size()) {
    return Span(scan.ready->locs).subspan(begin, end - begin);
  }
  MemberLocations* fill = scan.fill.get();
  if (fill == nullptr || fill->locs.size() != ids.size()) return std::nullopt;
  payload_locations_into(db, ids.subspan(begin, end - begin),
                         std::span(fill->locs).subspan(begin, end - begin));
  fill->filled.fetch_add(end - begin);
  return Span(fill->locs).subspan(begin, end - begin);
}

void keep_member_locations(const Database& db, MemberScan& scan) {
  if (!scan.fill || scan.fill->filled.load() != scan.fill->locs.size()) return;
  std::lock_guard<std::mutex> lock(db.member_locations_lock);
  // Stamps taken under the shared borrow still hold: writers wait for it.
  db.member_locations[scan.fill->collection] = scan.fill;
  scan.ready = std::move(scan.fill);
  scan.fill.reset();
}

FieldValues::FieldValues(const Database& db, std::span<const uint64_t> ids,
                         std::vector<std::string> fields, bool plain_only)
    : FieldValues(db, ids, std::move(fields), plain_only, std::nullopt) {}

FieldValues::FieldValues(const Database& db, std::span<const uint64_t> ids,
                         std::vector<std::string> fields, bool plain_only,
                         std::optional<std::span<const std::optional<PayloadLocation>>> locs)
    : db_(db), ids_(ids), fields_(std::move(fields)), plain_only_(plain_only) {
  values_.resize(fields_.size());
  if (locs) {
    locs_ = *locs;
  } else {
    own_locs_ = payload_locations(db, ids);
    locs_ = own_locs_;
  }
  bulk_ = std::all_of(fields_.begin(), fields_.end(),
                      [](const std::string& f) { return is_plain_field(f); });
  if (bulk_) {
    std::vector<std::string_view> names(fields_.begin(), fields_.end());
    finder_ = std::make_unique<MemberFinder>(names);
  }
  if (!bulk_ || (!db.payload_store.file_backed() && !db.payload_store.remote_backed())) return;
  // A few documents of a file are read whole, one by one, as they always were.
  if (ids.size() < 64) {
    bulk_ = false;
    return;
  }
  // Payloads the store holds in memory or in its map are read in place; the others ahead,
  // in coalesced runs.
  std::vector<uint64_t> missing;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (locs_[i] && !db.payload_store.view(locs_[i]->offset, locs_[i]->length)) {
      missing.push_back(ids[i]);
    }
  }
  if (!missing.empty()) fetched_ = prefetch_payloads(db, missing);
}

void FieldValues::prefetch_payload(size_t i) const {
  if (i >= locs_.size() || !locs_[i]) return;
  std::optional<std::string_view> bytes =
      db_.payload_store.view(locs_[i]->offset, locs_[i]->length);
  if (!bytes) return;
  // A scan reads each document whole; the first lines are the ones it waits for.
  constexpr size_t kLines = 4;
  for (size_t at = 0; at < std::min(bytes->size(), kLines * 64); at += 64) {
    __builtin_prefetch(bytes->data() + at);
  }
}

std::optional<std::string_view> FieldValues::stored_bytes(size_t i) {
  prefetch_payload(i + kPayloadsAhead);
  const std::optional<PayloadLocation>& loc = locs_[i];
  if (!loc) return std::nullopt;
  std::optional<std::string_view> bytes = db_.payload_store.view(loc->offset, loc->length);
  if (bytes) return bytes;
  auto it = fetched_.find(ids_[i]);
  if (it == fetched_.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool FieldValues::read_text(size_t i, std::string_view& text) {
  if (!bulk_ || fields_.size() != 1) return false;
  std::optional<std::string_view> bytes = stored_bytes(i);
  if (!bytes) return false;
  return payload_member_text(*bytes, fields_[0], text, finder_.get());
}

bool FieldValues::read_texts(size_t i, std::span<std::string_view> texts) {
  if (!bulk_) return false;
  std::optional<std::string_view> bytes = stored_bytes(i);
  if (!bytes || bytes->empty()) return false;
  return text_member_values(*bytes, fields_, texts, scratch_, finder_.get());
}

std::vector<std::optional<JsonValue>>& FieldValues::read(size_t i) {
  for (auto& v : values_) v.reset();
  const std::optional<PayloadLocation>& loc = locs_[i];
  if (bulk_) prefetch_payload(i + kPayloadsAhead);
  if (!loc) return values_;
  if (bulk_) {
    std::optional<std::string_view> bytes = db_.payload_store.view(loc->offset, loc->length);
    if (!bytes) {
      if (auto it = fetched_.find(ids_[i]); it != fetched_.end()) bytes = it->second;
    }
    if (bytes) {
      bool read = fields_.size() == 1
                      ? payload_field_into(db_, *bytes, fields_[0], values_[0], finder_.get())
                      : payload_fields_into(db_, *bytes, fields_, values_, finder_.get());
      if (read) return values_;
    }
    // Bytes the quick readers cannot read are a damaged document, refused as the
    // document's own read refuses it, or a value they do not walk: the whole reader decides.
  }
  std::optional<JsonValue> doc = db_.payload_value(ids_[i], *loc);
  if (!doc) return values_;
  for (size_t k = 0; k < fields_.size(); ++k) {
    values_[k] = filter_field_value(*doc, fields_[k], plain_only_);
  }
  return values_;
}

void fold_field_values(
    const Database& db, std::span<const uint64_t> ids, const std::vector<std::string>& fields,
    bool plain_only,
    const std::function<void(size_t, std::span<std::optional<JsonValue>>)>& fold,
    MemberScan* scan) {
  using Values = std::vector<std::optional<JsonValue>>;
  const size_t width = fields.size();
  if (width == 0) {
    for (size_t i = 0; i < ids.size(); ++i) fold(i, {});
    return;
  }
  // A window bounds the values held at once; each morsel's are kept flat, width per id.
  constexpr size_t kWindow = 1 << 18;
  for (size_t w = 0; w < ids.size(); w += kWindow) {
    std::span<const uint64_t> window = ids.subspan(w, std::min(kWindow, ids.size() - w));
    std::vector<Values> parts = map_morsels<Values>(db, window.size(), [&](size_t b, size_t e) {
      FieldValues values(db, window.subspan(b, e - b), fields, plain_only,
                         scan == nullptr ? std::nullopt
                                         : member_locations(db, *scan, ids, w + b, w + e));
      Values out((e - b) * width);
      for (size_t i = 0; i < e - b; ++i) {
        Values& v = values.read(i);
        for (size_t k = 0; k < width; ++k) out[i * width + k] = std::move(v[k]);
      }
      return out;
    });
    size_t i = w;
    for (Values& part : parts) {
      for (size_t at = 0; at < part.size(); at += width, ++i) {
        fold(i, std::span<std::optional<JsonValue>>(part.data() + at, width));
      }
    }
  }
  if (scan != nullptr) keep_member_locations(db, *scan);
}

}  // namespace qv
