/*
 * Checks the two text forms of a double: the display form spells digits out without an exponent,
 * while the debug form keeps ".0" on whole numbers and, in these cases, turns to an exponent at
 * 1e16 and below 0.0001.
 */
#include "sql/float_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

TEST(FloatTextTest, DisplayAndDebugForms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {3, "3", "3.0"},
      {-1, "-1", "-1.0"},
      {0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {-0.5, "-0.5", "-0.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {0.0001, "0.0001", "0.0001"},
      {0.000099, "0.000099", "9.9e-5"},
      {1e16, "10000000000000000", "1e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {1.2345e20, "123450000000000000000", "1.2345e20"},
      {-2.5e-300, nullptr, "-2.5e-300"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    // A null display skips this check: -2.5e-300 would need about 300 zeros spelled out.
    if (c.display) {
      EXPECT_EQ(f64_display_text(c.v), c.display) << c.debug;
    }
    EXPECT_EQ(f64_debug_text(c.v), c.debug);
  }
  // The largest double: its 17 shortest digits, then zeros up to the decimal point.
  const std::string max = f64_display_text(std::numeric_limits<double>::max());
  // About 1.8e308 has 309 digits before the point: 17 significant ones, then 292 zeros.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
}

}  // namespace
}  // namespace qv
