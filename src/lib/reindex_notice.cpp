#include "lib/reindex_notice.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/logging.hpp"
#include "config/paths.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "json/writer.hpp"
#include "lib/index_repair.hpp"
#include "records/events.hpp"
#include "state/window_status.hpp"
#include "vault/index_match.hpp"
#include "vault/maintenance.hpp"
#include "vault/reindex.hpp"
#include "vault/save.hpp"

namespace nusk::lib {

namespace {

// Conversations a start-up re-index wrote after which the search index is merged.
constexpr std::size_t REINDEX_MERGE_AFTER_WRITES = 100;

void send_reindexed(const NoticeEmitter& emit, bool ok, std::size_t skipped) {
  emit(EVENT_VAULT_REINDEXED, std::string(ok ? R"({"ok":true)" : R"({"ok":false)") +
                                  ",\"skipped\":" + std::to_string(skipped) + "}");
}

}  // namespace

void ReindexNotice::finish(bool ok, std::size_t skipped) {
  set_vault_reindexed(ok, skipped);  // before the event: a page that asks after it hears the end
  NoticeEmitter emit;
  (void)state_.with([&](State& state) {
    state.outcome = Outcome{ok, skipped};
    emit = state.emit;
  });
  // outside the lock: the emitter may take locks of its own
  if (emit) send_reindexed(emit, ok, skipped);
}

void ReindexNotice::attach(NoticeEmitter emit) {
  std::optional<Outcome> outcome;
  (void)state_.with([&](State& state) {
    state.emit = emit;
    outcome = state.outcome;
  });
  if (outcome) send_reindexed(emit, outcome->ok, outcome->skipped);
}

void ReindexNotice::tell_index_notice() {
  NoticeEmitter emit;
  (void)state_.with([&](State& state) { emit = state.emit; });
  if (!emit) return;
  const auto text = window_status().index_notice;
  emit(EVENT_INDEX_NOTICE,
       std::string("{\"notice\":") + (text ? json::quote(*text) : "null") + "}");
}

void ReindexNotice::tell_reindexing() {
  NoticeEmitter emit;
  (void)state_.with([&](State& state) { emit = state.emit; });
  if (!emit) return;
  emit(EVENT_VAULT_REINDEXING,
       std::string(window_status().vault_list_whole ? R"({"whole":true})" : R"({"whole":false})"));
}

void startup_reindex(IndexDb& db, ReindexNotice& notice) {
  // A repair that damage met meanwhile starts after this run, on what it made.
  std::lock_guard repairs(index_repair_mutex());
  // The check reads a copy of the file beside the re-index, so neither waits for the other and
  // captures wait for neither. The window hears the end once the run ends, the list and search
  // whole, without waiting for a check still running; a file the check had to replace is filled
  // again and its end told anew.
  bool replaced = false;
  std::atomic<bool> checked{false};
  // The files of captures the index could not take, given back for the run after a replacement.
  const auto unindexed = db.unindexed_files();
  std::thread check([&] {
    replaced = check_index_at_start(db, &notice);
    // A sound index over a vault unchanged since the last run holds the whole list and search
    // from the start: the window need not wait for the run to have read every file again.
    // Captures the index could not take are not in it yet. A run that has ended told the window
    // so already, and the vault is not looked at again.
    if (auto vault = vault_dir(); !replaced && vault && unindexed.empty() && !db.has_unindexed() &&
                                  window_status().vault_reindexing &&
                                  index_matches_vault(db, *vault) && set_vault_list_whole()) {
      logger("nusk_lib")->info("The index holds the vault's files as they are: the list is whole");
      notice.tell_reindexing();
    }
    checked = true;
  });
  auto refill = [&] {
    for (const auto& [id, path] : unindexed) db.keep_unindexed(id, path);
    return reindex_vault_report(db);
  };
  auto finish = [&](const std::expected<ReindexReport, std::string>& done) {
    if (done) {
      logger("nusk_lib")->info("Startup reindex: {}", reindex_text(*done));
    } else {
      const std::string text = "Startup reindex failed: " + done.error();
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
    }
    // Captures that the index could not take meanwhile.
    if (auto vault = vault_dir(); vault && db.has_unindexed()) {
      (void)index_unindexed_captures(db, *vault);
    }
    end_index_notice();  // a new index being filled: now filled
    notice.finish(done.has_value(), done ? done->skipped.size() : 0);
  };
  auto done = reindex_vault_report(db);
  if (checked.load()) {
    check.join();
    if (replaced) done = refill();
    finish(done);
  } else {
    finish(done);
    check.join();
    if (replaced) {
      set_vault_reindexing(true);
      notice.tell_reindexing();
      done = refill();
      finish(done);
    }
  }
  // The vault's sizes measured now, so that the settings page finds them kept.
  (void)vault_storage_stats();
  // A run that wrote many conversations left the full-text index in many segments: merged now,
  // after the window heard the end, in steps that let captures and searches in between.
  if (done && done->written >= REINDEX_MERGE_AFTER_WRITES) {
    if (auto merged = merge_search_index(db); !merged) {
      logger("nusk_lib")->warn("Startup reindex: {}", merged.error());
    }
  }
}

}  // namespace nusk::lib
