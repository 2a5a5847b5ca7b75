// Runs the built program itself: without a display it runs headless until SIGTERM and ends with
// status 0; "--dump-kg" writes nothing to standard output and fails with status 101 while the
// knowledge graph is not part of the build.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
};

// Starts the program with `args`, without DISPLAY or WAYLAND_DISPLAY.
Child start(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env_text.push_back(entry);
  }
  std::vector<char*> env, argv;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string program = NUSK_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), env.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Reads `fd` until `needle` was seen or the stream ended; returns what was read.
std::string read_until(int fd, const std::string& needle) {
  std::string text;
  char buffer[256];
  while (needle.empty() || text.find(needle) == std::string::npos) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Program, RunsHeadlessWithoutADisplayUntilSigterm) {
  Child child = start({});
  const std::string said = read_until(child.err, "until SIGINT or SIGTERM");
  ASSERT_NE(said.find("running headless"), std::string::npos) << said;
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_status(child.pid), 0);
  ::close(child.out);
  ::close(child.err);
}

TEST(Program, GraphDumpFailsWithStatus101AndNoOutput) {
  Child child = start({"ignored", "--dump-kg"});
  const std::string out = read_until(child.out, "");
  const std::string err = read_until(child.err, "");
  EXPECT_EQ(wait_status(child.pid), 101);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.rfind("Failed to open KG database: ", 0), 0u) << err;
  ::close(child.out);
  ::close(child.err);
}

}  // namespace
