/*
 * Runs the digest work on the calling thread: the automatic pass once, then pause and tick in turn
 * until `stop` fires. A pause sleeps on the clock, and WakeSignal merges `stop` and wake() into
 * one token so that either cuts it short. The loop's locals hold the rate-limit streak and the
 * cooldown deadline, during which rounds skip the tick. run_digest_workers binds these steps to
 * the index, the graph and the shared signal.
 */
#include "digest/loop.hpp"

#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "chat/provider.hpp"
#include "common/logging.hpp"
#include "common/time.hpp"
#include "digest/activity.hpp"
#include "digest/cards.hpp"
#include "digest/clock.hpp"
#include "digest/graph.hpp"

namespace nusk::digest {

void WakeSignal::wake() {
  // Held across request_stop() because `waiting_` points at a local of wait(), which cannot go
  // away before its guard takes this mutex.
  std::lock_guard lock(mutex_);
  if (waiting_) {
    waiting_->request_stop();
  } else {
    pending_ = true;
  }
}

void WakeSignal::wait(std::stop_token stop, const std::function<void(std::stop_token)>& wait) {
  std::stop_source ends;
  std::stop_callback on_stop(stop, [&ends] { ends.request_stop(); });
  struct Waiting {
    WakeSignal& signal;
    ~Waiting() {
      std::lock_guard lock(signal.mutex_);
      signal.waiting_ = nullptr;
    }
  };
  {
    std::lock_guard lock(mutex_);
    waiting_ = &ends;
    // Registering and taking the pending wake under one lock leaves no gap: a wake() comes before
    // it and is found here, or after it and finds `waiting_`.
    if (std::exchange(pending_, false)) ends.request_stop();
  }
  const Waiting waiting{*this};
  wait(ends.get_token());
}

WakeSignal& idle_summarizer_wake() {
  static WakeSignal signal;
  return signal;
}

void digest_background_loop(const LoopSteps& steps, const Clock& clock, std::stop_token stop) {
  if (stop.stop_requested()) return;
  auto log = logger("nusk_lib");
  const AutoPassResult startup = steps.auto_pass();
  if (startup.ran) {
    log->info("Digest startup promotion: {} items", startup.promoted);
  } else {
    log->info("Digest startup promotion: skipped (interval gate)");
  }

  auto tell = [&steps] {
    if (steps.changed) steps.changed();
  };
  // The pause between passes; false once `stop` fired.
  auto pause = [&] {
    if (!steps.wake) return clock.sleep(PASS_PAUSE, stop);
    // The sleep's own result is dropped, since a wake ends it too; only `stop` may end the loop.
    steps.wake->wait(stop, [&](std::stop_token ends) { clock.sleep(PASS_PAUSE, ends); });
    return !stop.stop_requested();
  };
  std::uint32_t streak = 0;
  bool cooling_down = false;
  Clock::Monotonic cooldown_until{};
  while (pause()) {
    if (cooling_down) {
      // A wake merely brings this check forward. With a third limited tick at 180 s the deadline
      // is 3780 s, and the rounds between go back to pause().
      if (clock.monotonic_now() < cooldown_until) continue;
      log->info("Idle summarizer: rate-limit cooldown elapsed, resuming");
      cooling_down = false;
      streak = 0;
      note_summary_pause(std::nullopt);
      tell();
    }
    auto counts = steps.tick();
    if (!counts) {
      log->warn("Idle summarizer tick failed: {}", counts.error());
      // Leaves the streak as it was, so limited, failed, limited, limited still reaches three.
      continue;
    }
    const auto& c = *counts;
    if (c.summarized || c.rate_limited || c.failed_other || c.skipped) tell();
    if (c.summarized == 0 && c.rate_limited > 0) {
      ++streak;
      log->warn("Idle summarizer: tick rate-limited ({} rl / {} other / {} skipped), streak {}/{}",
                c.rate_limited, c.failed_other, c.skipped, streak, RATE_LIMIT_STREAK);
      if (streak >= RATE_LIMIT_STREAK) {
        log->warn("Idle summarizer: pausing for {}s after {} consecutive rate-limited ticks",
                  RATE_LIMIT_COOLDOWN.count(), streak);
        cooling_down = true;
        cooldown_until = clock.monotonic_now() + RATE_LIMIT_COOLDOWN;
        // For display only; the deadline above decides when ticks resume.
        note_summary_pause(format_rfc3339_utc(clock.wall_now() + RATE_LIMIT_COOLDOWN));
        tell();
      }
    } else if (c.summarized > 0 || c.skipped > 0) {
      log->info("Idle summarizer: ok={} rl={} other={} skipped={}", c.summarized, c.rate_limited,
                c.failed_other, c.skipped);
      streak = 0;
    } else {
      streak = 0;  // nothing to do, or only other failures
    }
  }
}

void run_digest_workers(std::shared_ptr<IndexDb> db, std::shared_ptr<KgState> kg,
                        std::function<void()> changed, std::stop_token stop) {
  IdleContext context;
  context.stop = stop;
  context.db = db;
  context.graph = kg_state_source(std::move(kg));
  context.chat = &chat::default_chat_env();
  context.clock = &system_clock();
  // Made once, so successive ticks share it.
  context.settings = std::make_shared<SettingsMemory>();
  LoopSteps steps;
  steps.auto_pass = [db] { return run_digest_auto_pass(*db, system_clock()); };
  steps.tick = [context] { return idle_summarizer_tick(context); };
  steps.changed = std::move(changed);
  steps.wake = &idle_summarizer_wake();
  digest_background_loop(steps, system_clock(), stop);
}

}  // namespace nusk::digest
