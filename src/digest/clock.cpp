/*
 * Wraps the standard system and steady clocks in one stateless process-wide object and builds an
 * interruptible sleep from a local condition variable.
 */
#include "digest/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace nusk::digest {
namespace {

class SystemClock final : public Clock {
 public:
  SysNanos wall_now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  Monotonic monotonic_now() const override { return std::chrono::steady_clock::now(); }
  bool sleep(std::chrono::milliseconds duration, std::stop_token stop) const override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so a spurious wakeup goes back to waiting; just the
    // timeout or a stop request ends it.
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace nusk::digest
