/*
 * Formats doubles by splitting them once into sign, digits and exponent, then placing the point by
 * hand. Both public functions deal with infinities and NaN first, because shortest_digits expects
 * a finite value.
 */
#include "sql/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace qv {

namespace {

// The shortest round-trip digits of a finite value, without sign or point, and the decimal
// exponent of the first digit: v = 0.d1d2... * 10^(exp + 1).
struct Digits {
  bool negative = false;
  std::string digits;
  int exp = 0;
};

// Takes apart the scientific form: -0.00015 is written as -1.5e-04 and becomes negative, digits
// "15", exp -4.
Digits shortest_digits(double v) {
  // Ample for the shortest scientific form of any double, so the conversion cannot run out of
  // room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  Digits d;
  size_t i = 0;
  if (!text.empty() && text[0] == '-') {
    d.negative = true;
    i = 1;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  // The exponent after 'e' is a sign and at least two digits.
  if (i < text.size()) d.exp = std::atoi(std::string(text.substr(i + 1)).c_str());
  return d;
}

std::string non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

std::string plain_text(const Digits& d, bool force_fraction) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int before_point = d.exp + 1;
  if (before_point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-before_point), '0');
    out += d.digits;
  } else if (before_point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(before_point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<size_t>(before_point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(before_point));
  }
  return out;
}

}  // namespace

std::string f64_display_text(double v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  return plain_text(shortest_digits(v), false);
}

std::string f64_debug_text(double v) {
  if (!std::isfinite(v)) return non_finite_text(v);
  const Digits d = shortest_digits(v);
  const double mag = std::fabs(v);
  // Zero is tested apart because its magnitude is below 1e-4; it prints as 0.0.
  if (v == 0 || (mag >= 1e-4 && mag < 1e16)) return plain_text(d, true);
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  // Printed without a plus sign or padding, giving 1e16 and 1.5e-5.
  out += std::to_string(d.exp);
  return out;
}

}  // namespace qv
