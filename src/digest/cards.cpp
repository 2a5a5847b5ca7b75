/*
 * Builds digest cards by reading the index first and the graph second, and applies the user's
 * actions and the timed promotion to the index. Listing goes from the stored cards through
 * load_digest_items, which asks the graph for projects and topics in one batch and for summaries
 * card by card. Snooze and dismiss are first turned into a DigestAction and then written. The
 * refresh and the automatic pass share promote and the last_digest_auto_run stamp, but only the
 * pass asks pass_due.
 */
#include "digest/cards.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "common/logging.hpp"
#include "config/settings.hpp"
#include "db/digest_store.hpp"
#include "digest/clock.hpp"
#include "digest/graph.hpp"
#include "digest/report.hpp"
#include "kg/locked.hpp"
#include "state/states.hpp"

namespace nusk::digest {
namespace {

constexpr std::int64_t DEFAULT_INTERVAL_MINUTES = 10080;
constexpr std::int64_t DEFAULT_SNOOZE_DAYS = 3;

// A failed promotion counts as 0, so neither the refresh nor the pass fails because of it.
std::uint64_t promote(IndexDb& db) {
  auto promoted = promote_pending_digest_items(db);
  return promoted && *promoted > 0 ? static_cast<std::uint64_t>(*promoted) : 0;
}

bool pass_due(const AppConfig& config, SysNanos now) {
  if (!config.digest_auto_summarize.value_or(true)) return false;
  if (!config.last_digest_auto_run) return true;
  auto last = parse_rfc3339(*config.last_digest_auto_run);
  if (!last) return true;
  // The cast drops the started minute: 10079 minutes and 59 seconds count as 10079 and are not yet
  // due by default. A stamp in the future gives a negative count or 0, so the pass waits.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - last->utc).count();
  return minutes >= config.digest_auto_run_interval_minutes.value_or(DEFAULT_INTERVAL_MINUTES);
}

// Fills in only what the graph really has: empty strings and lists leave the optional fields unset
// rather than set to an empty value.
void enrich(DigestItem& card, const DigestGraph& graph,
            const std::unordered_map<std::string, std::pair<std::string, std::string>>& projects,
            const std::unordered_map<std::string, std::vector<std::string>>& topics) {
  const std::string& id = card.conversation_id;
  if (auto p = projects.find(id); p != projects.end()) {
    card.project_id = p->second.first;
    card.project_name = p->second.second;
  }
  if (auto t = topics.find(id); t != topics.end() && !t->second.empty()) card.topics = t->second;
  auto row = graph.summary(id);
  // A failed read and a conversation without a summary end alike here, and key topics are then not
  // asked for either.
  if (!row || !*row) return;
  const SummaryHead& head = **row;
  // The summary stored in the index wins; the graph's one only fills a gap.
  if (!card.summary && !head.summary.empty()) card.summary = head.summary;
  if (!head.project_hint.empty()) card.project_hint = head.project_hint;
  auto key_topics = graph.key_topics(id);
  if (key_topics && !key_topics->empty()) card.key_topics = std::move(*key_topics);
}

}  // namespace

std::expected<std::vector<DigestItem>, std::string> load_digest_items(std::vector<DigestItem> cards,
                                                                      const GraphSource& source) {
  if (cards.empty()) return cards;
  auto graph = kg_state_handle(source);
  if (!graph) return std::unexpected(graph.error());
  std::vector<std::string> ids;
  ids.reserve(cards.size());
  for (const auto& card : cards) ids.push_back(card.conversation_id);
  auto projects = (*graph)->conversation_projects(ids);
  auto topics = (*graph)->conversation_topics(ids);
  // These stand in for a failed batch read: every lookup in them misses, so the cards keep their
  // fields. Projects and topics fail independently of each other.
  const decltype(projects)::value_type no_projects;
  const decltype(topics)::value_type no_topics;
  for (auto& card : cards) {
    enrich(card, **graph, projects ? *projects : no_projects, topics ? *topics : no_topics);
  }
  return cards;
}

std::expected<std::vector<DigestItem>, std::string> get_digest_items(DbState& db,
                                                                     const GraphSource& graph) {
  auto cards = db_list_digest_cards(db);
  if (!cards) return std::unexpected(cards.error());
  return load_digest_items(std::move(*cards), graph);
}

// The lock is held only while the shared pointer is copied. The copy keeps the index alive
// afterwards, so the caller can do slow work without blocking DbState.
std::expected<std::shared_ptr<IndexDb>, std::string> db_handle(DbState& db) {
  auto guard = db.db.lock();
  if (!guard) return std::unexpected(DB_LOCK_ERROR + guard.error());
  if (!**guard || !***guard) return std::unexpected(std::string(DB_NOT_INITIALIZED));
  return ***guard;
}

std::expected<std::vector<DigestItem>, std::string> refresh_digest(DbState& db,
                                                                   const GraphSource& graph,
                                                                   const Clock& clock) {
  auto index = db_handle(db);
  if (!index) return std::unexpected(index.error());
  // Runs without regard to the interval or the digest_auto_summarize switch. The stamp written
  // next also restarts the automatic pass's interval, and failing to save it does not fail the
  // refresh.
  const std::uint64_t promoted = promote(**index);
  const std::string now = format_rfc3339_utc(clock.wall_now());
  (void)update_config([&](AppConfig& config) { config.last_digest_auto_run = now; });
  print_digest_line("[digest] Refresh: promoted " + std::to_string(promoted) +
                    " pending items \u2192 active");
  return get_digest_items(db, graph);
}

std::expected<DigestAction, std::string> digest_action(std::string_view action,
                                                       std::optional<std::int64_t> snooze_days,
                                                       SysNanos now) {
  if (action == "dismiss") return DigestAction{"dismissed", std::nullopt};
  if (action != "snooze") return std::unexpected("Unknown action: " + std::string(action));
  using namespace std::chrono;
  const std::int64_t days = snooze_days.value_or(DEFAULT_SNOOZE_DAYS);
  // The text is built up front because two checks use it: the bound on the day count and the one
  // on the resulting year.
  const std::string invalid = "Invalid snoozeDays: " + std::to_string(days);
  // Ten thousand years either way already leaves the years 0000 to 9999; below that bound the
  // end in seconds cannot overflow.
  constexpr std::int64_t kMaxDays = 3'700'000;
  if (days > kMaxDays || days < -kMaxDays) return std::unexpected(invalid);
  // Whole seconds and the fraction are kept apart, since a 64-bit nanosecond count ends in the
  // year 2262. Rounding down keeps the fraction from being negative, also for times before 1970.
  const auto now_seconds = floor<seconds>(now);
  const sys_seconds end{now_seconds.time_since_epoch() + seconds(days * 86'400)};
  const year_month_day date{floor<std::chrono::days>(end)};
  if (date.year() < year(0) || date.year() > year(9999)) return std::unexpected(invalid);
  const auto nanos = static_cast<std::uint32_t>((now - now_seconds).count());
  return DigestAction{"snoozed", format_rfc3339_utc(end, nanos)};
}

std::expected<void, std::string> update_digest_item(DbState& db, const std::string& conversation_id,
                                                    std::string_view action,
                                                    std::optional<std::int64_t> snooze_days,
                                                    const Clock& clock) {
  // The action is checked before the index is touched, so an unknown one changes nothing.
  auto change = digest_action(action, snooze_days, clock.wall_now());
  if (!change) return std::unexpected(change.error());
  return db_set_digest_status(db, conversation_id, change->status, change->snoozed_until);
}

std::expected<std::uint64_t, std::string> bulk_update_digest_items(
    DbState& db, const std::vector<std::string>& conversation_ids, std::string_view action,
    std::optional<std::int64_t> snooze_days, const Clock& clock) {
  // Worked out once for the whole list: all items get the same snooze end, and a bad action is an
  // error even when the list is empty.
  auto change = digest_action(action, snooze_days, clock.wall_now());
  if (!change) return std::unexpected(change.error());
  std::uint64_t updated = 0;
  for (const auto& id : conversation_ids) {
    if (db_set_digest_status(db, id, change->status, change->snoozed_until)) ++updated;
  }
  return updated;
}

AutoPassResult run_digest_auto_pass(IndexDb& db, const Clock& clock) {
  auto loaded = load_config();
  // With unreadable settings the defaults decide whether the pass is due.
  const AppConfig config = loaded ? *loaded : app_config_default();
  const SysNanos now = clock.wall_now();
  if (!pass_due(config, now)) return {};
  const std::uint64_t promoted = promote(db);
  // Stamps only settings that could be read. The stamp is taken from the same `now` as the due
  // check, and it is written even when nothing was promoted.
  if (loaded) {
    const std::string stamp = format_rfc3339_utc(now);
    auto saved = update_config([&](AppConfig& c) { c.last_digest_auto_run = stamp; });
    // If the stamp is not saved the promotion still stands, and the next call judges by the old
    // stamp.
    if (!saved) {
      logger("nusk_lib::commands")
          ->warn("Failed to persist last_digest_auto_run: {}", saved.error());
    }
  }
  print_digest_line("[digest] batch promoted " + std::to_string(promoted) +
                    " pending items \u2192 active");
  return {true, promoted};
}

std::expected<AutoPassResult, std::string> trigger_digest_auto_pass(DbState& db,
                                                                    const GraphSource& graph,
                                                                    const Clock& clock) {
  auto index = db_handle(db);
  if (!index) return std::unexpected(index.error());
  // The pass itself does not use the graph; this only refuses the request when there is none,
  // before anything is promoted.
  if (auto handle = kg_state_handle(graph); !handle) return std::unexpected(handle.error());
  return run_digest_auto_pass(**index, clock);
}

}  // namespace nusk::digest
