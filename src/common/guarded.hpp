// Guarded<T>: a value behind its own mutex.
//
//   Guarded<std::string> token{"abc"};
//   auto guard = token.lock();
//   if (!guard) return std::unexpected("Token lock error");
//   **guard = "new";            // the mutex is held until `guard` goes
//
//   auto size = token.with([](std::string& t) { return t.size(); });  // expected<size_t, ...>
//
// An exception that leaves a locked section leaves the lock usable: a section reads the content
// or changes it in whole steps (one assignment, one container operation, a transaction that
// rolls back with its owner), so a throw leaves the content as before the step or after it,
// never half-changed. A section that must change the content in several steps that stand or
// fall together opens a Change for them (guard.changing()); an exception that leaves while one
// is open poisons the Guarded, and every later lock() reports POISONED_LOCK_CAUSE, so callers
// answer e.g. "Lock error: " + cause.
//
// `Mutex` is std::mutex unless a state needs its lockers served in turn (FairMutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "common/annotations.hpp"

namespace nusk {

inline constexpr const char* POISONED_LOCK_CAUSE = "poisoned lock: another task failed inside";

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  // Marks a change made of several steps, for its lifetime: an exception that leaves while it
  // is open poisons the Guarded.
  class Guard;
  class Change {
   public:
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    ~Change() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }

   private:
    friend class Guard;
    explicit Change(Guarded& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  // Holds the mutex for its lifetime.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)) {}
    Guard& operator=(Guard&&) = delete;
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Opens a change of several steps (see the top of this file); keep it while they run.
    [[nodiscard]] Change changing() const { return Change(*owner_); }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_) {}
    Guarded* owner_;
    std::unique_lock<Mutex> lock_;
  };

  Guarded() = default;
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the mutex; the error is the poisoned-lock cause (the mutex is then released).
  std::expected<Guard, std::string> lock() {
    Guard guard(*this);
    if (poisoned_.load()) return std::unexpected(std::string(POISONED_LOCK_CAUSE));
    return guard;
  }

  // Runs `f(value)` under the mutex. An exception from `f` propagates (and poisons only through
  // a Change that `f` opened; see the top of this file).
  template <typename F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
    auto guard = lock();
    if (!guard) return std::unexpected(guard.error());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(**guard);
      return {};
    } else {
      return std::forward<F>(f)(**guard);
    }
  }

  bool is_poisoned() const { return poisoned_.load(); }
  // The lockers queued behind the holder; only for a mutex that counts them (FairMutex).
  std::uint64_t waiting() const { return mutex_.waiting(); }
  // Accepts the content as it is and makes the mutex usable again.
  void clear_poison() { poisoned_.store(false); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_ GUARDED_BY(mutex_){};
};

}  // namespace nusk
