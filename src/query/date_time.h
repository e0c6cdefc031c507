// Instants and their text forms for the date-time functions: RFC 3339 reading and output,
// the timestamp readers of the scalar functions and of graph selects, DATE_TRUNC, and the
// clock. Instants are UTC with nanosecond precision; no time-zone database is involved
// (RFC 3339 carries numeric offsets only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"

namespace qv {

struct Instant {
  int64_t seconds = 0;  // whole seconds since 1970-01-01T00:00:00Z, rounded down
  uint32_t nanos = 0;   // 0 ..= 999999999

  bool operator==(const Instant&) const = default;
};

// The UTC calendar fields of an instant.
struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1;    // 1..12
  unsigned day = 1;      // 1..31
  unsigned weekday = 4;  // days since Sunday, 0..6
  unsigned hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
};

// An RFC 3339 date-time: YYYY-MM-DD, "T", "t" or " ", hh:mm:ss with an optional fraction,
// and "Z", "z" or +hh:mm / -hh:mm. A date or time that does not exist is refused; a leap
// second (:60) reads as :59 of the same minute.
std::optional<Instant> parse_rfc3339(std::string_view text);

// What the date parts and DATE_TRUNC read: an RFC 3339 date-time, and also a full date alone
// (midnight), a time without seconds (hh:mm) and a time without an offset, each read as UTC,
// as sqlite3 writes its dates ("2023-11-14", "2023-11-14 22:13:20").
std::optional<Instant> parse_date_time(std::string_view text);

// YYYY-MM-DDThh:mm:ss, a fraction of 3, 6 or 9 digits when the nanoseconds are not zero,
// then "+00:00".
std::string format_rfc3339(const Instant& t);

CivilTime civil_time(const Instant& t);

// The scalar timestamp reader: numbers as seconds, then RFC 3339, then the forms
// %Y-%m-%dT%H:%M:%S, %Y-%m-%dT%H:%M, %Y-%m-%d %H:%M:%S and %Y-%m-%d, all as UTC.
std::optional<int64_t> to_epoch_seconds(const JsonValue& v);

// The graph-select reader: as to_epoch_seconds, except that a 10-byte date is computed
// without a range check, so that an out-of-range day or month rolls over.
std::optional<int64_t> graph_epoch_seconds(const JsonValue& v);

// The system clock in whole seconds; 0 before 1970.
int64_t now_epoch_seconds();
Instant now_instant();

// (now - t) / unit_seconds, truncated toward zero, held to the signed 64-bit range.
int64_t age_in_units(int64_t now, int64_t t, int64_t unit_seconds);

// The units DATE_TRUNC knows, as a statement that names another one is told them.
inline constexpr std::string_view kDateTruncUnits =
    "year, quarter, month, week, day, hour, minute, second";

enum class TruncUnit : uint8_t { Year, Quarter, Month, Week, Day, Hour, Minute, Second };

// The unit DATE_TRUNC names (compared after full lower-casing); none for one it does not know.
std::optional<TruncUnit> date_trunc_unit(std::string_view unit);

// Whether DATE_TRUNC knows the unit (compared after full lower-casing).
bool is_date_trunc_unit(std::string_view unit);

// The instant cut down to the start of its year, quarter, month, ISO week (Monday 00:00),
// day, hour, minute or second, in UTC; its nanoseconds are always zero. Grouping compares
// these whole seconds and writes the text of each group once.
Instant truncate_instant(TruncUnit unit, const Instant& t);

// The text of truncate_instant (unit compared after full lower-casing). A unit it does not
// know leaves the instant unchanged: statements refuse such a unit when they are read, so
// only a pipeline built by hand reaches this.
std::string date_trunc(std::string_view unit, const Instant& t);

}  // namespace qv
