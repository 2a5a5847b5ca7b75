// The command bodies of this build, by name. A command missing here is known to the dispatcher
// but refused as not built; wiring a body that another area provides is one entry.
#include <filesystem>
#include <map>

#include "common/uuid.hpp"
#include "config/data_dirs.hpp"
#include "json/writer.hpp"
#include "lib/chat_bodies.hpp"
#include "lib/commands.hpp"
#include "lib/kg_bodies.hpp"
#include "lib/opener.hpp"
#include "state/states.hpp"
#include "lib/store_bodies.hpp"
#include "state/sync_state.hpp"
#include "records/vault.hpp"
#include "tools/knowledge_base.hpp"

namespace nusk::lib {

namespace {

namespace fs = std::filesystem;

const std::string JSON_NULL = "null";

std::string json_bool(bool value) { return value ? "true" : "false"; }

CommandResult extension_status(const Args&) {
  const auto status = sync_state::extension_status();
  return extension_status_to_json(ExtensionStatus{status.connected, status.last_seen_ms});
}

CommandResult request_extension_sync(const Args& args) {
  const std::string& providers = args.text(0);
  const auto limit = static_cast<std::uint32_t>(args.unsigned_int(1));
  sync_state::request_sync(limit);
  std::string query = "close=1&sync=1";
  if (!providers.empty()) query += "&providers=" + url_query_escape(providers);
  if (limit != 0) query += "&limit=" + std::to_string(limit);
  (void)open_url(connect_page_url(query));  // a browser that cannot start is not an error
  return JSON_NULL;
}

CommandResult stop_extension_sync(const Args&) {
  sync_state::stop_sync();
  (void)open_url(connect_page_url("close=1&stop=1"));
  return JSON_NULL;
}

// True for an existing folder (links followed); a file, a missing path or one that cannot be
// examined is false.
CommandResult validate_path(const Args& args) {
  std::error_code error;
  return json_bool(fs::is_directory(fs::path(args.text(0)), error));
}

CommandResult export_validate(const Args& args) {
  std::error_code error;
  const fs::path path(args.text(0));
  const bool exists = fs::exists(path, error);
  const bool is_vault = exists && fs::is_directory(path / ".obsidian", error);
  return export_path_check_to_json(ExportPathCheck{exists, is_vault});
}

// Fires the cancellation registered for the conversation; a poisoned lock and an unknown id
// are both ignored.
CommandResult agent_cancel(const Args& args) {
  auto& state = args.state<AgentCancelState>(0);
  if (auto running = state.running.lock()) {
    if (auto found = (*running)->find(args.text(1)); found != (*running)->end()) {
      found->second.request_stop();
    }
  }
  return JSON_NULL;
}

CommandResult respond_code_consent(const Args& args) {
  auto& state = args.state<CodeConsentState>(0);
  const std::string& id = args.text(1);
  std::promise<bool> channel;
  {
    auto pending = state.pending->lock();
    if (!pending) return std::unexpected(LOCK_ERROR + pending.error());
    auto found = (*pending)->find(id);
    if (found == (*pending)->end()) return std::unexpected("No pending consent request: " + id);
    channel = std::move(found->second);
    (*pending)->erase(found);
  }
  channel.set_value(args.boolean(2));
  return JSON_NULL;
}

// A new random token: written to the token file, then into TokenState (which the ingest server
// shares), then the extension counts as not connected until it makes contact with it. The
// state's lock is held to the end, so the server's token check waits for the whole renewal.
CommandResult refresh_token(const Args& args) {
  auto& state = args.state<TokenState>(0);
  const std::string token = uuid_v4();
  if (auto written = write_token(token); !written) return std::unexpected(written.error());
  auto held = state.token->lock();
  if (!held) return std::unexpected(std::string(TOKEN_LOCK_ERROR));
  **held = token;
  sync_state::forget_contact();
  (void)open_url(connect_page_url("close=1"));  // a browser that cannot start is not an error
  return json::quote("Opened connection page");
}

CommandResult kb_add_paths(const Args& args) {
  auto added = tools::kb_add_paths(args.text_list(0));
  if (!added) return std::unexpected(added.error());
  std::string out = "[";
  for (std::size_t i = 0; i < added->size(); ++i) out += (i ? "," : "") + json::quote((*added)[i]);
  return out + "]";
}

CommandResult kb_remove_path(const Args& args) {
  if (auto removed = tools::kb_remove_path(args.text(0)); !removed) {
    return std::unexpected(removed.error());
  }
  return JSON_NULL;
}

CommandResult kb_list_files(const Args&) {
  auto entries = tools::kb_list_files();
  if (!entries) return std::unexpected(entries.error());
  return file_entries_to_json(*entries);
}

// The text answers of the knowledge-base reading commands, as JSON strings.
CommandResult text_answer(const std::expected<std::string, std::string>& text) {
  if (!text) return std::unexpected(text.error());
  return json::quote(*text);
}

CommandResult kb_read_file(const Args& args) {
  return text_answer(tools::kb_read_file(args.text(0)));
}

CommandResult kb_grep(const Args& args) {
  return text_answer(tools::kb_grep(args.text(0), args.opt_text(1)));
}

CommandResult kb_search(const Args& args) {
  return text_answer(tools::kb_search(args.text(0), args.opt_unsigned(1)));
}

const std::map<std::string_view, CommandBody>& bodies() {
  static const std::map<std::string_view, CommandBody> table = {
      {"cmd_agent_cancel", agent_cancel},
      {"cmd_agent_chat", body_agent_chat},
      {"cmd_check_providers", body_check_providers},
      {"cmd_delete_conversation", body_delete_conversation},
      {"cmd_export_validate", export_validate},
      {"cmd_extension_status", extension_status},
      {"cmd_get_config", body_get_config},
      {"cmd_get_conversation", body_get_conversation},
      {"cmd_generate_title", body_generate_title},
      {"cmd_get_token", body_get_token},
      {"cmd_kb_add_paths", kb_add_paths},
      {"cmd_kb_grep", kb_grep},
      {"cmd_kb_list_files", kb_list_files},
      {"cmd_kb_read_file", kb_read_file},
      {"cmd_kb_remove_path", kb_remove_path},
      {"cmd_kb_search", kb_search},
      {"cmd_list_conversations", body_list_conversations},
      {"cmd_list_models", body_list_models},
      {"cmd_refresh_token", refresh_token},
      {"cmd_reindex", body_reindex},
      {"cmd_rename_conversation", body_rename_conversation},
      {"cmd_request_extension_sync", request_extension_sync},
      {"cmd_respond_code_consent", respond_code_consent},
      {"cmd_save_nusk_chat", body_save_nusk_chat},
      {"cmd_search", body_search},
      {"cmd_set_config", body_set_config},
      {"cmd_stop_extension_sync", stop_extension_sync},
      {"cmd_validate_path", validate_path},
      {"cmd_vault_path", body_vault_path},
      {"cmd_vault_tree", body_vault_tree},
  };
  return table;
}

}  // namespace

const CommandBody* find_body(std::string_view name) {
  for (const auto* table : {&bodies(), &kg_bodies()}) {
    if (auto found = table->find(name); found != table->end()) return &found->second;
  }
  return nullptr;
}

}  // namespace nusk::lib
