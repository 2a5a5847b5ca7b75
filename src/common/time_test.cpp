/*
 * Checks the writing and reading of RFC 3339 times against two tables of cases. Both tables state
 * their instants as calendar fields, which one helper turns into nanosecond counts, so the
 * expected values do not depend on the parser under test.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

namespace nusk {
namespace {

using namespace std::chrono;

// The days since the epoch plus the smaller units, summed in nanoseconds. The sum also holds
// before 1970: the last second of 1969 is -1 s, and 999'000'000 ns more gives -1 ms.
SysNanos at(int y, unsigned m, unsigned d, int h, int mi, int s, long ns = 0) {
  return sys_days{year{y} / m / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(Rfc3339, WrittenFormHasFewestFractionDigitsAndZeroOffset) {
  struct Case {
    SysNanos time;
    const char* text;
  };
  const Case cases[] = {
      {at(2026, 3, 5, 10, 0, 0), "2026-03-05T10:00:00+00:00"},
      {at(2026, 3, 5, 10, 0, 0, 250'000'000), "2026-03-05T10:00:00.250+00:00"},
      {at(2026, 3, 5, 10, 0, 0, 1'000), "2026-03-05T10:00:00.000001+00:00"},
      {at(2026, 3, 5, 10, 0, 0, 1), "2026-03-05T10:00:00.000000001+00:00"},
      {at(1969, 12, 31, 23, 59, 59, 999'000'000), "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.time), c.text);
  // The current time has no fixed text to compare with, so only its being readable by the parser
  // is checked.
  EXPECT_TRUE(parse_rfc3339(rfc3339_now()).has_value());
}

TEST(Rfc3339, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    SysNanos utc;
    int offset;
  };
  // The instant is the local time minus the offset: 12:30 at +02:30 is 10:00 UTC with offset 150,
  // and 00:00 at -01:00 is 01:00 UTC with offset -60.
  const Case cases[] = {
      {"2026-03-05T10:00:00+00:00", true, at(2026, 3, 5, 10, 0, 0), 0},
      {"2026-03-05t10:00:00z", true, at(2026, 3, 5, 10, 0, 0), 0},
      {"2026-03-05 10:00:00.5Z", true, at(2026, 3, 5, 10, 0, 0, 500'000'000), 0},
      {"2026-03-05T12:30:00+02:30", true, at(2026, 3, 5, 10, 0, 0), 150},
      {"2026-03-05T00:00:00-01:00", true, at(2026, 3, 5, 1, 0, 0), -60},
      {"2026-03-05T10:00:00.1234567891Z", true, at(2026, 3, 5, 10, 0, 0, 123'456'789), 0},
      {"2024-02-29T00:00:00Z", true, at(2024, 2, 29, 0, 0, 0), 0},
      {"2023-02-29T00:00:00Z", false, {}, 0},
      {"2026-03-05T10:00:00", false, {}, 0},
      {"2026-03-05", false, {}, 0},
      {"2026-03-05T10:00:00.Z", false, {}, 0},
      {"2026-03-05T24:00:00Z", false, {}, 0},
      {"2026-03-05T10:00:00+0000", false, {}, 0},
      {"2026-03-05T10:00:00Z ", false, {}, 0},
      {"not a time", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    // ASSERT leaves the test on a mismatch, so `got` is dereferenced below only when it holds a
    // value.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->utc, c.utc) << c.text;
      EXPECT_EQ(got->offset_minutes, c.offset) << c.text;
    }
  }
}

}  // namespace
}  // namespace nusk
