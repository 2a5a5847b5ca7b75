// The graph view, search, statistics and the project and topic commands.
#include "kg/commands_graph.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>

#include "common/uuid.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kg/keywords.hpp"
#include "kg/locked.hpp"
#include "kg/seeded_view.hpp"
#include "kg/store.hpp"
#include "kg/vault_documents.hpp"
#include "records/graph.hpp"
#include "records/stored.hpp"
#include "records/text.hpp"

namespace nusk {

namespace {

// Stands in for a missing or zero limit, so a call without a limit, one with 0 and one with 200
// all use the same cache entry.
constexpr std::uint64_t DEFAULT_VIEW_LIMIT = 200;

KgAnswer as_graph(const std::expected<GraphExport, std::string>& view) {
  if (!view) return std::unexpected(view.error());
  return graph_export_to_json(*view);
}

// A command with nothing to report still has to answer JSON text, so success becomes the literal
// null; a store error goes on unchanged.
KgAnswer as_null(const KgResult& done) {
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

}  // namespace

// The lock itself can fail, so it is checked before the map is touched. Answers already handed out
// are not affected, since each caller got its own copy of the text.
std::expected<void, std::string> clear_graph_cache(GraphCacheState& cache) {
  auto guard = cache.cache.lock();
  if (!guard) return std::unexpected(GRAPH_CACHE_LOCK_ERROR + guard.error());
  (*guard)->clear();
  return {};
}

KgAnswer cmd_kg_stats(KgState& kg) {
  auto stats = with_kg_state(kg, [](const KgDatabase& db) { return kg_stats(db); });
  if (!stats) return std::unexpected(stats.error());
  return kg_stats_to_json(*stats);
}

// There are two paths. With max_nodes the view is built on each call and the cache is neither read
// nor written; without it the answer is looked up by limit, built on a miss and stored. The cache
// lock and the graph lock are taken one after the other, not nested, so this command cannot
// deadlock between them.
KgAnswer cmd_kg_get_graph(KgState& kg, GraphCacheState& cache, std::optional<std::uint64_t> limit,
                          std::optional<std::uint64_t> max_nodes) {
  const std::uint64_t effective = limit && *limit > 0 ? *limit : DEFAULT_VIEW_LIMIT;
  if (max_nodes) {
    // A view the page can show: read under the lock, bounded before its pairs are counted.
    std::size_t omitted = 0;
    // The bound is cut to the range of size_t before the cast, because a large 64-bit value would
    // otherwise wrap to a small one where size_t is 32 bits. The lambda fills omitted through the
    // pointer while the lock is held.
    auto view = with_kg_state(kg, [&](const KgDatabase& db) {
      return kg_top_seeded_view(db, effective,
                                static_cast<std::size_t>(std::min<std::uint64_t>(
                                    *max_nodes, std::numeric_limits<std::size_t>::max())),
                                &omitted);
    });
    if (!view) return std::unexpected(view.error());
    std::string answer = graph_answer_json(*view, GRAPH_PAGE_ANSWER_BYTES);
    // The member is spliced in before the closing brace, which relies on the answer being an
    // object that already has members: {"nodes":[],"edges":[]} with 3 left out ends in
    // ,"omitted_nodes":3}. Nothing is added for 0.
    if (omitted > 0)
      answer.insert(answer.size() - 1, ",\"omitted_nodes\":" + std::to_string(omitted));
    return answer;
  }
  // The shared pointer is copied out under the lock, so the text stays alive even if another call
  // empties the map before it is returned.
  auto cached = cache.cache.with([&](auto& answers) -> std::shared_ptr<const std::string> {
    const auto hit = answers.find(effective);
    return hit == answers.end() ? nullptr : hit->second;
  });
  // Two results are nested here: the outer one tells whether the lock worked, the inner pointer is
  // null on a miss.
  if (!cached) return std::unexpected(GRAPH_CACHE_LOCK_ERROR + cached.error());
  if (*cached) return **cached;
  // The graph is read under its lock; the pairs are counted and written after it is let go.
  auto view =
      with_kg_state(kg, [&](const KgDatabase& db) { return kg_top_seeded_view(db, effective); });
  // Returning here leaves no entry behind, so the next call with this limit tries the store again.
  if (!view) return std::unexpected(view.error());
  auto answer = std::make_shared<const std::string>(graph_answer_json(*view, GRAPH_ANSWER_BYTES));
  {
    // If two calls miss together, both build the view and the later assignment replaces the
    // earlier one.
    auto guard = cache.cache.lock();
    if (!guard) return std::unexpected(GRAPH_CACHE_LOCK_ERROR + guard.error());
    (**guard)[effective] = answer;
  }
  return *answer;
}

// The query is split into terms before the search is entered, as the call's argument.
KgAnswer cmd_kg_search(KgState& kg, const std::string& query, std::optional<std::uint64_t> limit) {
  auto view = kg_locked_search(kg, limit, split_query_terms(query));
  if (!view) return std::unexpected(view.error());
  return whole_view_json(*view, json::Style::compact);
}

KgAnswer cmd_kg_get_topics(KgState& kg) {
  auto topics = kg_locked_list_topics(kg);
  if (!topics) return std::unexpected(topics.error());
  return topics_to_json(*topics);
}

// The projects and their links are read inside one hold of the lock, so no other holder can change
// them in between. One failed read of links drops the whole answer.
KgAnswer cmd_kg_get_projects(KgState& kg) {
  return with_kg_state(kg, [](const KgDatabase& db) -> KgAnswer {
    auto projects = kg_list_projects(db);
    if (!projects) return std::unexpected(projects.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& project : *projects) {
      auto links = kg_list_project_conversations(db, project.id);
      if (!links) return std::unexpected(links.error());
      out.push_back(project_to_json(project, project_conv_links_to_json(*links)));
    }
    return json::dump(out);
  });
}

KgAnswer cmd_kg_get_neighbors(KgState& kg, const std::string& node_id) {
  return as_graph(
      with_kg_state(kg, [&](const KgDatabase& db) { return kg_get_neighbors(db, node_id); }));
}

// The id is made here and the answer is put together from the arguments, without reading the
// project back; a new project has 0 conversations and an empty link list.
KgAnswer cmd_kg_create_project(KgState& kg, const std::string& name,
                               const std::string& description) {
  return with_kg_state(kg, [&](const KgDatabase& db) -> KgAnswer {
    const ProjectSummary project{uuid_v4(), name, description, 0};
    if (auto put = kg_put_project(db, project.id, name, description, {}); !put) {
      return std::unexpected(put.error());
    }
    return json::dump(project_to_json(project, nlohmann::json::array()));
  });
}

// This is the same put as in creation, so an id that is not stored yet gains a project instead of
// an error.
KgAnswer cmd_kg_update_project(KgState& kg, const std::string& project_id, const std::string& name,
                               const std::string& description) {
  return as_null(with_kg_state(kg, [&](const KgDatabase& db) {
    return kg_put_project(db, project_id, name, description, {});
  }));
}

KgAnswer cmd_kg_delete_project(KgState& kg, const std::string& project_id) {
  return as_null(
      with_kg_state(kg, [&](const KgDatabase& db) { return kg_delete_project(db, project_id); }));
}

// The order passed on is always 0. Linking a conversation again leaves one link, with the later
// phase.
KgAnswer cmd_kg_link_conversation(KgState& kg, const std::string& project_id,
                                  const std::string& conversation_id, const std::string& phase) {
  return as_null(with_kg_state(kg, [&](const KgDatabase& db) {
    return kg_link_project_conversation(db, project_id, conversation_id, phase, 0);
  }));
}

KgAnswer cmd_kg_unlink_conversation(KgState& kg, const std::string& project_id,
                                    const std::string& conversation_id) {
  return as_null(with_kg_state(kg, [&](const KgDatabase& db) {
    return kg_unlink_project_conversation(db, project_id, conversation_id);
  }));
}

KgAnswer cmd_kg_get_topic_conversations(KgState& kg, const std::string& topic_id) {
  auto ids =
      with_kg_state(kg, [&](const KgDatabase& db) { return kg_topic_conversations(db, topic_id); });
  if (!ids) return std::unexpected(ids.error());
  return json::dump(nlohmann::json(*ids));
}

// Takes no KgState: the keywords are computed from the vault and answered without being stored, so
// it works with no graph open.
KgAnswer cmd_kg_extract_keywords() {
  auto documents = load_vault_conversations();
  if (!documents) return std::unexpected(documents.error());
  return conversation_keywords_to_json(extract_keywords(keyword_documents(*documents)));
}

}  // namespace nusk
