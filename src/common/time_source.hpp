// The clock that waiting code reads and sleeps on, so that tests can drive time: the wall
// clock in milliseconds since the Unix epoch, a monotonic clock, and sleeping.
//
// system_time() is the real one. ManualTime is the tests': its time moves only when the test
// advances it (or, in auto mode, when a sleeper sleeps), and a sleep ends once the clock has
// reached its deadline. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace nusk {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Milliseconds since the Unix epoch; negative when the clock reads before it.
  virtual std::int64_t wall_millis() const = 0;
  // A monotonic time, for measuring elapsed time.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The system's clocks and a real sleep.
TimeSource& system_time();

class ManualTime : public TimeSource {
 public:
  // `auto_advance`: a sleep moves the clock on by its duration and returns at once, so a wait
  // of seconds takes no real time. Otherwise a sleep blocks until advance() passes its end.
  explicit ManualTime(std::int64_t wall_millis = 1'700'000'000'000, bool auto_advance = false)
      : wall_(wall_millis), auto_advance_(auto_advance) {}

  std::int64_t wall_millis() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  void sleep_for(std::chrono::milliseconds duration) override;

  // Moves both clocks on and wakes the sleepers whose end has come.
  void advance(std::chrono::milliseconds duration);
  // The number of sleeps begun so far, and a wait until it reaches `count`: a test that
  // advanced the clock waits for the next sleep to know that the sleeper went round once.
  std::size_t sleeps_begun() const;
  void wait_for_sleeps(std::size_t count);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t wall_;            // GUARDED_BY(mutex_)
  std::int64_t elapsed_ms_ = 0;  // GUARDED_BY(mutex_)
  std::size_t sleeps_ = 0;       // GUARDED_BY(mutex_)
  bool auto_advance_;
};

}  // namespace nusk
