/*
 * Keeps the digest_items table, which follows a conversation from its first summary to the card
 * shown for it. summarization_candidates picks idle conversations; the outcome of a summary comes
 * back through upsert_digest_judgment ('pending') or record_summary_failure ('error' with a retry
 * time, which makes it a candidate again later). promote_pending_digest_items turns unresolved
 * pending rows into 'active', the status that list_digest_cards shows along with snoozed cards
 * whose time has come. The functions that touch the table do so inside IndexDb::locked and put the
 * name of the failed step before the SQL error.
 */
#include "db/digest_store.hpp"

#include <limits>

#include "db/index_db.hpp"
#include "records/digest.hpp"

namespace nusk {
namespace {

using sql::fail;

// A conversation qualifies with no digest row, or with an 'error' row whose retry time is missing
// or past; other statuses keep it out. It must have been idle for at least ?1 minutes and at most
// 30 days. julianday counts days, hence the factor 24 * 60: a difference of 0.5 is 720 minutes.
// When neither updated_at nor created_at can be read as a time, the comparisons are NULL and the
// row is left out. SQLite takes a negative ?2 as no limit.
constexpr const char* kCandidates = R"sql(SELECT c.conversation_id, c.title, c.file_path
FROM conversations c
LEFT JOIN digest_items d ON d.conversation_id = c.conversation_id
WHERE (
d.conversation_id IS NULL
OR (d.status = 'error'
AND (d.next_retry_at IS NULL OR d.next_retry_at <= datetime('now')))
)
AND c.message_count > 0
AND (julianday('now') - julianday(COALESCE(c.updated_at, c.created_at))) * 24 * 60 >= ?1
AND julianday('now') - julianday(COALESCE(c.updated_at, c.created_at)) <= 30
ORDER BY julianday(COALESCE(c.updated_at, c.created_at)) DESC
LIMIT ?2)sql";

// A new row starts as 'pending'. On an existing row only 'error' goes back to 'pending'; an
// active, snoozed or dismissed item keeps its status and reason, so a fresh summary does not bring
// back a card the user dismissed. COALESCE makes a NULL argument mean "keep the stored value", so
// a stored summary cannot be cleared this way.
constexpr const char* kUpsertJudgment =
    R"sql(INSERT INTO digest_items (conversation_id, status, reason, summary, is_unresolved, attention_reason)
VALUES (?1, 'pending', 'unfinished', ?2, ?3, ?4)
ON CONFLICT(conversation_id) DO UPDATE SET
status = CASE WHEN digest_items.status = 'error' THEN 'pending' ELSE digest_items.status END,
reason = CASE WHEN digest_items.status = 'error' THEN 'unfinished' ELSE digest_items.reason END,
summary = COALESCE(excluded.summary, digest_items.summary),
is_unresolved = COALESCE(excluded.is_unresolved, digest_items.is_unresolved),
attention_reason = COALESCE(excluded.attention_reason, digest_items.attention_reason),
updated_at = datetime('now'))sql";

// Reads the count from 'error' rows only. A judgment leaves the failure_count column as it was, so
// this status test is what makes the count start afresh after a success.
constexpr const char* kReadFailureCount = R"sql(SELECT COALESCE(failure_count, 0) FROM digest_items
WHERE conversation_id = ?1 AND status = 'error')sql";

// A row with one of the four listed statuses keeps it, so a failed new summary does not take away
// an existing card; the error details are stored on it all the same. The reason 'summary_failed'
// is set only on insert. ?3 is an SQLite time modifier such as '+40 minutes'.
constexpr const char* kRecordFailure = R"sql(INSERT INTO digest_items
(conversation_id, status, reason, error_kind, next_retry_at, failure_count)
VALUES (?1, 'error', 'summary_failed', ?2,
datetime('now', ?3), ?4)
ON CONFLICT(conversation_id) DO UPDATE SET
status        = CASE
WHEN digest_items.status IN ('active','snoozed','dismissed','pending')
THEN digest_items.status
ELSE 'error'
END,
error_kind    = excluded.error_kind,
next_retry_at = excluded.next_retry_at,
failure_count = excluded.failure_count,
updated_at    = datetime('now'))sql";

