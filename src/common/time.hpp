// RFC 3339 time texts. Times the application writes are UTC with the offset "+00:00" (never
// "Z") and a fraction of 0, 3, 6 or 9 digits, the fewest that hold the time exactly:
// "2026-03-05T10:00:00+00:00", "2026-03-05T10:00:00.250+00:00".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nusk {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// `time` in the written form above.
std::string format_rfc3339_utc(SysNanos time);
// The same for a time held as whole seconds and a fraction (`nanos` below 10^9), which reaches
// the years 0000 to 9999 that nanosecond counts do not.
std::string format_rfc3339_utc(std::chrono::sys_seconds seconds, std::uint32_t nanos);

// The current time in the written form above.
std::string rfc3339_now();

// A parsed RFC 3339 time: the instant, and the offset the text gave, in minutes east of UTC.
struct Rfc3339Time {
  SysNanos utc;
  int offset_minutes = 0;
};

// Reads "YYYY-MM-DD", a separator ("T", "t" or a blank), "hh:mm:ss" with an optional fraction
// (digits beyond nanoseconds are dropped), and "Z", "z" or "+hh:mm"/"-hh:mm". The whole text
// must be the time. No value for anything else, including impossible dates (2023-02-29).
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch on the wall clock.
std::int64_t now_millis();

}  // namespace nusk
