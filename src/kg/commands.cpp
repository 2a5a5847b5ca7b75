// The graph's commands over the bodies of kg/commands_graph.hpp and kg/maintenance.hpp.
#include "kg/commands.hpp"

#include "chat/provider.hpp"
#include "common/time_source.hpp"
#include "kg/commands_graph.hpp"
#include "kg/maintenance.hpp"
#include "state/states.hpp"

namespace nusk {

namespace {

// Progress events of indexing go to every window through the application handle.
KgEmitter progress_emitter(shell::AppHandle app) {
  // The handle is captured by value, so the emitter does not depend on the caller's variable after
  // this function returns. The result of emit is dropped: an event that cannot be sent does not
  // stop the indexing through this path.
  return [app](std::string_view event, std::string payload) mutable {
    (void)app.emit(event, std::move(payload));
  };
}

// The adapters here read arguments by position: index n is entry n, from 0, of the command's
// parameter list in kg_commands(). States and the application handle take up positions too, so a
// change to a list must be matched in its adapter.
CommandResult kg_stats_command(const Args& a) { return cmd_kg_stats(a.state<KgState>(0)); }

// Both limits are handed on as optional values; no default is filled in here.
CommandResult kg_get_graph_command(const Args& a) {
  return cmd_kg_get_graph(a.state<KgState>(0), a.state<GraphCacheState>(1), a.opt_unsigned(2),
                          a.opt_unsigned(3));
}

CommandResult kg_search_command(const Args& a) {
  // The graph state holds position 0, so the query, the first argument given by name, is at 1.
  return cmd_kg_search(a.state<KgState>(0), a.text(1), a.opt_unsigned(2));
}

CommandResult kg_get_neighbors_command(const Args& a) {
  return cmd_kg_get_neighbors(a.state<KgState>(0), a.text(1));
}

CommandResult kg_get_topic_graph_command(const Args& a) {
  // The chat environment is asked for on each call and is not an argument of the command, so it
  // takes no position in the list.
  return cmd_kg_get_topic_graph(chat::default_chat_env(), a.state<KgState>(0),
                                a.state<GraphCacheState>(1), a.opt_text(2), a.opt_text(3));
}

CommandResult kg_index_vault_command(const Args& a) {
  // The application handle comes first in this list, which moves the graph state to 1 and the
  // cache to 2, one further than in the other commands that take both.
  return cmd_kg_index_vault(chat::default_chat_env(), progress_emitter(a.app(0)),
                            a.state<KgState>(1), a.state<GraphCacheState>(2), a.opt_text(3),
                            a.opt_text(4), a.opt_bool(5));
}

CommandResult kg_discover_topics_command(const Args& a) {
  // No state is listed for this command, so the named texts start at 0. Provider and model are
  // required here, while the topic graph and indexing commands take them as optional.
  return cmd_kg_discover_topics(chat::default_chat_env(), a.text(0), a.text(1));
}

CommandResult kg_classify_new_conversations_command(const Args& a) {
  // This command takes no provider or model from its caller; the body gets only the chat
  // environment and the two states.
  return cmd_kg_classify_new_conversations(chat::default_chat_env(), a.state<KgState>(0),
                                           a.state<GraphCacheState>(1));
}

CommandResult kg_get_topics_command(const Args& a) {
  return cmd_kg_get_topics(a.state<KgState>(0));
}

CommandResult kg_get_topic_conversations_command(const Args& a) {
  return cmd_kg_get_topic_conversations(a.state<KgState>(0), a.text(1));
}

// The parameter list is empty, so there is nothing to read from the arguments.
CommandResult kg_extract_keywords_command(const Args&) { return cmd_kg_extract_keywords(); }

CommandResult kg_get_projects_command(const Args& a) {
  return cmd_kg_get_projects(a.state<KgState>(0));
}

CommandResult kg_create_project_command(const Args& a) {
  return cmd_kg_create_project(a.state<KgState>(0), a.text(1), a.text(2));
}

CommandResult kg_update_project_command(const Args& a) {
  // Three texts in a row: project id, name, description. They are read through the same accessor,
  // so the compiler would not notice two swapped indices.
  return cmd_kg_update_project(a.state<KgState>(0), a.text(1), a.text(2), a.text(3));
}

CommandResult kg_delete_project_command(const Args& a) {
  return cmd_kg_delete_project(a.state<KgState>(0), a.text(1));
}

CommandResult kg_link_conversation_command(const Args& a) {
  // The order is project id, conversation id, phase; the unlink command below keeps the same order
  // without the phase.
  return cmd_kg_link_conversation(a.state<KgState>(0), a.text(1), a.text(2), a.text(3));
}

CommandResult kg_unlink_conversation_command(const Args& a) {
  return cmd_kg_unlink_conversation(a.state<KgState>(0), a.text(1), a.text(2));
}

CommandResult kg_summary_command(const Args& a) {
  // The body returns the summary itself rather than a CommandResult, so it is wrapped as a text
  // answer here, as for the reset below.
  return answer::text(kg_summary_text(a.state<KgState>(0)));
}

CommandResult kg_reset_db_command(const Args& a) {
  // The clock is passed in from here, so the reset takes its time source as an argument. It gets
  // the graph cache as well as the graph state.
  return answer::text(
      kg_reset_database(a.state<KgState>(0), a.state<GraphCacheState>(1), system_time()));
}

}  // namespace

// Joins each command's public name to its kind, its parameter list and its adapter. A new command
// needs an adapter above and a row here; the names in the list, such as maxNodes, appear nowhere
// else in the adapters, which know only positions.
const CommandTable& kg_commands() {
  using K = CommandKind;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid for callers that hold on to it.
  static const CommandTable table = {
      {"cmd_kg_stats", K::Inline, {param::kg()}, kg_stats_command},
      {"cmd_kg_get_graph",
       K::Async,
       {param::kg(), param::graph_cache(), param::opt_u64("limit"), param::opt_u64("maxNodes")},
       kg_get_graph_command},
      {"cmd_kg_search",
       K::Async,
       {param::kg(), param::text("query"), param::opt_u64("limit")},
       kg_search_command},
      {"cmd_kg_get_neighbors",
       K::Sync,
       {param::kg(), param::text("nodeId")},
       kg_get_neighbors_command},
      {"cmd_kg_get_topic_graph",
       K::Async,
       {param::kg(), param::graph_cache(), param::opt_text("provider"), param::opt_text("model")},
       kg_get_topic_graph_command},
      {"cmd_kg_index_vault",
       K::Async,
       {param::app("app"), param::kg(), param::graph_cache(), param::opt_text("provider"),
        param::opt_text("model"), param::opt_bool("forceReindex")},
       kg_index_vault_command},
      {"cmd_kg_discover_topics",
       K::Async,
       {param::text("provider"), param::text("model")},
       kg_discover_topics_command},
      {"cmd_kg_classify_new_conversations",
       K::Async,
       {param::kg(), param::graph_cache()},
       kg_classify_new_conversations_command},
      {"cmd_kg_get_topics", K::Sync, {param::kg()}, kg_get_topics_command},
      {"cmd_kg_get_topic_conversations",
       K::Inline,
       {param::kg(), param::text("topicId")},
       kg_get_topic_conversations_command},
      {"cmd_kg_extract_keywords", K::Sync, {}, kg_extract_keywords_command},
      // projects and their conversations
      {"cmd_kg_get_projects", K::Sync, {param::kg()}, kg_get_projects_command},
      {"cmd_kg_create_project",
       K::Sync,
       {param::kg(), param::text("name"), param::text("description")},
       kg_create_project_command},
      {"cmd_kg_update_project",
       K::Sync,
       {param::kg(), param::text("projectId"), param::text("name"), param::text("description")},
       kg_update_project_command},
      {"cmd_kg_delete_project",
       K::Sync,
       {param::kg(), param::text("projectId")},
       kg_delete_project_command},
      {"cmd_kg_link_conversation",
       K::Inline,
       {param::kg(), param::text("projectId"), param::text("conversationId"), param::text("phase")},
       kg_link_conversation_command},
      {"cmd_kg_unlink_conversation",
       K::Sync,
       {param::kg(), param::text("projectId"), param::text("conversationId")},
       kg_unlink_conversation_command},
      // maintenance
      {"cmd_kg_summary", K::Sync, {param::kg()}, kg_summary_command},
      {"cmd_kg_reset_db", K::Sync, {param::kg(), param::graph_cache()}, kg_reset_db_command},
  };
  return table;
}

}  // namespace nusk