// A NULL is_unresolved fails the "= 1" test, so unjudged rows stay pending. The subquery also
// holds back items whose conversation is no longer indexed or is older than 30 days, the same
// window that kListCards uses.
constexpr const char* kPromote =
    R"sql(UPDATE digest_items SET status = 'active', updated_at = datetime('now')
WHERE status = 'pending'
AND is_unresolved = 1
AND conversation_id IN (
SELECT c.conversation_id FROM conversations c
WHERE julianday('now') - julianday(COALESCE(c.updated_at, c.created_at)) <= 30
))sql";

// A snoozed card returns once its wake-up time has passed; the two are compared as points in
// time (julianday reads both SQLite's and RFC 3339 texts), not as texts.
constexpr const char* kListCards =
    R"sql(SELECT d.conversation_id, c.platform, c.title, c.model, c.message_count,
c.file_path, c.preview, c.updated_at, c.created_at,
d.status, d.reason, d.summary, d.last_role, d.days_inactive, d.snoozed_until,
d.is_unresolved, d.attention_reason, d.seen_at
FROM digest_items d
JOIN conversations c ON c.conversation_id = d.conversation_id
WHERE (d.status = 'active'
OR (d.status = 'snoozed' AND julianday(d.snoozed_until) < julianday('now')))
AND (d.is_unresolved IS NULL OR d.is_unresolved = 1)
AND julianday('now') - julianday(COALESCE(c.updated_at, c.created_at)) <= 30
ORDER BY
CASE d.reason WHEN 'unfinished' THEN 0 WHEN 'stale' THEN 1 ELSE 2 END,
julianday(COALESCE(c.updated_at, c.created_at)) DESC)sql";

// Clearing seen_at makes the card count as unseen when it returns, so that kMarkSeen can stamp it
// again.
constexpr const char* kSnooze =
    R"sql(UPDATE digest_items SET status = ?1, snoozed_until = ?2, seen_at = NULL, updated_at = datetime('now')
WHERE conversation_id = ?3)sql";

// Unlike kSnooze this keeps seen_at. A NULL ?2 wipes an earlier wake-up time.
constexpr const char* kSetStatus =
    R"sql(UPDATE digest_items SET status = ?1, snoozed_until = ?2, updated_at = datetime('now')
WHERE conversation_id = ?3)sql";

// The seen_at test keeps the first time a card was seen, and makes the number of changed rows the
// number of newly seen cards.
constexpr const char* kMarkSeen = R"sql(UPDATE digest_items SET seen_at = datetime('now')
WHERE conversation_id = ?1 AND seen_at IS NULL)sql";

// Times are compared as instants (julianday reads both the index's own form and RFC 3339).
constexpr const char* kBadStateStart = R"sql(SELECT MIN(COALESCE(created_at, updated_at))
FROM digest_items WHERE status = 'error')sql";

// ?1 is the last success. Only failures updated after it count, and the result is the later of
// their earliest creation and the success. With a success at 10:00, a row created at 09:00 that
// failed again at 11:00 gives 10:00; one created at 10:30 gives 10:30. With no such row MIN is
// NULL, and so is the answer.
constexpr const char* kBadStateSinceSuccess = R"sql(SELECT CASE
WHEN m IS NULL THEN NULL
WHEN julianday(m) > julianday(?1) THEN m
ELSE ?1 END
FROM (SELECT MIN(COALESCE(created_at, updated_at)) AS m FROM digest_items
WHERE status = 'error' AND julianday(updated_at) > julianday(?1)))sql";

// Reads one optional text of a single-row, single-column query.
std::expected<std::optional<std::string>, std::string> single_optional_text(sql::Statement& stmt) {
  auto step = stmt.step();
  if (!step) return std::unexpected(step.error());
  // No row and a NULL column both come out as none. The MIN and MAX queries read here give one row
  // even when nothing matches, with NULL in it.
  if (*step == sql::Step::done) return std::optional<std::string>();
  return stmt.optional_text(0);
}

