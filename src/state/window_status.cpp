/*
 * Holds the process-wide status behind one mutex, taken by each function here, so readers on other
 * threads get a whole copy and never half of a change. The text that is to follow a running index
 * repair is kept beside the status, where the page cannot see it until the repair ends.
 */
#include "state/window_status.hpp"

#include <mutex>
#include <utility>

namespace nusk {

namespace {

std::mutex g_status_mutex;
WindowStatus g_status;                            // GUARDED_BY(g_status_mutex)
std::optional<std::string> g_index_notice_after;  // GUARDED_BY(g_status_mutex)

}  // namespace

WindowStatus window_status() {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}

void set_vault_reindexing(bool running) {
  std::lock_guard lock(g_status_mutex);
  g_status.vault_reindexing = running;
  if (running) g_status.vault_list_whole = false;
}

bool set_vault_list_whole() {
  std::lock_guard lock(g_status_mutex);
  // Test and write share one lock: a finding that comes after set_vault_reindexed changes nothing.
  if (!g_status.vault_reindexing) return false;
  g_status.vault_list_whole = true;
  return true;
}

void set_vault_reindexed(bool ok, std::size_t skipped) {
  std::lock_guard lock(g_status_mutex);
  g_status.vault_reindexing = false;
  g_status.vault_reindex_failed = !ok;
  g_status.vault_reindex_skipped = skipped;
}

void set_capture_error(std::optional<std::string> text) {
  std::lock_guard lock(g_status_mutex);
  g_status.capture_error = std::move(text);
}

void set_index_notice(std::optional<std::string> text) {
  std::lock_guard lock(g_status_mutex);
  g_status.index_notice = std::move(text);
  // A notice set directly drops the waiting text, so a later end_index_notice cannot overwrite it.
  g_index_notice_after.reset();
}

void begin_index_notice(std::string during, std::string after) {
  std::lock_guard lock(g_status_mutex);
  g_status.index_notice = std::move(during);
  g_index_notice_after = std::move(after);
}

void end_index_notice() {
  std::lock_guard lock(g_status_mutex);
  // Without a begun repair, or on a second call, the current notice stays.
  if (!g_index_notice_after) return;
  g_status.index_notice = std::move(*g_index_notice_after);
  g_index_notice_after.reset();
}

void set_graph_notice(std::optional<std::string> text) {
  std::lock_guard lock(g_status_mutex);
  g_status.graph_notice = std::move(text);
}

}  // namespace nusk
