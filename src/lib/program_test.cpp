// Runs the built program itself: without a display it runs headless until SIGTERM and ends with
// status 0, and so does it with a window open (under xvfb-run); a second start beside a running
// one ends with status 1; "--dump-kg" writes nothing to standard output and fails with status
// 101 while the knowledge graph is not part of the build.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
};

// Starts the program with `args`, without DISPLAY or WAYLAND_DISPLAY unless `display`.
Child start(const std::vector<std::string>& args, bool display = false) {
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
    const bool is_display =
        entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0;
    if (is_display && !display) continue;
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

// True once the ingest server accepts a connection on 127.0.0.1, within ten seconds.
bool server_listens() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(18241);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string home_file(const std::string& name) {
  std::ifstream in(std::string(std::getenv("HOME")) + "/.nusk/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Program, RunsHeadlessWithoutADisplayUntilSigterm) {
  Child child = start({});
  const std::string said = read_until(child.err, "\n");
  ASSERT_NE(said.find("running headless"), std::string::npos) << said;
  // The one line names the data folder and the server's address, never the token.
  EXPECT_NE(said.find(std::string(std::getenv("HOME")) + "/.nusk"), std::string::npos) << said;
  EXPECT_NE(said.find("127.0.0.1:18241"), std::string::npos) << said;
  ASSERT_TRUE(server_listens());
  EXPECT_EQ(said.find(home_file("token")), std::string::npos) << said;
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_status(child.pid), 0);
  ::close(child.out);
  ::close(child.err);
}

TEST(Program, ASecondStartEndsWithStatus1AndLeavesTheFirstRunning) {
  Child first = start({});
  read_until(first.err, "\n");
  ASSERT_TRUE(server_listens());
  const std::string token = home_file("token");
  const std::string config = home_file("config.toml");

  Child second = start({});
  const std::string said = read_until(second.err, "");
  EXPECT_EQ(wait_status(second.pid), 1);
  EXPECT_EQ(said, "Nusk is already running (pid " + std::to_string(first.pid) + ")\n");
  Child dump = start({"--dump-kg"});
  EXPECT_EQ(read_until(dump.err, ""), said);
  EXPECT_EQ(wait_status(dump.pid), 1);

  EXPECT_EQ(::kill(first.pid, 0), 0) << "the first instance is still running";
  EXPECT_EQ(home_file("token"), token);
  EXPECT_EQ(home_file("config.toml"), config);
  EXPECT_TRUE(server_listens());
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_status(first.pid), 0);
  for (const Child& c : {first, second, dump}) {
    ::close(c.out);
    ::close(c.err);
  }
}

TEST(Program, SigtermWithTheWindowOpenEndsWithStatus0) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "run under xvfb-run";
  Child child = start({}, true);
  ASSERT_TRUE(server_listens()) << "the set-up hook ran once the window was made";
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
