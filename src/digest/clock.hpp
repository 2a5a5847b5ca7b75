// The clocks the digest workers, the digest commands and the project curator read and wait on:
// the wall clock (UTC), the monotonic clock and a sleep. The application uses system_clock();
// tests give a clock of their own, so that a pass, the loop's cooldown and the curator's waits
// run without real waiting.
#pragma once

#include <chrono>
#include <stop_token>

#include "common/time.hpp"

namespace nusk::digest {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual SysNanos wall_now() const = 0;
  virtual Monotonic monotonic_now() const = 0;
  // Waits `duration`; false when `stop` fired first (at once when it already had).
  virtual bool sleep(std::chrono::milliseconds duration, std::stop_token stop = {}) const = 0;
};

// The system's clocks and a real sleep that wakes early when `stop` fires. Thread-safe.
const Clock& system_clock();

}  // namespace nusk::digest
