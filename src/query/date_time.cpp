#include "query/date_time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "query/unicode_case.h"

namespace qv {

namespace {

constexpr int64_t kDay = 86400;

// A cursor over a timestamp text that reads fixed fields.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Between min and max decimal digits.
  bool digits(size_t min, size_t max, int64_t& out) {
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    out = v;
    return i - start >= min;
  }
};

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  auto days = date::sys_days(date::year(static_cast<int>(y)) / date::month(m) / date::day(d));
  return days.time_since_epoch().count();
}

bool valid_date(int64_t y, int64_t m, int64_t d) {
  if (y < -32767 || y > 32767 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  return date::year_month_day(date::year(static_cast<int>(y)) / static_cast<unsigned>(m) /
                              static_cast<unsigned>(d))
      .ok();
}

// Seconds since the epoch of a valid civil date and time read as UTC.
int64_t civil_seconds(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kDay + h * 3600 +
         mi * 60 + s;
}

// %Y-%m-%d: four-digit year, one- or two-digit month and day.
bool scan_date(Scanner& sc, int64_t& y, int64_t& mo, int64_t& d) {
  return sc.digits(4, 4, y) && sc.lit('-') && sc.digits(1, 2, mo) && sc.lit('-') &&
         sc.digits(1, 2, d) && valid_date(y, mo, d);
}

// The strftime-style forms, each read as UTC; the whole text must match.
std::optional<int64_t> parse_plain_forms(std::string_view text, bool with_date_only) {
  // %Y-%m-%dT%H:%M:%S, %Y-%m-%dT%H:%M, %Y-%m-%d %H:%M:%S, then %Y-%m-%d.
  for (int form = 0; form < (with_date_only ? 4 : 3); ++form) {
    Scanner sc{text};
    int64_t y, mo, d, h = 0, mi = 0, s = 0;
    if (!scan_date(sc, y, mo, d)) return std::nullopt;  // every form starts with the date
    bool ok = true;
    if (form < 3) {
      ok = sc.lit(form == 2 ? ' ' : 'T') && sc.digits(1, 2, h) && h <= 23 && sc.lit(':') &&
           sc.digits(1, 2, mi) && mi <= 59;
      if (ok && form != 1) ok = sc.lit(':') && sc.digits(1, 2, s) && s <= 60;
    }
    if (ok && sc.done()) return civil_seconds(y, mo, d, h, mi, s == 60 ? 59 : s);
  }
  return std::nullopt;
}

std::optional<int64_t> number_seconds(const JsonValue& v) {
  if (v.is_u64()) {
    uint64_t u = *v.as_u64();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(u > kMax ? kMax : u);
  }
  if (v.is_i64()) return *v.as_i64();
  double f = v.as_f64();
  if (std::isnan(f)) return 0;
  f = std::trunc(f);
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// An optionally signed decimal integer making up the whole text.
std::optional<int64_t> signed_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Midnight UTC of a civil date by the day-number formula of Fliegel and Van Flandern, with
// division truncating toward zero and no range check.
int64_t rolling_date_seconds(int64_t year, int64_t month, int64_t day) {
  int64_t a = (month - 14) / 12;
  int64_t n = (1461 * (year + a) + 7012800) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
              (3 * ((year + a + 4900) / 100)) / 4 + day;
  return n * kDay - 213638083200;
}

}  // namespace

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (Hinnant's days_from_civil), for a
// date already checked.
constexpr int64_t epoch_days(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr unsigned last_day(int64_t y, unsigned m) {
  if (m != 2) return m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31;
  return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28;
}

// The usual layout alone, "YYYY-MM-DDThh:mm:ss" with "T", "t" or " " and then "Z", "z" or
// nothing, read at fixed places: a text per document in grouping by dates is mostly this.
// None for any other text, which the scanner below then reads (or refuses) whole.
std::optional<Instant> usual_instant(std::string_view text, bool rfc3339) {
  const size_t n = text.size();
  // Each refusal is marked unlikely: the compiler would otherwise treat the reading that
  // follows them as rarely run and divide by the calendar's constants with slow divisions.
  if (n != 19 && n != 20) [[unlikely]] return std::nullopt;
  const char* p = text.data();
  if (n == 20 ? (p[19] != 'Z' && p[19] != 'z') : rfc3339) [[unlikely]] return std::nullopt;
  if (p[4] != '-' || p[7] != '-' || p[13] != ':' || p[16] != ':' ||
      (p[10] != 'T' && p[10] != 't' && p[10] != ' ')) [[unlikely]] {
    return std::nullopt;
  }
  unsigned v[14];
  static constexpr unsigned char kDigitAt[14] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (size_t k = 0; k < 14; ++k) {
    v[k] = static_cast<unsigned>(static_cast<unsigned char>(p[kDigitAt[k]]) - '0');
    if (v[k] > 9) [[unlikely]] return std::nullopt;
  }
  const int64_t y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  const unsigned mo = v[4] * 10 + v[5], d = v[6] * 10 + v[7];
  const unsigned h = v[8] * 10 + v[9], mi = v[10] * 10 + v[11], sec = v[12] * 10 + v[13];
  if (mo < 1 || mo > 12 || d < 1 || d > last_day(y, mo) || h > 23 || mi > 59 || sec > 60)
      [[unlikely]] {
    return std::nullopt;
  }
  return Instant{epoch_days(y, mo, d) * kDay + h * 3600 + mi * 60 + (sec == 60 ? 59 : sec), 0};
}

// A full date, a time after "T", "t" or " " (seconds and their fraction optional unless
// `rfc3339`), and an offset ("Z", "z", +hh:mm or -hh:mm; required when `rfc3339`). A date
// alone is midnight; without an offset the time is read as UTC.
std::optional<Instant> scan_instant(std::string_view text, bool rfc3339) {
  if (std::optional<Instant> t = usual_instant(text, rfc3339)) return t;
  Scanner sc{text};
  int64_t y, mo, d, h = 0, mi = 0, s = 0;
  if (!(sc.digits(4, 4, y) && sc.lit('-') && sc.digits(2, 2, mo) && sc.lit('-') &&
        sc.digits(2, 2, d) && valid_date(y, mo, d))) {
    return std::nullopt;
  }
  if (!rfc3339 && sc.done()) return Instant{civil_seconds(y, mo, d, 0, 0, 0), 0};
  if (!(sc.lit('T') || sc.lit('t') || sc.lit(' '))) return std::nullopt;
  if (!(sc.digits(2, 2, h) && h <= 23 && sc.lit(':') && sc.digits(2, 2, mi) && mi <= 59)) {
    return std::nullopt;
  }
  const bool seconds = sc.lit(':');
  if (seconds ? !(sc.digits(2, 2, s) && s <= 60) : rfc3339) return std::nullopt;
  uint32_t nanos = 0;
  if (seconds && sc.lit('.')) {
    size_t start = sc.i;
    uint32_t scale = 100000000;
    while (sc.i < text.size() && text[sc.i] >= '0' && text[sc.i] <= '9') {
      nanos += static_cast<uint32_t>(text[sc.i] - '0') * scale;  // digits past 9 are dropped
      scale /= 10;
      ++sc.i;
    }
    if (sc.i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (!(sc.lit('Z') || sc.lit('z'))) {
    int64_t sign = sc.lit('+') ? 1 : (sc.lit('-') ? -1 : 0);
    if (sign == 0 && !rfc3339 && sc.done()) {
      return Instant{civil_seconds(y, mo, d, h, mi, s == 60 ? 59 : s), nanos};
    }
    int64_t oh, om;
    if (sign == 0 ||
        !(sc.digits(2, 2, oh) && oh <= 23 && sc.lit(':') && sc.digits(2, 2, om) && om <= 59)) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!sc.done()) return std::nullopt;
  return Instant{civil_seconds(y, mo, d, h, mi, s == 60 ? 59 : s) - offset, nanos};
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) { return scan_instant(text, true); }

std::optional<Instant> parse_date_time(std::string_view text) {
  return scan_instant(text, false);
}

CivilTime civil_time(const Instant& t) {
  int64_t days = t.seconds >= 0 ? t.seconds / kDay : -((-t.seconds + kDay - 1) / kDay);
  int64_t rest = t.seconds - days * kDay;
  date::sys_days sd{date::days(days)};
  date::year_month_day ymd(sd);
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.weekday = date::weekday(sd).c_encoding();
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  c.nanos = t.nanos;
  return c;
}

std::string format_rfc3339(const Instant& t) {
  CivilTime c = civil_time(t);
  // Written digit by digit: grouping by a truncated instant writes one per document.
  auto two = [](std::string& s, unsigned v) {
    s.push_back(static_cast<char>('0' + v / 10));
    s.push_back(static_cast<char>('0' + v % 10));
  };
  std::string out;
  out.reserve(32);
  if (c.year >= 0 && c.year <= 9999) {
    two(out, static_cast<unsigned>(c.year / 100));
    two(out, static_cast<unsigned>(c.year % 100));
  } else {
    out = fmt::format("{:+05}", c.year);
  }
  out.push_back('-');
  two(out, c.month);
  out.push_back('-');
  two(out, c.day);
  out.push_back('T');
  two(out, c.hour);
  out.push_back(':');
  two(out, c.minute);
  out.push_back(':');
  two(out, c.second);
  if (t.nanos != 0) {
    if (t.nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", t.nanos / 1000000);
    } else if (t.nanos % 1000 == 0) {
      out += fmt::format(".{:06}", t.nanos / 1000);
    } else {
      out += fmt::format(".{:09}", t.nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::optional<int64_t> to_epoch_seconds(const JsonValue& v) {
  if (v.is_number()) return number_seconds(v);
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.as_string();
  if (auto t = parse_rfc3339(text)) return t->seconds;
  return parse_plain_forms(text, true);
}

std::optional<int64_t> graph_epoch_seconds(const JsonValue& v) {
  if (v.is_number()) return number_seconds(v);
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.as_string();
  if (auto t = parse_rfc3339(text)) return t->seconds;
  if (auto s = parse_plain_forms(text, false)) return s;
  if (text.size() != 10) return std::nullopt;
  std::string_view sv = text;
  size_t first = sv.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = sv.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto year = signed_int(sv.substr(0, first));
  auto month = signed_int(sv.substr(first + 1, second - first - 1));
  auto day = signed_int(sv.substr(second + 1));
  if (!year || !month || !day) return std::nullopt;
  return rolling_date_seconds(*year, *month, *day);
}

Instant now_instant() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) return Instant{};
  return Instant{ns / 1000000000, static_cast<uint32_t>(ns % 1000000000)};
}

int64_t now_epoch_seconds() { return now_instant().seconds; }

int64_t age_in_units(int64_t now, int64_t t, int64_t unit_seconds) {
  __int128 diff = static_cast<__int128>(now) - t;
  __int128 q = diff / unit_seconds;  // truncates toward zero
  if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(q);
}

std::optional<TruncUnit> date_trunc_unit(std::string_view unit) {
  const std::string u = to_lower_full(unit);
  static constexpr std::pair<std::string_view, TruncUnit> kUnits[] = {
      {"year", TruncUnit::Year}, {"quarter", TruncUnit::Quarter}, {"month", TruncUnit::Month},
      {"week", TruncUnit::Week}, {"day", TruncUnit::Day},         {"hour", TruncUnit::Hour},
      {"minute", TruncUnit::Minute}, {"second", TruncUnit::Second}};
  for (const auto& [name, value] : kUnits) {
    if (u == name) return value;
  }
  return std::nullopt;
}

bool is_date_trunc_unit(std::string_view unit) { return date_trunc_unit(unit).has_value(); }

Instant truncate_instant(TruncUnit unit, const Instant& t) {
  // Days round down, also before 1970: the cut never moves an instant forward.
  const int64_t days = t.seconds >= 0 ? t.seconds / kDay : -((-t.seconds + kDay - 1) / kDay);
  const int64_t day_start = days * kDay;
  auto floor_to = [&](int64_t unit_seconds) {
    return day_start + (t.seconds - day_start) / unit_seconds * unit_seconds;
  };
  switch (unit) {
    case TruncUnit::Year:
    case TruncUnit::Quarter:
    case TruncUnit::Month: {
      const date::year_month_day ymd{date::sys_days(date::days(days))};
      const unsigned m = static_cast<unsigned>(ymd.month());
      const unsigned month = unit == TruncUnit::Year      ? 1
                             : unit == TruncUnit::Quarter ? (m - 1) / 3 * 3 + 1
                                                          : m;
      return Instant{days_from_civil(static_cast<int>(ymd.year()), month, 1) * kDay, 0};
    }
    case TruncUnit::Week: {
      // 1970-01-01 was a Thursday: three days after a Monday.
      const int64_t since_monday = ((days + 3) % 7 + 7) % 7;
      return Instant{(days - since_monday) * kDay, 0};
    }
    case TruncUnit::Day:
      return Instant{day_start, 0};
    case TruncUnit::Hour:
      return Instant{floor_to(3600), 0};
    case TruncUnit::Minute:
      return Instant{floor_to(60), 0};
    case TruncUnit::Second:
      return Instant{t.seconds, 0};
  }
  return t;
}

std::string date_trunc(std::string_view unit, const Instant& t) {
  const std::optional<TruncUnit> u = date_trunc_unit(unit);
  return format_rfc3339(u ? truncate_instant(*u, t) : t);
}

}  // namespace qv
