/*
 * Runs a program to its end and collects its two output streams, within a time limit and with a
 * way to cancel. The child is spawned in its own process group with both streams on pipes; one
 * loop then watches the stop request, the deadline, the child's exit and the pipes together. It
 * finishes normally when both pipes are closed and the exit status is known. Otherwise the whole
 * group is killed and an error is returned in place of the output.
 */
#include "tools/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace nusk::tools {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto POLL_SLICE = std::chrono::milliseconds(50);

// Closes its descriptor once. The value -1 also tells the loop in run_process that a stream has
// ended. A copy would close the same descriptor twice, so these are handled by pointer or
// reference.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string system_text(int error) { return std::strerror(error); }

// Starts from the inherited variables and lays spec.env over them. A replaced variable keeps its
// place in the order, and a new one goes to the end. If the inherited list repeats a name, the
// first value wins.
std::vector<std::string> environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto name = entry.substr(0, eq);
    if (vars.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : spec.env) {
    if (vars.insert_or_assign(name, value).second) order.push_back(name);
  }
  std::vector<std::string> out;
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<ProcessOutput, ProcessError> run_process(const ProcessSpec& spec,
                                                       std::chrono::milliseconds limit,
                                                       std::stop_token stop,
                                                       std::size_t capture_bytes) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(ProcessError{ProcessFailure::Spawn, system_text(errno)});
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return std::unexpected(ProcessError{ProcessFailure::Spawn, system_text(errno)});
  Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Signals ignored by this process would stay ignored in the child, so these are set back to
  // their defaults, and the empty mask unblocks all.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);  // a group of its own, so a kill reaches children
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{spec.program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  // The pointers lead into argv_text, which must be complete before they are taken, since growing
  // it could move the strings.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = environment(spec);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's write ends must be closed, or reading the pipes would never reach end of file.
  out_write.reset();
  err_write.reset();
  if (spawned != 0) {
    auto kind = spawned == ENOENT ? ProcessFailure::NotFound : ProcessFailure::Spawn;
    return std::unexpected(ProcessError{kind, system_text(spawned)});
  }

  const auto deadline = Clock::now() + limit;
  ProcessOutput output;
  std::optional<int> status;
  std::optional<ProcessFailure> ended;
  char buffer[65536];
  // A child that has exited is not enough: output may still wait in the pipes, and a grandchild
  // holding them open keeps the loop going until the deadline.
  while (out_read.fd >= 0 || err_read.fd >= 0 || !status) {
    if (stop.stop_requested()) {
      ended = ProcessFailure::Cancelled;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      ended = ProcessFailure::TimedOut;
      break;
    }
    // Once reaped, the child must not be waited for again; a second waitpid would fail and be
    // reported as a Wait error.
    if (!status) {
      int raw = 0;
      pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) {
        status = raw;
      } else if (done < 0 && errno != EINTR) {
        ::kill(-pid, SIGKILL);
        return std::unexpected(ProcessError{ProcessFailure::Wait, system_text(errno)});
      }
    }
    pollfd fds[2];
    nfds_t count = 0;
    for (Fd* fd : {&out_read, &err_read}) {
      if (fd->fd >= 0) fds[count++] = {fd->fd, POLLIN, 0};
    }
    const auto slice = std::min<Clock::duration>(POLL_SLICE, deadline - now);
    // Rounding down could give 0 and make the loop spin; with 0.4 ms left this waits 1 ms.
    const int wait_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1;
    if (count == 0) {
      // Both streams are closed but the child still runs, so there is nothing to poll and a short
      // sleep paces the exit checks.
      if (!status) ::usleep(10000);
      continue;
    }
    if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::unexpected(ProcessError{ProcessFailure::Wait, system_text(errno)});
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& fd = fds[i].fd == out_read.fd ? out_read : err_read;
      std::string& sink = &fd == &out_read ? output.out : output.err;
      const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      if (n > 0) {
        // Bytes beyond capture_bytes are read and dropped, so a talkative child does not block on
        // a full pipe.
        const auto room = capture_bytes > sink.size() ? capture_bytes - sink.size() : 0;
        sink.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    }
  }
  if (ended) {
    ::kill(-pid, SIGKILL);
    // Reaps the killed child so that no zombie is left, unless the loop already did.
    if (!status) ::waitpid(pid, nullptr, 0);
    return std::unexpected(ProcessError{*ended, {}});
  }
  output.exit_code = exit_code_of(*status);
  return output;
}

}  // namespace nusk::tools
