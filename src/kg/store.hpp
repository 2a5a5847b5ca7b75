// The store operations of the knowledge graph: plain synchronous functions over an open
// KgDatabase, each running the fixed scripts of its operation (see database.hpp for the
// conventions: bound parameters, one transaction per script, "DrelmDB query error: " and
// "DrelmDB mutation error: " texts, cells of the wrong kind read as "" or 0).
//
// Callers that share the database hold KgState for the whole of one operation: the counted
// writes (entities, mentions) read and then write in two transactions and rely on it. No
// operation takes a lock of its own or keeps state between calls.
//
// Identifiers: summaries and project links are keyed by the index's conversation id; mention
// rows carry that id as conv_id (the vault file's front-matter id, or the path for a file
// without one) and the file's path as file_path.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/graph.hpp"
#include "records/stored.hpp"
#include "records/tool_calls.hpp"
#include "records/workspace.hpp"

namespace nusk {

class KgDatabase;

using KgResult = std::expected<void, std::string>;

// ---- Entities, mentions, statistics

// The stored frequency of entity `id`; 0 when there is none.
std::expected<std::int64_t, std::string> kg_entity_frequency(const KgDatabase& db,
                                                             const std::string& id);
// Writes the entity with its frequency counted up by one; name, embedding ("[]" when empty)
// and type ("concept" when empty) replace the stored ones.
KgResult kg_put_entity(const KgDatabase& db, const std::string& id, const std::string& name,
                       const std::vector<double>& embedding, const std::string& entity_type);
// Writes the mention with its count counted up by one; title, path and platform replace the
// stored ones.
KgResult kg_put_mention(const KgDatabase& db, const std::string& entity_id,
                        const std::string& conv_id, const std::string& conv_title,
                        const std::string& file_path, const std::string& platform);

// The keyword rows of one conversation as vault indexing writes them: each (id, name) once
// per keyword, so an id met twice counts up twice, as two calls of kg_put_entity and
// kg_put_mention would.
struct ConversationEntities {
  std::string conv_id;
  std::string title;
  std::string file_path;
  std::string platform;
  std::vector<std::pair<std::string, std::string>> entities;  // (id, name), in keyword order
};
// Writes one conversation's entities and mentions, counted up, in one script: all of them or
// none. The number of keyword writes it counted.
std::expected<std::size_t, std::string> kg_put_conversation_entities(
    const KgDatabase& db, const ConversationEntities& conversation);

// Counts, and the ten most frequent entities (stable by the engine's order on ties). A failed
// project count gives 0.
std::expected<KgStats, std::string> kg_stats(const KgDatabase& db);

// ---- Summaries and the latest digest

struct LatestDigest {
  std::string content;
  std::string generated_at;
  std::string conv_hash;
};
// The digest row "latest", or none.
std::expected<std::optional<LatestDigest>, std::string> kg_get_latest_digest(const KgDatabase& db);
// Replaces the digest row "latest"; the texts are stored exactly (line breaks kept).
KgResult kg_put_latest_digest(const KgDatabase& db, const std::string& content,
                              const std::string& generated_at, const std::string& conv_hash);

struct SummaryHead {
  std::string summary;
  std::string project_hint;
  std::string phase;
};
// The summary of `conv_id`, or none.
std::expected<std::optional<SummaryHead>, std::string> kg_get_summary(const KgDatabase& db,
                                                                      const std::string& conv_id);
// Replaces the summary row of `conv_id`; the lists and the embedding are stored as compact JSON.
KgResult kg_put_summary(const KgDatabase& db, const std::string& conv_id,
                        const std::string& summary, const std::string& project_hint,
                        const std::string& phase, const std::vector<std::string>& key_decisions,
                        const std::vector<std::string>& key_topics,
                        const std::vector<double>& embedding);
// Every summary without its embedding, in the engine's order.
std::expected<std::vector<SummaryRow>, std::string> kg_list_summaries(const KgDatabase& db);
// The key topics of `conv_id`; empty when it has no summary or its list does not read.
std::expected<std::vector<std::string>, std::string> kg_get_key_topics(const KgDatabase& db,
                                                                       const std::string& conv_id);

// ---- Projects

// Creates the project or replaces all its values (embedding "[]" when empty).
KgResult kg_put_project(const KgDatabase& db, const std::string& id, const std::string& name,
                        const std::string& description, const std::vector<double>& embedding);
// Removes the project's links, then the project; an unknown id succeeds.
KgResult kg_delete_project(const KgDatabase& db, const std::string& id);
// Writes or replaces the link, whether or not the project exists.
KgResult kg_link_project_conversation(const KgDatabase& db, const std::string& project_id,
                                      const std::string& conv_id, const std::string& phase,
                                      std::int64_t order_hint);
KgResult kg_unlink_project_conversation(const KgDatabase& db, const std::string& project_id,
                                        const std::string& conv_id);
// Every project with its number of links, in the engine's order.
std::expected<std::vector<ProjectSummary>, std::string> kg_list_projects(const KgDatabase& db);
// The project's links by order hint, lowest first (stable).
std::expected<std::vector<ProjectConversationLink>, std::string> kg_list_project_conversations(
    const KgDatabase& db, const std::string& project_id);
// For each requested conversation linked to an existing project: (project id, name) of its
// last link in the engine's order. An empty request reads nothing.
std::expected<std::unordered_map<std::string, std::pair<std::string, std::string>>, std::string>
kg_conversation_projects(const KgDatabase& db, const std::vector<std::string>& conv_ids);

// ---- Graph views

// The view seeded by the `limit` most frequent entities (the limit counts seeds, not nodes).
std::expected<GraphExport, std::string> kg_get_graph(const KgDatabase& db, std::uint64_t limit);
// The view around the given seed entity ids (duplicates count once).
std::expected<GraphExport, std::string> kg_build_graph_export(
    const KgDatabase& db, const std::vector<std::string>& seeds);
// The view seeded by the entities whose id holds the terms (2 per term) or whose embedding is
// at least `min_similarity` close to `query_vector`; at most `limit` seeds.
std::expected<GraphExport, std::string> kg_search(const KgDatabase& db,
                                                  const std::vector<std::string>& terms,
                                                  const std::vector<double>& query_vector,
                                                  double min_similarity, std::uint64_t limit);
// The conversations around one node: a provider ("provider:…"), a topic ("topic:…") or a
// conversation id; ids that match nothing give an empty view.
std::expected<GraphExport, std::string> kg_get_neighbors(const KgDatabase& db,
                                                         const std::string& node_id);
// Topics, their conversations and links between conversations that share topics.
std::expected<GraphExport, std::string> kg_topic_graph(const KgDatabase& db);

// ---- Topics and topic links

// One topic of a classification: its id and name and the 0-based positions of its
// conversations in the classified list.
struct TopicAssignment {
  std::string id;
  std::string name;
  std::vector<std::size_t> positions;
};

// Replaces every topic and every topic link by `topics`, in one script: all or nothing.
KgResult kg_replace_topics(const KgDatabase& db, const std::vector<Topic>& topics);
// Replaces the topics and writes the assignments' links, in one script: all or nothing.
KgResult kg_replace_topics_with_links(const KgDatabase& db, const std::vector<Topic>& topics,
                                      const std::vector<TopicAssignment>& assignments,
                                      const std::vector<ConversationKeywords>& conversations);
// Writes one link per assignment position that names a conversation of the list (others are
// skipped), in one script. A failed write is the error.
KgResult kg_put_topic_links(const KgDatabase& db, const std::vector<TopicAssignment>& assignments,
                            const std::vector<ConversationKeywords>& conversations);
// The stored topics with empty keyword lists, in the engine's order.
std::expected<std::vector<Topic>, std::string> kg_list_topics(const KgDatabase& db);
// Whether any topic is stored; false when the read fails. Only the locked form can fail (lock
// and database errors).
std::expected<bool, std::string> kg_has_topics(const KgDatabase& db);
// The ids of the conversations that have at least one topic link.
std::expected<std::set<std::string>, std::string> kg_classified_conversation_ids(
    const KgDatabase& db);
// The conversation ids of one topic, in the engine's order.
std::expected<std::vector<std::string>, std::string> kg_topic_conversations(
    const KgDatabase& db, const std::string& topic_id);
// For each requested conversation, the names of its topics that exist.
std::expected<std::unordered_map<std::string, std::vector<std::string>>, std::string>
kg_conversation_topics(const KgDatabase& db, const std::vector<std::string>& conv_ids);

}  // namespace nusk
