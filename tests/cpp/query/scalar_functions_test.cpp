/*
 * Exercises the scalar functions of the query language together with the date and UUID helpers.
 * The table tests hand over arguments as JSON text through call(), which parses them, evaluates
 * the function and writes the result as JSON, so expected values are JSON text as well. In these
 * tables a wrong argument type, a missing argument or an unreadable date gives null, not an error.
 * Age results depend on the clock, so that test works out its expectations from the current time;
 * epoch readers and UUID helpers are called directly.
 */
#include "query/scalar_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "query/date_time.h"
#include "query/uuid.h"

namespace qv {
namespace {

JsonValue J(std::string_view text) { return parse_json(text); }

// The function's result for JSON-written arguments, as compact JSON.
std::string call(std::string_view name, std::vector<std::string_view> args) {
  // The result is written as JSON, which keeps a null result (null) apart from a string that
  // spells null ("null").
  std::vector<JsonValue> values;
  for (std::string_view a : args) values.push_back(J(a));
  return write_json_value(eval_scalar_function(name, values));
}

// Expected strings carry their own JSON quotes, because they are compared with written JSON.
struct Case {
  const char* name;
  std::vector<std::string_view> args;
  const char* want;
};

// Names match in any letter case. Text is handled by character and not by byte: "é" has length 1
// though it takes two bytes in UTF-8, and upper-casing may lengthen a string, as "straße" to
// "STRASSE". Trimming covers Unicode spaces such as U+3000 and U+0085. CONCAT leaves out arguments
// that are not strings, so "a", 5, "b" gives "ab".
TEST(ScalarFunctions, TextFunctions) {
  // SUBSTRING counts from 1, and a start of 0 or below acts as 1. A start written as 3.0 is not
  // read as 3 but also falls back to the beginning, giving "a" and not "c"; a string as start
  // gives null. A length past the end is cut to what is there. REPLACE goes left to right without
  // overlap, so "aaa" with "aa" replaced by "b" is "ba", and an empty search text matches before
  // each character and at the end.
  const Case cases[] = {
      {"LENGTH", {R"("é")"}, "1"},
      {"len", {R"("abc")"}, "3"},
      {"LEN", {"5"}, "null"},
      {"LEN", {}, "null"},
      {"lower", {R"("ÄBC")"}, R"("äbc")"},
      {"Lower", {R"("ΟΔΟΣ")"}, R"("οδος")"},
      {"UPPER", {R"("straße")"}, R"("STRASSE")"},
      {"UPPER", {"null"}, "null"},
      {"TRIM", {"\"\\u3000\\t a b \\t\\u3000\""}, R"("a b")"},
      {"LTRIM", {"\"\\u3000 a \\u3000\""}, "\"a \u3000\""},
      {"RTRIM", {"\"\\u3000 a \\u3000\""}, "\"\u3000 a\""},
      {"TRIM", {"\"\\u0085\\u00a0x\\u2028\""}, R"("x")"},
      {"CONCAT", {R"("a")", "5", R"("b")"}, R"("ab")"},
      {"CONCAT", {"1", "null"}, R"("")"},
      {"REPLACE", {R"("a-b-c")", R"("-")", R"("+")"}, R"("a+b+c")"},
      {"REPLACE", {R"("aaa")", R"("aa")", R"("b")"}, R"("ba")"},
      {"REPLACE", {R"("ab")", R"("")", R"("-")"}, R"("-a-b-")"},
      {"REPLACE", {R"("éa")", R"("")", R"("-")"}, R"("-é-a-")"},
      {"REPLACE", {R"("ab")", R"("a")"}, "null"},
      {"REPLACE", {R"("ab")", "1", R"("x")"}, "null"},
      {"SUBSTRING", {R"("abcdef")", "2", "3"}, R"("bcd")"},
      {"SUBSTRING", {R"("abcdef")", "0", "2"}, R"("ab")"},
      {"SUBSTRING", {R"("abcdef")", "1", "2"}, R"("ab")"},
      {"SUBSTRING", {R"("abc")", "10", "2"}, R"("")"},
      {"SUBSTRING", {R"("abc")", "2", "0"}, R"("")"},
      {"SUBSTRING", {R"("abc")", "2", "99"}, R"("bc")"},
      {"SUBSTRING", {R"("abc")", "3.0", "1"}, R"("a")"},
      {"SUBSTRING", {R"("abc")", "-2", "1"}, R"("a")"},
      {"SUBSTRING", {R"("héllo")", "2", "2"}, R"("él")"},
      {"SUBSTRING", {R"("abc")", R"("2")", "1"}, "null"},
      {"JSON_ARRAY_LENGTH", {"[]"}, "0"},
      {"JSON_ARRAY_LENGTH", {"[1,[2,3]]"}, "2"},
      {"JSON_ARRAY_LENGTH", {R"({"a":1})"}, "null"},
      {"ABS", {"-1"}, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.want) << c.name;
}

TEST(ScalarFunctions, DateParts) {
  // The offset is applied first and the part is then read in UTC: 10:15:30-05:30 is 15:45:30, so
  // HOUR is 15 and MINUTE 45. That shift can move the day or even the year, as 23:30-01:00 on
  // 2023-12-31 falls in 2024. A leap second reads as 59, fractions are dropped, and quarters
  // follow the month, with August in the third. DOW runs from 0 for Sunday to 6 for Saturday.
  const Case cases[] = {
      {"HOUR", {R"("2024-03-10T10:15:30+02:00")"}, "8"},
      {"HOUR", {R"("2024-03-10T10:15:30-05:30")"}, "15"},
      {"MINUTE", {R"("2024-03-10T10:15:30-05:30")"}, "45"},
      {"DAY", {R"("2024-03-10T23:30:00-01:00")"}, "11"},
      {"YEAR", {R"("2023-12-31T23:30:00-01:00")"}, "2024"},
      {"MONTH", {R"("2024-02-29t12:00:00Z")"}, "2"},
      {"QUARTER", {R"("2024-08-01 00:00:00z")"}, "3"},
      {"QUARTER", {R"("2024-12-31T00:00:00Z")"}, "4"},
      {"SECOND", {R"("2016-12-31T23:59:60Z")"}, "59"},
      {"SECOND", {R"("2024-01-01T00:00:07.999Z")"}, "7"},
      {"DOW", {R"("2024-03-10T12:00:00Z")"}, "0"},  // a Sunday
      {"DOW", {R"("2024-03-16T12:00:00Z")"}, "6"},  // a Saturday
      // A full date, a time without seconds or without an offset: read as UTC.
      {"DAY", {R"("2024-03-10")"}, "10"},
      {"HOUR", {R"("2024-03-10")"}, "0"},
      {"HOUR", {R"("2024-03-10T10:00:00")"}, "10"},
      {"MINUTE", {R"("2023-11-14 22:13:20")"}, "13"},
      {"SECOND", {R"("2023-11-14t22:13:20.75")"}, "20"},
      {"HOUR", {R"("2023-11-14T22:13")"}, "22"},
      {"HOUR", {R"("2023-11-14 22:13+02:00")"}, "20"},
      {"SECOND", {R"("2016-12-31 23:59:60")"}, "59"},
      // No date: null for every part.
      {"HOUR", {R"("not a date")"}, "null"},
      {"YEAR", {R"("")"}, "null"},
      {"DAY", {R"("2023-02-29T00:00:00Z")"}, "null"},   // no such day
      {"DAY", {R"("2023-02-29")"}, "null"},
      {"HOUR", {R"("2024-03-10T24:00:00Z")"}, "null"},  // no such hour
      {"YEAR", {R"("2024-3-10")"}, "null"},             // not a full date
      {"YEAR", {R"("2024-03-10Z")"}, "null"},           // an offset without a time
      {"YEAR", {R"("2024-03-10T10")"}, "null"},
      {"YEAR", {R"("2024-03-10 10:00:00 ")"}, "null"},
      {"YEAR", {R"("2024-03-10T10:00:00.")"}, "null"},
      {"YEAR", {R"(" 2024-03-10")"}, "null"},
      {"HOUR", {"1700000000"}, "null"},
      {"HOUR", {"null"}, "null"},
      {"HOUR", {}, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.want) << c.name << " " << c.args[0];
}

TEST(ScalarFunctions, DateTrunc) {
  // The instant is moved to UTC before it is cut, and the result is written with +00:00. So "day"
  // of 2024-03-10T01:15:30+02:00 is 2024-03-09, because the instant is 23:15:30 on the 9th. Unit
  // names match in any letter case. The week of 1970-01-01, a Thursday, starts three days earlier
  // in 1969, which makes the arithmetic cope with negative epoch seconds; a Monday is its own week
  // start.
  const Case cases[] = {
      {"DATE_TRUNC",
       {R"("Month")", R"("2024-03-10T10:15:30.5+02:00")"},
       R"("2024-03-01T00:00:00+00:00")"},
      {"DATE_TRUNC", {R"("YEAR")", R"("2024-03-10T10:15:30Z")"}, R"("2024-01-01T00:00:00+00:00")"},
      {"DATE_TRUNC",
       {R"("quarter")", R"("2024-08-10T10:15:30Z")"},
       R"("2024-07-01T00:00:00+00:00")"},
      {"DATE_TRUNC",
       {R"("day")", R"("2024-03-10T01:15:30+02:00")"},
       R"("2024-03-09T00:00:00+00:00")"},
      {"DATE_TRUNC",
       {R"("hour")", R"("2024-03-10T10:15:30.25Z")"},
       R"("2024-03-10T10:00:00+00:00")"},
      {"DATE_TRUNC",
       {R"("minute")", R"("2024-03-10T10:15:30Z")"},
       R"("2024-03-10T10:15:00+00:00")"},
      {"DATE_TRUNC",
       {R"("second")", R"("2024-03-10T10:15:30.123Z")"},
       R"("2024-03-10T10:15:30+00:00")"},
      // A week starts on the Monday of its ISO week, in UTC: 2024-03-10 is a Sunday, and
      // 2024-03-11 00:30+01:00 is still that Sunday in UTC.
      {"DATE_TRUNC",
       {R"("week")", R"("2024-03-10T10:15:30.123+01:00")"},
       R"("2024-03-04T00:00:00+00:00")"},
      {"DATE_TRUNC",
       {R"("Week")", R"("2024-03-11T00:30:00+01:00")"},
       R"("2024-03-04T00:00:00+00:00")"},
      {"DATE_TRUNC", {R"("week")", R"("2024-03-11T00:00:00Z")"}, R"("2024-03-11T00:00:00+00:00")"},
      {"DATE_TRUNC", {R"("week")", R"("1970-01-01")"}, R"("1969-12-29T00:00:00+00:00")"},
      // A unit it does not know leaves the instant as it is: statements refuse such a unit
      // before they run.
      {"DATE_TRUNC",
       {R"("fortnight")", R"("2024-03-10T10:15:30.000123Z")"},
       R"("2024-03-10T10:15:30.000123+00:00")"},
      {"DATE_TRUNC", {R"("month")", R"("2024-03-10")"}, R"("2024-03-01T00:00:00+00:00")"},
      {"DATE_TRUNC",
       {R"("minute")", R"("2023-11-14 22:13:20")"},
       R"("2023-11-14T22:13:00+00:00")"},
      {"DATE_TRUNC",
       {R"("week")", R"("2023-11-14 22:13:20.5")"},
       R"("2023-11-13T00:00:00+00:00")"},
      {"DATE_TRUNC", {R"("day")", R"("2024-3-10")"}, "null"},
      {"DATE_TRUNC", {R"("day")", R"("not a date")"}, "null"},
      {"DATE_TRUNC", {"1", R"("2024-03-10T10:15:30Z")"}, "null"},
      {"DATE_TRUNC", {R"("day")"}, "null"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.name, c.args), c.want) << c.args[0] << " " << c.args.back();
}

TEST(ScalarFunctions, AgesAndClock) {
  // Read once, so that all expected ages below are measured from the same instant.
  int64_t now = now_epoch_seconds();
  // Folds a null result into INT64_MIN, a value none of the expected ages take, so null and number
  // can be compared in one expression. The span covers the single argument in place.
  auto age_days = [](const JsonValue& v) {
    JsonValue out = eval_scalar_function("AGE_DAYS", std::span<const JsonValue>(&v, 1));
    return out.is_null() ? INT64_MIN : *out.as_i64();
  };
  // 129600 seconds are 1.5 days. The half day of margin keeps the answer at 1 even if the clock
  // ticks between reading now and evaluating.
  EXPECT_EQ(age_days(JsonValue::from_i64(now - 129600)), 1);        // 1.5 days ago
  // A time ahead gives a negative age that is rounded toward zero: about -1.5 days becomes -1,
  // where rounding down would give -2. The extra minute makes up for time that passes during the
  // test.
  EXPECT_EQ(age_days(JsonValue::from_i64(now + 129600 + 60)), -1);  // 1.5 days ahead
  EXPECT_EQ(age_days(JsonValue::from_u64(0)), now / 86400);
  EXPECT_EQ(age_days(JsonValue::from_f64(-0.9)), now / 86400);  // truncated toward zero
  // 1704067200 is 2024-01-01T00:00:00Z in epoch seconds, the instant that the four spellings below
  // must all reach.
  int64_t since_2024 = (now - 1704067200) / 86400;
  EXPECT_EQ(age_days(J(R"("2024-01-01")")), since_2024);
  EXPECT_EQ(age_days(J(R"("2024-01-01T00:00:00Z")")), since_2024);
  EXPECT_EQ(age_days(J(R"("2024-01-01T00:00")")), since_2024);
  EXPECT_EQ(age_days(J(R"("2024-01-01 00:00:00")")), since_2024);
  EXPECT_EQ(age_days(J(R"("2024-02-30")")), INT64_MIN);  // not a date: null
  EXPECT_EQ(age_days(J("true")), INT64_MIN);
  JsonValue big = JsonValue::from_u64(UINT64_MAX);
  JsonValue hours = eval_scalar_function("AGE_HOURS", std::span<const JsonValue>(&big, 1));
  // The unsigned maximum does not fit a signed 64-bit integer and is clamped to INT64_MAX, so the
  // age is a large negative number and the subtraction does not overflow.
  EXPECT_EQ(*hours.as_i64(), (now - INT64_MAX) / 3600);

  JsonValue text = eval_scalar_function("now", {});
  ASSERT_TRUE(text.is_string());
  // The fraction is optional, but the offset must be spelled +00:00 and not Z.
  EXPECT_TRUE(std::regex_match(text.as_string(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
      << text.as_string();
  auto parsed = parse_rfc3339(text.as_string());
  ASSERT_TRUE(parsed.has_value());
  // Allows for the time between the first clock read and this call.
  EXPECT_LE(std::abs(parsed->seconds - now), 5);
}

TEST(ScalarFunctions, EpochReaders) {
  // Numbers too large for a signed 64-bit integer stop at INT64_MAX, whether given as integer or
  // as float, and NaN counts as 0.
  EXPECT_EQ(to_epoch_seconds(J("18446744073709551615")), INT64_MAX);
  EXPECT_EQ(to_epoch_seconds(J("-5")), -5);
  EXPECT_EQ(to_epoch_seconds(J("1e300")), INT64_MAX);
  EXPECT_EQ(to_epoch_seconds(JsonValue::from_f64(std::nan(""))), 0);
  EXPECT_EQ(to_epoch_seconds(J(R"("1969-12-31T23:59:59.5Z")")), -1);  // the earlier second
  // Month and day may lack their leading zero here, whereas the date part functions above give
  // null for "2024-3-10". A trailing T without a time is still refused.
  EXPECT_EQ(to_epoch_seconds(J(R"("2024-2-3")")), 1706918400);
  EXPECT_EQ(to_epoch_seconds(J(R"("2024-02-03T")")), std::nullopt);
  EXPECT_EQ(to_epoch_seconds(J("[]")), std::nullopt);
  // The graph reader rolls over out-of-range dates instead of refusing them.
  EXPECT_EQ(graph_epoch_seconds(J(R"("2024-02-30")")), 1709251200);  // 2024-03-01
  // Month 13 runs on into January of the next year, and month 0 steps back to December of the year
  // before.
  EXPECT_EQ(graph_epoch_seconds(J(R"("2024-13-01")")), 1735689600);  // 2025-01-01
  EXPECT_EQ(graph_epoch_seconds(J(R"("2024-00-01")")), 1701388800);  // 2023-12-01
  EXPECT_EQ(graph_epoch_seconds(J(R"("1970-01-01")")), 0);
  // Only numbers roll over; a part that is not a number still gives no value.
  EXPECT_EQ(graph_epoch_seconds(J(R"("2024-01-1x")")), std::nullopt);
  EXPECT_EQ(graph_epoch_seconds(J("true")), std::nullopt);
}

TEST(ScalarFunctions, Uuids) {
  // Published version-5 values (DNS and URL namespaces).
  EXPECT_EQ(uuid_v5_text("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The short name "dns" stands for the DNS namespace UUID spelled out in the check above.
  EXPECT_EQ(uuid_v5_text("dns", "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  // One namespace in three spellings: without hyphens, in braces with capitals, and as a URN.
  // Version 5 hashes the namespace's bytes, so all three must give the same UUID.
  for (std::string_view ns :
       {"6ba7b8119dad11d180b400c04fd430c8", "{6BA7B811-9DAD-11D1-80B4-00C04FD430C8}",
        "urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_EQ(uuid_v5_text(ns, "http://example.com/"), "0a300ee9-f9e4-5697-a51a-efc7fafaba67")
        << ns;
  }
  EXPECT_EQ(call("UUIDV5", {R"("dns")", R"("python.org")"}),
            R"("886313e1-3b8a-5372-9b90-0c9aee199e5d")");
  // Both arguments must be strings; a number as the name is not turned into text.
  EXPECT_EQ(call("UUIDV5", {R"("dns")", "1"}), "null");
  // The first text is one hex digit short, and the second has a plus sign where a hyphen belongs.
  EXPECT_FALSE(parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c").has_value());
  EXPECT_FALSE(parse_uuid("6ba7b810+9dad-11d1-80b4-00c04fd430c8").has_value());

  // Besides the grouping, this fixes the version digit 4 and the variant digit, which can only be
  // 8, 9, a or b. The value itself is random, so only its shape and the difference between two
  // calls can be checked.
  std::regex v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::string a = uuid_v4_text();
  std::string b = uuid_v4_text();
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qv
