/*
 * Checks reading, writing and truncating of date-times. One test writes each calendar day of the
 * years 0 to 9999 and reads it back in three spellings, another pins down accepted and refused
 * edge forms, and the last rounds instants down to a unit. Instants are compared as seconds since
 * 1970 in UTC or through their RFC 3339 text.
 */
#include "query/date_time.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace qv {
namespace {

// The usual layout is read at fixed places, apart from the general scanner: every day of
// every four-digit year must come back as the text it was written from, and every day that
// is not one must be refused, as the scanner refuses it.
TEST(DateTime, EveryDayOfEveryYearReadsBackInTheUsualLayout) {
  for (int y = 0; y <= 9999; ++y) {
    // The Gregorian rule is applied to year 0 as well, which makes it a leap year. 1900 is not
    // one, 2000 is.
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    for (unsigned m = 1; m <= 12; ++m) {
      const unsigned last = m == 2 ? (leap ? 29 : 28)
                            : (m == 4 || m == 6 || m == 9 || m == 11) ? 30
                                                                      : 31;
      for (unsigned d = 1; d <= last; ++d) {
        const std::string text = fmt::format("{:04}-{:02}-{:02}T23:59:58", y, m, d);
        std::optional<Instant> t = parse_date_time(text + "Z");
        ASSERT_TRUE(t.has_value()) << text;
        // The writer spells UTC as +00:00, so the Z that was read does not come back.
        ASSERT_EQ(format_rfc3339(*t), text + "+00:00");
        // Text without an offset is taken as UTC.
        ASSERT_EQ(parse_date_time(text), t) << text;
        ASSERT_EQ(parse_date_time(text.substr(0, 10) + " 23:59:58"), t) << text;
      }
      // The day after the last, such as 2023-04-31, must be refused and not carried over into the
      // next month.
      ASSERT_FALSE(parse_date_time(fmt::format("{:04}-{:02}-{:02}T00:00:00Z", y, m, last + 1)))
          << y << "-" << m;
    }
  }
}

TEST(DateTime, UsualLayoutEdges) {
  struct Case {
    const char* text;
    // Empty means that the text must be refused.
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59z", -1},
      {"2016-12-31 23:59:60", 1483228799},  // a leap second reads as :59
      {"2024-02-29t12:00:00", 1709208000},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2023-00-10T12:00:00Z", std::nullopt},
      {"2023-13-10T12:00:00Z", std::nullopt},
      {"2023-11-00T12:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T23:60:00Z", std::nullopt},
      {"2023-11-14T23:59:61Z", std::nullopt},
      {"2023-11-14X23:59:59Z", std::nullopt},
      {"2023-11-14T23:59:59+", std::nullopt},
      {"2023-11-14T23:59:5aZ", std::nullopt},
      {"2023-11-14T23:59:59ZZ", std::nullopt},
      {"2023-11-14T23:59:59.5Z", 1700006399},  // the scanner's forms go on reading
      {"2023-11-14T23:59:59+01:00", 1700002799},
  };
  for (const Case& c : cases) {
    std::optional<Instant> t = parse_date_time(c.text);
    // Only whole seconds are compared, so the row with the fraction .5 expects the same number as
    // it would without it.
    EXPECT_EQ(t ? std::optional<int64_t>(t->seconds) : std::nullopt, c.seconds) << c.text;
  }
  // RFC 3339 itself wants the offset.
  EXPECT_FALSE(parse_rfc3339("2023-11-14T23:59:59"));
  EXPECT_EQ(parse_rfc3339("2023-11-14T23:59:59Z")->seconds, 1700006399);
}

// An instant before 1970 has a negative count, so dividing toward zero would round it up: -1
// second would become 1970-01-01 when truncated to a day, where -86400 is wanted.
TEST(DateTime, TruncationRoundsDownBeforeTheEpochToo) {
  struct Case {
    TruncUnit unit;
    const char* text;
    const char* want;
  };
  // Weeks start on Monday: 1970-01-01 was a Thursday and goes back to 1969-12-29. Truncation works
  // in UTC, so 0000-03-01T00:00 at +00:01 is still 29 February and gives month 2.
  const Case cases[] = {
      {TruncUnit::Day, "1969-12-31T23:59:59Z", "1969-12-31T00:00:00+00:00"},
      {TruncUnit::Hour, "1969-12-31T23:59:59Z", "1969-12-31T23:00:00+00:00"},
      {TruncUnit::Minute, "1969-12-31T23:59:59.75Z", "1969-12-31T23:59:00+00:00"},
      {TruncUnit::Second, "1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59+00:00"},
      {TruncUnit::Week, "1970-01-01T00:00:00Z", "1969-12-29T00:00:00+00:00"},
      {TruncUnit::Week, "2024-01-07T23:59:59Z", "2024-01-01T00:00:00+00:00"},
      {TruncUnit::Week, "2024-01-08T00:00:00Z", "2024-01-08T00:00:00+00:00"},
      {TruncUnit::Quarter, "1969-12-31T23:59:59Z", "1969-10-01T00:00:00+00:00"},
      {TruncUnit::Month, "0000-03-01T00:00:00+00:01", "0000-02-01T00:00:00+00:00"},
      {TruncUnit::Year, "9999-12-31T23:59:59Z", "9999-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(truncate_instant(c.unit, *parse_date_time(c.text))), c.want)
        << c.text;
  }
}

}  // namespace
}  // namespace qv
