// The bodies of the graph's commands. Each takes the managed states it names and answers the
// command's JSON text or its error text; the command table reads the arguments and hands the
// answer on. Synchronous ones enter KgState once for all their store calls; the asynchronous
// ones (graph view, search, topic graph, indexing, discovery, classification) lock it only
// around each store step, never while a model answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/states.hpp"

namespace nusk::chat {
struct ChatEnv;
}

namespace nusk {

using KgAnswer = std::expected<std::string, std::string>;
// Sends one event with its JSON payload to the window; a failed emission is ignored.
using KgEmitter = std::function<void(std::string_view event, std::string payload)>;

// The most that cmd_kg_get_graph answers: past it the heaviest edges that fit are kept and
// "omitted_edges" says how many were left out.
inline constexpr std::size_t GRAPH_ANSWER_BYTES = 20 * 1024 * 1024;

// Empties the graph-view cache ("Graph cache lock error: ..." when poisoned).
std::expected<void, std::string> clear_graph_cache(GraphCacheState& cache);

KgAnswer cmd_kg_stats(KgState& kg);
// The most that cmd_kg_get_graph answers when the page bounds the view by its nodes.
inline constexpr std::size_t GRAPH_PAGE_ANSWER_BYTES = 2 * 1024 * 1024;

// With `max_nodes` (the page's own bound), the view keeps that many conversations at most (those
// that mention the most of the entities, kg_seeded_view), its answer holds at most
// GRAPH_PAGE_ANSWER_BYTES, "omitted_nodes" says how many conversations were left out (when
// any), and it is built anew each time; without it, the whole view as cached.
KgAnswer cmd_kg_get_graph(KgState& kg, GraphCacheState& cache, std::optional<std::uint64_t> limit,
                          std::optional<std::uint64_t> max_nodes = std::nullopt);
KgAnswer cmd_kg_search(KgState& kg, const std::string& query, std::optional<std::uint64_t> limit);
KgAnswer cmd_kg_get_topic_graph(const chat::ChatEnv& env, KgState& kg, GraphCacheState& cache,
                                const std::optional<std::string>& provider,
                                const std::optional<std::string>& model);
KgAnswer cmd_kg_index_vault(const chat::ChatEnv& env, const KgEmitter& emit, KgState& kg,
                            GraphCacheState& cache, const std::optional<std::string>& provider,
                            const std::optional<std::string>& model,
                            std::optional<bool> force_reindex);
// The keyword part of the indexing alone (entities and mentions from the vault's
// conversations), asking no model: what a recovered graph gets back from the vault. The number
// of conversations read, or the first error.
std::expected<std::size_t, std::string> kg_rebuild_keywords(KgState& kg);
KgAnswer cmd_kg_discover_topics(const chat::ChatEnv& env, const std::string& provider,
                                const std::string& model);
KgAnswer cmd_kg_classify_new_conversations(const chat::ChatEnv& env, KgState& kg,
                                           GraphCacheState& cache);

// The project and topic commands (synchronous).
KgAnswer cmd_kg_get_topics(KgState& kg);
KgAnswer cmd_kg_get_projects(KgState& kg);
KgAnswer cmd_kg_get_neighbors(KgState& kg, const std::string& node_id);
KgAnswer cmd_kg_create_project(KgState& kg, const std::string& name,
                               const std::string& description);
KgAnswer cmd_kg_update_project(KgState& kg, const std::string& project_id, const std::string& name,
                               const std::string& description);
KgAnswer cmd_kg_delete_project(KgState& kg, const std::string& project_id);
KgAnswer cmd_kg_link_conversation(KgState& kg, const std::string& project_id,
                                  const std::string& conversation_id, const std::string& phase);
KgAnswer cmd_kg_unlink_conversation(KgState& kg, const std::string& project_id,
                                    const std::string& conversation_id);
KgAnswer cmd_kg_get_topic_conversations(KgState& kg, const std::string& topic_id);
KgAnswer cmd_kg_extract_keywords();

}  // namespace nusk
