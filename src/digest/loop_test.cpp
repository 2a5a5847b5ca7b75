#include "digest/loop.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/logging.hpp"
#include "common/time.hpp"
#include "digest/activity.hpp"
#include "digest/clock.hpp"
#include "digest/testing.hpp"

namespace nusk::digest {
namespace {

using Tick = std::expected<IdleTickCounts, std::string>;

// What the loop logs under nusk_lib, message text only.
class LoopLog {
 public:
  LoopLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    init_logging_with("nusk_lib=info");
    sink_->set_pattern("%v");
    logger("nusk_lib")->sinks().push_back(sink_);
  }
  ~LoopLog() {
    auto& sinks = logger("nusk_lib")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    init_logging_with("");
  }
  std::vector<std::string> lines() {
    auto lines = sink_->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

struct LoopRun {
  std::vector<long long> tick_at;  // monotonic seconds since the start, one per pass
  std::vector<std::string> log;
  // At each call of `changed`: the monotonic seconds and the pause's end as the status shows it.
  std::vector<std::pair<long long, std::optional<std::string>>> told;
};

// Runs the loop over `ticks` (then stops); `jump` moves the wall clock at every sleep.
LoopRun run_loop(std::vector<Tick> ticks, AutoPassResult startup = {true, 2},
                 std::chrono::seconds jump = std::chrono::seconds(0)) {
  LoopLog log;
  testing::FakeClock clock;
  const auto start = clock.monotonic_now();
  clock.on_sleep = [&] { clock.jump_wall(jump); };
  std::stop_source stop;
  LoopRun run;
  std::size_t next = 0;
  LoopSteps steps;
  steps.auto_pass = [&] { return startup; };
  steps.tick = [&]() -> Tick {
    run.tick_at.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - start).count());
    Tick tick = ticks[next++];
    if (next == ticks.size()) stop.request_stop();
    return tick;
  };
  steps.changed = [&] {
    run.told.emplace_back(
        std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - start).count(),
        summarizer_activity().paused_until);
  };
  reset_summarizer_activity();
  digest_background_loop(steps, clock, stop.get_token());
  run.log = log.lines();
  return run;
}

const IdleTickCounts RL{0, 1, 0, 0};
const IdleTickCounts OTHER{0, 0, 1, 0};
const IdleTickCounts ZERO{};

TEST(DigestLoop, StartupLines) {
  EXPECT_EQ(run_loop({ZERO}, {true, 2}).log.front(), "Digest startup promotion: 2 items");
  EXPECT_EQ(run_loop({ZERO}, {false, 0}).log.front(),
            "Digest startup promotion: skipped (interval gate)");
}

// The program stops the loop when its window's event loop ends; a loop that starts after that
// runs nothing.
TEST(DigestLoop, AStopBeforeTheStartRunsNothing) {
  testing::FakeClock clock;
  std::stop_source stop;
  stop.request_stop();
  int steps_run = 0;
  LoopSteps steps;
  steps.auto_pass = [&] { return ++steps_run, AutoPassResult{}; };
  steps.tick = [&]() -> Tick { return ++steps_run, ZERO; };
  digest_background_loop(steps, clock, stop.get_token());
  EXPECT_EQ(steps_run, 0);
}

TEST(DigestLoop, ThreeRateLimitedPassesPauseForAnHourOnTheMonotonicClock) {
  for (auto jump :
       {std::chrono::seconds(0), std::chrono::seconds(-36'000), std::chrono::seconds(36'000)}) {
    const LoopRun run = run_loop({RL, RL, RL, RL}, {true, 0}, jump);
    EXPECT_EQ(run.tick_at, (std::vector<long long>{60, 120, 180, 3780})) << jump.count();
    EXPECT_EQ(run.log,
              (std::vector<std::string>{
                  "Digest startup promotion: 0 items",
                  "Idle summarizer: tick rate-limited (1 rl / 0 other / 0 skipped), streak 1/3",
                  "Idle summarizer: tick rate-limited (1 rl / 0 other / 0 skipped), streak 2/3",
                  "Idle summarizer: tick rate-limited (1 rl / 0 other / 0 skipped), streak 3/3",
                  "Idle summarizer: pausing for 3600s after 3 consecutive rate-limited ticks",
                  "Idle summarizer: rate-limit cooldown elapsed, resuming",
                  "Idle summarizer: tick rate-limited (1 rl / 0 other / 0 skipped), streak 1/3",
              }));
  }
}

