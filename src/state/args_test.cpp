/*
 * Checks the exact wording of describe_found and the sync request, limit and contact rules of
 * sync_state. The sync state is shared by the whole process, so each test that uses it starts with
 * reset_for_tests. Times are passed in as milliseconds where the result depends on them.
 */
#include <gtest/gtest.h>

#include "state/command.hpp"
#include "state/sync_state.hpp"

namespace nusk {
namespace {

// The type comes from how the number is parsed: 1e2 is floating because of its exponent, and
// 18446744073709551616, one above the uint64 maximum, falls back to a double and prints rounded.
TEST(DescribeFound, NamesEachKindOfValue) {
  struct Case {
    const char* json;
    const char* description;
  } cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"-12", "integer `-12`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"1e2", "floating point `100.0`"},
      {"-0.00125", "floating point `-0.00125`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_found(nlohmann::json::parse(c.json)), c.description) << c.json;
  }
}

TEST(SyncState, PingTakesARequestExactlyOnce) {
  sync_state::reset_for_tests();
  sync_state::request_sync(0);
  EXPECT_TRUE(sync_state::on_extension_ping(1000));
  // The first ping used up the request, yet this one still moves the last contact to 2000.
  EXPECT_FALSE(sync_state::on_extension_ping(2000));
  EXPECT_EQ(sync_state::EXTENSION_LAST_SEEN_MS.load(), 2000u);
}

TEST(SyncState, LimitAndStopRefuseIngestPosts) {
  sync_state::reset_for_tests();
  sync_state::request_sync(2);
  EXPECT_TRUE(sync_state::on_ingest_admit());
  sync_state::on_ingest_counted();
  EXPECT_TRUE(sync_state::on_ingest_admit());  // an unchanged post is admitted, not counted
  // Admission alone spends nothing; this second count reaches the limit of 2, so the next post is
  // refused.
  sync_state::on_ingest_counted();
  EXPECT_FALSE(sync_state::on_ingest_admit());
  sync_state::request_sync(0);  // lifts the limit and restarts the count
  EXPECT_TRUE(sync_state::on_ingest_admit());
  sync_state::stop_sync();
  EXPECT_FALSE(sync_state::on_ingest_admit());
  EXPECT_NE(sync_state::EXTENSION_LAST_SEEN_MS.load(), 0u);  // refused posts still count as contact
  sync_state::reset_for_tests();
}

TEST(SyncState, StatusIsConnectedForFifteenMinutes) {
  sync_state::reset_for_tests();
  auto never = sync_state::extension_status(5);
  EXPECT_FALSE(never.connected);
  EXPECT_FALSE(never.last_seen_ms);
  sync_state::on_extension_ping(1'000'000);
  // Fifteen minutes are 900000 ms: 1900000 is exactly that far from the ping and still connected,
  // one millisecond more is not. A clock reading of 10, earlier than the ping, must not wrap into
  // a huge age.
  struct Case {
    std::uint64_t now;
    bool connected;
  } cases[] = {{1'000'000, true}, {1'900'000, true}, {1'900'001, false}, {10, true}};
  for (const auto& c : cases) {
    auto status = sync_state::extension_status(c.now);
    EXPECT_EQ(status.connected, c.connected) << c.now;
    EXPECT_EQ(status.last_seen_ms, 1'000'000u);
  }
  sync_state::forget_contact();
  EXPECT_FALSE(sync_state::extension_status().connected);
  sync_state::reset_for_tests();
}

}  // namespace
}  // namespace nusk
