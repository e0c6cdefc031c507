/*
 * Evaluates one scalar function call on argument values that are already resolved.
 * eval_scalar_function upper-cases the name, then walks a chain of name tests; the branch that
 * matches reads its arguments, and unusable ones end in a null value. Text arguments go through
 * text_arg, SUBSTRING's numbers through position_arg, and the date parts share date_part. No state
 * is kept between calls, but NOW, the ages and UUIDV4 can give a different result each time.
 */
#include "query/scalar_functions.h"

#include <string>

#include "query/date_time.h"
#include "query/unicode_case.h"
#include "query/uuid.h"

namespace qv {

namespace {

// Null stands for both a missing argument and one that is not a string, so callers need a single
// test. The pointer refers into `args` and must not outlive it.
const std::string* text_arg(std::span<const JsonValue> args, size_t i) {
  return i < args.size() && args[i].is_string() ? &args[i].as_string() : nullptr;
}

JsonValue integer(int64_t v) { return JsonValue::from_i64(v); }

// SUBSTRING's start and length: a non-negative integer as it is, any other number 1.
std::optional<uint64_t> position_arg(std::span<const JsonValue> args, size_t i) {
  if (i >= args.size() || !args[i].is_number()) return std::nullopt;
  return args[i].is_u64() ? *args[i].as_u64() : 1;
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  // This case needs its own loop: in the search below an empty `from` would match at `pos` again
  // and again without advancing. Replacing "" by "-" in "ab" gives "-a-b-".
  if (from.empty()) {
    // An empty search text matches before every character and at the end.
    for (size_t i = 0; i < text.size();) {
      out += to;
      // The offset is measured from `i`, so `i` is added back to get a position in the whole text.
      size_t next = char_offset(std::string_view(text).substr(i), 1) + i;
      out.append(text, i, next - i);
      i = next;
    }
    out += to;
    return out;
  }
  size_t pos = 0;
  // The search resumes after the match in the source text, so inserted text is never searched
  // again and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t at; (at = text.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(text, pos, at - pos);
    out += to;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

JsonValue date_part(std::string_view name, std::span<const JsonValue> args) {
  const std::string* text = text_arg(args, 0);
  if (text == nullptr) return JsonValue();
  auto t = parse_date_time(*text);
  if (!t) return JsonValue();
  CivilTime c = civil_time(*t);
  if (name == "YEAR") return integer(c.year);
  // Integer division groups the months by three: month 8 gives 7 / 3 + 1 = 3.
  if (name == "QUARTER") return integer((c.month - 1) / 3 + 1);
  if (name == "MONTH") return integer(c.month);
  if (name == "DAY") return integer(c.day);
  if (name == "DOW") return integer(c.weekday);
  if (name == "HOUR") return integer(c.hour);
  if (name == "MINUTE") return integer(c.minute);
  // SECOND is the fall-through, so a part name added to the caller's list needs its own test above
  // or it would return seconds.
  return integer(c.second);
}

}  // namespace

JsonValue eval_scalar_function(std::string_view raw_name, std::span<const JsonValue> args) {
  // Kept in a named local because `name` is a view into it for the rest of the function.
  const std::string upper = to_upper_full(raw_name);
  // Compared as a view: the literals' lengths are then known when compiling.
  const std::string_view name = upper;
  if (name == "LEN" || name == "LENGTH") {
    const std::string* s = text_arg(args, 0);
    return s ? JsonValue::from_u64(char_count(*s)) : JsonValue();
  }
  if (name == "LOWER" || name == "UPPER") {
    const std::string* s = text_arg(args, 0);
    if (s == nullptr) return JsonValue();
    return JsonValue::string(name == "LOWER" ? to_lower_full(*s) : to_upper_full(*s));
  }
  if (name == "TRIM" || name == "LTRIM" || name == "RTRIM") {
    const std::string* s = text_arg(args, 0);
    if (s == nullptr) return JsonValue();
    return JsonValue::string(std::string(trim_white_space(*s, name != "RTRIM", name != "LTRIM")));
  }
  if (name == "CONCAT") {
    std::string out;
    for (const JsonValue& a : args) {
      // Arguments that are not strings, numbers included, are skipped; with no text at all the
      // result is an empty string, not null.
      if (a.is_string()) out += a.as_string();
    }
    return JsonValue::string(std::move(out));
  }
  if (name == "REPLACE") {
    const std::string* text = text_arg(args, 0);
    const std::string* from = text_arg(args, 1);
    const std::string* to = text_arg(args, 2);
    if (!text || !from || !to) return JsonValue();
    return JsonValue::string(replace_all(*text, *from, *to));
  }
  if (name == "SUBSTRING") {
    const std::string* text = text_arg(args, 0);
    auto start = position_arg(args, 1);
    auto length = position_arg(args, 2);
    if (!text || !start || !length) return JsonValue();
    std::string_view sv = *text;
    // Start counts from 1, and 0 is treated like 1 because 0 - 1 would wrap around. For ("hello",
    // 2, 3), b is 1 and e is 4, giving "ell".
    size_t b = char_offset(sv, *start == 0 ? 0 : static_cast<size_t>(*start - 1));
    size_t e = b + char_offset(sv.substr(b), static_cast<size_t>(*length));
    return JsonValue::string(std::string(sv.substr(b, e - b)));
  }
  if (name == "YEAR" || name == "QUARTER" || name == "MONTH" || name == "DAY" || name == "DOW" ||
      name == "HOUR" || name == "MINUTE" || name == "SECOND") {
    return date_part(name, args);
  }
  if (name == "DATE_TRUNC") {
    const std::string* unit = text_arg(args, 0);
    const std::string* ts = text_arg(args, 1);
    if (!unit || !ts) return JsonValue();
    auto t = parse_date_time(*ts);
    // The unit is passed on as written; only the function name was upper-cased.
    return t ? JsonValue::string(date_trunc(*unit, *t)) : JsonValue();
  }
  if (name == "AGE_DAYS" || name == "AGE_HOURS") {
    if (args.empty()) return JsonValue();
    auto t = to_epoch_seconds(args[0]);
    if (!t) return JsonValue();
    return integer(age_in_units(now_epoch_seconds(), *t, name == "AGE_DAYS" ? 86400 : 3600));
  }
  if (name == "NOW") return JsonValue::string(format_rfc3339(now_instant()));
  if (name == "UUIDV4") return JsonValue::string(uuid_v4_text());
  if (name == "UUIDV5") {
    const std::string* ns = text_arg(args, 0);
    const std::string* n = text_arg(args, 1);
    if (!ns || !n) return JsonValue();
    return JsonValue::string(uuid_v5_text(*ns, *n));
  }
  if (name == "JSON_ARRAY_LENGTH") {
    if (args.empty() || !args[0].is_array()) return JsonValue();
    return JsonValue::from_u64(args[0].as_array().size());
  }
  return JsonValue();
}

}  // namespace qv
