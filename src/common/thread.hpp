// Starting a thread with a chosen stack size (and, optionally, a name), which std::thread
// cannot do. An exception that escapes the body is logged under "nusk_lib" and ends only that
// thread, not the process.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace nusk {

inline constexpr std::size_t DEFAULT_STACK_SIZE = 0;  // the system's default

class Thread {
 public:
  // Starts `body` on a new thread with `stack_size` bytes of stack (0: the default). The name
  // (at most 15 bytes are kept) shows in debuggers. Fails with the system's reason.
  static std::expected<Thread, std::string> start(std::function<void()> body,
                                                  std::size_t stack_size = DEFAULT_STACK_SIZE,
                                                  const std::string& name = {});

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread that was neither joined nor detached.
  ~Thread();

  void join();
  // Lets the thread run on alone; it is never joined.
  void detach();
  bool joinable() const { return joinable_; }

 private:
  Thread() = default;
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

// Starts a detached thread; the convenience for background work that is never joined.
std::expected<void, std::string> spawn_detached(std::function<void()> body,
                                                std::size_t stack_size = DEFAULT_STACK_SIZE,
                                                const std::string& name = {});

}  // namespace nusk
