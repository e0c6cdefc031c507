// The scalar functions of SELECT lists and computed WHERE operands: text functions, date
// parts, DATE_TRUNC, ages, NOW, UUIDs and JSON_ARRAY_LENGTH. They never fail: an unknown
// name, a missing argument or an argument of an unsuitable kind gives null.
#pragma once

#include <span>
#include <string_view>

#include "common/json_value.h"

namespace qv {

// Calls the function `name` (matched after full upper-casing) on argument values. The
// arguments are values already: a field reference was resolved by the caller, once, and a
// text argument is never looked up again as a member name. Extra arguments are ignored.
JsonValue eval_scalar_function(std::string_view name, std::span<const JsonValue> args);

}  // namespace qv
