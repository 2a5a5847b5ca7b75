// The graph is not part of this build yet: every row reads its parameters and answers that the
// command is not available.
#include "kg/commands.hpp"

namespace nusk {

const CommandTable& kg_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_kg_stats", K::Inline, {param::kg()}, NOT_BUILT},
      {"cmd_kg_get_graph",
       K::Async,
       {param::kg(), param::graph_cache(), param::opt_u64("limit")},
       NOT_BUILT},
      {"cmd_kg_search",
       K::Async,
       {param::kg(), param::text("query"), param::opt_u64("limit")},
       NOT_BUILT},
      {"cmd_kg_get_neighbors", K::Sync, {param::kg(), param::text("nodeId")}, NOT_BUILT},
      {"cmd_kg_get_topic_graph",
       K::Async,
       {param::kg(), param::graph_cache(), param::opt_text("provider"), param::opt_text("model")},
       NOT_BUILT},
      {"cmd_kg_index_vault",
       K::Async,
       {param::app("app"), param::kg(), param::graph_cache(), param::opt_text("provider"),
        param::opt_text("model"), param::opt_bool("forceReindex")},
       NOT_BUILT},
      {"cmd_kg_discover_topics",
       K::Async,
       {param::text("provider"), param::text("model")},
       NOT_BUILT},
      {"cmd_kg_classify_new_conversations",
       K::Async,
       {param::kg(), param::graph_cache()},
       NOT_BUILT},
      {"cmd_kg_get_topics", K::Sync, {param::kg()}, NOT_BUILT},
      {"cmd_kg_get_topic_conversations",
       K::Inline,
       {param::kg(), param::text("topicId")},
       NOT_BUILT},
      {"cmd_kg_extract_keywords", K::Sync, {}, NOT_BUILT},
      // projects and their conversations
      {"cmd_kg_get_projects", K::Sync, {param::kg()}, NOT_BUILT},
      {"cmd_kg_create_project",
       K::Sync,
       {param::kg(), param::text("name"), param::text("description")},
       NOT_BUILT},
      {"cmd_kg_update_project",
       K::Sync,
       {param::kg(), param::text("projectId"), param::text("name"), param::text("description")},
       NOT_BUILT},
      {"cmd_kg_delete_project", K::Sync, {param::kg(), param::text("projectId")}, NOT_BUILT},
      {"cmd_kg_link_conversation",
       K::Inline,
       {param::kg(), param::text("projectId"), param::text("conversationId"), param::text("phase")},
       NOT_BUILT},
      {"cmd_kg_unlink_conversation",
       K::Sync,
       {param::kg(), param::text("projectId"), param::text("conversationId")},
       NOT_BUILT},
      // maintenance
      {"cmd_kg_summary", K::Sync, {param::kg()}, NOT_BUILT},
      {"cmd_kg_reset_db", K::Sync, {param::kg(), param::graph_cache()}, NOT_BUILT},
  };
  return table;
}

}  // namespace nusk
