#include "lib/reindex_notice.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "common/logging.hpp"
#include "lib/index_repair.hpp"
#include "records/events.hpp"
#include "state/window_status.hpp"
#include "vault/reindex.hpp"

namespace nusk::lib {

namespace {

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

void startup_reindex(IndexDb& db, ReindexNotice& notice) {
  // A repair that damage met meanwhile starts after this run, on what it made.
  std::lock_guard repairs(index_repair_mutex());
  check_index_at_start(db);
  auto done = reindex_vault_report(db);
  if (done) {
    logger("nusk_lib")->info("Startup reindex: {}", reindex_text(*done));
  } else {
    const std::string text = "Startup reindex failed: " + done.error();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  notice.finish(done.has_value(), done ? done->skipped.size() : 0);
}

}  // namespace nusk::lib
