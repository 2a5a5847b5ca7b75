// The headless backend: a main-thread task queue woken through a pipe, which the SIGINT and
// SIGTERM handlers also write to (a write is all a signal handler may safely do). No windows,
// no tray; events go to the optional sink.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

#include "common/quit_signals.hpp"
#include "shell/backends.hpp"

namespace nusk::shell {

namespace {

std::atomic<int> g_signal_fd{-1};

void on_signal(int signal_number) {
  const int fd = g_signal_fd.load();
  if (fd < 0) {  // no headless loop any more: the signal's usual effect
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  const char byte = 'S';
  [[maybe_unused]] auto written = ::write(fd, &byte, 1);
}

class HeadlessBackend final : public RunnableBackend {
 public:
  explicit HeadlessBackend(EventSink sink) : sink_(std::move(sink)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
    }
    // From here on SIGINT and SIGTERM end the loop (also one that has not started yet).
    g_signal_fd.store(write_fd_);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    if (held_quit_signal()) wake('S');  // one came during start-up
  }
  ~HeadlessBackend() override {
    if (g_signal_fd.load() == write_fd_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
      g_signal_fd.store(-1);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake('T');
  }
  void deliver_event(std::string name, std::string payload_json) override {
    if (sink_) sink_(name, payload_json);
  }
  bool has_window(std::string_view) const override { return false; }
  void window_op(std::string, WindowOp) override {}
  void eval(std::string, std::string) override {}
  std::expected<void, std::string> create_tray(TraySpec, AppHandle) override { return {}; }
  void exit(int status) override {
    {
      std::lock_guard lock(mutex_);
      exit_status_ = status;
    }
    wake('X');
  }
  std::expected<void, std::string> create_window(const WindowConfig&, const Context&,
                                                 BackendHooks) override {
    return {};
  }

  int run_loop() override {
    int status = 0;
    for (;;) {
      if (auto done = take_tasks_or_status(); done) {
        status = *done;
        break;
      }
      pollfd wait{read_fd_, POLLIN, 0};
      if (::poll(&wait, 1, -1) < 0 && errno != EINTR) break;
      char bytes[64];
      ssize_t got = 0;
      bool signalled = false;
      while ((got = ::read(read_fd_, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i) signalled |= bytes[i] == 'S';
      }
      if (signalled) {
        status = 0;
        break;
      }
    }
    return status;
  }

 private:
  void wake(char byte) {
    if (write_fd_ >= 0) [[maybe_unused]]
      auto written = ::write(write_fd_, &byte, 1);
  }

  // Runs the queued tasks; the exit status once exit() was asked for.
  std::optional<int> take_tasks_or_status() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (exit_status_) return exit_status_;
        if (tasks_.empty()) return std::nullopt;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  EventSink sink_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // GUARDED_BY(mutex_)
  std::optional<int> exit_status_;           // GUARDED_BY(mutex_)
};

}  // namespace

std::shared_ptr<RunnableBackend> make_headless_backend(EventSink sink) {
  return std::make_shared<HeadlessBackend>(std::move(sink));
}

}  // namespace nusk::shell
