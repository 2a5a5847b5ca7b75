/*
 * Converts between day counts from 1970-01-01 and calendar dates, and builds RFC 3339 formatting
 * and parsing on top. Formatting splits milliseconds into seconds, a day count and a second of the
 * day, then turns the day count into a date. Parsing reads the fields from left to right, checks
 * their ranges and goes back through the day count. Floored division keeps instants before the
 * epoch correct, and refused input comes back as an empty optional.
 */
#include "expr/civil_time.hpp"

#include <fmt/format.h>

namespace drelm::civil {

// C++ division truncates towards zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -1 / 1000 is 0 and becomes -1. b must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// From the remainder, not from a - floor_div(a, b) * b: that product overflows near INT64_MIN.
int64_t floor_mod(int64_t a, int64_t b) {
  if (b == -1) return 0;  // INT64_MIN % -1 is undefined
  int64_t r = a % b;
  // The % result takes the sign of a; adding b moves it to the side of b, so -1 modulo 1000 gives
  // 999.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Eras of 400 years (146097 days) make the Gregorian cycle exact; the year is shifted to start
// in March so the leap day falls at the end.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = m > 2 ? m - 3 : m + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp, counted from March: 0 for March, 31
  // for April, 61 for May.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: the shifted year is 1969, era 4, yoe 369, doy 306 and doe 135080, so
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

Date civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. The last one matters on the
  // final day of an era: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

namespace {

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;
constexpr int64_t kDaysToCe = 719162;  // 0001-01-01 to 1970-01-01

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::string> format_rfc3339(int64_t millis, int32_t offset_seconds) {
  const int64_t secs = floor_div(millis, 1000);
  const int64_t ms = floor_mod(millis, 1000);
  // The UTC day must be representable before the zone's offset moves it.
  const int64_t utc_days = floor_div(secs, 86400);
  if (utc_days + kDaysToCe > INT32_MAX || utc_days + kDaysToCe < INT32_MIN) return std::nullopt;
  // This sum cannot overflow, because secs has already been divided by 1000.
  const int64_t local = secs + offset_seconds;
  const int64_t days = floor_div(local, 86400);
  const int64_t sod = floor_mod(local, 86400);
  if (days + kDaysToCe > INT32_MAX || days + kDaysToCe < INT32_MIN) return std::nullopt;
  const Date date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return std::nullopt;

  std::string out;
  // Years outside 0 to 9999 carry a sign and at least four digits: -0001, +10000.
  if (date.year >= 0 && date.year <= 9999) {
    out = fmt::format("{:04}", date.year);
  } else {
    out = fmt::format("{}{:04}", date.year < 0 ? '-' : '+', date.year < 0 ? -date.year : date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, sod / 3600,
                     sod / 60 % 60, sod % 60);
  // The fraction is left out when zero. For millis = -1, secs is -1 and ms is 999, which prints
  // 23:59:59.999 on 1969-12-31 at offset 0.
  if (ms != 0) out += fmt::format(".{:03}", ms);
  const int32_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out;
}

namespace {

struct Reader {
  std::string_view s;
  size_t i = 0;
  // Reads exactly n digits. On failure neither the position nor out changes.
  bool digits(size_t n, int64_t& out) {
    if (i + n > s.size()) return false;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
  Reader r{text};
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!r.digits(4, y) || !r.lit('-') || !r.digits(2, mo) || !r.lit('-') || !r.digits(2, d))
    return std::nullopt;
  if (r.i >= text.size()) return std::nullopt;
  const char sep = text[r.i];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  ++r.i;
  if (!r.digits(2, h) || !r.lit(':') || !r.digits(2, mi) || !r.lit(':') || !r.digits(2, sec))
    return std::nullopt;
  uint32_t nanos = 0;
  if (r.lit('.')) {
    size_t count = 0;
    while (r.i < text.size() && text[r.i] >= '0' && text[r.i] <= '9') {
      // Digits after the ninth are consumed but dropped, not rounded, which also keeps nanos
      // within 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(text[r.i] - '0');
      ++count;
      ++r.i;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (size_t k = count; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (r.lit('Z') || r.lit('z')) {
    offset = 0;
  } else if (r.i < text.size() && (text[r.i] == '+' || text[r.i] == '-')) {
    const bool neg = text[r.i] == '-';
    ++r.i;
    int64_t oh = 0, om = 0;
    if (!r.digits(2, oh) || !r.lit(':') || !r.digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (r.i != text.size()) return std::nullopt;
  if (mo < 1 || mo > 12) return std::nullopt;
  // The month check above has to come first, because days_in_month indexes its table by month.
  if (d < 1 || d > days_in_month(y, static_cast<unsigned>(mo))) return std::nullopt;
  // A leap second (60) is accepted and counts as the first instant of the next minute.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600.
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return Instant{secs, nanos};
}

}  // namespace drelm::civil
