// The digest cards and what the front end does with them: the cards of the index completed
// from the graph (project, topics, summary, project hint, key topics), marking them seen,
// snoozing and dismissing them, and the automatic digest pass that promotes judged 'pending'
// items to 'active' at most once per configured interval.
//
// Locks: DbState and the connection's own lock are taken per statement group; the graph is
// taken from its source once per enrichment and used without KgState's mutex. Settings changes
// go through update_config, so an unreadable config.toml is never rewritten.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "digest/loop.hpp"
#include "records/digest.hpp"

namespace nusk {
class IndexDb;
struct DbState;
}  // namespace nusk

namespace nusk::digest {

class Clock;
class GraphSource;

// The cards completed from the graph, same order. An empty list is returned at once; otherwise
// no graph fails with "KG not initialized" (or "KG lock error: ..."), while a failed graph read
// only leaves its fields as they were.
std::expected<std::vector<DigestItem>, std::string> load_digest_items(std::vector<DigestItem> cards,
                                                                      const GraphSource& graph);

// The index's cards, completed.
std::expected<std::vector<DigestItem>, std::string> get_digest_items(DbState& db,
                                                                     const GraphSource& graph);

// Promotes the judged pending items, stamps last_digest_auto_run, then answers the cards.
// Errors: "DB lock error: ...", "DB not initialized", then those of get_digest_items.
std::expected<std::vector<DigestItem>, std::string> refresh_digest(DbState& db,
                                                                   const GraphSource& graph,
                                                                   const Clock& clock);

// The status and snooze end an action sets: "snooze" for `snooze_days` (3 when absent) from
// `now`, "dismiss". Errors: "Unknown action: {action}", "Invalid snoozeDays: {days}" for an end
// outside the years 0000 to 9999.
struct DigestAction {
  std::string status;
  std::optional<std::string> snoozed_until;
};
std::expected<DigestAction, std::string> digest_action(std::string_view action,
                                                       std::optional<std::int64_t> snooze_days,
                                                       SysNanos now);

std::expected<void, std::string> update_digest_item(DbState& db, const std::string& conversation_id,
                                                    std::string_view action,
                                                    std::optional<std::int64_t> snooze_days,
                                                    const Clock& clock);
// The number of items updated; single failures are passed over.
std::expected<std::uint64_t, std::string> bulk_update_digest_items(
    DbState& db, const std::vector<std::string>& conversation_ids, std::string_view action,
    std::optional<std::int64_t> snooze_days, const Clock& clock);

// The automatic pass: due when digest_auto_summarize is not false and last_digest_auto_run is
// absent, unreadable or at least digest_auto_run_interval_minutes (10080) whole minutes ago.
// Never fails.
AutoPassResult run_digest_auto_pass(IndexDb& db, const Clock& clock);

// The pass on request. Errors: "DB lock error: ...", "DB not initialized", "KG not
// initialized", "KG lock error: ...".
std::expected<AutoPassResult, std::string> trigger_digest_auto_pass(DbState& db,
                                                                    const GraphSource& graph,
                                                                    const Clock& clock);

// The index from DbState for the refresh and the pass: "DB lock error: " and the cause, or "DB
// not initialized".
std::expected<std::shared_ptr<IndexDb>, std::string> db_handle(DbState& db);

}  // namespace nusk::digest
