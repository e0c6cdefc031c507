// The two text forms of a 64-bit float that SQL error messages show: the debug form of a
// number token (Num(3.0), Num(1e16)) and the plain form of a refused count (-1, inf, NaN).
// Both use the shortest digits that read back to the same value.
#pragma once

#include <string>

namespace qv {

// Plain decimal, never an exponent, no fraction for whole numbers: 3, -0.5, 1e20 as
// 100000000000000000000, 1.5e-7 as 0.00000015; inf, -inf, NaN.
std::string f64_display_text(double v);

// At least one fractional digit (3.0, -0.5); exponent form (1e16, 1.5e-5) when the magnitude
// is at least 10^16 or below 10^-4 and not zero; inf, -inf, NaN.
std::string f64_debug_text(double v);

}  // namespace qv
