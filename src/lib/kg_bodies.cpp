/*
 * Turns each knowledge graph command name into a call of its cmd_kg_ function: the adapters in one
 * static map pick their arguments by position, in the kind the function takes, and hand its result
 * straight back. A position counts states and the application handle as well as plain values, so a
 * change in the table order has to be made here too. The chat environment is made in the adapter
 * and takes up no position.
 */
#include "lib/kg_bodies.hpp"

#include "chat/provider.hpp"
#include "kg/commands_graph.hpp"
#include "state/states.hpp"

namespace nusk::lib {

namespace {

// Progress events of indexing go to every window through the application handle.
KgEmitter progress_emitter(shell::AppHandle app) {
  // The emitter holds its own copy of the handle, so it does not depend on the adapter's arguments
  // staying alive; mutable keeps that copy non-const for emit. The result of emit is dropped, so
  // indexing does not learn of an event that failed to go out.
  return [app](std::string_view event, std::string payload) mutable {
    (void)app.emit(event, std::move(payload));
  };
}

}  // namespace

const std::map<std::string_view, CommandBody>& kg_bodies() {
  // Built once, at the first call. The keys are views of string literals, which live as long as
  // the program; a name entered twice would keep just one of its entries, without an error.
  static const std::map<std::string_view, CommandBody> table = {
      {"cmd_kg_classify_new_conversations",
       [](const Args& a) {
         return cmd_kg_classify_new_conversations(chat::default_chat_env(), a.state<KgState>(0),
                                                  a.state<GraphCacheState>(1));
       }},
      {"cmd_kg_create_project",
       [](const Args& a) {
         return cmd_kg_create_project(a.state<KgState>(0), a.text(1), a.text(2));
       }},
      {"cmd_kg_delete_project",
       [](const Args& a) { return cmd_kg_delete_project(a.state<KgState>(0), a.text(1)); }},
      {"cmd_kg_discover_topics",
       [](const Args& a) {
         // No state is passed here, so the texts start at 0.
         return cmd_kg_discover_topics(chat::default_chat_env(), a.text(0), a.text(1));
       }},
      {"cmd_kg_extract_keywords", [](const Args&) { return cmd_kg_extract_keywords(); }},
      {"cmd_kg_get_graph",
       [](const Args& a) {
         return cmd_kg_get_graph(a.state<KgState>(0), a.state<GraphCacheState>(1),
                                 a.opt_unsigned(2));
       }},
      {"cmd_kg_get_neighbors",
       [](const Args& a) { return cmd_kg_get_neighbors(a.state<KgState>(0), a.text(1)); }},
      {"cmd_kg_get_projects",
       [](const Args& a) { return cmd_kg_get_projects(a.state<KgState>(0)); }},
      {"cmd_kg_get_topic_conversations",
       [](const Args& a) {
         return cmd_kg_get_topic_conversations(a.state<KgState>(0), a.text(1));
       }},
      {"cmd_kg_get_topic_graph",
       [](const Args& a) {
         return cmd_kg_get_topic_graph(chat::default_chat_env(), a.state<KgState>(0),
                                       a.state<GraphCacheState>(1), a.opt_text(2), a.opt_text(3));
       }},
      {"cmd_kg_get_topics", [](const Args& a) { return cmd_kg_get_topics(a.state<KgState>(0)); }},
      {"cmd_kg_index_vault",
       [](const Args& a) {
         // The handle is 0 and the two states are 1 and 2, so the optional values begin at 3.
         return cmd_kg_index_vault(chat::default_chat_env(), progress_emitter(a.app(0)),
                                   a.state<KgState>(1), a.state<GraphCacheState>(2), a.opt_text(3),
                                   a.opt_text(4), a.opt_bool(5));
       }},
      {"cmd_kg_link_conversation",
       [](const Args& a) {
         return cmd_kg_link_conversation(a.state<KgState>(0), a.text(1), a.text(2), a.text(3));
       }},
      {"cmd_kg_search",
       [](const Args& a) {
         return cmd_kg_search(a.state<KgState>(0), a.text(1), a.opt_unsigned(2));
       }},
      {"cmd_kg_stats", [](const Args& a) { return cmd_kg_stats(a.state<KgState>(0)); }},
      {"cmd_kg_unlink_conversation",
       [](const Args& a) {
         return cmd_kg_unlink_conversation(a.state<KgState>(0), a.text(1), a.text(2));
       }},
      {"cmd_kg_update_project",
       [](const Args& a) {
         return cmd_kg_update_project(a.state<KgState>(0), a.text(1), a.text(2), a.text(3));
       }},
  };
  return table;
}

}  // namespace nusk::lib
