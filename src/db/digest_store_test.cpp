/*
 * Runs the digest store's functions against an index database and checks returned values and
 * stored rows. Each database test seeds rows through the store, through index_conversation or by
 * raw SQL where the store cannot produce the needed state, then calls the function under test and
 * reads columns back. Ages and retry times are mostly set relative to SQLite's clock, so those
 * cases do not depend on the day they run; the timing table uses fixed dates because it compares
 * stored times with each other. The retry delay is pure arithmetic and is tested from a table
 * without a database.
 */
#include "db/digest_store.hpp"

#include <gtest/gtest.h>

#include "db/conversation_store.hpp"
#include "db/testing/fixture.hpp"
#include "records/digest.hpp"

namespace nusk {
namespace {

using testing::exec_sql;
using testing::query_value;

class DigestStoreTest : public testing::IndexFixture {
 protected:
  // A conversation last updated `age` ago (an SQLite time modifier such as "-10 minutes").
  void add_conversation(const std::string& id, const std::string& age, bool with_messages = true) {
    auto p = testing::conversation(id, "claude", {});
    // The messages are borrowed from a second generated conversation, so a conversation with and
    // one without messages differ in nothing else.
    if (with_messages) p.messages = testing::conversation(id, "", {{"user", "q"}}).messages;
    ASSERT_TRUE(index_conversation(db(), p, "/v/" + id + ".md", "h"));
    // The age is written after indexing, straight into the row, so that SQLite computes it from
    // its own 'now'. The text ends in Z, unlike the datetime('now') form used for digest rows, so
    // both notations meet in these tests.
    exec_sql(db(), "UPDATE conversations SET updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '" +
                       age + "') WHERE conversation_id = '" + id + "'");
  }
  // `col` is pasted in as SQL, so a test can pass an expression that joins several columns. A NULL
  // in any joined part makes the whole result NULL, which reads back as nullopt; columns that may
  // be NULL are therefore read alone.
  std::optional<std::string> column(const std::string& id, const std::string& col) {
    return query_value(db(),
                       "SELECT " + col + " FROM digest_items WHERE conversation_id = '" + id + "'");
  }
};

// With a threshold of 5 minutes, "fresh" (2 minutes) is not idle long enough, "old" passes the
// 30-day limit and "empty" has no messages. What remains is decided by the digest rows.
TEST_F(DigestStoreTest, CandidatesAreIdleRecentWithMessagesAndDue) {
  add_conversation("idle", "-10 minutes");
  add_conversation("fresh", "-2 minutes");
  add_conversation("old", "-31 days");
  add_conversation("empty", "-10 minutes", false);
  add_conversation("judged", "-20 minutes");
  add_conversation("failed_due", "-30 minutes");
  add_conversation("failed_later", "-40 minutes");
  // All values are absent, so what excludes "judged" is that it has a row that is not "error", not
  // that it has a summary.
  ASSERT_TRUE(upsert_digest_judgment(db(), "judged", std::nullopt, std::nullopt, std::nullopt));
  exec_sql(db(),
           "INSERT INTO digest_items (conversation_id, status, next_retry_at) VALUES "
           "('failed_due', 'error', datetime('now', '-1 minutes')), "
           "('failed_later', 'error', datetime('now', '+1 hours'))");
  auto candidates = summarization_candidates(db(), 5, 10);
  ASSERT_TRUE(candidates) << candidates.error();
  std::string ids;
  for (const auto& c : *candidates) ids += c.conversation_id + ",";
  // Most recently changed first: 10 minutes ago comes before 30. "failed_later" is missing because
  // its retry is an hour away.
  EXPECT_EQ(ids, "idle,failed_due,");
  EXPECT_EQ((*candidates)[0].title, "Title idle");
  EXPECT_EQ((*candidates)[0].file_path, "/v/idle.md");
  EXPECT_EQ(summarization_candidates(db(), 5, 1)->size(), 1u);
}

// No conversation is indexed here: digest_items holds the conversation id as plain text without a
// foreign key, so a judgment can be stored alone.
TEST_F(DigestStoreTest, JudgmentsKeepStatusAndNonNullValues) {
  ASSERT_TRUE(upsert_digest_judgment(db(), "c", std::string("first"), true, std::string("why")));
  EXPECT_EQ(column("c", "status || '/' || reason || '/' || is_unresolved"), "pending/unfinished/1");
  exec_sql(db(), "UPDATE digest_items SET status = 'dismissed', seen_at = 'seen'");
  // A given false must overwrite true, while the absent summary and attention reason must leave
  // "first" and "why" in place.
  ASSERT_TRUE(upsert_digest_judgment(db(), "c", std::nullopt, false, std::nullopt));
  EXPECT_EQ(column("c",
                   "status || '/' || summary || '/' || is_unresolved || '/' || "
                   "attention_reason || '/' || seen_at"),
            "dismissed/first/0/why/seen");
  exec_sql(db(), "UPDATE digest_items SET status = 'error', reason = 'summary_failed'");
  // Even a judgment without values takes a row out of "error", resetting both status and reason.
  ASSERT_TRUE(upsert_digest_judgment(db(), "c", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(column("c", "status || '/' || reason"), "pending/unfinished");
  ASSERT_TRUE(upsert_digest_judgment(db(), "n", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(column("n", "summary"), std::nullopt);
  // A row never judged holds NULL, not 0; promotion and the cards treat the two differently.
  EXPECT_EQ(column("n", "is_unresolved"), std::nullopt);
}

TEST(SummaryRetryDelayTest, DoublesUpToTheCap) {
  struct Case {
    std::optional<std::int64_t> previous;
    std::int64_t base, cap, delay;
  };
  // The delay is base times two to the number of earlier failures, so 15 with 3 gives 15 * 8 =
  // 120, and 60 with 5 would give 1920 but stops at 1440. Zero earlier failures equal none. A
  // negative base counts as 0, a cap below the base does not lower it (100 with cap 10 stays 100),
  // and a product too large for 64 bits ends at the cap.
  const Case cases[] = {
      {std::nullopt, 60, 1440, 60},
      {1, 60, 1440, 120},
      {2, 60, 1440, 240},
      {5, 60, 1440, 1440},
      {40, 60, 1440, 1440},
      {0, 15, 180, 15},
      {3, 15, 180, 120},
      {std::nullopt, 0, 10, 0},
      {2, -5, 10, 0},
      {2, 100, 10, 100},
      {30, INT64_MAX / 2, INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary_retry_delay(c.previous, c.base, c.cap), c.delay)
        << c.previous.value_or(-1) << " " << c.base << " " << c.cap;
  }
}

TEST_F(DigestStoreTest, FailuresGrowTheDelayAndKeepShownStatuses) {
  // The sixth failure would wait 60 * 32 = 1920 minutes, so from there on the cap of 1440 holds
  // while the count keeps rising.
  const std::int64_t delays[] = {60, 120, 240, 480, 960, 1440, 1440};
  for (std::int64_t i = 0; i < 7; ++i) {
    auto r = record_summary_failure(db(), "c", "timeout", 60, 1440);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->retry_delay_minutes, delays[i]);
    EXPECT_EQ(r->failure_count, i + 1);
  }
  EXPECT_EQ(column("c", "status || '/' || reason || '/' || error_kind"),
            "error/summary_failed/timeout");
  // julianday differences are in days, so 1440 turns them into minutes; rounding absorbs the
  // moment between the write and this read.
  EXPECT_EQ(column("c",
                   "CAST(round((julianday(next_retry_at) - julianday('now')) * 1440) "
                   "AS INTEGER)"),
            "1440");

  ASSERT_TRUE(upsert_digest_judgment(db(), "d", std::nullopt, std::nullopt, std::nullopt));
  // A dismissed row must not return as "error" when a later summary fails: the failure is counted,
  // the status stays.
  ASSERT_TRUE(set_digest_status(db(), "d", "dismissed", std::nullopt));
  auto r = record_summary_failure(db(), "d", "rate", 15, 180);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failure_count, 1);
  EXPECT_EQ(column("d", "status || '/' || failure_count"), "dismissed/1");
}

TEST_F(DigestStoreTest, TimingPromotionAndCards) {
  auto timing = read_digest_timing(db());
  ASSERT_TRUE(timing);
  EXPECT_FALSE(timing->last_success);
  EXPECT_FALSE(timing->bad_state_start);

  add_conversation("u1", "-1 hours");
  add_conversation("u2", "-2 hours");
  add_conversation("stale", "-3 hours");
  add_conversation("other", "-4 hours");
  add_conversation("resolved", "-1 hours");
  add_conversation("unjudged", "-1 hours");
  add_conversation("old", "-31 days");
  add_conversation("snoozed_past", "-5 hours");
  add_conversation("snoozed_future", "-5 hours");
  for (const char* id : {"u1", "u2", "old"}) {
    ASSERT_TRUE(upsert_digest_judgment(db(), id, std::string("s"), true, std::nullopt));
  }
  ASSERT_TRUE(upsert_digest_judgment(db(), "resolved", std::string("s"), false, std::nullopt));
  ASSERT_TRUE(upsert_digest_judgment(db(), "unjudged", std::nullopt, std::nullopt, std::nullopt));
  auto promoted = promote_pending_digest_items(db());
  ASSERT_TRUE(promoted);
  // "u1" and "u2" qualify. "old" is past 30 days, "resolved" was judged false and "unjudged" has
  // no judgment, so these three stay pending.
  EXPECT_EQ(*promoted, 2);
  EXPECT_EQ(column("old", "status"), "pending");
  EXPECT_EQ(column("unjudged", "status"), "pending");
  exec_sql(db(),
           "INSERT INTO digest_items (conversation_id, status, reason, is_unresolved) "
           "VALUES ('stale', 'active', 'stale', NULL), "
           "('other', 'active', 'summary_failed', 1)");
  // Made active by hand, so that its absence from the cards below comes from its judgment (0) and
  // not from its status.
  exec_sql(db(), "UPDATE digest_items SET status = 'active' WHERE conversation_id = 'resolved'");
  // Snoozed until earlier or later today, written as RFC 3339 text with an offset.
  exec_sql(db(),
           "INSERT INTO digest_items (conversation_id, status, reason, snoozed_until) "
           "VALUES ('snoozed_past', 'snoozed', 'unfinished', "
           "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-1 minutes')), "
           "('snoozed_future', 'snoozed', 'unfinished', "
           "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '+1 minutes'))");

  auto cards = list_digest_cards(db());
  ASSERT_TRUE(cards) << cards.error();
  std::string ids;
  for (const auto& c : *cards) ids += c.conversation_id + ",";
  // Reason outranks recency: "snoozed_past" changed 5 hours ago yet precedes "stale" at 3 hours,
  // because "unfinished" sorts before "stale", and that before "summary_failed". An expired snooze
  // shows the card again although its status is still "snoozed".
  EXPECT_EQ(ids, "u1,u2,snoozed_past,stale,other,");
  const auto& first = (*cards)[0];
  EXPECT_EQ(first.platform, "claude");
  EXPECT_EQ(first.title, "Title u1");
  EXPECT_EQ(first.message_count, 1);
  EXPECT_EQ(first.preview, "q");
  EXPECT_EQ(first.summary, "s");
  EXPECT_EQ(first.is_unresolved, true);
  EXPECT_EQ(first.status, "active");
  EXPECT_FALSE(first.project_id);
  EXPECT_FALSE(first.topics);
  // Index 3 is "stale", whose NULL judgment must arrive as absent rather than false.
  EXPECT_EQ((*cards)[3].is_unresolved, std::nullopt);

  timing = read_digest_timing(db());
  ASSERT_TRUE(timing);
  EXPECT_TRUE(timing->last_success);
  EXPECT_FALSE(timing->bad_state_start);
}

// A failing row's retries move its updated_at; the run of failures began when the first row
// still failing was created, and never before the last success.
TEST_F(DigestStoreTest, BadStateBeginsWithTheFirstFailureStillOpen) {
  // "before" last failed ahead of the success on 10 January, so it does not count while "ok"
  // exists. "across" was created before that success but failed again after it.
  exec_sql(db(),
           "INSERT INTO digest_items (conversation_id, status, summary, created_at, updated_at) "
           "VALUES ('ok', 'pending', 's', '2026-01-01 00:00:00', '2026-01-10 00:00:00'),"
           "('before', 'error', NULL, '2025-12-01 00:00:00', '2025-12-05 00:00:00'),"
           "('across', 'error', NULL, '2026-01-02 00:00:00', '2026-01-20 00:00:00')");
  struct Step {
    const char* sql;
    std::optional<std::string> start;
  };
  // The steps build on each other: each statement changes the rows the earlier ones left. In the
  // fourth, 09:00 at +01:00 is 08:00 UTC, the very instant "after" was created, and the success
  // time is given back in its own notation. Without "ok", "before" counts again and its creation
  // is the earliest.
  const Step steps[] = {
      // Created before the success, retried after it: the run starts at the success.
      {"SELECT 1", "2026-01-10 00:00:00"},
      {"INSERT INTO digest_items (conversation_id, status, created_at, updated_at) VALUES "
       "('after', 'error', '2026-01-12 08:00:00', '2026-01-25 00:00:00')",
       "2026-01-10 00:00:00"},
      {"DELETE FROM digest_items WHERE conversation_id = 'across'", "2026-01-12 08:00:00"},
      // An RFC 3339 success time is compared as an instant.
      {"UPDATE digest_items SET updated_at = '2026-01-12T09:00:00+01:00' WHERE "
       "conversation_id = 'ok'",
       "2026-01-12T09:00:00+01:00"},
      // No success at all: the earliest failing row.
      {"DELETE FROM digest_items WHERE conversation_id = 'ok'", "2025-12-01 00:00:00"},
      {"DELETE FROM digest_items WHERE status = 'error'", std::nullopt},
  };
  for (const auto& step : steps) {
    exec_sql(db(), step.sql);
    auto timing = read_digest_timing(db());
    ASSERT_TRUE(timing) << timing.error();
    EXPECT_EQ(timing->bad_state_start, step.start) << step.sql;
  }
}

TEST_F(DigestStoreTest, StatusChangesAndSeenMarks) {
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(upsert_digest_judgment(db(), id, std::nullopt, true, std::nullopt));
  }
  EXPECT_EQ(mark_digest_item_seen(db(), {}), 0);
  EXPECT_EQ(mark_digest_item_seen(db(), {"a"}), 1);
  auto seen = column("a", "seen_at");
  // "a" is already seen and "missing" has no row, so "b" alone is counted; the next check confirms
  // that the first seen time of "a" is kept.
  EXPECT_EQ(mark_digest_item_seen(db(), {"a", "b", "missing"}), 1);
  EXPECT_EQ(column("a", "seen_at"), seen);

  ASSERT_TRUE(set_digest_status(db(), "a", "snoozed", std::string("2030-01-01T00:00:00+00:00")));
  EXPECT_EQ(column("a", "status || '/' || snoozed_until"), "snoozed/2030-01-01T00:00:00+00:00");
  // Snoozing clears the mark, so the card counts as unseen when it comes back.
  EXPECT_EQ(column("a", "seen_at"), std::nullopt);
  ASSERT_TRUE(set_digest_status(db(), "b", "dismissed", std::nullopt));
  EXPECT_EQ(column("b", "status"), "dismissed");
  EXPECT_EQ(column("b", "snoozed_until"), std::nullopt);
  // Dismissing, unlike snoozing, leaves the seen time set above.
  EXPECT_TRUE(column("b", "seen_at"));
  // An id without a row is a success that changes nothing, so callers cannot learn from the result
  // whether the card exists.
  ASSERT_TRUE(set_digest_status(db(), "missing", "active", std::nullopt));
}

}  // namespace
}  // namespace nusk
