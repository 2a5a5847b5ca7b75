// The digest workers' one task: the automatic digest pass once, then an idle-summarizer pass 60
// seconds after the previous one ended (or sooner when its wake signal fires), for ever. Three
// passes in a row that had rate-limit failures and no success pause the passes for 3600 seconds on
// the monotonic clock (a change of the wall clock neither shortens nor stretches the pause). Passes
// never overlap; a failing pass is logged and never ends the loop. Logs under nusk_lib.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/annotations.hpp"
#include "digest/idle.hpp"

namespace nusk {
class IndexDb;
struct KgState;
}  // namespace nusk

namespace nusk::digest {

class Clock;

// The automatic digest pass's answer: whether it ran, and how many items it promoted.
struct AutoPassResult {
  bool ran = false;
  std::uint64_t promoted = 0;
};

// Ends the loop's pause between two passes early. A wake while no pause is in progress (during
// a pass) ends the next pause at once, so none is lost; several wakes before a pause end that
// one pause only. Thread-safe; one loop waits on a signal at a time.
class WakeSignal {
 public:
  void wake();
  // Runs `wait` with a token that fires when `stop` does or wake() is called (at once when a
  // wake came since the last wait).
  void wait(std::stop_token stop, const std::function<void(std::stop_token)>& wait);

 private:
  std::mutex mutex_;
  std::stop_source* waiting_ GUARDED_BY(mutex_) = nullptr;
  bool pending_ GUARDED_BY(mutex_) = false;
};

// The signal of the application's loop (run_digest_workers): a save of the settings wakes it,
// so that conversations waiting for a key are tried again at once.
WakeSignal& idle_summarizer_wake();

// What the loop runs: the automatic pass and one idle-summarizer pass; `changed` (may be
// empty) is called after a pass that wrote digest rows, and when a rate-limit pause begins or
// ends, so that the window can show the new cards and state.
// `wake` (may be null; must outlive the loop) ends a pause early.
struct LoopSteps {
  std::function<AutoPassResult()> auto_pass;
  std::function<std::expected<IdleTickCounts, std::string>()> tick;
  std::function<void()> changed;
  WakeSignal* wake = nullptr;
};

// The event the window hears when the summarizer wrote digest rows or its pause changed.
inline constexpr const char* EVENT_DIGEST_UPDATED = "digest_updated";

inline constexpr std::uint32_t RATE_LIMIT_STREAK = 3;
inline constexpr std::chrono::seconds PASS_PAUSE{60};
inline constexpr std::chrono::seconds RATE_LIMIT_COOLDOWN{3600};

// Runs until `stop` fires: at once when it fires during a pause, after the conversation being
// judged when it fires during a pass. A wake during a rate-limit pause runs no pass before the
// pause's end.
void digest_background_loop(const LoopSteps& steps, const Clock& clock, std::stop_token stop = {});

// The application's loop over the index and whatever KgState holds at each graph call, with
// the system clock and the default provider addresses, woken by idle_summarizer_wake(), until
// `stop` fires; `changed` as in LoopSteps.
void run_digest_workers(std::shared_ptr<IndexDb> db, std::shared_ptr<KgState> kg,
                        std::function<void()> changed, std::stop_token stop);

}  // namespace nusk::digest
