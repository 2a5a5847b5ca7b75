// Time and validity built-ins, and the time inside a UUID. Zones come from the system's
// time-zone database, looked up by exact name in the list the library loaded from it.
#include <chrono>
#include <cmath>

#include <date/tz.h>

#include "expr/builtin_util.hpp"
#include "expr/civil_time.hpp"

namespace drelm {

namespace {

// Seconds plus nanoseconds as the Float the time built-ins return.
DataValue instant_value(std::int64_t secs, std::int64_t nanos) {
  // A double keeps about 15 to 17 significant digits, so for present-day times the result is exact
  // to a fraction of a microsecond, not to the nanosecond.
  return DataValue::from_float(static_cast<double>(secs) + static_cast<double>(nanos) / 1e9);
}

// The zone of an exact name, found in the loaded zone list (never used as a file path).
const date::time_zone* find_zone(std::string_view name) {
  try {
    // locate_zone throws for an unknown name. Null is returned instead, so that the caller can
    // word the error.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

DataValue builtin_now(Args) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return instant_value(civil::floor_div(ns, 1000000000), civil::floor_mod(ns, 1000000000));
}

DataValue builtin_format_timestamp(Args args) {
  const DataValue& t = args[0];
  std::int64_t millis = 0;
  if (t.is_num()) {
    // Work goes on in whole milliseconds: 1.5 becomes 1500, and 0.0004 becomes 0. A huge number
    // such as 1e300 ends up outside the calendar and is refused below.
    millis = saturating_i64(t.get_num().as_f64() * 1000.0);
  } else if (t.is_validity()) {
    // A validity counts microseconds, so 1500000 becomes 1500 ms.
    millis = t.get_validity().timestamp / 1000;
  } else {
    fail("'format_timestamp' expects a number");
  }
  // The time is tried in UTC first, so one outside the calendar is reported as a bad time before
  // any zone is looked up.
  if (!civil::format_rfc3339(millis, 0)) fail("bad time: " + vtext(t));
  std::int32_t offset = 0;
  if (args.size() >= 2) {
    if (!args[1].is_str())
      fail(
          "'format_timestamp' timezone speci"
          "fication requires a string");
    const std::string_view name = args[1].get_str();
    const date::time_zone* zone = find_zone(name);
    if (zone == nullptr)
      fail(
          "bad timezone speci"
          "fication: " +
          std::string(name));
    try {
      // The offset depends on the instant: New York is at -4 hours in July and -5 in November.
      // Flooring puts -1 ms in second -1, where a plain division would give second 0.
      const date::sys_seconds at{std::chrono::seconds(civil::floor_div(millis, 1000))};
      offset = static_cast<std::int32_t>(zone->get_info(at).offset.count());
    } catch (const std::exception&) {
      fail(
          "bad timezone speci"
          "fication: " +
          std::string(name));
    }
  }
  auto text = civil::format_rfc3339(millis, offset);
  if (!text) fail("bad time: " + vtext(t));
  return DataValue::str(*text);
}

DataValue builtin_parse_timestamp(Args args) {
  if (!args[0].is_str()) fail("'parse_timestamp' expects a string");
  const auto instant = civil::parse_rfc3339(args[0].get_str());
  if (!instant) fail("bad datetime: " + std::string(args[0].get_str()));
  return instant_value(instant->seconds, instant->nanos);
}

DataValue builtin_validity(Args args) {
  const auto ts = integer_arg(args[0]);
  if (!ts) fail("'validity' expects an integer");
  bool is_assert = true;
  if (args.size() >= 2) {
    if (!args[1].is_bool()) fail("'validity' expects a boolean as second argument");
    is_assert = args[1].get_bool();
  }
  return DataValue::validity(*ts, is_assert);
}

DataValue builtin_uuid_timestamp(Args args) {
  if (!args[0].is_uuid()) fail("not an UUID");
  const auto& b = args[0].get_uuid().bytes;
  const auto be = [&](std::size_t from, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[from + i];
    return v;
  };
  // The version is the upper half of byte 6, and it decides where the time bits lie.
  const unsigned version = b[6] >> 4;
  if (version == 1 || version == 6) {
    std::uint64_t ticks = 0;
    if (version == 1) {
      // Version 1 stores the low part of the time first, so the pieces are put back in reverse.
      // The mask removes the version bits. Version 6 stores the high part first.
      ticks = ((be(6, 2) & 0x0FFF) << 48) | (be(4, 2) << 32) | be(0, 4);
    } else {
      ticks = (be(0, 4) << 28) | (be(4, 2) << 12) | (be(6, 2) & 0x0FFF);
    }
    // Ticks are 100 ns long and start at 1582-10-15; the constant is their count up to the Unix
    // epoch.
    const std::int64_t since_epoch = static_cast<std::int64_t>(ticks) - 122192928000000000LL;
    return instant_value(civil::floor_div(since_epoch, 10000000),
                         civil::floor_mod(since_epoch, 10000000) * 100);
  }
  if (version == 7) {
    const auto ms = static_cast<std::int64_t>(be(0, 6));
    // The first 48 bits are Unix milliseconds and can't be negative, so plain division will do:
    // 1500 gives 1 s and 500,000,000 ns.
    return instant_value(ms / 1000, (ms % 1000) * 1000000);
  }
  return DataValue();
}

}  // namespace drelm
