/*
 * Checks the ordering of JSON numbers held as unsigned, signed or double, above all where turning
 * both sides into doubles would give a wrong answer. One table of pairs is compared in both
 * directions. Further tests cover operands that have no order and the predicate for values a
 * double can stand for.
 */
#include "common/number_order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <limits>

#include "common/json_writer.h"

namespace qv {
namespace {

JsonValue U(uint64_t u) { return JsonValue::from_u64(u); }
JsonValue I(int64_t i) { return JsonValue::from_i64(i); }
JsonValue F(double f) { return JsonValue::from_f64(f); }

// From 2^53 to 2^54 doubles lie two apart, so 2^53 + 1 is the first positive integer without a
// double of its own.
constexpr uint64_t k53 = uint64_t{1} << 53;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Case {
  JsonValue a, b;
  std::partial_ordering want;
};

TEST(NumberOrder, ComparesByExactValue) {
  const auto lt = std::partial_ordering::less;
  const auto eq = std::partial_ordering::equivalent;
  const auto gt = std::partial_ordering::greater;
  // kMax is 2^64 - 1 and sits between the doubles 2^64 - 2048 and 2^64. Converted to double it
  // would round up to 2^64 and compare equivalent, where the table wants less.
  const Case cases[] = {
      // Integers beyond 2^53 against their neighbours and the doubles they round onto.
      {U(k53 + 1), U(k53), gt},
      {U(k53 + 1), F(9007199254740992.0), gt},
      {U(k53 + 1), F(9007199254740994.0), lt},
      {U(k53), F(9007199254740992.0), eq},
      {I(-static_cast<int64_t>(k53) - 1), F(-9007199254740992.0), lt},
      {I(-static_cast<int64_t>(k53) - 1), I(-static_cast<int64_t>(k53)), lt},
      // The ends of the integer kinds against the doubles at and past them.
      {U(kMax), F(18446744073709551616.0), lt},
      {U(kMax), F(18446744073709549568.0), gt},
      {U(kMax), U(kMax - 1), gt},
      {I(kMin), F(-9223372036854775808.0), eq},
      {I(kMin), F(-9223372036854777856.0), gt},
      {I(kMin + 1), F(-9223372036854775808.0), gt},
      {U(uint64_t{1} << 63), F(9223372036854775808.0), eq},
      {U((uint64_t{1} << 63) + 1), F(9223372036854775808.0), gt},
      // Signed against unsigned, and fractions beside wide integers.
      {I(-1), U(kMax), lt},
      {U(0), I(kMin), gt},
      {I(-5), F(-4.5), lt},
      {U(5), F(5.5), lt},
      // Zeros and small values keep their double order.
      {F(-0.0), U(0), eq},
      {F(-0.0), F(0.0), eq},
      {U(1), F(1.0), eq},
      {F(0.5), F(0.25), gt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_numbers(c.a, c.b), c.want)
        << write_json_value(c.a) << " vs " << write_json_value(c.b);
    // The mirrored pair gives the mirrored answer.
    EXPECT_EQ(compare_numbers(c.b, c.a), 0 <=> c.want)
        << write_json_value(c.b) << " vs " << write_json_value(c.a);
  }
}

TEST(NumberOrder, NanAndNonNumbersAreUnordered) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(compare_number_f64(U(k53 + 1), nan), std::partial_ordering::unordered);
  EXPECT_EQ(compare_number_f64(I(kMin), nan), std::partial_ordering::unordered);
  // The string's text is not parsed as a number, so "1" has no order against 1.
  EXPECT_EQ(compare_numbers(U(1), JsonValue::string("1")), std::partial_ordering::unordered);
  EXPECT_EQ(compare_numbers(JsonValue(), U(1)), std::partial_ordering::unordered);
}

TEST(NumberOrder, F64ExactMarksWhereDoublesMayDecide) {
  // The limit is inclusive on both sides of zero: magnitude 2^53 passes and 2^53 + 1 does not.
  EXPECT_TRUE(f64_exact(U(k53)));
  EXPECT_FALSE(f64_exact(U(k53 + 1)));
  EXPECT_TRUE(f64_exact(I(-static_cast<int64_t>(k53))));
  EXPECT_FALSE(f64_exact(I(-static_cast<int64_t>(k53) - 1)));
  EXPECT_TRUE(f64_exact(F(1e300)));
}

}  // namespace
}  // namespace qv
