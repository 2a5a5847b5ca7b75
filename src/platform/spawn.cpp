/*
 * Finds programs on a search path and starts them with posix_spawn, either left to run or with
 * their output captured. Both ways build a SpawnSetup, optionally add file actions to it, and pass
 * it to start, which resolves the program and spawns it. Whoever receives the pid must reap the
 * child: spawn_detached leaves that to a thread, run_captured does it before returning.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/unique_fd.hpp"

extern char** environ;

namespace nusk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The regular-file test matters because a folder with search permission also passes access with
// X_OK.
bool is_executable_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A fresh session, default signal handling and an empty signal mask: the child does not
    // share our terminal's Ctrl-C, nor inherit what this process blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and default set stored above take effect only with their matching flags.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would make two destructors destroy the same attributes and file actions.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::expected<pid_t, std::string> start(const std::vector<std::string>& argv,
                                        const std::string& search_path, SpawnSetup& setup) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  const auto file = find_program(argv[0], search_path);
  if (!file) return std::unexpected(argv[0] + " not found");
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until posix_spawn returns. The list
  // must end with a null pointer.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The child sees argv[0] as the caller wrote it, while the resolved path selects the file.
  // Failure comes back as the return value, not through errno.
  const int failed =
      ::posix_spawn(&pid, file->c_str(), &setup.actions, &setup.attributes, args.data(), environ);
  if (failed != 0) return std::unexpected(std::string(std::strerror(failed)));
  return pid;
}

}  // namespace

std::optional<std::string> find_program(const std::string& program,
                                        const std::string& search_path) {
  if (program.empty()) return std::nullopt;
  // Returned unchecked; a missing or non-executable file shows up later as the error from
  // posix_spawn.
  if (program.find('/') != std::string::npos) return program;
  std::size_t begin = 0;
  // For "/usr/bin::/bin" the entries span 0 to 8, 9 to 9 (empty, skipped) and 10 to 14; begin then
  // becomes 15, past the size of 14, and the loop ends.
  while (begin <= search_path.size()) {
    std::size_t end = search_path.find(':', begin);
    if (end == std::string::npos) end = search_path.size();
    if (end > begin) {
      std::string candidate = search_path.substr(begin, end - begin) + "/" + program;
      if (is_executable_file(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::string& search_path) {
  SpawnSetup setup;
  auto pid = start(argv, search_path, setup);
  if (!pid) return std::unexpected(pid.error());
  // Without a wait the ended child would remain a zombie. The pid is captured by value because
  // this function returns while the thread is still waiting.
  std::thread([pid = *pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

std::expected<std::string, std::string> run_captured(const std::vector<std::string>& argv,
                                                     const std::string& search_path,
                                                     std::size_t max_bytes,
                                                     std::chrono::milliseconds limit) {
  int ends[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; the dup2 below
  // gives the child a standard output without that flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::expected<pid_t, std::string> pid;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid = start(argv, search_path, setup);
  }
  // The end of output is seen only once no write end is open, so this process must give up its own
  // before reading.
  write_end = UniqueFd();
  if (!pid) return std::unexpected(pid.error());

  std::string out;
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  for (;;) {
    // Recomputed each round from the fixed deadline, so neither interrupted waits nor steady
    // output extend the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd watched{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the program closed its output
    // With max_bytes 5000, two full reads keep 4096 and then 904 bytes, and later ones keep 0.
    // Reading goes on so that the program does not block on a full pipe. The subtraction cannot
    // wrap, as out never grows past max_bytes.
    const auto keep = std::min<std::size_t>(static_cast<std::size_t>(got), max_bytes - out.size());
    out.append(buffer, keep);
  }
  // A program that closed its output usually ends at once; one that outlives the limit is
  // killed.
  int status = 0;
  // Zero means the child is still running. The same deadline covers reading and this wait; after
  // the kill, a blocking waitpid reaps the child.
  while (::waitpid(*pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

}  // namespace nusk::platform
