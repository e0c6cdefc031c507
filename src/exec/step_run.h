// The state of one run of the step executor and the handlers that the loop dispatches to;
// shared by the executor's own sources only.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_member_find.h"
#include "common/json_value.h"
#include "core/node.h"
#include "core/payload_store.h"
#include "query/step.h"

namespace qv {

class Database;

// The position of an alternative in Step's list: its kind number.
template <class Alt>
constexpr size_t kStepKind = [] {
  constexpr size_t n = std::variant_size_v<Step::Variant>;
  size_t found = n;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((std::is_same_v<Alt, std::variant_alternative_t<I, Step::Variant>> ? (found = I, 0) : 0),
     ...);
  }(std::make_index_sequence<n>{});
  return found;
}();

// The payload locations of a collection's members, in member order, as the node table gave
// them while the member list had `list_stamp` and the node table `node_stamp`. The members'
// ids beside them let a later scan mend the record after a few writes instead of looking
// every member up again (8 bytes a member on top of the locations' 24).
struct MemberLocations {
  uint64_t collection = 0;
  uint64_t list_stamp = 0;
  uint64_t node_stamp = 0;
  std::vector<uint64_t> ids;
  std::vector<std::optional<PayloadLocation>> locs;
  // While a scan fills a new record: how many entries it has written.
  std::atomic<size_t> filled{0};
};

// The payload locations of a collection scan's members while the working set is still the
// member list its seed listed: either kept from an earlier scan (`ready`) or filled by this
// query's first read of the documents (`fill`) and then kept for the next. execute_steps
// hands them on with the ids, for the query runner's own reads (grouping).
struct MemberScan {
  std::shared_ptr<const MemberLocations> ready;
  std::shared_ptr<MemberLocations> fill;
};

// The positions of the steps answered before their turn. A pipeline is mostly a few steps:
// a bit each for the first 64 in place, and a bit each past them on the heap (a long AND
// chain is one step per condition, so a list searched per step would make it quadratic).
class AnsweredSteps {
 public:
  void insert(size_t pos) {
    if (pos < 64) {
      bits_ |= uint64_t{1} << pos;
      return;
    }
    const size_t word = (pos - 64) / 64;
    if (word >= rest_.size()) rest_.resize(word + 1, 0);
    rest_[word] |= uint64_t{1} << ((pos - 64) % 64);
  }
  bool contains(size_t pos) const {
    if (pos < 64) return (bits_ >> pos) & 1;
    const size_t word = (pos - 64) / 64;
    return word < rest_.size() && ((rest_[word] >> ((pos - 64) % 64)) & 1) != 0;
  }

 private:
  uint64_t bits_ = 0;
  std::vector<uint64_t> rest_;
};

struct StepRun {
  StepRun(const Database& d, std::span<const Step> s, std::vector<uint64_t> w = {})
      : db(d), steps(s), ws(std::move(w)) {}

  const Database& db;
  std::span<const Step> steps;
  std::vector<uint64_t> ws;
  // The collection scope: while `scoped`, index-capable filters and Sort may answer from
  // the indexes of `collection`.
  uint64_t collection = 0;
  bool scoped = false;
  AnsweredSteps answered;
  // Groups, whole-set aggregates and DISTINCT rows: Skip and Take (for groups also Sort)
  // count rows, and the runner applies them.
  bool rows_counted_by_runner = false;
  bool sort_by_runner = false;
  // False once a walk of the steps found no Take: no run of filters then has a documents
  // bound to stop early at, and none is walked to look for one.
  bool may_take = true;
  // Where a BM25 ranking leaves the exact scores of the ids it kept (the caller's, or none).
  Bm25Table* bm25_scores = nullptr;
  // While `ws` is still the scoped collection's whole member list as its seed at
  // `members_pos` listed it: the members' payload locations.
  MemberScan members;
  size_t members_pos = 0;
  // The node table entries of `ws` as a step that looked them up left them, one per id, or
  // empty. A later step that changes `ws` need not clear them: they are handed on only while
  // their ids are still those of `ws`, in order.
  absl::InlinedVector<const std::pair<const uint64_t, Node>*, 16> found;
  // The run of early-stopping filters that run_bounded_filters last looked at: the steps
  // before `end` from where it looked on are that run, which ends at `end` with the documents
  // bound `need`; with `declined`, the run cannot stop early at all. Each later step of the run
  // asks again, and must not walk the run's rest again each time.
  struct FilterRunSeen {
    size_t end = 0;
    std::optional<uint64_t> need;
    bool declined = false;
  } filter_run_seen;
};

// Kinds passed over by the executor: the runner applies them.
bool is_runner_step(const Step& s);
// Field filters: WhereEq .. Like and WhereIsNull.
bool is_field_filter_step(const Step& s);
// Steps that keep or drop each document by itself, never adding one: the field, logic,
// spatial, text and set filters (Intersect, Subtract).
bool is_document_filter_step(const Step& s);
// Spatial, vector, text and score steps.
bool is_search_step(const Step& s);

