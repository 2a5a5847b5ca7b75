/*
 * Offers waiting code the system's clocks or a clock moved by hand. The hand-moved one keeps its
 * wall time, elapsed time and sleep count under one mutex, and a single condition variable
 * announces both that time moved and that a sleep began. A test can thus alternate wait_for_sleeps
 * and advance while another thread blocks in sleep_for.
 */
#include "common/time_source.hpp"

#include <thread>

namespace nusk {

namespace {

class SystemTime final : public TimeSource {
 public:
  std::int64_t wall_millis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

TimeSource& system_time() {
  static SystemTime clock;
  return clock;
}

std::int64_t ManualTime::wall_millis() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualTime::monotonic() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_ms_));
}

void ManualTime::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  if (auto_advance_) {
    ++sleeps_;
    wall_ += duration.count();
    elapsed_ms_ += duration.count();
    changed_.notify_all();
    return;
  }
  // The end is fixed under the lock before the sleep is counted, so a test that sees the new count
  // can advance at once without the sleeper missing it. With 500 ms elapsed, a sleep of 200 ends
  // at 700: advancing by 150 leaves it blocked.
  const std::int64_t end = elapsed_ms_ + duration.count();
  ++sleeps_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ms_ >= end; });
}

void ManualTime::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  wall_ += duration.count();
  elapsed_ms_ += duration.count();
  changed_.notify_all();
}

std::size_t ManualTime::sleeps_begun() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void ManualTime::wait_for_sleeps(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleeps_ >= count; });
}

}  // namespace nusk
