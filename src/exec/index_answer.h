// What a sorted index can answer exactly: the ids whose documents pass an equality or range
// filter on a field. The filter steps and the collection planners share it. An index answer
// equals the document test or there is none: range bounds are Number keys only (a string is
// never above 5, null never below), an equality on null, an array or an object is left to
// the documents (the Null key also holds documents without the field), and 0 and -0.0 are
// one value. Keys hold numbers as doubles: a key of magnitude 2^53 or more may file integers
// of several values under one double, so an answer there is a superset to recheck (see
// index_key_exact), never an answer.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sorted_index.h"
#include "exec/field_index.h"
#include "query/step.h"

namespace qv {

// A range of Number keys: bounds merged from any number of range filters, the tightest kept.
class NumberRange {
 public:
  // Folds a WhereGt / WhereLt / WhereGte / WhereLte / WhereBetween in; false for other kinds.
  bool fold(const Step& step);
  // The ids of the index whose key is a Number within the range; none that lie outside it.
  // Not exact(): every id whose value is within the range and perhaps more besides (a bound
  // beyond 2^53 is taken inclusive of its double), so the filters must run on them still.
  std::vector<uint64_t> ids(const FieldIndexRef& index) const;
  bool exact() const { return exact_; }
  // How many ids that is, counted only until the count passes `cap`.
  uint64_t count(const SortedIndex& index, uint64_t cap) const;

 private:
  // The key bounds of the range; false when no number lies within it.
  bool key_bounds(KeyBound& lower, KeyBound& upper) const;
  void lower(const RangeNumber& x, bool inclusive);
  void upper(const RangeNumber& x, bool inclusive);

  double lo_ = -HUGE_VAL;
  bool lo_inclusive_ = true;
  double hi_ = HUGE_VAL;
  bool hi_inclusive_ = true;
  bool empty_ = false;  // a NaN bound: no number passes
  bool exact_ = true;   // no bound was widened to its double
};

// Whether the index's ids under the value's key are exactly the documents whose field equals
// it: strings, booleans and numbers of magnitude below 2^53 (no other number rounds onto
// those doubles).
bool index_key_exact(const JsonValue& value);

// The field a range filter reads; nullptr for other kinds.
const std::string* range_field(const Step& step);

// The ids of the documents whose field equals the value, for booleans, numbers and strings
// (none for null, arrays and objects): exactly those where index_key_exact holds, else the
// ids of every value equal to it as a double, for the caller to recheck.
std::optional<std::vector<uint64_t>> index_equal_ids(const FieldIndexRef& index,
                                                     const JsonValue& value);

// How many ids an in-memory index's answer to a WhereEq, WhereIn or range filter holds,
// counted only until the count passes `cap`; none for a file's index and where the index
// cannot answer exactly.
std::optional<uint64_t> index_answer_count(const FieldIndexRef& index, const Step& step,
                                           uint64_t cap);

// The index's exact answer to a WhereEq, WhereIn or range filter; none when the documents
// must decide.
std::optional<std::vector<uint64_t>> index_filter_ids(const FieldIndexRef& index,
                                                      const Step& step);

}  // namespace qv
