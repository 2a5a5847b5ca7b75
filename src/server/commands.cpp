#include "server/commands.hpp"

#include "common/uuid.hpp"
#include "config/data_dirs.hpp"
#include "json/writer.hpp"
#include "platform/opener.hpp"
#include "records/vault.hpp"
#include "server/extension_package.hpp"
#include "state/states.hpp"
#include "state/sync_state.hpp"
#include "state/window_status.hpp"

namespace nusk {

namespace {

// The extension's status record, and after its members the window's own: why capture stopped
// (null while it runs), whether the start-up re-index still runs and whether the list is whole
// meanwhile, how it ended (failed as a whole; the number of files it could not index), and what
// was done about a damaged index and a damaged graph (each null when nothing was).
CommandResult extension_status_command(const Args&) {
  const auto status = sync_state::extension_status();
  std::string text =
      extension_status_to_json(ExtensionStatus{status.connected, status.last_seen_ms});
  const WindowStatus window = window_status();
  text.pop_back();  // the record's closing brace
  text += ",\"capture_error\":" +
          (window.capture_error ? json::quote(*window.capture_error) : std::string("null"));
  text += ",\"vault_reindexing\":" + std::string(window.vault_reindexing ? "true" : "false");
  text += ",\"vault_list_whole\":" + std::string(window.vault_list_whole ? "true" : "false");
  text +=
      ",\"vault_reindex_failed\":" + std::string(window.vault_reindex_failed ? "true" : "false");
  text += ",\"vault_reindex_skipped\":" + std::to_string(window.vault_reindex_skipped);
  text += ",\"index_notice\":" +
          (window.index_notice ? json::quote(*window.index_notice) : std::string("null"));
  text += ",\"graph_notice\":" +
          (window.graph_notice ? json::quote(*window.graph_notice) : std::string("null")) + "}";
  return text;
}

CommandResult request_extension_sync_command(const Args& args) {
  const std::string& providers = args.text(0);
  const auto limit = static_cast<std::uint32_t>(args.unsigned_int(1));
  sync_state::request_sync(limit);
  std::string query = "close=1&sync=1";
  if (!providers.empty()) query += "&providers=" + platform::url_query_escape(providers);
  if (limit != 0) query += "&limit=" + std::to_string(limit);
  // a browser that cannot start is not an error
  (void)platform::open_url(platform::connect_page_url(query));
  return std::string(answer::NONE);
}

CommandResult stop_extension_sync_command(const Args&) {
  sync_state::stop_sync();
  (void)platform::open_url(platform::connect_page_url("close=1&stop=1"));
  return std::string(answer::NONE);
}

// A new random token: written to the token file, then into TokenState (which the ingest server
// shares), then the extension counts as not connected until it makes contact with it. The
// state's lock is held to the end, so the server's token check waits for the whole renewal.
CommandResult refresh_token_command(const Args& args) {
  auto& state = args.state<TokenState>(0);
  const std::string token = uuid_v4();
  if (auto written = write_token(token); !written) return std::unexpected(written.error());
  auto held = state.token->lock();
  if (!held) return std::unexpected(std::string(TOKEN_LOCK_ERROR));
  **held = token;
  sync_state::forget_contact();
  // a browser that cannot start is not an error
  (void)platform::open_in_browser_window(platform::connect_page_url("close=1"));
  return json::quote("Opened connection page");
}

// The application handle is not needed: the package's folder is found beside the program.
CommandResult extension_zip_command(const Args&) { return answer::text(server::extension_zip()); }

}  // namespace

const CommandTable& server_commands() {
  using K = CommandKind;
  static const CommandTable table = {
      {"cmd_extension_status", K::Sync, {}, extension_status_command},
      {"cmd_request_extension_sync",
       K::Inline,
       {param::text("providers"), param::u32("limit")},
       request_extension_sync_command},
      {"cmd_stop_extension_sync", K::Inline, {}, stop_extension_sync_command},
      {"cmd_refresh_token", K::Sync, {param::token("tokenState")}, refresh_token_command},
      {"cmd_extension_zip", K::Sync, {param::app("appHandle")}, extension_zip_command},
  };
  return table;
}

}  // namespace nusk