std::expected<DigestItem, std::string> read_card(const sql::Statement& s) {
  DigestItem item;
  // The numbers follow the SELECT list of kListCards, so a column added or moved there must be
  // renumbered here. The single reads are not checked one by one; ok() is asked once after the
  // last.
  sql::RowReader r(s);
  r.get(0, item.conversation_id).get(1, item.platform).get(2, item.title).get(3, item.model);
  r.get(4, item.message_count).get(5, item.file_path).get(6, item.preview);
  r.get(7, item.updated_at).get(8, item.created_at).get(9, item.status).get(10, item.reason);
  r.get(11, item.summary).get(12, item.last_role).get(13, item.days_inactive);
  r.get(14, item.snoozed_until).get(15, item.is_unresolved).get(16, item.attention_reason);
  r.get(17, item.seen_at);
  if (!r.ok()) return std::unexpected(r.error());
  return item;
}

}  // namespace

std::expected<std::vector<SummarizationCandidate>, std::string> summarization_candidates(
    IndexDb& db, std::int64_t min_idle_minutes, std::int64_t limit) {
  return db.locked([&](sql::Connection& conn)
                       -> std::expected<std::vector<SummarizationCandidate>, std::string> {
    auto stmt = sql::Statement::prepare(conn, kCandidates);
    if (!stmt) return fail("Prepare error: ", stmt.error());
    auto bound = stmt->bind(1, min_idle_minutes);
    // The second bind runs only if the first worked, so the error reported is that of the first
    // bind that failed.
    if (bound) bound = stmt->bind(2, limit);
    if (!bound) return fail("Query error: ", bound.error());
    std::vector<SummarizationCandidate> out;
    for (;;) {
      auto step = stmt->step();
      if (!step) return fail("Row error: ", step.error());
      if (*step == sql::Step::done) break;
      SummarizationCandidate candidate;
      sql::RowReader r(*stmt);
      r.get(0, candidate.conversation_id).get(1, candidate.title).get(2, candidate.file_path);
      if (!r.ok()) return fail("Row error: ", r.error());
      out.push_back(std::move(candidate));
    }
    return out;
  });
}

std::expected<void, std::string> upsert_digest_judgment(
    IndexDb& db, const std::string& conversation_id, const std::optional<std::string>& summary,
    std::optional<bool> is_unresolved, const std::optional<std::string>& attention_reason) {
  return db.locked([&](sql::Connection& conn) -> std::expected<void, std::string> {
    // Three cases have to reach the SQL: none becomes NULL and keeps the stored flag, while false
    // becomes 0 and overwrites it.
    std::optional<std::int64_t> flag;
    if (is_unresolved) flag = *is_unresolved ? 1 : 0;
    auto r =
        sql::run_bound(conn, kUpsertJudgment, conversation_id, summary, flag, attention_reason);
    if (!r) return fail("Upsert judgment error: ", r.error());
    return {};
  });
}

// Doubles the base delay for each earlier failure, up to the cap. With base 10 and cap 60, a
// previous count of none or 0 gives 10, 1 gives 20, 2 gives 40, and 3 gives 80, cut to 60. A base
// below 1 becomes 0, which makes the retry due at once, and a cap below the base is raised to the
// base. The result is never negative.
std::int64_t summary_retry_delay(std::optional<std::int64_t> previous_count,
                                 std::int64_t base_minutes, std::int64_t cap_minutes) {
  std::int64_t base = base_minutes < 1 ? 0 : base_minutes;
  std::int64_t cap = cap_minutes < base ? base : cap_minutes;
  if (!previous_count || *previous_count < 1) return base;
  // Bounding the exponent keeps the shift below well inside 64 bits, however large the stored
  // count is.
  std::int64_t k = *previous_count > 30 ? 30 : *previous_count;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t factor = std::int64_t{1} << k;
  // The division tests for overflow before multiplying, since signed overflow is undefined in C++.
  // A product that would not fit becomes kMax, which the cap then cuts.
  std::int64_t product = (base != 0 && base > kMax / factor) ? kMax : base * factor;
  return product < cap ? product : cap;
}