// Handlers, each for the step at `pos`.
void run_traversal(StepRun& run, size_t pos);
void run_field_filter(StepRun& run, size_t pos);
void run_logic_filter(StepRun& run, size_t pos);
void run_set_step(StepRun& run, size_t pos);
void run_sort(StepRun& run, size_t pos);
void run_search_step(StepRun& run, size_t pos);
// SearchFilter, Bm25Filter and SortByExpr (score_steps.cpp).
void run_text_score_step(StepRun& run, size_t pos);
// VectorNear and SortByVector (vector_steps.cpp).
void run_vector_step(StepRun& run, size_t pos);

// How many leading entries of the set a step at `pos` that reorders it must put in place:
// the Skip counts and the Take count that follow it directly (runner steps between pass),
// when they count documents; none when every entry may be seen.
std::optional<uint64_t> documents_bound(const StepRun& run, size_t pos);

// Runs one step alone over `ws` with the given scope, as its handler would in a run.
std::vector<uint64_t> run_step_over(const Database& db, const Step& step,
                                    std::vector<uint64_t> ws, uint64_t collection, bool scoped);

// ---- field values of many documents ----

// The payload locations of many ids, looked up with the next lookups' memory fetched ahead.
std::vector<std::optional<PayloadLocation>> payload_locations(const Database& db,
                                                              std::span<const uint64_t> ids);
// The same written into `out`, one entry per id.
void payload_locations_into(const Database& db, std::span<const uint64_t> ids,
                            std::span<std::optional<PayloadLocation>> out);

// The payload locations of ws[begin, end) from the run's member locations (looked up and
// written into them when they are being filled); none when the set is no longer the
// collection's member list. Morsels may call it at once for disjoint ranges.
std::optional<std::span<const std::optional<PayloadLocation>>> member_locations(StepRun& run,
                                                                                size_t begin,
                                                                                size_t end);
// The same for `ids`, the member list the scan's seed listed.
std::optional<std::span<const std::optional<PayloadLocation>>> member_locations(
    const Database& db, MemberScan& scan, std::span<const uint64_t> ids, size_t begin,
    size_t end);
// Keeps a record that reads have filled whole for the next scans of the collection.
void keep_member_locations(const Database& db, MemberScan& scan);

// Reads the values of a list of fields for the ids of a working set: plain fields from the
// stored bytes without decoding the rest (from a file only for 64 or more ids, read ahead),
// anything else document by document. Both ways give the same top-level values.
class FieldValues {
 public:
  // `plain_only`: a "__FUNC__" field is read as a field path (Like, Sort).
  FieldValues(const Database& db, std::span<const uint64_t> ids, std::vector<std::string> fields,
              bool plain_only);
  // The same with the ids' payload locations already known (member_locations).
  FieldValues(const Database& db, std::span<const uint64_t> ids, std::vector<std::string> fields,
              bool plain_only, std::optional<std::span<const std::optional<PayloadLocation>>> locs);
  // The values of the fields for ids[i], in field order; absent when missing or the id has
  // no document. A damaged payload throws as Database::node_payload does.
  // The values are the reader's until the next read: callers may move them out.
  std::vector<std::optional<JsonValue>>& read(size_t i);
  // For a reader of one plain field: the field's value text in ids[i]'s stored JSON text
  // into `text` (no data() when the document has no such member), read in place. False
  // when the document is not such a text, or has none; read(i) then gives its value.
  bool read_text(size_t i, std::string_view& text);
  // For a reader of plain fields: their value texts in ids[i]'s stored JSON text, in field
  // order, read in place (no data() for a member the document lacks). False when the
  // document is not such a text, or has none; read(i) then gives its values.
  bool read_texts(size_t i, std::span<std::string_view> texts);

 private:
  // Documents are read in order: the bytes of the one kPayloadsAhead places on are fetched
  // while this one is read.
  static constexpr size_t kPayloadsAhead = 4;
  void prefetch_payload(size_t i) const;
  // ids[i]'s stored bytes, viewed in place or from those read ahead; nullopt when it has none
  // or they are neither (for bulk readers only).
  std::optional<std::string_view> stored_bytes(size_t i);
  // Bulk: the fields prepared once for the member find; it views the strings of fields_.
  std::unique_ptr<MemberFinder> finder_;

  const Database& db_;
  std::span<const uint64_t> ids_;
  std::vector<std::string> fields_;
  bool plain_only_;
  bool bulk_ = false;
  std::vector<std::optional<PayloadLocation>> own_locs_;
  std::span<const std::optional<PayloadLocation>> locs_;
  // Bulk: payloads that could not be viewed in place, read ahead in coalesced runs.
  absl::flat_hash_map<uint64_t, std::string> fetched_;
  std::vector<std::optional<JsonValue>> values_;
  std::string scratch_;  // decodes escaped keys for read_texts
};

// Reads the fields of every id as FieldValues does, in morsels on every core a window of ids
// at a time, and calls fold(i, values of ids[i]) for each id in order on the calling thread:
// the fold sees exactly what one reader over the whole set would give it. `scan`: the
// member locations of a collection scan when `ids` are its member list, read from (or filled
// and then kept for the next scans) instead of looking every id up again.
void fold_field_values(
    const Database& db, std::span<const uint64_t> ids, const std::vector<std::string>& fields,
    bool plain_only,
    const std::function<void(size_t, std::span<std::optional<JsonValue>>)>& fold,
    MemberScan* scan = nullptr);

}  // namespace qv
