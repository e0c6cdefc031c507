// The exact order of JSON numbers. A number is held as an unsigned or signed 64-bit integer
// or as a double; comparing through as_f64 merges integers beyond 2^53 with their rounded
// neighbours (2^53 + 1 would equal 2^53), so every comparison of numbers in the engine —
// filters, sorts, graph conditions, index rechecks — goes through here instead.
#pragma once

#include <compare>
#include <cstdint>

#include "common/json_value.h"

namespace qv {

// Magnitudes up to this hold exactly in a double, with every integer below them.
inline constexpr uint64_t kF64ExactInt = uint64_t{1} << 53;

// Whether the number's as_f64 is its exact value: every double, and the integers of
// magnitude at most 2^53. Those pairs may be compared as doubles; the rest may not.
inline bool f64_exact(const JsonValue& v) {
  if (v.is_f64()) return true;
  if (std::optional<uint64_t> u = v.as_u64()) return *u <= kF64ExactInt;
  std::optional<int64_t> i = v.as_i64();
  return i && *i >= -static_cast<int64_t>(kF64ExactInt);
}

// a <=> b by mathematical value, for two numbers: integers against integers exactly (signed
// against unsigned too), an integer against a double without rounding the integer, doubles
// as doubles (-0.0 equals 0; NaN is unordered). Unordered when either is not a number.
std::partial_ordering compare_numbers_slow(const JsonValue& a, const JsonValue& b);
inline std::partial_ordering compare_numbers(const JsonValue& a, const JsonValue& b) {
  // The common cases cost one comparison: both sides doubles, or both non-negative integers.
  if (a.is_f64() && b.is_f64()) return a.as_f64() <=> b.as_f64();
  if (a.is_u64() && b.is_u64()) return *a.as_u64() <=> *b.as_u64();
  return compare_numbers_slow(a, b);
}

// a <=> d by mathematical value, for a number a (unordered otherwise) and a double d.
std::partial_ordering compare_number_f64(const JsonValue& a, double d);

// An integer against a double, exactly: u for a non-negative integer, i for a negative one.
std::partial_ordering compare_u64_f64(uint64_t u, double d);
std::partial_ordering compare_i64_f64(int64_t i, double d);

}  // namespace qv