// Reads the old count and stores the new one under a single lock, so no other user of the IndexDb
// can change it in between. With a stored count of 2, base 10 and cap 60, the retry is set 40
// minutes ahead and the count becomes 3.
std::expected<SummaryFailure, std::string> record_summary_failure(
    IndexDb& db, const std::string& conversation_id, const std::string& error_kind,
    std::int64_t base_minutes, std::int64_t cap_minutes) {
  return db.locked([&](sql::Connection& conn) -> std::expected<SummaryFailure, std::string> {
    auto read = sql::prepare_bound(conn, kReadFailureCount, conversation_id);
    if (!read) return fail("Read failure_count error: ", read.error());
    auto step = read->step();
    if (!step) return fail("Read failure_count error: ", step.error());
    // Stays empty when the conversation has no 'error' row, which makes this failure number 1. A
    // stored NULL count reads as 0 and leads to the same result.
    std::optional<std::int64_t> previous;
    if (*step == sql::Step::row) {
      auto count = read->integer(0);
      if (!count) return fail("Read failure_count error: ", count.error());
      previous = *count;
    }
    SummaryFailure result;
    result.retry_delay_minutes = summary_retry_delay(previous, base_minutes, cap_minutes);
    // p + 1 saturates rather than overflowing on a corrupt count.
    result.failure_count =
        previous
            ? (*previous == std::numeric_limits<std::int64_t>::max() ? *previous : *previous + 1)
            : 1;
    // The fixed plus sign is right because summary_retry_delay gives no negative number.
    std::string modifier = "+" + std::to_string(result.retry_delay_minutes) + " minutes";
    auto r = sql::run_bound(conn, kRecordFailure, conversation_id, error_kind, modifier,
                            result.failure_count);
    if (!r) return fail("Record digest failure error: ", r.error());
    return result;
  });
}

// Moves the retry time of waiting failures of the given kinds to now, so that
// summarization_candidates may pick them at once. failure_count stays, so another failure still
// waits longer than the last. Rows already due are not touched or counted, and a kind listed twice
// therefore adds nothing the second time.
std::expected<std::int64_t, std::string> make_failures_due(IndexDb& db,
                                                           const std::vector<std::string>& kinds) {
  return db.locked([&](sql::Connection& conn) -> std::expected<std::int64_t, std::string> {
    std::int64_t changed = 0;
    for (const auto& kind : kinds) {
      auto r = sql::run_bound(conn,
                              "UPDATE digest_items SET next_retry_at = datetime('now') "
                              "WHERE status = 'error' AND error_kind = ?1 "
                              "AND (next_retry_at IS NULL OR next_retry_at > datetime('now'))",
                              kind);
      if (!r) return fail("Retry failures error: ", r.error());
      changed += *r;
    }
    return changed;
  });
}

std::expected<std::vector<WaitingFailures>, std::string> count_waiting_failures(IndexDb& db) {
  return db.locked(
      [&](sql::Connection& conn) -> std::expected<std::vector<WaitingFailures>, std::string> {
        // Counts failures whether or not their retry is due. Rows with a NULL error_kind share one
        // group with those whose kind is an empty text, because GROUP BY 1 groups by the COALESCE
        // result.
        auto stmt = sql::Statement::prepare(
            conn,
            "SELECT COALESCE(error_kind, ''), COUNT(*) FROM digest_items WHERE status = 'error' "
            "GROUP BY 1 ORDER BY 1");
        if (!stmt) return fail("Count failures error: ", stmt.error());
        std::vector<WaitingFailures> out;
        for (;;) {
          auto step = stmt->step();
          if (!step) return fail("Count failures error: ", step.error());
          if (*step == sql::Step::done) return out;
          auto kind = stmt->text(0);
          auto count = stmt->integer(1);
          if (!kind || !count) {
            // error() may only be called on a result that holds one: count.error() is reached only
            // when kind was read, and then count is the one that failed.
            return fail("Count failures error: ", kind ? count.error() : kind.error());
          }
          out.push_back({std::move(*kind), *count});
        }
      });
}

