/*
 * Exports to the Obsidian vault once writes have been quiet for a while. schedule notes the time
 * of a write and starts a background thread unless one is already pending; that thread polls until
 * the quiet period has passed, exports, and goes round again if a newer write came in. The two
 * sides share just the time of the last write and the pending flag, and the order in which they
 * touch them keeps writes from being missed.
 */
#include "export/auto_sync.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>

#include "common/logging.hpp"
#include "common/thread.hpp"
#include "common/time_source.hpp"
#include "common/utf8.hpp"
#include "config/settings.hpp"
#include "export/obsidian.hpp"

namespace nusk {

namespace {

// The configured Obsidian vault when the automatic sync is on.
std::optional<std::string> sync_target(const AppConfig& config) {
  if (!config.obsidian_vault_path || config.obsidian_auto_sync == false) return std::nullopt;
  const std::string& path = *config.obsidian_vault_path;
  // A path of nothing but whitespace counts as no vault.
  if (trim_unicode_whitespace(path).empty()) return std::nullopt;
  return path;  // untrimmed, as configured
}

std::uint64_t wall_ms(const TimeSource& clock) {
  const std::int64_t now = clock.wall_millis();
  // A negative time cast to unsigned would become a huge value that the worker takes for a write
  // far in the future, so it is stored as 0.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

// Owned jointly by the ObsidianAutoSync and its worker, so a detached thread can keep using it
// after the object is gone.
struct ObsidianAutoSync::Shared {
  AutoSyncSeams seams;
  std::atomic<std::uint64_t> last_write_ms{0};
  std::atomic<bool> pending{false};
};

ObsidianAutoSync::ObsidianAutoSync(AutoSyncSeams seams) : shared_(std::make_shared<Shared>()) {
  // Seams left empty get the real clock, export and thread, so a caller may replace just some of
  // them.
  if (!seams.clock) seams.clock = &system_time();
  if (!seams.run_export) seams.run_export = export_to_obsidian;
  if (!seams.start_thread) {
    seams.start_thread = [](std::function<void()> body) {
      return spawn_detached(std::move(body), DEFAULT_STACK_SIZE, "obsidian-sync");
    };
  }
  shared_->seams = std::move(seams);
}

bool ObsidianAutoSync::pending() const { return shared_->pending.load(); }

void ObsidianAutoSync::schedule() {
  auto config = load_config();
  if (!config || !sync_target(*config)) return;
  // Must come before the flag is tried: the worker clears the flag and then rereads this time, so
  // either it sees the new write or this call finds the flag clear and starts a thread.
  shared_->last_write_ms.store(wall_ms(*shared_->seams.clock));
  bool idle = false;
  if (!shared_->pending.compare_exchange_strong(idle, true)) return;  // the thread sees the time
  auto shared = shared_;
  if (auto started = shared_->seams.start_thread([shared] { worker(shared); }); !started) {
    // Without this the flag would stay set with no thread behind it, and later calls would never
    // start one.
    shared_->pending.store(false);
    logger("nusk_lib::export")
        ->warn("Auto Obsidian sync could not start a thread: {}", started.error());
  }
}

namespace {

// One export to the configured target, if the sync is still on. A failure, or an export that
// throws, is logged and ends only this export: the thread goes on and clears its flag.
void export_once(const AutoSyncSeams& seams) {
  auto log = logger("nusk_lib::export");
  try {
    // Loaded again because the settings may have changed during the wait; turning the sync off in
    // the meantime cancels the export.
    auto config = load_config();
    const AppConfig settings = config ? *config : app_config_default();
    auto target = sync_target(settings);
    if (!target) return;
    auto exported = seams.run_export(*target);
    if (exported) {
      log->info("Auto Obsidian sync: copied {} / skipped {} ({}ms)", exported->files_copied,
                exported->files_skipped, exported->duration_ms);
      if (exported->files_kept > 0) {
        log->info("Auto Obsidian sync kept {} copies edited in Obsidian", exported->files_kept);
      }
    } else {
      log->warn("Auto Obsidian sync failed: {}", exported.error());
    }
  } catch (const std::exception& error) {
    log->warn("Auto Obsidian sync failed: {}", error.what());
  } catch (...) {
    log->warn("Auto Obsidian sync failed: unknown error");
  }
}

}  // namespace

void ObsidianAutoSync::worker(const std::shared_ptr<Shared>& shared) {
  TimeSource& clock = *shared->seams.clock;
  for (;;) {
    clock.sleep_for(std::chrono::seconds(1));
    const std::uint64_t seen = shared->last_write_ms.load();
    const std::int64_t now = clock.wall_millis();
    if (now < 0) continue;
    const auto now_ms = static_cast<std::uint64_t>(now);
    // The first test handles a clock set back: with seen 5000 and now 4000 the unsigned difference
    // would wrap to a huge number and pass for a long quiet time.
    if (now_ms < seen || now_ms - seen < static_cast<std::uint64_t>(AUTO_SYNC_QUIET_MS)) continue;

    export_once(shared->seams);
    // Cleared before the time is read again; the other way round, a write between the two steps
    // would find the flag set and be left to a thread about to end.
    shared->pending.store(false);
    // With seen 1000, a write at 1500 during the export makes the loop go on.
    if (seen >= shared->last_write_ms.load()) return;  // no newer write
    bool idle = false;
    // schedule may have set the flag since it was cleared and started its own thread; leaving here
    // keeps a single worker.
    if (!shared->pending.compare_exchange_strong(idle, true)) return;  // a new thread took it
  }
}

ObsidianAutoSync& obsidian_auto_sync() {
  // Built on first use, and C++ makes that safe when several threads call at once.
  static ObsidianAutoSync sync;
  return sync;
}

void schedule_obsidian_auto_sync() { obsidian_auto_sync().schedule(); }

}  // namespace nusk