// The window hears of every pass that wrote digest rows and of the pause's start and end; the
// status shows the pause's end on the wall clock while it holds.
TEST(DigestLoop, TellsTheWindowOfWritesAndOfThePause) {
  testing::FakeClock clock;
  const std::string pause_end = format_rfc3339_utc(clock.wall_now() + std::chrono::seconds(3900));
  const LoopRun run = run_loop({RL, ZERO, RL, RL, RL, OTHER});
  using Told = std::vector<std::pair<long long, std::optional<std::string>>>;
  EXPECT_EQ(run.told, (Told{{60, std::nullopt},
                            {180, std::nullopt},
                            {240, std::nullopt},
                            {300, std::nullopt},
                            {300, pause_end},
                            {3900, std::nullopt},
                            {3900, std::nullopt}}));
}

// Which passes run, for sequences that must and must not reach the cooldown.
TEST(DigestLoop, WhatCountsTowardsTheStreak) {
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    std::vector<long long> tick_at;
  };
  const Tick failed = std::unexpected(std::string("Query error: locked"));
  const Case cases[] = {
      {"a failing pass is neutral", {RL, failed, RL, RL, ZERO}, {60, 120, 180, 240, 3840}},
      {"an empty pass resets", {RL, RL, ZERO, RL, RL, ZERO}, {60, 120, 180, 240, 300, 360}},
      {"other failures reset", {RL, RL, OTHER, RL, RL, ZERO}, {60, 120, 180, 240, 300, 360}},
      {"a success resets",
       {RL, RL, IdleTickCounts{1, 2, 0, 0}, RL, RL, ZERO},
       {60, 120, 180, 240, 300, 360}},
      {"skips alone reset",
       {RL, RL, IdleTickCounts{0, 0, 0, 1}, RL, RL, ZERO},
       {60, 120, 180, 240, 300, 360}},
      {"skips beside rate limits count",
       {RL, RL, IdleTickCounts{0, 3, 0, 1}, RL, RL, ZERO},
       {60, 120, 180, 3780, 3840, 3900}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_loop(c.ticks).tick_at, c.tick_at) << c.name;

  const LoopRun mixed = run_loop({IdleTickCounts{1, 2, 0, 0}, failed, OTHER, ZERO});
  EXPECT_EQ(mixed.log, (std::vector<std::string>{
                           "Digest startup promotion: 2 items",
                           "Idle summarizer: ok=1 rl=2 other=0 skipped=0",
                           "Idle summarizer tick failed: Query error: locked",
                       }));
}

// On the system clock, on a thread of its own: a wake ends the minute's pause at once, and a
// wake that comes during a pass ends the pause after it. The bound only spares a loaded machine;
// without the wake the first pass would come after a minute.
TEST(DigestLoop, AWakeEndsThePauseAndIsNotLostDuringAPass) {
  WakeSignal wake;
  std::mutex mutex;
  std::condition_variable moved;
  bool started = false;
  int ticks = 0;
  LoopSteps steps;
  steps.wake = &wake;
  steps.auto_pass = [&] {
    std::lock_guard lock(mutex);
    started = true;
    moved.notify_all();
    return AutoPassResult{};
  };
  steps.tick = [&]() -> Tick {
    std::lock_guard lock(mutex);
    if (++ticks == 1) wake.wake();
    moved.notify_all();
    return ZERO;
  };
  auto reached = [&](const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return moved.wait_for(lock, std::chrono::seconds(30), condition);
  };
  std::stop_source stop;
  std::thread loop([&] { digest_background_loop(steps, system_clock(), stop.get_token()); });
  EXPECT_TRUE(reached([&] { return started; }));
  wake.wake();
  EXPECT_TRUE(reached([&] { return ticks >= 2; }));
  stop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace nusk::digest
