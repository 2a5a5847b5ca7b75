// FairMutex: a mutex that admits its lockers in the order they asked (a ticket lock). A thread
// that releases it and at once locks it again queues behind every thread already waiting, so a
// long loop of short locked steps cannot shut the others out, as it can with std::mutex.
// Lockable (lock, try_lock, unlock); not recursive; unlocked by the thread that holds it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nusk {

class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  // Takes the mutex only when nobody holds it or waits for it.
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }
  // The number of lockers queued behind the one whose turn it is: a holder that sees one ends
  // its step early.
  std::uint64_t waiting() const {
    std::lock_guard guard(mutex_);
    return next_ == serving_ ? 0 : next_ - serving_ - 1;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // the ticket the next locker draws
  std::uint64_t serving_ = 0;  // the ticket that holds (or may take) the mutex
};

}  // namespace nusk
