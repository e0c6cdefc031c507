/*
 * Answers equality, membership and range filters on one field from index keys, and returns nullopt
 * where the documents must decide. Range filters are folded into a NumberRange, which keeps the
 * tightest bounds and turns them into key bounds when ids or a count are asked for. Equality goes
 * straight to key lookups. An empty result is a real answer, that nothing matches, and must not be
 * confused with nullopt. NumberRange does not refuse inexact bounds itself: its callers ask
 * exact() after folding.
 */
#include "exec/index_answer.h"

#include <cmath>

#include "common/number_order.h"

namespace qv {

namespace {

// Keys of 0 are filed as +0 or -0 apart; as values they are one.
void append_number_ids(const FieldIndexRef& index, double x, std::vector<uint64_t>& out) {
  // The comparison holds for either sign of zero, so both keys are read whichever one the filter
  // carried.
  if (x == 0) {
    for (double z : {-0.0, 0.0}) {
      if (auto ids = index_lookup_ids(index, IndexKey::number(z))) {
        out.insert(out.end(), ids->begin(), ids->end());
      }
    }
    return;
  }
  if (auto ids = index_lookup_ids(index, IndexKey::number(x))) {
    out.insert(out.end(), ids->begin(), ids->end());
  }
}

}  // namespace

namespace {

// A bound no key can stand for exactly: beyond 2^53 a double key files integers of several
// values, so the range keeps the bound's double inclusive and leaves the rest to a recheck.
bool widened(const RangeNumber& b) {
  return !f64_exact(b.number) || std::fabs(b.as_f64()) >= static_cast<double>(kF64ExactInt);
}

}  // namespace

bool index_key_exact(const JsonValue& value) {
  // True for null, arrays and objects as well, so this test alone does not mean the index can
  // answer; index_equal_ids turns those away.
  if (!value.is_number()) return true;
  return f64_exact(value) && std::fabs(value.as_f64()) < static_cast<double>(kF64ExactInt);
}

void NumberRange::lower(const RangeNumber& b, bool inclusive) {
  const double x = b.as_f64();
  // NaN compares false with everything, so the test below would silently ignore this bound. The
  // flag is never cleared: later folds cannot bring the range back.
  if (std::isnan(x)) {
    empty_ = true;
    return;
  }
  // For "> 2^53", the integer 2^53 + 1 passes but is filed under the double 2^53; an exclusive
  // bound would lose it. The range stays inexact even if a tighter bound replaces this one.
  if (widened(b)) {
    exact_ = false;
    inclusive = true;
  }
  // On a tie the exclusive bound wins in either order: ">= 5" with "> 5" leaves 5 out.
  if (x > lo_ || (x == lo_ && !inclusive)) {
    lo_ = x;
    lo_inclusive_ = inclusive;
  }
}

void NumberRange::upper(const RangeNumber& b, bool inclusive) {
  const double x = b.as_f64();
  if (std::isnan(x)) {
    empty_ = true;
    return;
  }
  // Same widening from above: "< 2^53 + 1" has the double 2^53, and excluding that key would lose
  // 2^53 itself.
  if (widened(b)) {
    exact_ = false;
    inclusive = true;
  }
  if (x < hi_ || (x == hi_ && !inclusive)) {
    hi_ = x;
    hi_inclusive_ = inclusive;
  }
}

bool NumberRange::fold(const Step& step) {
  if (const auto* s = step.get_if<Step::WhereGt>()) {
    lower(s->value, false);
  } else if (const auto* s = step.get_if<Step::WhereGte>()) {
    lower(s->value, true);
  } else if (const auto* s = step.get_if<Step::WhereLt>()) {
    upper(s->value, false);
  } else if (const auto* s = step.get_if<Step::WhereLte>()) {
    upper(s->value, true);
  } else if (const auto* s = step.get_if<Step::WhereBetween>()) {
    lower(s->low, true);
    upper(s->high, true);
  } else {
    return false;
  }
  return true;
}

bool NumberRange::key_bounds(KeyBound& lower, KeyBound& upper) const {
  // Crossed bounds, or "> 5" with "<= 5", hold no number. The output bounds are then left unset,
  // so callers must test the result first.
  if (empty_ || lo_ > hi_ || (lo_ == hi_ && !(lo_inclusive_ && hi_inclusive_))) return false;
  // Keys order -0 before +0; a bound at zero takes both or neither.
  double lo = lo_;
  double hi = hi_;
  // "> 0" excludes from +0, which drops both zeros; ">= 0" includes from -0, which keeps both. The
  // upper bound mirrors this.
  if (lo == 0) lo = lo_inclusive_ ? -0.0 : 0.0;
  if (hi == 0) hi = hi_inclusive_ ? 0.0 : -0.0;
  lower = lo_inclusive_ ? KeyBound::included(IndexKey::number(lo))
                        : KeyBound::excluded(IndexKey::number(lo));
  upper = hi_inclusive_ ? KeyBound::included(IndexKey::number(hi))
                        : KeyBound::excluded(IndexKey::number(hi));
  return true;
}

std::vector<uint64_t> NumberRange::ids(const FieldIndexRef& index) const {
  KeyBound lower, upper;
  if (!key_bounds(lower, upper)) return {};
  return index_range_ids(index, lower, upper);
}

uint64_t NumberRange::count(const SortedIndex& index, uint64_t cap) const {
  KeyBound lower, upper;
  if (!key_bounds(lower, upper)) return 0;
  return sorted_index_range_count(index, lower, upper, cap);
}

// The pointer refers into the step and is valid only as long as the step is.
const std::string* range_field(const Step& step) {
  if (const auto* s = step.get_if<Step::WhereGt>()) return &s->field;
  if (const auto* s = step.get_if<Step::WhereGte>()) return &s->field;
  if (const auto* s = step.get_if<Step::WhereLt>()) return &s->field;
  if (const auto* s = step.get_if<Step::WhereLte>()) return &s->field;
  if (const auto* s = step.get_if<Step::WhereBetween>()) return &s->field;
  return nullptr;
}

std::optional<std::vector<uint64_t>> index_equal_ids(const FieldIndexRef& index,
                                                     const JsonValue& value) {
  std::vector<uint64_t> out;
  if (value.is_number()) {
    append_number_ids(index, value.as_f64(), out);
  } else if (value.is_bool() || value.is_string()) {
    // Dereferencing the key relies on the branch having admitted just booleans and strings.
    if (auto ids = index_lookup_ids(index, *index_key_of(value))) out = std::move(*ids);
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<uint64_t> index_answer_count(const FieldIndexRef& index, const Step& step,
                                           uint64_t cap) {
  if (index.sorted == nullptr) return std::nullopt;
  const SortedIndex& sorted = *index.sorted;
  auto listed = [&](const JsonValue& v) -> std::optional<uint64_t> {
    if (!v.is_number() && !v.is_bool() && !v.is_string()) return std::nullopt;
    if (!index_key_exact(v)) return std::nullopt;
    uint64_t n = 0;
    // Zero is filed under two keys.
    for (const IndexKey& key : v.is_number() && v.as_f64() == 0
                                   ? std::vector<IndexKey>{IndexKey::number(-0.0),
                                                           IndexKey::number(0.0)}
                                   : std::vector<IndexKey>{*index_key_of(v)}) {
      // An absent key adds nothing, so a value no document holds counts as 0, not as nullopt.
      if (auto it = sorted.find(key); it != sorted.end()) n += it->second.size();
    }
    return n;
  };
  if (const auto* s = step.get_if<Step::WhereEq>()) return listed(s->value);
  if (const auto* s = step.get_if<Step::WhereIn>()) {
    uint64_t n = 0;
    for (const JsonValue& v : s->values) {
      std::optional<uint64_t> k = listed(v);
      if (!k) return std::nullopt;
      n += *k;
      // Past the cap the remaining values go unread, so the result then says just "more than cap".
      if (n > cap) break;
    }
    return n;
  }
  NumberRange range;
  if (!range.fold(step) || !range.exact()) return std::nullopt;
  return range.count(sorted, cap);
}

std::optional<std::vector<uint64_t>> index_filter_ids(const FieldIndexRef& index,
                                                      const Step& step) {
  if (const auto* s = step.get_if<Step::WhereEq>()) {
    if (!index_key_exact(s->value)) return std::nullopt;
    return index_equal_ids(index, s->value);
  }
  if (const auto* s = step.get_if<Step::WhereIn>()) {
    std::vector<uint64_t> out;
    for (const JsonValue& v : s->values) {
      // One value the index cannot settle discards the ids gathered so far, since a partial list
      // would miss matches.
      if (!index_key_exact(v)) return std::nullopt;
      std::optional<std::vector<uint64_t>> ids = index_equal_ids(index, v);
      if (!ids) return std::nullopt;
      out.insert(out.end(), ids->begin(), ids->end());
    }
    return out;
  }
  NumberRange range;
  if (!range.fold(step) || !range.exact()) return std::nullopt;
  return range.ids(index);
}

}  // namespace qv