std::expected<DigestTiming, std::string> read_digest_timing(IndexDb& db) {
  return db.locked([&](sql::Connection& conn) -> std::expected<DigestTiming, std::string> {
    DigestTiming timing;
    {
      // A stored summary is the mark of a success. Without one the value is none, and the query
      // below starts from the oldest failure instead.
      auto stmt = sql::Statement::prepare(
          conn, "SELECT MAX(updated_at) FROM digest_items WHERE summary IS NOT NULL");
      if (!stmt) return fail("Read last success error: ", stmt.error());
      auto value = single_optional_text(*stmt);
      if (!value) return fail("Read last success error: ", value.error());
      timing.last_success = std::move(*value);
    }
    // The failures began when the first row still failing was created (a retry only moves its
    // updated_at), but never before the last success.
    auto stmt = timing.last_success
                    ? sql::prepare_bound(conn, kBadStateSinceSuccess, *timing.last_success)
                    : sql::Statement::prepare(conn, kBadStateStart);
    if (!stmt) return fail("Read bad-state-start error: ", stmt.error());
    auto value = single_optional_text(*stmt);
    if (!value) return fail("Read bad-state-start error: ", value.error());
    timing.bad_state_start = std::move(*value);
    return timing;
  });
}

// Has to run after the judgments are stored and before list_digest_cards, which does not show
// 'pending' rows. Gives the number of rows promoted.
std::expected<std::int64_t, std::string> promote_pending_digest_items(IndexDb& db) {
  return db.locked([&](sql::Connection& conn) -> std::expected<std::int64_t, std::string> {
    auto r = sql::run_bound(conn, kPromote);
    if (!r) return fail("Promote error: ", r.error());
    return *r;
  });
}

std::expected<std::vector<DigestItem>, std::string> list_digest_cards(IndexDb& db) {
  return db.locked(
      [&](sql::Connection& conn) -> std::expected<std::vector<DigestItem>, std::string> {
        auto stmt = sql::Statement::prepare(conn, kListCards);
        if (!stmt) return fail("Prepare error: ", stmt.error());
        std::vector<DigestItem> cards;
        for (;;) {
          auto step = stmt->step();
          if (!step) return fail("Row error: ", step.error());
          if (*step == sql::Step::done) break;
          auto card = read_card(*stmt);
          // One unreadable row fails the whole listing, so a caller never gets a shortened list as
          // if it were complete.
          if (!card) return fail("Row error: ", card.error());
          cards.push_back(std::move(*card));
        }
        return cards;
      });
}

std::expected<void, std::string> set_digest_status(
    IndexDb& db, const std::string& conversation_id, const std::string& status,
    const std::optional<std::string>& snoozed_until) {
  return db.locked([&](sql::Connection& conn) -> std::expected<void, std::string> {
    // Only "snoozed" takes the statement that clears seen_at. With another status and no
    // snoozed_until, the old wake-up time is removed. An id without a digest row changes nothing
    // and still counts as success.
    auto r = sql::run_bound(conn, status == "snoozed" ? kSnooze : kSetStatus, status, snoozed_until,
                            conversation_id);
    if (!r) return fail("Update error: ", r.error());
    return {};
  });
}

std::expected<std::int64_t, std::string> mark_digest_item_seen(
    IndexDb& db, const std::vector<std::string>& conversation_ids) {
  // Nothing to mark, so the lock is not taken.
  if (conversation_ids.empty()) return 0;
  return db.locked([&](sql::Connection& conn) -> std::expected<std::int64_t, std::string> {
    std::int64_t total = 0;
    for (const auto& id : conversation_ids) {
      auto r = sql::run_bound(conn, kMarkSeen, id);
      if (!r) return fail("Mark seen error: ", r.error());
      // Adds 0 for an unknown id, for a card already seen and for a repeated id: {"a", "a", "zzz"}
      // with "a" unseen gives 1.
      total += *r;
    }
    return total;
  });
}

}  // namespace nusk
