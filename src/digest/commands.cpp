// The digest is not part of this build yet: every row reads its parameters and answers that
// the command is not available.
#include "digest/commands.hpp"

namespace nusk {

const CommandTable& digest_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_get_digest_items",
       K::Async,
       {param::db(), param::kg(), param::opt_bool("withSummaries")},
       NOT_BUILT},
      {"cmd_refresh_digest",
       K::Async,
       {param::db(), param::kg(), param::opt_bool("withSummaries")},
       NOT_BUILT},
      {"cmd_mark_digest_items_seen",
       K::Async,
       {param::db(), param::text_list("conversationIds")},
       NOT_BUILT},
      {"cmd_update_digest_item",
       K::Async,
       {param::db(), param::text("conversationId"), param::text("action"),
        param::opt_s64("snoozeDays")},
       NOT_BUILT},
      {"cmd_bulk_update_digest_items",
       K::Async,
       {param::db(), param::text_list("conversationIds"), param::text("action"),
        param::opt_s64("snoozeDays")},
       NOT_BUILT},
      {"cmd_trigger_digest_auto_pass", K::Async, {param::db(), param::kg()}, NOT_BUILT},
      {"cmd_generate_digest",
       K::Async,
       {param::db(), param::kg(), param::opt_bool("forceRefresh"), param::opt_text("provider")},
       NOT_BUILT},
      // projects
      {"cmd_get_suggested_projects", K::Async, {param::db(), param::kg()}, NOT_BUILT},
      {"cmd_create_project_from_digest",
       K::Async,
       {param::kg(), param::text("name"), param::text("description"),
        param::text_list("conversationIds")},
       NOT_BUILT},
      {"cmd_create_project_with_conversation",
       K::Async,
       {param::kg(), param::text("name"), param::text("description"),
        param::text("conversationId")},
       NOT_BUILT},
      {"cmd_link_conversation_to_project",
       K::Async,
       {param::kg(), param::text("projectId"), param::text("conversationId")},
       NOT_BUILT},
      {"cmd_suggest_project_conversations",
       K::Async,
       {param::db(), param::kg(), param::text("projectId"), param::text("name"),
        param::text("description")},
       NOT_BUILT},
      // the idle summarizer
      {"cmd_idle_summarizer_status", K::Sync, {param::db()}, NOT_BUILT},
      {"cmd_resume_idle_summarizer", K::Sync, {param::db()}, NOT_BUILT},
  };
  return table;
}

}  // namespace nusk
