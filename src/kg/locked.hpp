// Locked access to the index and the graph: take the state's mutex, refuse a poisoned lock
// and an absent store, run the store call with the mutex held, release. The operations below
// are that discipline applied to one store call each (two for the paired ones), as the
// asynchronous commands of the graph, the digest and the projects call them from their task.
//
// Texts: "Lock error: " / "KG lock error: " followed by the poison cause, and "Database not
// initialized" / "KG database not initialized"; a store call's own text passes unchanged.
// Lock order: no operation holds DbState and KgState together; KgState before
// GraphCacheState where both are needed. No operation retries or logs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kg/database.hpp"
#include "kg/seeded_view.hpp"
#include "kg/store.hpp"
#include "records/digest.hpp"
#include "state/locked.hpp"
#include "state/states.hpp"

namespace nusk {

class IndexDb;
struct ConversationRow;

// After an operation on the held graph failed with `error` (`held` is KgState's content, its
// lock held): damage of its files (kg_error_is_damage) lets the handle go and starts the
// state's `repair` on a thread of its own, once for that handle; meanwhile the graph answers
// KG_BEING_REPAIRED, and the repaired graph is put in the state when it is made (a failed
// repair leaves it absent, to be opened when next needed). True when a repair was started.
// `state` must outlive the repair.
bool kg_repair_after_damage(KgState& state, std::optional<std::shared_ptr<KgDatabase>>& held,
                            const std::string& error);

// Reports damage that work met on a handle it took from the state (the digest's graph, used
// without the state's mutex or under a lease of it): when `error` is damage and the state still
// holds `db`, its repair starts as with_kg_state's would. Returns at once; the state is looked at
// on a thread of its own, since the caller may hold its mutex.
void kg_report_damage(const std::shared_ptr<KgState>& state, const std::weak_ptr<KgDatabase>& db,
                      const std::string& error);

// Said after the error of the operation that found the damage.
inline constexpr const char* KG_REPAIR_STARTED =
    "; the knowledge graph is being repaired, try again in a moment";

// Runs `operation(KgDatabase&)` with KgState's mutex held; its value or its error text. An
// absent graph is opened again first (kg_held_or_reopened); one whose store failed with an I/O
// error is let go after (kg_forget_after_io_error), its error followed by KG_TRIED_AGAIN, and
// one found damaged is repaired (kg_repair_after_damage), its error followed by
// KG_REPAIR_STARTED.
template <typename F>
auto with_kg_state(KgState& state, F&& operation) -> std::invoke_result_t<F, const KgDatabase&> {
  auto guard = state.kg.lock();
  if (!guard) return std::unexpected(KG_LOCK_ERROR + guard.error());
  auto held = kg_held_or_reopened(state, **guard);
  if (!held) return std::unexpected(held.error());
  auto result = std::forward<F>(operation)(static_cast<const KgDatabase&>(**held));
  if (!result && kg_forget_after_io_error(state, **guard, result.error())) {
    return std::unexpected(result.error() + KG_TRIED_AGAIN);
  }
  if (!result && kg_repair_after_damage(state, **guard, result.error())) {
    return std::unexpected(result.error() + KG_REPAIR_STARTED);
  }
  return result;
}

// The graph's handle as it is now, for work that must not hold the mutex (the ingest server's
// project routes take it per request); the same errors as with_kg_state.
std::expected<std::shared_ptr<KgDatabase>, std::string> current_kg(KgState& state);

// ---- The seventeen operations.

struct IndexedConversation {
  std::string title;
  std::string platform;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

std::expected<std::unordered_map<std::string, IndexedConversation>, std::string>
db_conversations_by_ids(DbState& state, const std::vector<std::string>& ids);
std::expected<void, std::string> db_set_digest_status(DbState& state, const std::string& conv_id,
                                                      const std::string& status,
                                                      const std::optional<std::string>& until);
std::expected<std::vector<DigestItem>, std::string> db_list_digest_cards(DbState& state);
std::expected<std::vector<ConversationRow>, std::string> db_list_conversations(DbState& state);
std::expected<std::int64_t, std::string> db_mark_digest_item_seen(
    DbState& state, const std::vector<std::string>& ids);

KgResult kg_locked_put_latest_digest(KgState& state, const std::string& content,
                                     const std::string& generated_at, const std::string& conv_hash);
// kg_search's view with no query vector, a minimum similarity of 0.7 and the limit (20 when
// absent or 0), read under the lock; its edges are written out after it is let go.
std::expected<SeededView, std::string> kg_locked_search(KgState& state,
                                                        std::optional<std::uint64_t> limit,
                                                        const std::vector<std::string>& terms);
std::expected<std::vector<ProjectConversationLink>, std::string> kg_locked_project_conversations(
    KgState& state, const std::string& project_id);
// The topics and their links, replaced in one transaction.
KgResult kg_locked_replace_topics(KgState& state, const std::vector<Topic>& topics,
                                  const std::vector<TopicAssignment>& assignments,
                                  const std::vector<ConversationKeywords>& conversations);
std::expected<GraphExport, std::string> kg_locked_get_graph(KgState& state, std::uint64_t limit);
std::expected<GraphExport, std::string> kg_locked_topic_graph(KgState& state);
std::expected<bool, std::string> kg_locked_has_topics(KgState& state);
std::expected<std::optional<LatestDigest>, std::string> kg_locked_get_latest_digest(KgState& state);
std::expected<std::pair<std::vector<ProjectSummary>, std::vector<SummaryRow>>, std::string>
kg_locked_projects_and_summaries(KgState& state);
std::expected<std::set<std::string>, std::string> kg_locked_classified_conversation_ids(
    KgState& state);
std::expected<std::vector<Topic>, std::string> kg_locked_list_topics(KgState& state);
KgResult kg_locked_put_topic_links(KgState& state, const std::vector<TopicAssignment>& assignments,
                                   const std::vector<ConversationKeywords>& conversations);

}  // namespace nusk
