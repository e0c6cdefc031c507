// Literal values and the small operand readers every SQL parser shares: the constant of a
// comparison, an INSERT or an UPDATE (parse_value_literal), numeric, text and count
// arguments, JSON path operators behind a field name, float vectors, POINT(x y) and the
// one-token comparison operator. A parameter $n is always taken as a value, never as text
// to parse again, so it cannot change the structure of a statement.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "query/case_expr.h"
#include "query/column_spec.h"
#include "sql/parser.h"

namespace qv {

// One literal: NOW(), ST_GeomFromGeoJSON('...'), an array of numbers [1, 2.5, - 3],
// NULL/TRUE/FALSE, a quoted text, a number or a parameter (a copy of its value). A number
// written without a point that fits in 64 bits is an integer (30 stays 30), any other a
// float; a number beyond the float range fails with InvalidNumber.
JsonValue parse_value_literal(Parser& p);

// The value of a Num token, negated when asked: the exact integer of an integral token
// (a negative one down to -2^63), else the float, which must be finite.
JsonValue number_value(const Token& t, bool negate = false);

// =, != or <>, <, >, <=, >=, ILIKE. Takes one token.
CmpOp parse_match_cmp_op(Parser& p);

// A quoted text, or a parameter bound to a string. Takes one token.
std::string parse_string_or_param(Parser& p);

// DATE_TRUNC's unit (a quoted text or a parameter), refused here when DATE_TRUNC does not
// know it, so that no statement answers instants left uncut.
std::string parse_date_trunc_unit(Parser& p);

// The timestamp argument of a date function: a quoted text is the date itself, read as a
// member's text would be; a name is the member.
ColumnArg parse_date_argument(Parser& p);

// A number, or a parameter bound to a number. Takes one token (not the Eof).
double parse_literal(Parser& p);
// The same, as the number written: an integer stays exact.
JsonValue parse_number_literal(Parser& p);

// A non-negative count: truncated toward zero, saturating at 2^64-1.
uint64_t parse_limit_count(Parser& p);

// The JSON path operators after a field `name` (already consumed): -> key ... and a final
// ->> key, encoded as the "__JP_OBJ__"/"__JP_TEXT__" column text; the name alone when no
// operator follows. Never fails.
std::string parse_json_path(Parser& p, std::string name);

// The nearest 32-bit float, overflowing to an infinity as IEEE rounding does (a plain
// conversion of an out-of-range double is undefined). Where a vector is expected, numbers
// are narrowed through this; a component that becomes infinite is then refused. Inline, as
// vector queries narrow every component: within the float range the cast is the nearest
// float, and only the rest takes the call.
float to_f32_beyond_range(double d);
inline float to_f32_nearest(double d) {
  if (std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())) {
    return static_cast<float>(d);
  }
  return to_f32_beyond_range(d);
}

// Whether a parameter value is an array whose elements are all numbers.
bool is_number_array(const JsonValue& v);

// Parameter $n's value as a vector: each element rounded to the nearest 32-bit float; a value
// that is not an array of numbers is refused.
std::vector<float> vector_param(const JsonValue& v, uint64_t n);

// [n, n, ...] (commas optional, "- n" negates) or a parameter bound to an array of
// numbers; each element rounded to the nearest 32-bit float.
std::vector<float> parse_vector_literal(Parser& p);

// POINT(x y) in any letter case: the two numbers in written order (longitude, latitude). A
// latitude that names no place is refused (checked_latitude).
std::pair<double, double> parse_point_literal(Parser& p);

// The latitude of a written point or polygon vertex, refused with InvalidValue naming it when
// it lies beyond ±90 (or is no number): such a point is nowhere, so it answers nothing, and
// an empty answer would hide the mistake.
double checked_latitude(double lat);
// The radius of ST_DWITHIN or ST_DISTANCE, refused with InvalidValue naming it when negative
// (or no number), for the same reason.
double checked_radius(double metres);

}  // namespace qv
