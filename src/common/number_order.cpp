#include "common/number_order.h"

#include <cmath>

namespace qv {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

std::partial_ordering flip(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  return o;
}

}  // namespace

std::partial_ordering compare_u64_f64(uint64_t u, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (u <= kF64ExactInt) return static_cast<double>(u) <=> d;
  if (d < 0) return std::partial_ordering::greater;
  if (d >= kTwo64) return std::partial_ordering::less;
  // d lies in [0, 2^64): its whole part is an exact u64, and a fraction puts d past it.
  const double whole = std::trunc(d);
  const auto t = static_cast<uint64_t>(whole);
  if (u != t) return u < t ? std::partial_ordering::less : std::partial_ordering::greater;
  return d > whole ? std::partial_ordering::less : std::partial_ordering::equivalent;
}

std::partial_ordering compare_i64_f64(int64_t i, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (i >= -static_cast<int64_t>(kF64ExactInt)) return static_cast<double>(i) <=> d;
  if (d >= 0) return std::partial_ordering::less;
  if (d < -kTwo63) return std::partial_ordering::greater;
  // d lies in [-2^63, 0): its whole part is an exact i64, and a fraction puts d below it.
  const double whole = std::trunc(d);
  const auto t = static_cast<int64_t>(whole);
  if (i != t) return i < t ? std::partial_ordering::less : std::partial_ordering::greater;
  return d < whole ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

std::partial_ordering compare_number_f64(const JsonValue& a, double d) {
  if (a.is_f64()) return a.as_f64() <=> d;
  if (std::optional<uint64_t> u = a.as_u64()) return compare_u64_f64(*u, d);
  if (a.is_i64()) return compare_i64_f64(*a.as_i64(), d);
  return std::partial_ordering::unordered;
}

std::partial_ordering compare_numbers_slow(const JsonValue& a, const JsonValue& b) {
  if (!a.is_number() || !b.is_number()) return std::partial_ordering::unordered;
  if (b.is_f64()) return compare_number_f64(a, b.as_f64());
  if (a.is_f64()) return flip(compare_number_f64(b, a.as_f64()));
  // Two integers: a negative one (Int) is below every UInt.
  const bool a_neg = a.is_i64();
  const bool b_neg = b.is_i64();
  if (a_neg != b_neg) return a_neg ? std::partial_ordering::less : std::partial_ordering::greater;
  if (a_neg) return *a.as_i64() <=> *b.as_i64();
  return *a.as_u64() <=> *b.as_u64();
}

}  // namespace qv
