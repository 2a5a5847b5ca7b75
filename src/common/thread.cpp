/*
 * Runs a std::function on a POSIX thread and keeps the handle in a move-only Thread. The body
 * travels on the heap from start through pthread_create to run_body, which owns and frees it.
 * joinable_ says whether the handle must still be joined or detached; join, detach and moving away
 * clear it, so a handle is given up only once.
 */
#include "common/thread.hpp"

#include <pthread.h>
#include <spdlog/logger.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "common/logging.hpp"
#include "common/utf8.hpp"

static_assert(std::is_same_v<pthread_t, unsigned long>, "pthread_t is held as unsigned long");

namespace nusk {
namespace {

// The unique_ptr frees the body however it ends. An exception leaving this function would end the
// process, hence the catch-all.
void* run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  try {
    (*body)();
  } catch (const std::exception& e) {
    logger("nusk_lib")->error("thread ended by an exception: {}", e.what());
  } catch (...) {
    logger("nusk_lib")->error("thread ended by an unknown exception");
  }
  return nullptr;
}

}  // namespace

std::expected<Thread, std::string> Thread::start(std::function<void()> body, std::size_t stack_size,
                                                 const std::string& name) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::strerror(rc));
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } attr_guard{&attr};
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      return std::unexpected(std::strerror(rc));
    }
  }
  // Owned here until pthread_create succeeds, so a failed start frees the body.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle{};
  if (int rc = pthread_create(&handle, &attr, run_body, owned.get()); rc != 0) {
    return std::unexpected(std::strerror(rc));
  }
  // The thread may already have freed the body, so this only drops the pointer.
  owned.release();  // the thread owns it now
  // Linux allows 16 bytes with the terminating zero and refuses longer names. The result is
  // ignored: a thread without its name has still started.
  if (!name.empty()) pthread_setname_np(handle, std::string(utf8_prefix_bytes(name, 15)).c_str());
  Thread thread;
  thread.handle_ = handle;
  thread.joinable_ = true;
  return thread;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far; overwriting its handle would leave it unjoined.
    if (joinable_) join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) join();
}

void Thread::join() {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  pthread_detach(handle_);
  joinable_ = false;
}

std::expected<void, std::string> spawn_detached(std::function<void()> body, std::size_t stack_size,
                                                const std::string& name) {
  auto thread = Thread::start(std::move(body), stack_size, name);
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

}  // namespace nusk
