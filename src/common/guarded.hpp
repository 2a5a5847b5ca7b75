// Guarded<T>: a value behind its own mutex that becomes poisoned when an exception leaves a
// locked section, like a holder that failed half-way through an update. Once poisoned, every
// later lock() reports POISONED_LOCK_CAUSE, so callers answer e.g. "Lock error: " + cause.
//
//   Guarded<std::string> token{"abc"};
//   auto guard = token.lock();
//   if (!guard) return std::unexpected("Token lock error");
//   **guard = "new";            // the mutex is held until `guard` goes
//
//   auto size = token.with([](std::string& t) { return t.size(); });  // expected<size_t, ...>
//
// `Mutex` is std::mutex unless a state needs its lockers served in turn (FairMutex).
#pragma once

#include <atomic>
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
  // Holds the mutex for its lifetime; poisons the Guarded if it is destroyed by an exception
  // that started while it was held.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<Mutex> lock_;
    int exceptions_;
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

  // Runs `f(value)` under the mutex. An exception from `f` poisons the Guarded and propagates.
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
  // Accepts the content as it is and makes the mutex usable again.
  void clear_poison() { poisoned_.store(false); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_ GUARDED_BY(mutex_){};
};

}  // namespace nusk
