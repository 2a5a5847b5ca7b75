// What the window learns of the backend beside the extension's own status, when its page asks
// (cmd_extension_status): whether the start-up re-index still runs, so that a partial list says
// so, how it ended, and why capture from the browser extension stopped, if it did. Process-wide,
// like the extension's sync state; start-up sets it, the window's commands read it. The events that
// tell of later changes ("vault_reindexed", "ingest_server_failed", "index_notice") leave after the
// change is set here, so a page that asked first and listens after never keeps a state that has
// passed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nusk {

struct WindowStatus {
  bool vault_reindexing = false;
  // The running re-index's index was found to hold what the vault's files hold before its end
  // (index_matches_vault): the list and search are whole while it still runs. Cleared when a
  // re-index begins, kept as it was at the end.
  bool vault_list_whole = false;
  // How the start-up re-index ended: it failed as a whole (the list may lack conversations), or
  // this many readable files could not be indexed.
  bool vault_reindex_failed = false;
  std::size_t vault_reindex_skipped = 0;
  std::optional<std::string> capture_error;  // the server's one line on standard error
  // What is being done or was done about a damaged index.db (moved aside and filled anew, or its
  // search table made anew); none while the index was sound.
  std::optional<std::string> index_notice;
  // What was done about a damaged kg.db (what was carried into a new graph, what was lost,
  // where the damaged copy lies), once it happened; none while the graph was sound.
  std::optional<std::string> graph_notice;
};

WindowStatus window_status();
void set_vault_reindexing(bool running);  // true: vault_list_whole cleared
// The list is whole while the re-index still runs; false, changing nothing, when no re-index runs.
bool set_vault_list_whole();
// The re-index's end: vault_reindexing cleared and its outcome set.
void set_vault_reindexed(bool ok, std::size_t skipped);
void set_capture_error(std::optional<std::string> text);  // none: capture runs
void set_index_notice(std::optional<std::string> text);
void set_graph_notice(std::optional<std::string> text);
// A repair of the index begins: the notice says `during` until end_index_notice() makes it `after`
// (what was done, said in the past).
void begin_index_notice(std::string during, std::string after);
void end_index_notice();

}  // namespace nusk
