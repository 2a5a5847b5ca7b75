// The digest items of the index (table digest_items): the operations the digest, the idle
// summarizer and their commands use. Each locks the IndexDb once for all its statements; each
// statement commits on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nusk {

class IndexDb;
struct DigestItem;

struct SummarizationCandidate {
  std::string conversation_id;
  std::string title;
  std::string file_path;
};

struct SummaryFailure {
  std::int64_t retry_delay_minutes = 0;
  std::int64_t failure_count = 0;
};

struct DigestTiming {
  std::optional<std::string> last_success;
  std::optional<std::string> bad_state_start;
};

// Conversations without a digest row (or with an "error" row that is due), with messages, idle
// for at least `min_idle_minutes` and changed at most 30 days ago; most recently changed first
// (updated, else created, compared as instants), at most `limit`.
std::expected<std::vector<SummarizationCandidate>, std::string> summarization_candidates(
    IndexDb& db, std::int64_t min_idle_minutes, std::int64_t limit);

// Records a summary judgment: a new row (or an "error" row) becomes "pending"/"unfinished"; any
// other row keeps its status and takes each value only when it is given.
std::expected<void, std::string> upsert_digest_judgment(
    IndexDb& db, const std::string& conversation_id, const std::optional<std::string>& summary,
    std::optional<bool> is_unresolved, const std::optional<std::string>& attention_reason);

// The retry delay for the failure after `previous_count` earlier ones (none: the first).
std::int64_t summary_retry_delay(std::optional<std::int64_t> previous_count,
                                 std::int64_t base_minutes, std::int64_t cap_minutes);

// Records a failed summary with a growing retry delay; gives the delay and the new count.
std::expected<SummaryFailure, std::string> record_summary_failure(
    IndexDb& db, const std::string& conversation_id, const std::string& error_kind,
    std::int64_t base_minutes, std::int64_t cap_minutes);

// Makes the waiting "error" rows of the given kinds due now (a retry once a key is set or
// changed); gives the number changed.
std::expected<std::int64_t, std::string> make_failures_due(IndexDb& db,
                                                           const std::vector<std::string>& kinds);

// The "error" rows, which wait for their retry: the number of each kind ("" for a row without
// one), by kind.
struct WaitingFailures {
  std::string kind;
  std::int64_t count = 0;
  bool operator==(const WaitingFailures&) const = default;
};
std::expected<std::vector<WaitingFailures>, std::string> count_waiting_failures(IndexDb& db);

// The last time a summary was stored, and when the current run of failures began: the earliest
// creation of a row still failing that was updated after the last success, but not before that
// success (a retry moves a row's updated_at, never its created_at).
std::expected<DigestTiming, std::string> read_digest_timing(IndexDb& db);

// Makes "pending" rows judged unresolved, of conversations at most 30 days old, "active";
// gives the number changed.
std::expected<std::int64_t, std::string> promote_pending_digest_items(IndexDb& db);

// The digest cards in display order (reason, then most recently changed first); the project and
// topic fields stay absent.
std::expected<std::vector<DigestItem>, std::string> list_digest_cards(IndexDb& db);

// Sets the status and snooze end of a card; "snoozed" also clears seen_at. No row: no change.
std::expected<void, std::string> set_digest_status(IndexDb& db, const std::string& conversation_id,
                                                   const std::string& status,
                                                   const std::optional<std::string>& snoozed_until);

// Marks the cards seen that are not yet; gives the number changed.
std::expected<std::int64_t, std::string> mark_digest_item_seen(
    IndexDb& db, const std::vector<std::string>& conversation_ids);

}  // namespace nusk
