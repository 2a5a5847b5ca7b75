// Proleptic Gregorian calendar arithmetic over the full year range the time built-ins accept,
// and the RFC 3339 text forms they read and write. Pure functions, no time-zone knowledge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drelm::civil {

struct Date {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date (no range limit within int64 years).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
// The date of a day count since 1970-01-01.
Date civil_from_days(int64_t days);
// Floor division and the matching non-negative remainder.
int64_t floor_div(int64_t a, int64_t b);
int64_t floor_mod(int64_t a, int64_t b);

// Formats the instant `millis` since the epoch, shifted by `offset_seconds`, as RFC 3339 with
// the offset written as +hh:mm. Returns nothing when the local date lies outside the years
// -262143 to 262142 or its day count from 0001-01-01 does not fit 32 signed bits.
std::optional<std::string> format_rfc3339(int64_t millis, int32_t offset_seconds);

struct Instant {
  int64_t seconds;  // since the epoch, floor
  uint32_t nanos;   // 0..999999999
};

// Reads an RFC 3339 date-time: date, 'T'/'t'/' ', time with optional fraction, 'Z'/'z' or
// +hh:mm/-hh:mm. Returns nothing for any other text or an impossible date or time.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace drelm::civil
