/*
 * Checks the time, validity and random built-ins, along with the calendar arithmetic beneath them.
 * Fixed inputs go through run_cases with exact results, while the current time and random draws
 * are checked only for range, shape or closeness to each other. The calendar functions are also
 * called directly, to reach the ends of the 64-bit range and to compare formatting with parsing
 * over a long span of dates. Zone rows depend on the time-zone database of the system that runs
 * the tests.
 */
#include <cmath>
#include <set>

#include "expr/civil_time.hpp"
#include "expr/test_support.hpp"

namespace drelm::test {
namespace {

DataValue uuid_bytes(std::array<std::uint8_t, 16> b) { return DataValue::uuid(UuidWrapper{b}); }

// The rows cover both directions of conversion and the points where the output changes form:
// fractions appear only when present, years beyond 9999 get a plus sign, and years before 0 a
// minus sign. The first and last accepted seconds each stand beside a neighbour that is refused.
TEST(BuiltinsTime, Table) {
  // Bytes 4 and 5 hold 0x05DC, which is 1500 ms, and the 7 in byte 6 is the version, so the
  // expected time is 1.5.
  const DataValue v7 = uuid_bytes({0, 0, 0, 0, 0x05, 0xDC, 0x70, 0, 0x80, 0, 0, 0, 0, 0, 0, 0});
  // Version 4 carries no time, so the expected result is null, not an error.
  const DataValue v4 = uuid_bytes({0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0});
  // Version 1 at the Unix epoch: 0x01B21DD213814000 intervals since 1582-10-15.
  const DataValue v1 =
      uuid_bytes({0x13, 0x81, 0x40, 0x00, 0x1D, 0xD2, 0x11, 0xB2, 0x80, 0, 0, 0, 0, 0, 0, 0});
  run_cases({
      {"format_timestamp", {I(0)}, S("1970-01-01T00:00:00+00:00")},
      {"format_timestamp", {F(1.5)}, S("1970-01-01T00:00:01.500+00:00")},
      {"format_timestamp", {F(-0.5)}, S("1969-12-31T23:59:59.500+00:00")},
      {"format_timestamp", {F(0.0004)}, S("1970-01-01T00:00:00+00:00")},
      {"format_timestamp", {I(0), S("Asia/Tokyo")}, S("1970-01-01T09:00:00+09:00")},
      {"format_timestamp", {I(1720000000), S("America/New_York")}, S("2024-07-03T05:46:40-04:00")},
      {"format_timestamp", {I(1700000000), S("America/New_York")}, S("2023-11-14T17:13:20-05:00")},
      {"format_timestamp",
       {I(0), S("asia/tokyo")},
       std::nullopt,
       "bad timezone speci"
       "fication: asia/tokyo"},
      {"format_timestamp",
       {I(0), S("../../../etc/passwd")},
       std::nullopt,
       "bad timezone speci"
       "fication: ../../../etc/passwd"},
      {"format_timestamp",
       {I(0), S("/usr/share/zoneinfo/UTC")},
       std::nullopt,
       "bad timezone speci"
       "fication: /usr/share/zoneinfo/UTC"},
      {"format_timestamp",
       {I(0), I(9)},
       std::nullopt,
       "'format_timestamp' timezone speci"
       "fication requires a string"},
      {"format_timestamp",
       {DataValue::validity(1500000, true)},
       S("1970-01-01T00:00:01.500+00:00")},
      {"format_timestamp", {F(1e300)}, std::nullopt, "bad time: " + data_value_text(F(1e300))},
      {"format_timestamp", {F(-1e300)}, std::nullopt, "bad time: " + data_value_text(F(-1e300))},
      {"format_timestamp", {I(-62135596800)}, S("0001-01-01T00:00:00+00:00")},
      {"format_timestamp", {I(-62135596801)}, S("0000-12-31T23:59:59+00:00")},
      {"format_timestamp", {I(-62167219201)}, S("-0001-12-31T23:59:59+00:00")},
      {"format_timestamp", {I(-8334601228800)}, S("-262143-01-01T00:00:00+00:00")},
      {"format_timestamp", {I(-8334601228801)}, std::nullopt, "bad time: -8334601228801"},
      {"format_timestamp", {I(8210266876799)}, S("+262142-12-31T23:59:59+00:00")},
      {"format_timestamp", {I(8210266876800)}, std::nullopt, "bad time: 8210266876800"},
      {"format_timestamp", {I(253402300800)}, S("+10000-01-01T00:00:00+00:00")},
      {"format_timestamp", {S("x")}, std::nullopt, "'format_timestamp' expects a number"},
      {"parse_timestamp", {S("1970-01-01T00:00:01.5Z")}, F(1.5)},
      {"parse_timestamp", {S("1970-01-01T01:00:00+01:00")}, F(0.0)},
      {"parse_timestamp", {S("1970-01-01 00:00:02z")}, F(2.0)},
      {"parse_timestamp", {S("1969-12-31T23:59:59Z")}, F(-1.0)},
      {"parse_timestamp", {S("2024-02-29T12:00:00-02:30")}, F(1709217000.0)},
      {"parse_timestamp", {S("1970-01-01")}, std::nullopt, "bad datetime: 1970-01-01"},
      {"parse_timestamp",
       {S("2023-02-29T00:00:00Z")},
       std::nullopt,
       "bad datetime: 2023-02-29T00:00:00Z"},
      {"parse_timestamp",
       {S("1970-01-01T24:00:00Z")},
       std::nullopt,
       "bad datetime: 1970-01-01T24:00:00Z"},
      {"parse_timestamp", {I(1)}, std::nullopt, "'parse_timestamp' expects a string"},
      {"validity", {I(10)}, DataValue::validity(10, true)},
      {"validity", {I(10), B(false)}, DataValue::validity(10, false)},
      {"validity", {F(10.0)}, DataValue::validity(10, true)},
      {"validity", {F(10.5)}, std::nullopt, "'validity' expects an integer"},
      {"validity", {S("1")}, std::nullopt, "'validity' expects an integer"},
      {"validity", {I(10), I(1)}, std::nullopt, "'validity' expects a boolean as second argument"},
      {"uuid_timestamp", {v4}, N()},
      {"uuid_timestamp", {v7}, F(1.5)},
      {"uuid_timestamp", {v1}, F(0.0)},
      {"uuid_timestamp", {S("x")}, std::nullopt, "not an UUID"},
  });
}

// Near INT64_MIN the quotient times the divisor leaves the range (seen under UBSan).
TEST(BuiltinsTime, FloorModAtTheEndsOfTheRange) {
  // The result takes the sign of the divisor, so -1 mod 1000 is 999 and 7 mod -3 is -2. For
  // INT64_MIN and 1000, the truncated remainder is -808, and adding 1000 gives 192. Dividing
  // INT64_MIN by -1 has no 64-bit result, yet the remainder must still be 0.
  struct Case {
    std::int64_t a, b, mod;
  };
  for (auto c : {Case{-1, 1000, 999}, Case{7, 3, 1}, Case{-7, 3, 2}, Case{7, -3, -2},
                 Case{INT64_MIN, 1000, 192}, Case{INT64_MAX, 1000, 807},
                 Case{INT64_MIN, 86400, 30592}, Case{INT64_MIN, -1, 0}}) {
    EXPECT_EQ(civil::floor_mod(c.a, c.b), c.mod) << c.a << " mod " << c.b;
  }
}

TEST(BuiltinsTime, FormatAndParseAgreeAcrossTheCalendar) {
  // Round trips over four centuries of instants, in UTC and with a fixed offset.
  for (std::int64_t s = -12219292800; s < 12219292800; s += 86400 * 397 + 3607) {
    // The formatter takes milliseconds, hence the factor. The loop's step of 397 days and 3607
    // seconds moves both the date and the time of day, so the samples don't all fall on midnight
    // or on the same month.
    const auto text = civil::format_rfc3339(s * 1000, 0);
    ASSERT_TRUE(text);
    const auto back = civil::parse_rfc3339(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(back->seconds, s) << *text;
    // An offset of -5:30 and 250 extra milliseconds must not change the instant: parsing has to
    // take the offset out again and return the same second, with the fraction as 250,000,000 ns.
    // Dates before 1970 check that the fraction still counts forward.
    const auto shifted = civil::format_rfc3339(s * 1000 + 250, -(5 * 3600 + 30 * 60));
    const auto back2 = civil::parse_rfc3339(*shifted);
    ASSERT_TRUE(back2) << *shifted;
    EXPECT_EQ(back2->seconds, s) << *shifted;
    EXPECT_EQ(back2->nanos, 250000000u);
  }
  // The first of March follows the leap day of 2000, so a mistake in the century rule would shift
  // this number by one.
  EXPECT_EQ(civil::days_from_civil(2000, 3, 1), 11017);
  // Day -719468 is 1 March of year 0, which checks the conversion far before the epoch, in a year
  // that is not positive.
  const auto d = civil::civil_from_days(-719468);
  EXPECT_EQ(d.year, 0);
  EXPECT_EQ(d.month, 3u);
  EXPECT_EQ(d.day, 1u);
}

TEST(BuiltinsRandom, DrawsStayInTheirRanges) {
  // Collects the different draws, so that the count after the loop can show that both bounds and
  // the middle value turn up.
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const double f = run("rand_float", {}).value->get_float();
    EXPECT_TRUE(f >= 0.0 && f < 1.0);
    // Whole floats are accepted as bounds, and both ends are included.
    const std::int64_t r = run("rand_int", {F(1.0), F(3.0)}).value->get_int();
    EXPECT_TRUE(r >= 1 && r <= 3);
    seen.insert(r);
    EXPECT_EQ(run("rand_int", {I(5), I(5)}).value->get_int(), 5);
    // The two extremes leave nothing to chance: 1 must give true and 0 must give false in every
    // round.
    EXPECT_TRUE(run("rand_bernoulli", {I(1)}).value->get_bool());
    EXPECT_FALSE(run("rand_bernoulli", {I(0)}).value->get_bool());
    const DataValue c = *run("rand_choose", {Set({I(7), I(8)})}).value;
    EXPECT_TRUE(c.get_int() == 7 || c.get_int() == 8);
  }
  // Missing one of three values in 200 fair draws is so unlikely that a failure here points to the
  // range, not to bad luck.
  EXPECT_EQ(seen.size(), 3u);
  run_cases({
      {"rand_int", {I(1), F(2.5)}, std::nullopt, "'rand_int' requires integers"},
      {"rand_int",
       {I(3), I(1)},
       std::nullopt,
       "'rand_int' requires the lower bound not to exceed the upper bound"},
      {"rand_bernoulli",
       {F(1.01)},
       std::nullopt,
       "'rand_bernoulli' requires number between 0. and 1."},
      {"rand_bernoulli",
       {F(kNaN)},
       std::nullopt,
       "'rand_bernoulli' requires number between 0. and 1."},
      {"rand_choose", {L({})}, N()},
      {"rand_choose", {Set({})}, N()},
      {"rand_choose", {I(1)}, std::nullopt, "'rand_choice' requires lists"},
  });
  // The full range has 2^64 values, one more than a 64-bit count can hold. Any result is right, so
  // the test only asks that the draw returns an integer.
  const std::int64_t full = run("rand_int", {I(INT64_MIN), I(INT64_MAX)}).value->get_int();
  (void)full;
}

TEST(BuiltinsRandom, Uuids) {
  const auto v4 = run("rand_uuid_v4", {}).value->get_uuid().bytes;
  // The upper half of byte 6 is the version, and the top two bits of byte 8 are the variant,
  // binary 10.
  EXPECT_EQ(v4[6] >> 4, 4);
  EXPECT_EQ(v4[8] >> 6, 2);
  EXPECT_NE(run("rand_uuid_v4", {}).value->get_uuid(), run("rand_uuid_v4", {}).value->get_uuid());
  const DataValue v1 = *run("rand_uuid_v1", {}).value;
  EXPECT_EQ(v1.get_uuid().bytes[6] >> 4, 1);
  EXPECT_EQ(v1.get_uuid().bytes[8] >> 6, 2);
  // The time inside a fresh version-1 UUID is the clock's.
  const double t = run("uuid_timestamp", {v1}).value->get_float();
  const double now = run("now", {}).value->get_float();
  // A minute of slack allows for a slow machine between the two calls.
  EXPECT_NEAR(t, now, 60.0);
  // Closeness alone would also hold if both values were near zero, so this demands a present-day
  // time. It needs a machine whose clock is set.
  EXPECT_GT(now, 1.7e9);
}

}  // namespace
}  // namespace drelm::test
