/*
 * Writes times as RFC 3339 text in UTC and reads such text with any offset below 24 hours. The
 * parser goes through the text once, left to right, with a position that read_digits and expect
 * advance only on a match. The date and time of day are range-checked together after the whole
 * text has been read, and the offset is then taken off to give UTC.
 */
#include "common/time.hpp"

#include <fmt/format.h>

namespace nusk {
namespace {

// Takes exactly `count` digits; on failure `pos` and `out` keep their values.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_rfc3339_utc(SysNanos time) {
  using namespace std::chrono;
  // Rounds towards the past, so the remainder is never negative, even before 1970: -1 ns gives
  // second -1 and 999,999,999 ns, written as 23:59:59.999999999.
  const auto seconds = floor<std::chrono::seconds>(time);
  return format_rfc3339_utc(sys_seconds(seconds.time_since_epoch()),
                            static_cast<std::uint32_t>((time - seconds).count()));
}

std::string format_rfc3339_utc(std::chrono::sys_seconds seconds, std::uint32_t nanos) {
  using namespace std::chrono;
  auto day = floor<days>(seconds);
  year_month_day ymd{day};
  hh_mm_ss<std::chrono::seconds> tod{seconds - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (nanos != 0) {
    // Three, six or nine digits, the fewest that lose nothing: 500,000,000 gives ".500", 1,500,000
    // gives ".001500" and 1,500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now() {
  return format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::optional<Rfc3339Time> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Each digit weighs a tenth of the one before: ".25" gives 200,000,000 + 50,000,000. After
      // nine digits the scale is 0, so further digits are accepted but add nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point needs at least one digit after it.
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // In minutes, the sign covering both parts: "-05:30" gives -(5 * 60 + 30) = -330.
    offset = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() also refuses days the month lacks, such as 30 February.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;  // 60: a leap second
  auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00 at +02:00 is 10:00 UTC,
  // with 120 kept beside it.
  return Rfc3339Time{local - minutes{offset}, offset};
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace nusk
