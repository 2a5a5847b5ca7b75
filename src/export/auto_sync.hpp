// The automatic Obsidian export: a few seconds after the last of a burst of vault writes, the
// vault is exported to the configured Obsidian vault (obsidian_vault_path set and not blank,
// obsidian_auto_sync not false; an absent obsidian_auto_sync counts as on).
//
// Each write calls schedule(), which only stores the time of the write and, when no sync
// thread exists, starts one. At most one sync thread exists at a time: it wakes every second,
// exports once 5000 ms have passed since the latest write, and ends, or waits again for a write
// that came in meanwhile. A write is never left without a following export: the thread clears
// the pending flag before it looks at the time again, and schedule() stores the time before it
// tries the flag. A thread that cannot be started leaves the flag clear (and says so in the
// log), so the next write tries again. An export that fails or throws is logged and ends only
// that export: the thread clears the flag on every path, so the sync stays on for the session.
//
// The clock, the export and the starting of the thread are seams for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "records/vault.hpp"

namespace nusk {

class TimeSource;

inline constexpr std::int64_t AUTO_SYNC_QUIET_MS = 5000;

struct AutoSyncSeams {
  TimeSource* clock = nullptr;  // the system clock when none
  std::function<std::expected<ObsidianExportResult, std::string>(const std::string& path)>
      run_export;  // export_to_obsidian when none
  std::function<std::expected<void, std::string>(std::function<void()> body)>
      start_thread;  // a detached thread when none
};

class ObsidianAutoSync {
 public:
  explicit ObsidianAutoSync(AutoSyncSeams seams = {});

  // After a vault write: reads config.toml (a failure ends the call), and when the sync is on
  // records the write and makes sure a sync thread runs. Never waits, never fails visibly.
  void schedule();

  // True while a sync thread exists (waiting or exporting).
  bool pending() const;

 private:
  struct Shared;
  static void worker(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;  // the thread holds it too
};

// The process's automatic sync, over the real clock, export and threads.
ObsidianAutoSync& obsidian_auto_sync();

// obsidian_auto_sync().schedule(): what the vault writer calls after each file it writes.
void schedule_obsidian_auto_sync();

}  // namespace nusk
