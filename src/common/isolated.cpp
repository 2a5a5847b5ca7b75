/*
 * Runs a function in a forked child and brings its text back through a pipe. The child sets its
 * own memory and processor limits, then sends one status byte, '+' for a result or '-' for an
 * error, followed by the text. The parent reads until the pipe closes or the wall time ends, kills
 * a late child, reaps it, and turns exit status and reply into the result.
 */
#include "common/isolated.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace nusk {

namespace {

using Clock = std::chrono::steady_clock;

// The address space this process already maps.
std::uint64_t mapped_address_space() {
  // The first number in statm is the total mapped size in pages. If it cannot be read, pages is 0
  // and the child's bound is memory_bytes alone.
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool send_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The child: bounds, work, one status byte and the text, then gone without running anything
// of the parent's (no exit handlers, no flushing of its buffers).
[[noreturn]] void run_child(int out, const IsolationLimits& limits, std::uint64_t mapped,
                            const std::function<std::expected<std::string, std::string>()>& work) {
  const rlimit memory{static_cast<rlim_t>(mapped + limits.memory_bytes),
                      static_cast<rlim_t>(mapped + limits.memory_bytes)};
  // At the soft limit the kernel sends SIGXCPU, which the parent recognises as an overrun; the
  // hard limit one second later kills a child that survives that signal.
  const rlimit cpu{static_cast<rlim_t>(limits.cpu.count()),
                   static_cast<rlim_t>(limits.cpu.count() + 1)};
  ::setrlimit(RLIMIT_AS, &memory);
  ::setrlimit(RLIMIT_CPU, &cpu);
  std::string reply;
  try {
    auto result = work();
    // The reply is built inside the try as well, since joining the strings allocates under the
    // same memory limit.
    reply = result ? "+" + *result : "-" + result.error();
  } catch (const std::exception&) {
    ::_exit(2);  // out of memory, most likely: reported as such by the parent
  }
  ::_exit(send_all_bytes(out, reply) ? 0 : 3);
}

}  // namespace

std::expected<std::string, std::string> run_isolated(
    const IsolationLimits& limits,
    const std::function<std::expected<std::string, std::string>()>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::uint64_t mapped = mapped_address_space();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], limits, mapped, work);
  }
  // While the parent holds a write end, read() cannot report the end of the stream, so this must
  // come before the loop.
  write_end.close_now();

  std::string reply;
  bool late = false;
  const auto deadline = Clock::now() + limits.wall;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd ready{read_end.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;  // the deadline is looked at again
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap the bytes are still read but dropped, so a child with much to say does not
    // block on a full pipe. The extra 1 is for the status byte.
    if (reply.size() < limits.max_output + 1) reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)) {
    const auto ms = limits.wall.count();
    return std::unexpected("the work took longer than " + (ms % 1000 == 0
                                                               ? std::to_string(ms / 1000) + " s"
                                                               : std::to_string(ms) + " ms"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || reply.empty()) {
    return std::unexpected(std::string("the work ran out of memory or crashed"));
  }
  if (reply.front() == '-') return std::unexpected(reply.substr(1));
  reply.erase(0, 1);
  if (reply.size() > limits.max_output) {
    reply.resize(utf8_prefix_bytes(reply, limits.max_output).size());  // whole characters
  }
  return reply;
}

}  // namespace nusk
