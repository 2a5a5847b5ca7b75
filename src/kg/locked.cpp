/*
 * Runs graph and index operations on the shared states and replaces a damaged graph. The plain
 * operations hand a callback to with_kg_state or with_db_state and pass on its result or error.
 * Recovery drops the held handle, then a detached thread waits for the other holders, calls
 * state.repair and puts the new handle in place under the lock of state.kg. The `repairing` flag
 * admits one repair at a time.
 */
#include "kg/locked.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/thread.hpp"
#include "kg/recovery.hpp"

#include "db/conversation_store.hpp"
#include "db/digest_store.hpp"
#include "db/index_db.hpp"
#include "records/conversation.hpp"
#include "records/graph.hpp"

namespace nusk {

namespace {

// How long a repair waits for the damaged handle's last holder to let it go: the digest holds it
// across a model request.
constexpr auto HANDLE_RELEASE_WAIT = std::chrono::minutes(10);

}  // namespace

// The caller must hold the lock of state.kg, as kg_report_damage does, because `held` is reset
// here without taking it. Returns true only when a repair thread was started; false covers a
// missing repair function or handle, an error that isn't damage, a repair already running and a
// thread that couldn't start.
bool kg_repair_after_damage(KgState& state, std::optional<std::shared_ptr<KgDatabase>>& held,
                            const std::string& error) {
  if (!state.repair || !held || !*held || !kg_error_is_damage(error)) return false;
  // The exchange tests and claims the flag in one step, so of two callers arriving together just
  // one goes on.
  if (state.repairing.exchange(true)) return false;
  // Taken before the reset, the weak pointer shows when the last holder lets go without being a
  // holder itself; a shared copy would make the wait below run its full length.
  std::weak_ptr<KgDatabase> damaged = *held;
  held.reset();
  auto repair = [&state, error, damaged] {
    // The operation that met the damage, and a route's request that took the handle, still hold
    // it: its folder moves aside and a new graph opens at its path only once it is closed.
    const auto give_up = std::chrono::steady_clock::now() + HANDLE_RELEASE_WAIT;
    while (!damaged.expired() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Runs before the lock is taken, so a long repair doesn't keep others out of state.kg.
    auto repaired = state.repair(error);
    auto guard = state.kg.lock();
    if (repaired && *repaired && guard) **guard = std::move(*repaired);
    if (!repaired) std::fprintf(stderr, "KG repair failed: %s\n", repaired.error().c_str());
    // Cleared after the new handle is in place, so a thread woken from waiting on the flag doesn't
    // look too early. A failed repair clears it too; otherwise waiters would stay blocked and no
    // later repair could start.
    state.repairing.store(false);
    state.repairing.notify_all();
  };
  // The flag is already claimed at this point, so it must be given back, or every later repair
  // would be refused. The handle stays dropped.
  if (!spawn_detached(repair, DEFAULT_STACK_SIZE, "repair-graph")) {
    state.repairing.store(false);
    state.repairing.notify_all();
    return false;
  }
  return true;
}

void kg_report_damage(const std::shared_ptr<KgState>& state, const std::weak_ptr<KgDatabase>& db,
                      const std::string& error) {
  if (!state || !state->repair || state->repairing.load() || !kg_error_is_damage(error)) return;
  // The lock is taken on a separate thread, so the reporter doesn't wait for it here. The copied
  // shared pointer keeps the state alive while that thread looks.
  auto look = [state, db, error] {
    auto guard = state->kg.lock();
    if (!guard) return;
    auto& held = **guard;
    // An expired `db` locks to null, which can't equal the non-null handle. Without this test a
    // late report about an old handle would drop its replacement.
    if (!held || !*held || *held != db.lock()) return;  // already let go or replaced
    kg_repair_after_damage(*state, held, error);
  };
  if (!spawn_detached(look, DEFAULT_STACK_SIZE, "report-damage")) {
    std::fprintf(stderr, "KG repair not started: no thread for it\n");
  }
}

// The lock ends on return, but the shared handle lives on with the caller. A repair waits for such
// copies, so a caller should let go of it once its work is done.
std::expected<std::shared_ptr<KgDatabase>, std::string> current_kg(KgState& state) {
  auto guard = state.kg.lock();
  if (!guard) return std::unexpected(KG_LOCK_ERROR + guard.error());
  return kg_held_or_reopened(state, **guard);
}

std::expected<std::unordered_map<std::string, IndexedConversation>, std::string>
db_conversations_by_ids(DbState& state, const std::vector<std::string>& ids) {
  return with_db_state(
      state,
      [&](IndexDb& db)
          -> std::expected<std::unordered_map<std::string, IndexedConversation>, std::string> {
        auto rows = conversations_by_ids(db, ids);
        if (!rows) return std::unexpected(rows.error());
        std::unordered_map<std::string, IndexedConversation> out;
        // The map holds just the ids that came back as rows, so a caller must be ready for a
        // missing id.
        for (auto& row : *rows) {
          out.emplace(row.conversation_id,
                      IndexedConversation{std::move(row.title), std::move(row.platform),
                                          std::move(row.created_at), std::move(row.updated_at)});
        }
        return out;
      });
}

std::expected<void, std::string> db_set_digest_status(DbState& state, const std::string& conv_id,
                                                      const std::string& status,
                                                      const std::optional<std::string>& until) {
  return with_db_state(state,
                       [&](IndexDb& db) { return set_digest_status(db, conv_id, status, until); });
}

std::expected<std::vector<DigestItem>, std::string> db_list_digest_cards(DbState& state) {
  return with_db_state(state, [](IndexDb& db) { return list_digest_cards(db); });
}

std::expected<std::vector<ConversationRow>, std::string> db_list_conversations(DbState& state) {
  return with_db_state(state,
                       [](IndexDb& db) { return list_indexed_conversations(db, std::nullopt); });
}

std::expected<std::int64_t, std::string> db_mark_digest_item_seen(
    DbState& state, const std::vector<std::string>& ids) {
  return with_db_state(state, [&](IndexDb& db) { return mark_digest_item_seen(db, ids); });
}

KgResult kg_locked_put_latest_digest(KgState& state, const std::string& content,
                                     const std::string& generated_at,
                                     const std::string& conv_hash) {
  return with_kg_state(state, [&](const KgDatabase& db) {
    return kg_put_latest_digest(db, content, generated_at, conv_hash);
  });
}

std::expected<SeededView, std::string> kg_locked_search(KgState& state,
                                                        std::optional<std::uint64_t> limit,
                                                        const std::vector<std::string>& terms) {
  // No limit and a limit of 0 both mean 20 seeds; a limit of 5 gives 5.
  const std::uint64_t seeds = limit && *limit > 0 ? *limit : 20;
  return with_kg_state(state, [&](const KgDatabase& db) {
    return kg_search_view(db, terms, {}, GRAPH_SEARCH_MIN_SIMILARITY, seeds);
  });
}

std::expected<std::vector<ProjectConversationLink>, std::string> kg_locked_project_conversations(
    KgState& state, const std::string& project_id) {
  return with_kg_state(
      state, [&](const KgDatabase& db) { return kg_list_project_conversations(db, project_id); });
}

KgResult kg_locked_replace_topics(KgState& state, const std::vector<Topic>& topics,
                                  const std::vector<TopicAssignment>& assignments,
                                  const std::vector<ConversationKeywords>& conversations) {
  return with_kg_state(state, [&](const KgDatabase& db) {
    return kg_replace_topics_with_links(db, topics, assignments, conversations);
  });
}

std::expected<GraphExport, std::string> kg_locked_get_graph(KgState& state, std::uint64_t limit) {
  return with_kg_state(state, [&](const KgDatabase& db) { return kg_get_graph(db, limit); });
}

std::expected<GraphExport, std::string> kg_locked_topic_graph(KgState& state) {
  return with_kg_state(state, [](const KgDatabase& db) { return kg_topic_graph(db); });
}

// Callers must look at the inner value: testing the result itself only tells whether the query
// worked, and is true for a graph without topics as well.
std::expected<bool, std::string> kg_locked_has_topics(KgState& state) {
  return with_kg_state(state, [](const KgDatabase& db) { return kg_has_topics(db); });
}

std::expected<std::optional<LatestDigest>, std::string> kg_locked_get_latest_digest(
    KgState& state) {
  return with_kg_state(state, [](const KgDatabase& db) { return kg_get_latest_digest(db); });
}

std::expected<std::pair<std::vector<ProjectSummary>, std::vector<SummaryRow>>, std::string>
kg_locked_projects_and_summaries(KgState& state) {
  // Both lists are read in one callback, so they come from the same visit to the graph. If either
  // read fails, its error is returned and no half-filled pair.
  return with_kg_state(
      state,
      [](const KgDatabase& db)
          -> std::expected<std::pair<std::vector<ProjectSummary>, std::vector<SummaryRow>>,
                           std::string> {
        auto projects = kg_list_projects(db);
        if (!projects) return std::unexpected(projects.error());
        auto summaries = kg_list_summaries(db);
        if (!summaries) return std::unexpected(summaries.error());
        return std::pair{std::move(*projects), std::move(*summaries)};
      });
}

std::expected<std::set<std::string>, std::string> kg_locked_classified_conversation_ids(
    KgState& state) {
  return with_kg_state(state,
                       [](const KgDatabase& db) { return kg_classified_conversation_ids(db); });
}

std::expected<std::vector<Topic>, std::string> kg_locked_list_topics(KgState& state) {
  return with_kg_state(state, [](const KgDatabase& db) { return kg_list_topics(db); });
}

KgResult kg_locked_put_topic_links(KgState& state, const std::vector<TopicAssignment>& assignments,
                                   const std::vector<ConversationKeywords>& conversations) {
  return with_kg_state(state, [&](const KgDatabase& db) {
    return kg_put_topic_links(db, assignments, conversations);
  });
}

}  // namespace nusk
