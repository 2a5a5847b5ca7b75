// The command table: names, kinds and parameters in reading order. The keys are exact and
// case-sensitive (note `dbState` in cmd_save_nusk_chat, `state` for the consent and cancel
// states, `appHandle` in cmd_extension_zip).
#include <algorithm>

#include "lib/commands.hpp"
#include "lib/records_check.hpp"

namespace nusk::lib {

namespace {

using K = ParamKind;
constexpr auto SYNC = CommandKind::Sync;
constexpr auto INLINE = CommandKind::Inline;
constexpr auto ASYNC = CommandKind::Async;

Param text(std::string_view key) { return {key, K::Text}; }
Param opt_text(std::string_view key) { return {key, K::OptText}; }
Param opt_bool(std::string_view key) { return {key, K::OptBool}; }
Param opt_u64(std::string_view key) { return {key, K::OptU64}; }
Param opt_s64(std::string_view key) { return {key, K::OptS64}; }
Param list(std::string_view key) { return {key, K::TextList}; }
Param record(std::string_view key, RecordCheck check) { return {key, K::Record, std::move(check)}; }
const Param DB{"db", K::DbState};
const Param KG{"kg", K::KgState};
const Param GRAPH_CACHE{"graphCache", K::GraphCacheState};

std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> table = {
      // inline
      {"cmd_clipboard_text", INLINE, {}},
      {"cmd_export_validate", INLINE, {text("path")}},
      {"cmd_kb_add_paths", INLINE, {list("paths")}},
      {"cmd_kg_get_topic_conversations", INLINE, {KG, text("topicId")}},
      {"cmd_kg_link_conversation",
       INLINE,
       {KG, text("projectId"), text("conversationId"), text("phase")}},
      {"cmd_kg_stats", INLINE, {KG}},
      {"cmd_migrate_downloads", INLINE, {DB}},
      {"cmd_request_extension_sync", INLINE, {text("providers"), {"limit", K::U32}}},
      {"cmd_stop_extension_sync", INLINE, {}},
      {"cmd_validate_path", INLINE, {text("path")}},
      {"cmd_vault_stats", INLINE, {}},
      // asynchronous
      {"cmd_agent_chat",
       ASYNC,
       {{"app", K::AppHandle},
        DB,
        KG,
        {"consent", K::CodeConsentState},
        {"cancelState", K::AgentCancelState},
        record("request", check_agent_chat_request())}},
      {"cmd_bulk_update_digest_items",
       ASYNC,
       {DB, list("conversationIds"), text("action"), opt_s64("snoozeDays")}},
      {"cmd_check_providers", CommandKind::AsyncByWrapper, {}},
      {"cmd_create_project_from_digest",
       ASYNC,
       {KG, text("name"), text("description"), list("conversationIds")}},
      {"cmd_create_project_with_conversation",
       ASYNC,
       {KG, text("name"), text("description"), text("conversationId")}},
      {"cmd_export_to_obsidian", ASYNC, {text("path")}},
      {"cmd_generate_digest", ASYNC, {DB, KG, opt_bool("forceRefresh"), opt_text("provider")}},
      {"cmd_generate_title", ASYNC, {record("request", check_title_request())}},
      {"cmd_get_digest_items", ASYNC, {DB, KG, opt_bool("withSummaries")}},
      {"cmd_get_suggested_projects", ASYNC, {DB, KG}},
      {"cmd_kg_classify_new_conversations", ASYNC, {KG, GRAPH_CACHE}},
      {"cmd_kg_discover_topics", ASYNC, {text("provider"), text("model")}},
      {"cmd_kg_get_graph", ASYNC, {KG, GRAPH_CACHE, opt_u64("limit")}},
      {"cmd_kg_get_topic_graph", ASYNC, {KG, GRAPH_CACHE, opt_text("provider"), opt_text("model")}},
      {"cmd_kg_index_vault",
       ASYNC,
       {{"app", K::AppHandle},
        KG,
        GRAPH_CACHE,
        opt_text("provider"),
        opt_text("model"),
        opt_bool("forceReindex")}},
      {"cmd_kg_search", ASYNC, {KG, text("query"), opt_u64("limit")}},
      {"cmd_link_conversation_to_project", ASYNC, {KG, text("projectId"), text("conversationId")}},
      {"cmd_list_models", ASYNC, {text("provider"), opt_text("apiKey")}},
      {"cmd_mark_digest_items_seen", ASYNC, {DB, list("conversationIds")}},
      {"cmd_refresh_digest", ASYNC, {DB, KG, opt_bool("withSummaries")}},
      {"cmd_suggest_project_conversations",
       ASYNC,
       {DB, KG, text("projectId"), text("name"), text("description")}},
      {"cmd_trigger_digest_auto_pass", ASYNC, {DB, KG}},
      {"cmd_update_digest_item",
       ASYNC,
       {DB, text("conversationId"), text("action"), opt_s64("snoozeDays")}},
      // synchronous
      {"cmd_agent_cancel", SYNC, {{"state", K::AgentCancelState}, text("conversationId")}},
      {"cmd_claude_copy_file",
       SYNC,
       {text("sourceProject"), text("relativePath"), text("targetProject")}},
      {"cmd_claude_delete_skill", SYNC, {text("projectPath"), text("filename")}},
      {"cmd_claude_diff_file", SYNC, {text("projectA"), text("projectB"), text("relativePath")}},
      {"cmd_claude_get_scan_config", SYNC, {}},
      {"cmd_claude_get_templates", SYNC, {}},
      {"cmd_claude_list_memory", SYNC, {text("projectPath")}},
      {"cmd_claude_list_skills", SYNC, {text("projectPath")}},
      {"cmd_claude_read_instructions", SYNC, {text("projectPath")}},
      {"cmd_claude_read_settings", SYNC, {text("projectPath")}},
      {"cmd_claude_scan_all_memory", SYNC, {}},
      {"cmd_claude_scan_all_skills", SYNC, {}},
      {"cmd_claude_scan_projects", SYNC, {}},
      {"cmd_claude_set_scan_config", SYNC, {record("scanConfig", check_claude_scan_config())}},
      {"cmd_claude_set_templates", SYNC, {record("templates", check_claude_templates())}},
      {"cmd_claude_write_file", SYNC, {text("projectPath"), text("relativePath"), text("content")}},
      {"cmd_clear_vault", SYNC, {DB}},
      {"cmd_delete_conversation", SYNC, {DB, text("filePath")}},
      {"cmd_extension_status", SYNC, {}},
      {"cmd_extension_zip", SYNC, {{"appHandle", K::AppHandle}}},
      {"cmd_get_config", SYNC, {}},
      {"cmd_get_conversation", SYNC, {text("filePath")}},
      {"cmd_get_token", SYNC, {}},
      {"cmd_idle_summarizer_status", SYNC, {DB}},
      {"cmd_kb_grep", SYNC, {text("pattern"), opt_text("filePath")}},
      {"cmd_kb_list_files", SYNC, {}},
      {"cmd_kb_read_file", SYNC, {text("path")}},
      {"cmd_kb_remove_path", SYNC, {text("path")}},
      {"cmd_kb_search", SYNC, {text("query"), opt_u64("maxResults")}},
      {"cmd_kg_create_project", SYNC, {KG, text("name"), text("description")}},
      {"cmd_kg_delete_project", SYNC, {KG, text("projectId")}},
      {"cmd_kg_extract_keywords", SYNC, {}},
      {"cmd_kg_get_neighbors", SYNC, {KG, text("nodeId")}},
      {"cmd_kg_get_projects", SYNC, {KG}},
      {"cmd_kg_get_topics", SYNC, {KG}},
      {"cmd_kg_reset_db", SYNC, {KG, GRAPH_CACHE}},
      {"cmd_kg_summary", SYNC, {KG}},
      {"cmd_kg_unlink_conversation", SYNC, {KG, text("projectId"), text("conversationId")}},
      {"cmd_kg_update_project", SYNC, {KG, text("projectId"), text("name"), text("description")}},
      {"cmd_list_conversations", SYNC, {DB, opt_text("platform")}},
      {"cmd_open_vault", SYNC, {}},
      {"cmd_read_file_base64", SYNC, {text("path")}},
      {"cmd_refresh_token", SYNC, {{"tokenState", K::TokenState}}},
      {"cmd_reindex", SYNC, {DB}},
      {"cmd_rename_conversation", SYNC, {DB, text("filePath"), text("newTitle")}},
      {"cmd_respond_code_consent",
       SYNC,
       {{"state", K::CodeConsentState}, text("requestId"), {"approved", K::Bool}}},
      {"cmd_resume_idle_summarizer", SYNC, {DB}},
      {"cmd_reveal_file", SYNC, {text("path")}},
      {"cmd_save_nusk_chat",
       SYNC,
       {record("payload", check_ingest_payload()), {"dbState", K::DbState}}},
      {"cmd_search", SYNC, {DB, text("query"), opt_s64("limit")}},
      {"cmd_set_config", SYNC, {record("config", check_app_config())}},
      {"cmd_vault_path", SYNC, {}},
      {"cmd_vault_tree", SYNC, {}},
  };
  std::sort(table.begin(), table.end(),
            [](const CommandSpec& a, const CommandSpec& b) { return a.name < b.name; });
  return table;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  // Every name is 10 to 36 bytes long; no name has one of these six lengths.
  if (name.size() < 10 || name.size() > 36) return nullptr;
  switch (name.size()) {
    case 25:
    case 27:
    case 29:
    case 31:
    case 34:
    case 35:
      return nullptr;
    default:
      break;
  }
  const auto& table = command_table();
  auto found =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const CommandSpec& spec, std::string_view n) { return spec.name < n; });
  return found != table.end() && found->name == name ? &*found : nullptr;
}

std::string not_built_text(std::string_view name) {
  return "Command " + std::string(name) + " is not available in this build";
}

}  // namespace nusk::lib
