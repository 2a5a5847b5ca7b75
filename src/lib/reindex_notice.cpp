#include "lib/reindex_notice.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <utility>

#include "common/logging.hpp"
#include "state/window_status.hpp"
#include "records/events.hpp"
#include "vault/reindex.hpp"

namespace nusk::lib {

namespace {

void send_reindexed(const NoticeEmitter& emit, bool ok) {
  emit(EVENT_VAULT_REINDEXED, ok ? R"({"ok":true})" : R"({"ok":false})");
}

}  // namespace

void ReindexNotice::finish(bool ok) {
  set_vault_reindexing(false);  // before the event: a page that asks after it hears the end
  NoticeEmitter emit;
  (void)state_.with([&](State& state) {
    state.ok = ok;
    emit = state.emit;
  });
  if (emit) send_reindexed(emit, ok);  // outside the lock: the emitter may take locks of its own
}

void ReindexNotice::attach(NoticeEmitter emit) {
  std::optional<bool> ok;
  (void)state_.with([&](State& state) {
    state.emit = emit;
    ok = state.ok;
  });
  if (ok) send_reindexed(emit, *ok);
}

void startup_reindex(IndexDb& db, ReindexNotice& notice) {
  auto done = reindex_vault(db);
  if (done) {
    logger("nusk_lib")->info("Startup reindex: {}", *done);
  } else {
    const std::string text = "Startup reindex failed: " + done.error();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  notice.finish(done.has_value());
}

}  // namespace nusk::lib
