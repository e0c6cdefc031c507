// Per-document and per-row decisions of filter steps: whether one node's document passes a
// filter (WhereNot and WhereOr decide node by node with it), and whether a group's having
// object passes a step. Also the field value a filter reads from a document.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json_value.h"
#include "query/step.h"

namespace qv {

class Database;

// The value a filter reads for `field` in a document: a "__FUNC__" column evaluated on it
// (unless `plain_only`), else the field path; none when missing.
std::optional<JsonValue> filter_field_value(const JsonValue& doc, std::string_view field,
                                            bool plain_only = false);

// The field a filter step reads; nullptr for a step that names none.
const std::string* field_of(const Step& step);

// The test of one filter kind on a field value (nullptr = missing or unreadable). Kinds
// that are not field filters hold.
bool filter_holds(const Step& step, const JsonValue* value);

// The values of an IN list, found by hash: a list of more than a few values is looked up
// rather than walked for every document. Equal exactly where filter_holds's IN test finds
// the value (numbers by exact value, so 1 finds 1.0; everything else structurally).
class InListLookup {
 public:
  explicit InListLookup(const std::vector<JsonValue>& values);
  bool contains(const JsonValue& v) const { return set_.contains(&v); }

 private:
  struct Hash {
    size_t operator()(const JsonValue* v) const;
  };
  struct Eq {
    bool operator()(const JsonValue* a, const JsonValue* b) const;
  };
  absl::flat_hash_set<const JsonValue*, Hash, Eq> set_;
};

// Whether `step` is an IN filter whose list is long enough to be looked up by hash.
bool long_in_list(const Step& step);

// filter_holds of one step over many values: a long IN list is hashed once, up front.
class FieldTest {
 public:
  explicit FieldTest(const Step& step);
  bool holds(const JsonValue* v) const {
    if (lookup_) return v != nullptr && lookup_->contains(*v);
    return filter_holds(step_, v);
  }

 private:
  const Step& step_;
  std::optional<InListLookup> lookup_;
};

// The test of a number range filter (WhereGt, WhereLt, WhereGte, WhereLte, WhereBetween) on
// a number given as a double: holds(x) is filter_holds of any number value whose as_f64 is
// exactly x (f64_exact), so a scan may test such a number read straight from its text.
struct NumberTest {
  double low = 0.0;
  double high = 0.0;
  bool low_open = false;   // x > low rather than x >= low
  bool high_open = false;  // x < high rather than x <= high
  bool holds(double x) const {
    return (low_open ? x > low : x >= low) && (high_open ? x < high : x <= high);
  }
};
// The test of a number range filter whose bounds doubles hold exactly; none for every other
// step.
std::optional<NumberTest> number_test(const Step& step);

// Ids the spatial, vector, text and score steps kept when run over the current set, keyed by
// the step; WhereNot and WhereOr decide those steps by membership here.
using StepResults = absl::flat_hash_map<const Step*, absl::flat_hash_set<uint64_t>>;

// Whether the node passes the step: nested WhereNot layers invert, WhereOr needs one branch
// whose every step holds (an empty branch holds, no branch fails), field filters read the
// node's document, steps found in `results` hold for their members, every other kind
// holds.
bool step_holds_for_node(const Database& db, uint64_t id, const Step& step,
                         const StepResults* results = nullptr);

// Whether a group's having object passes the step (a field read from the object); kinds
// other than Eq, Neq, the four comparisons, ArrayContains, IsNull and WhereOr hold.
bool row_matches_step(const Step& step, const JsonValue& row);

}  // namespace qv
