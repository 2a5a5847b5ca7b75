// What the window learns of the backend beside the extension's own status, when its page asks
// (cmd_extension_status): whether the start-up re-index still runs, so that a partial list says
// so, and why capture from the browser extension stopped, if it did. Process-wide, like the
// extension's sync state; start-up sets it, the window's commands read it. The events that tell
// of later changes ("vault_reindexed", "ingest_server_failed") leave after the change is set
// here, so a page that asked first and listens after never keeps a state that has passed.
#pragma once

#include <optional>
#include <string>

namespace nusk {

struct WindowStatus {
  bool vault_reindexing = false;
  std::optional<std::string> capture_error;  // the server's one line on standard error
};

WindowStatus window_status();
void set_vault_reindexing(bool running);
void set_capture_error(std::optional<std::string> text);  // none: capture runs

}  // namespace nusk
