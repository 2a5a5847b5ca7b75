// Runs the built program itself: without a display it runs headless until SIGTERM and ends with
// status 0, and so does it with a window open (under xvfb-run); a second start beside a running
// one ends with status 1; "--dump-kg" prints the graph's two summary lines on standard error and
// the graph alone on standard output, on an empty home and on one whose vault was indexed, and
// fails with status 101 and no output on a graph folder another process holds, which it leaves
// as it was;
// its ingest server comes up again at once after a restart, and answers a process of another user
// only on the ping; with its data folder on a full disk it starts all the same, without the
// graph, and a capture answers its own error; on a fresh data folder on a full disk its start-up
// line says that no ingest server runs; an index.db damaged past opening is moved aside and
// capture runs; a graph a full disk kept out serves projects once there is room; a graph damaged
// past opening keeps every project and link at the next start and the one after; updates sent
// while a new index is filled, or while the search table is damaged, leave one file per
// conversation, the update's, after the repair, a kill, and the next start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/provider.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "db/testing/damage.hpp"
#include "full_disk.hpp"
#include "kg/commands_graph.hpp"
#include "kg/database.hpp"
#include "records/conversation.hpp"
#include "state/states.hpp"
#include "vault/front_matter.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/testing_payloads.hpp"

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
};

// Starts the program with `args`, without DISPLAY or WAYLAND_DISPLAY unless `display`, with
// `extra_env` added to the environment.
Child start(const std::vector<std::string>& args, bool display = false,
            const std::vector<std::string>& extra_env = {}) {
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
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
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

std::string home_file(const std::string& name) {
  std::ifstream in(std::string(std::getenv("HOME")) + "/.nusk/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint16_t free_port() { return nusk::testing::free_loopback_port(); }

// Sends `request` on a new connection to 127.0.0.1:`port` and gives what is answered: up to the
// end of the status line, or with `whole` all until the connection closes (the request must
// ask for that); "" when nothing answers. Only system calls, so a forked child may use it.
std::string exchange_on_loopback(std::uint16_t port, const std::string& request, bool whole) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval guard{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[512];
    ssize_t got;
    while ((whole || answer.find("\r\n") == std::string::npos) &&
           (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

// The answer's status line, or "" when nothing answers.
std::string send_request(std::uint16_t port, const std::string& request) {
  const std::string answer = exchange_on_loopback(port, request, false);
  return answer.substr(0, answer.find("\r\n"));
}

// The whole answer.
std::string whole_answer(std::uint16_t port, const std::string& request) {
  return exchange_on_loopback(port, request, true);
}

std::string ping_request(std::uint16_t port, bool close) {
  return "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Waits until the ping on `port` is answered 200; false after a minute (a loaded machine may
// take many seconds to start the program).
bool wait_listening(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (send_request(port, ping_request(port, true)) == "HTTP/1.1 200 OK") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void stop(Child& child) {
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_status(child.pid), 0);
  ::close(child.out);
  ::close(child.err);
}

// Every run has an ingest port of its own: the usual one may be held by a program of another
// test run on the same machine, whose server would then pass for this one.
TEST(Program, RunsHeadlessWithoutADisplayUntilSigterm) {
  const std::uint16_t port = free_port();
  Child child = start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port)});
  const std::string said = read_until(child.err, "\n");
  ASSERT_NE(said.find("running headless"), std::string::npos) << said;
  // The one line names the data folder and the server's address, never the token.
  EXPECT_NE(said.find(std::string(std::getenv("HOME")) + "/.nusk"), std::string::npos) << said;
  EXPECT_NE(said.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << said;
  ASSERT_TRUE(wait_listening(port));
  EXPECT_EQ(said.find(home_file("token")), std::string::npos) << said;
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_status(child.pid), 0);
  ::close(child.out);
  ::close(child.err);
}

TEST(Program, ASecondStartEndsWithStatus1AndLeavesTheFirstRunning) {
  const std::uint16_t port = free_port();
  const std::vector<std::string> env = {"NUSK_INGEST_PORT=" + std::to_string(port)};
  Child first = start({}, false, env);
  read_until(first.err, "\n");
  ASSERT_TRUE(wait_listening(port));
  const std::string token = home_file("token");
  const std::string config = home_file("config.toml");

  Child second = start({}, false, env);
  const std::string said = read_until(second.err, "");
  EXPECT_EQ(wait_status(second.pid), 1);
  EXPECT_EQ(said, "Nusk is already running (pid " + std::to_string(first.pid) + ")\n");
  Child dump = start({"--dump-kg"}, false, env);
  EXPECT_EQ(read_until(dump.err, ""), said);
  EXPECT_EQ(wait_status(dump.pid), 1);

  EXPECT_EQ(::kill(first.pid, 0), 0) << "the first instance is still running";
  EXPECT_EQ(home_file("token"), token);
  EXPECT_EQ(home_file("config.toml"), config);
  EXPECT_TRUE(wait_listening(port));
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_status(first.pid), 0);
  for (const Child& c : {first, second, dump}) {
    ::close(c.out);
    ::close(c.err);
  }
}

TEST(Program, GraphDumpPrintsTheGraph) {
  const std::string folder = std::string(std::getenv("HOME")) + "/.nusk/kg.db";
  std::filesystem::remove_all(folder);
  Child child = start({"ignored", "--dump-kg"});
  const std::string out = read_until(child.out, "");
  const std::string err = read_until(child.err, "");
  EXPECT_EQ(wait_status(child.pid), 0);
  EXPECT_EQ(err,
            "Stats: entities=0, conversations=0, projects=0, triples=0\nGraph: 0 nodes, 0 edges\n");
  EXPECT_EQ(out, "{\n  \"nodes\": [],\n  \"edges\": []\n}\n");
  ::close(child.out);
  ::close(child.err);
}

// Five conversations on three platforms indexed into the home's graph: two share "compost" and
// "mulch", so the dump holds one "shared_keywords" edge besides the providers' ones.
TEST(Program, GraphDumpPrintsTheIndexedVault) {
  const std::filesystem::path data = std::filesystem::path(std::getenv("HOME")) / ".nusk";
  std::filesystem::remove_all(data / "kg.db");
  const auto write = [&](const std::string& platform, const std::string& id,
                         const std::string& user) {
    std::filesystem::create_directories(data / "vault" / platform);
    std::ofstream(data / "vault" / platform / ("2024-01-02_" + id + ".md"))
        << "---\nid: " << id << "\ntitle: Title " << id << "\n---\n\n### You\n"
        << user << "\n\n### Assistant\nfine\n";
  };
  write("claude", "heap", "compost compost mulch mulch");
  write("chatgpt", "more", "compost compost mulch mulch tomato tomato");
  write("gemini", "bread", "sourdough sourdough yeast");
  write("gemini", "cake", "sourdough sourdough icing");
  write("claude", "salad", "tomato tomato lettuce");
  {
    nusk::KgState kg;
    auto db = nusk::kg_open((data / "kg.db").string());
    ASSERT_TRUE(db) << db.error();
    **kg.kg.lock() = std::make_shared<nusk::KgDatabase>(std::move(*db));
    nusk::GraphCacheState cache;
    nusk::chat::ChatEnv env;
    env.endpoints = nusk::http::Endpoints::all_at("http://127.0.0.1:9");  // nothing listens
    ::testing::internal::CaptureStderr();
    auto indexed = nusk::cmd_kg_index_vault(env, {}, kg, cache, {}, {}, {});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(indexed) << indexed.error();
  }
  Child child = start({"--dump-kg"});
  const std::string out = read_until(child.out, "");
  const std::string err = read_until(child.err, "");
  EXPECT_EQ(wait_status(child.pid), 0);
  EXPECT_EQ(err,
            "Stats: entities=4, conversations=5, projects=0, triples=0\nGraph: 8 nodes, 6 edges\n");
  // Indented by two, nothing else on the stream.
  EXPECT_TRUE(out.starts_with("{\n  \"nodes\": [\n    {\n      \"id\": \"heap\",\n")) << out;
  EXPECT_TRUE(out.ends_with("\n  ]\n}\n")) << out;
  const auto conversation = [&](const char* id, const char* platform) {
    return nlohmann::json{
        {"id", id},
        {"name", std::string("Title ") + id},
        {"node_type", "conversation"},
        {"file_path",
         (data / "vault" / platform / (std::string("2024-01-02_") + id + ".md")).string()},
        {"platform", platform}};
  };
  const auto provider = [](const char* platform, const char* name) {
    return nlohmann::json{{"id", std::string("provider:") + platform},
                          {"name", name},
                          {"node_type", "provider"},
                          {"platform", platform}};
  };
  const auto edge = [](const char* source, const char* target, const char* relation, int weight) {
    return nlohmann::json{
        {"source", source}, {"target", target}, {"relation", relation}, {"weight", weight}};
  };
  const nlohmann::json expected = {
      {"nodes",
       {conversation("heap", "claude"), conversation("more", "chatgpt"),
        conversation("bread", "gemini"), conversation("cake", "gemini"),
        conversation("salad", "claude"), provider("claude", "Claude"),
        provider("chatgpt", "ChatGPT"), provider("gemini", "Gemini")}},
      {"edges",
       {edge("heap", "more", "shared_keywords", 2), edge("provider:claude", "heap", "hosts", 1),
        edge("provider:claude", "salad", "hosts", 1), edge("provider:chatgpt", "more", "hosts", 1),
        edge("provider:gemini", "bread", "hosts", 1),
        edge("provider:gemini", "cake", "hosts", 1)}}};
  EXPECT_EQ(nlohmann::json::parse(out, nullptr, false), expected);
  std::filesystem::remove_all(data / "vault");
  std::filesystem::remove_all(data / "kg.db");
  ::close(child.out);
  ::close(child.err);
}

// A graph that another process holds open (a running instance) is not the dump's to recover.
TEST(Program, GraphDumpFailsWithStatus101AndLeavesTheFolder) {
  const auto data = std::filesystem::path(std::getenv("HOME")) / ".nusk";
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  const std::string folder = (data / "kg.db").string();
  auto held = nusk::kg_open(folder);
  ASSERT_TRUE(held) << held.error();
  const std::string current = home_file("kg.db/data/CURRENT");
  Child child = start({"ignored", "--dump-kg"});
  const std::string out = read_until(child.out, "");
  const std::string err = read_until(child.err, "");
  EXPECT_EQ(wait_status(child.pid), 101);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.rfind("Failed to open KG database: ", 0), 0u) << err;
  EXPECT_EQ(home_file("kg.db/data/CURRENT"), current);
  for (const auto& f : std::filesystem::directory_iterator(data)) {
    EXPECT_FALSE(f.path().filename().string().starts_with("kg.db.broken-")) << f.path();
  }
  held = std::unexpected(std::string("released"));
  std::filesystem::remove_all(data);
  ::close(child.out);
  ::close(child.err);
}

TEST(Program, RestartedRightAfterServingItListensAgain) {
  const std::uint16_t port = free_port();
  const std::string env = "NUSK_INGEST_PORT=" + std::to_string(port);
  Child first = start({}, false, {env});
  ASSERT_TRUE(wait_listening(port));
  // Answers that the server closes first leave its side of each connection in TIME_WAIT.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(send_request(port, ping_request(port, i % 2 == 0)), "HTTP/1.1 200 OK");
  }
  stop(first);
  Child second = start({}, false, {env});
  EXPECT_TRUE(wait_listening(port));
  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(wait_status(second.pid), 0);
  const std::string err = read_until(second.err, "");
  EXPECT_EQ(err.find("HTTP server error"), std::string::npos) << err;
  ::close(second.out);
  ::close(second.err);
}

TEST(Program, SigtermWithTheWindowOpenEndsWithStatus0) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "run under xvfb-run";
  const std::uint16_t port = free_port();
  Child child = start({}, true, {"NUSK_INGEST_PORT=" + std::to_string(port)});
  ASSERT_TRUE(wait_listening(port)) << "the set-up hook ran once the window was made";
  stop(child);
}

TEST(Program, AnotherUsersProcessGetsOnlyThePing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const std::uint16_t port = free_port();
  Child app = start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port)});
  ASSERT_TRUE(wait_listening(port));
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  std::ifstream token_file(std::filesystem::path(home) / ".nusk" / "token");
  std::string token;
  token_file >> token;
  ASSERT_FALSE(token.empty());
  const std::string body =
      R"({"conversation_id":"planted","platform":"claude","title":"Planted","messages":[]})";
  const std::string post =
      "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  const std::string ping = ping_request(port, true);

  // The same two requests from a child that runs as "nobody", which reports both status lines.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string seen = send_request(port, post) + "\n" + send_request(port, ping) + "\n";
    (void)!::write(pipe_fds[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const std::string seen = read_until(pipe_fds[0], "");
  ::close(pipe_fds[0]);
  EXPECT_EQ(wait_status(child), 0);
  EXPECT_EQ(seen, "HTTP/1.1 403 Forbidden\nHTTP/1.1 200 OK\n");
  const auto vault = std::filesystem::path(home) / ".nusk" / "vault" / "claude";
  const auto files = [&vault] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(vault))
      n += entry.is_regular_file();
    return n;
  };
  EXPECT_EQ(files(), 0);
  // Our own user is still served.
  EXPECT_EQ(send_request(port, post), "HTTP/1.1 200 OK");
  EXPECT_EQ(files(), 1);
  stop(app);
}

// True once `pid` has a handler of its own for `signal_number`, within a minute.
bool catches(pid_t pid, int signal_number) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (signal_number - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The signal arrives as soon as the program can tell it from being killed: long before its
// window, its server or its loop exist.
TEST(Program, ASignalRightAtTheStartEndsItWithStatus0) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    for (bool display : {false, true}) {
      if (display && !std::getenv("DISPLAY")) continue;
      Child child = start({}, display, {"NUSK_INGEST_PORT=" + std::to_string(free_port())});
      ASSERT_TRUE(catches(child.pid, signal_number));
      ::kill(child.pid, signal_number);
      EXPECT_EQ(wait_status(child.pid), 0) << "signal " << signal_number << ", display " << display;
      ::close(child.out);
      ::close(child.err);
    }
  }
}

TEST(Program, ATakenIngestPortIsReportedOnceAndTheProgramRunsOn) {
  const std::uint16_t port = free_port();
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  Child app = start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port)});
  std::string err = read_until(app.err, "Address already in use");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time for a second report
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(wait_status(app.pid), 0);
  err += read_until(app.err, "");
  ::close(taken);
  std::size_t reports = 0;
  for (auto at = err.find("Failed to bind"); at != std::string::npos;
       at = err.find("Failed to bind", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << err;
  EXPECT_NE(err.find("HTTP server error: Failed to bind to 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << err;
  ::close(app.out);
  ::close(app.err);
}

std::string ingest_request(std::uint16_t port, const std::string& token, const std::string& id) {
  const std::string body = R"({"conversation_id":")" + id +
                           R"(","platform":"claude","title":"满了 é 🙂",)"
                           R"("created_at":"2024-01-15T10:00:00Z","messages":[{"role":"user",)"
                           R"("content":"写不下"}]})";
  return "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A fresh data folder on a small file system of its own, after one start and stop of the
// program: its token is written, the disk not yet filled.
class FullDiskProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << "no rights to mount a file system";
    Child first = start({}, false, env);
    ASSERT_TRUE(wait_listening(port));
    stop(first);
    token = home_file("token");
    ASSERT_FALSE(token.empty());
  }

  static std::filesystem::path fresh_data() {
    auto data = std::filesystem::path(std::getenv("HOME")) / ".nusk";
    std::filesystem::remove_all(data);
    return data;
  }

  const std::uint16_t port = free_port();
  const std::vector<std::string> env = {"NUSK_INGEST_PORT=" + std::to_string(port)};
  const std::filesystem::path data = fresh_data();
  nusk::testing::FullDisk disk{data, 8 << 20};
  std::string token;
};

// The data folder on a file system that filled up after the first start: the graph cannot open
// (RocksDB's no-space error, which once ended the program with an abort), start-up goes on
// without it and says so, the server answers, and a capture answers the disk's error instead of
// writing half a file.
TEST_F(FullDiskProgram, AFullDiskLeavesTheGraphOutAndTheRestRunning) {
  disk.fill();
  // The graph's own folder is left out: an open that fails part way leaves an empty log and
  // manifest, which the store passes over (CURRENT still names the old manifest) and removes at
  // its next open; whether one is left depends on the room the index's start-up frees a moment
  // (SQLite truncates and grows again its shared-memory file).
  const auto graph = data / "kg.db";
  const auto listing = [&] {
    std::vector<std::string> names;
    for (auto f = std::filesystem::recursive_directory_iterator(data);
         f != std::filesystem::recursive_directory_iterator(); ++f) {
      if (f->path() == graph) f.disable_recursion_pending();
      names.push_back(f->path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  const std::string current = home_file("kg.db/data/CURRENT");

  Child app = start({}, false, env);
  ASSERT_TRUE(wait_listening(port));
  // The graph opens on a thread of its own once the program runs: its failure is awaited.
  std::string err = read_until(app.err, "No space left on device");
  const std::string answer = send_request(port, ingest_request(port, token, "full-1"));
  EXPECT_EQ(answer, "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(wait_listening(port));
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(wait_status(app.pid), 0);
  err += read_until(app.err, "");
  EXPECT_NE(err.find("Failed to initialize KG database: Failed to open KG database: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  ::close(app.out);
  ::close(app.err);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(home_file("kg.db/data/CURRENT"), current);
}

// The graph a full disk kept from opening at start-up serves the project routes once there is
// room again, in the same run.
TEST_F(FullDiskProgram, AGraphHeldBackByAFullDiskServesProjectsOnceThereIsRoom) {
  std::filesystem::remove_all(data / "kg.db");  // the graph is made anew at the next start
  disk.fill();
  Child app = start({}, false, env);
  ASSERT_TRUE(wait_listening(port));
  const std::string body = R"({"name":"项目 é 🙂"})";
  const std::string create =
      "POST /api/projects HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(send_request(port, create), "HTTP/1.1 503 Service Unavailable");
  disk.free_space();
  EXPECT_EQ(send_request(port, create), "HTTP/1.1 200 OK");
  stop(app);
}

// An index.db that cannot be opened, or a folder in its place, no longer stops capture: it is kept
// aside under a name the start-up says, a new index takes its place, and a capture lands.
TEST(Program, AnIndexDamagedPastOpeningIsMovedAsideAndCaptureRuns) {
  const auto data = std::filesystem::path(std::getenv("HOME")) / ".nusk";
  const std::pair<const char*, void (*)(const std::filesystem::path&)> damages[] = {
      {"truncated to half", nusk::testing::truncate_to_half},
      {"random bytes", nusk::testing::random_bytes},
      {"a folder in its place",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directories(p / "kept");
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    nusk::testing::fill_index(data / "index.db", 60);
    damage(data / "index.db");
    const std::uint16_t port = free_port();
    Child app = start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port)});
    ASSERT_TRUE(wait_listening(port));
    EXPECT_EQ(send_request(port, ingest_request(port, home_file("token"), "after-damage")),
              "HTTP/1.1 200 OK");
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(wait_status(app.pid), 0);
    const std::string err = read_until(app.err, "");
    EXPECT_NE(err.find("it was moved to index.db.broken-"), std::string::npos) << err;
    EXPECT_EQ(err.find("Cannot start HTTP server"), std::string::npos) << err;
    std::size_t kept = 0;
    for (const auto& f : std::filesystem::directory_iterator(data))
      kept += f.path().filename().string().starts_with("index.db.broken-");
    EXPECT_EQ(kept, 1u);
    ::close(app.out);
    ::close(app.err);
  }
  std::filesystem::remove_all(data);
}

std::string post_json(std::uint16_t port, const std::string& token, const std::string& target,
                      const std::string& body) {
  return whole_answer(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The projects the running program lists: name to number of links.
std::map<std::string, std::int64_t> listed_projects(std::uint16_t port, const std::string& token) {
  const std::string answer = whole_answer(
      port, "GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
  std::map<std::string, std::int64_t> out;
  const auto body = answer.find("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  if (body == std::string::npos) return out;
  const auto json = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
  if (!json.is_object() || !json.contains("projects")) return out;
  for (const auto& p : json["projects"]) {
    out[p["name"].get<std::string>()] = p["conversation_count"].get<std::int64_t>();
  }
  return out;
}

// Projects and links made through the ingest server outlive a graph folder damaged past opening
// (its CURRENT removed, as a sync tool leaves it): the start recovers them into a new graph and
// says where the damaged copy is, and the start after opens that graph as it is.
TEST(Program, AGraphDamagedPastOpeningKeepsEveryProjectAndLinkForTwoStarts) {
  const auto data = std::filesystem::path(std::getenv("HOME")) / ".nusk";
  std::filesystem::remove_all(data);
  const std::uint16_t port = free_port();
  const std::vector<std::string> env = {"NUSK_INGEST_PORT=" + std::to_string(port)};
  std::map<std::string, std::int64_t> made;
  {
    Child app = start({}, false, env);
    ASSERT_TRUE(wait_listening(port));
    const std::string token = home_file("token");
    for (int i = 0; i < 40; ++i) {
      const std::string name = "项目 é 🙂 " + std::to_string(i);
      const std::string answer =
          post_json(port, token, "/api/projects", nlohmann::json{{"name", name}}.dump());
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
      const auto id = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["id"]
                          .get<std::string>();
      for (int j = 0; j < 3; ++j) {
        const std::string link =
            nlohmann::json{{"conversation_id", "c" + std::to_string(i * 3 + j)}}.dump();
        ASSERT_TRUE(post_json(port, token, "/api/projects/" + id + "/link", link)
                        .starts_with("HTTP/1.1 200 OK"));
      }
      made[name] = 3;
    }
    EXPECT_EQ(listed_projects(port, token), made);
    stop(app);
  }
  std::filesystem::remove(data / "kg.db" / "data" / "CURRENT");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the start after the damage" : "the start after that");
    Child app = start({}, false, env);
    ASSERT_TRUE(wait_listening(port));
    EXPECT_EQ(listed_projects(port, home_file("token")), made);
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(wait_status(app.pid), 0);
    const std::string err = read_until(app.err, "");
    if (run == 0) {
      EXPECT_NE(err.find("KG database open failed, recovered"), std::string::npos) << err;
      EXPECT_NE(err.find("40 projects, 120 project links"), std::string::npos) << err;
      EXPECT_NE(err.find("kept as kg.db.broken-"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("recovered"), std::string::npos) << err;
    }
    ::close(app.out);
    ::close(app.err);
  }
  std::size_t kept = 0;
  for (const auto& f : std::filesystem::directory_iterator(data))
    kept += f.path().filename().string().starts_with("kg.db.broken-");
  EXPECT_EQ(kept, 1u);
  std::filesystem::remove_all(data);
}

// A search index with a shadow table dropped by a user's sqlite3 session cannot be checked: it is
// made anew at start, a capture lands (its file written and indexed), and search answers.
TEST(Program, ASearchIndexThatCannotBeCheckedIsMadeAnewAtStart) {
  const auto data = std::filesystem::path(std::getenv("HOME")) / ".nusk";
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  nusk::testing::fill_index(data / "index.db", 30);
  {
    auto other = nusk::open_index_db(data / "index.db");
    ASSERT_TRUE(other) << other.error();
    nusk::testing::exec_sql(**other, "DROP TABLE messages_fts_idx");
  }
  const std::uint16_t port = free_port();
  Child app = start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port)});
  ASSERT_TRUE(wait_listening(port));
  EXPECT_EQ(send_request(port, ingest_request(port, home_file("token"), "after-drop")),
            "HTTP/1.1 200 OK");
  // The repair runs beside the capture: awaited until the search table is whole again and holds
  // the capture, read through a read-only connection of the test's own.
  const auto repaired = [&] {
    sqlite3* handle = nullptr;
    const int rc =
        sqlite3_open_v2((data / "index.db").c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    std::int64_t n = 0;
    sqlite3_stmt* stmt = nullptr;
    if (rc == SQLITE_OK &&
        sqlite3_prepare_v2(handle,
                           "SELECT (SELECT user_version FROM pragma_user_version) = 3 AND "
                           "EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'messages_fts_idx') "
                           "AND EXISTS (SELECT 1 FROM conversations WHERE conversation_id = "
                           "'after-drop')",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return n == 1;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!repaired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(wait_status(app.pid), 0);
  const std::string err = read_until(app.err, "");
  EXPECT_NE(err.find("The search index was damaged or could not be checked (SQL logic error)"),
            std::string::npos)
      << err;
  std::size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(data / "vault"))
    files += f.path().extension() == ".md";
  EXPECT_EQ(files, 1u);
  auto db = nusk::open_index_db(data / "index.db");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(nusk::check_search_table(**db), nusk::SearchHealth::sound);
  auto hits = nusk::search_messages(**db, "写不下", -1);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 1u);
  ::close(app.out);
  ::close(app.err);
  std::filesystem::remove_all(data);
}

// A fresh data folder on a full disk: no index can be made, so no server runs, and the start-up
// line says so instead of naming an address.
TEST(Program, AFreshDataFolderOnAFullDiskSaysThatNoServerRuns) {
  const std::uint16_t port = free_port();
  const auto data = std::filesystem::path(std::getenv("HOME")) / ".nusk";
  std::filesystem::remove_all(data);
  nusk::testing::FullDisk disk(data, 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no rights to mount a file system";
  disk.fill();
  Child app = start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port)});
  std::string said = read_until(app.err, "running headless");
  said += read_until(app.err, "\n");
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(wait_status(app.pid), 0);
  const auto line = said.substr(said.rfind('\n', said.find("running headless")) + 1);
  EXPECT_NE(line.find("no ingest server: the index could not be opened"), std::string::npos)
      << said;
  EXPECT_EQ(line.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << said;
  ::close(app.out);
  ::close(app.err);
}

TEST(Program, ABrokenSettingsFileIsReportedAtStart) {
  const std::uint16_t port = free_port();
  const auto config = std::filesystem::path(std::getenv("HOME")) / ".nusk" / "config.toml";
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << "privacy_mode = \"restricted\"\nnot toml at all\n";
  Child app = start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port)});
  ASSERT_TRUE(wait_listening(port));
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(wait_status(app.pid), 0);
  const std::string err = read_until(app.err, "");
  EXPECT_NE(err.find("[nusk_lib::config] [error] Failed to parse config: "), std::string::npos)
      << err;
  ::close(app.out);
  ::close(app.err);
  std::filesystem::remove(config);  // the next start writes the default again
}

// A vault of `count` conversations "<prefix><n>" of claude, written as a capture writes them,
// with no index beside it: the next start fills a new index from the vault.
void write_vault(const std::filesystem::path& data, const std::string& prefix, int count) {
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    auto p = nusk::testing::payload(prefix + n, "claude", "旧的 " + n + " café 🙂");
    p.created_at = "2024-01-15T10:00:00Z";
    p.messages.push_back(nusk::testing::message("user", "问题 " + n + " about trains"));
    p.messages.push_back(nusk::testing::message("assistant", std::string(600, 'x')));
    ASSERT_TRUE(nusk::write_conversation_markdown(p, std::nullopt));
  }
}

// The update of conversation `id` as the extension sends it: a new title (so a new file name) and
// a message more, holding `words`.
std::string update_body(const std::string& id, const std::string& words) {
  return R"({"conversation_id":")" + id + R"(","platform":"claude","title":"新的 )" + id +
         R"( naïve 🚂","created_at":"2024-01-15T10:00:00Z","messages":[)"
         R"({"role":"user","content":"问题"},{"role":"assistant","content":")" +
         words + R"("}]})";
}

// The vault's conversation files by the id each records, and the number of files set aside.
struct VaultFiles {
  std::map<std::string, std::vector<std::string>> by_id;
  std::size_t files = 0;
  std::size_t aside = 0;
};

VaultFiles vault_files(const std::filesystem::path& vault) {
  VaultFiles found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(vault)) {
    const std::string name = entry.path().filename().string();
    found.aside += name.find(".superseded") != std::string::npos;
    if (!name.ends_with(".md")) continue;
    ++found.files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    found.by_id[nusk::parse_front_matter(text.str()).id.value_or("")].push_back(
        entry.path().string());
  }
  return found;
}

// Starts the program, waits for the end of its start-up re-index, and stops it.
void start_and_reindex(const std::uint16_t port) {
  Child app =
      start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port), "NUSK_LOG=nusk_lib=info"});
  const std::string err = read_until(app.err, "Startup reindex: ");
  EXPECT_NE(err.find("Startup reindex: "), std::string::npos) << err;
  stop(app);
}

// Updates sent while a new index is filled from the vault, each under a new title (so into a new
// file): every conversation keeps one file and none is set aside, after a stop once the refill
// ended and after a kill right after the updates, and after the next start.
TEST(Program, UpdatesCapturedDuringARefillLeaveOneFileEach) {
  const auto data = std::filesystem::path(std::getenv("HOME")) / ".nusk";
  constexpr int CONVERSATIONS = 300;
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed before the refill ended" : "stopped after the refill");
    write_vault(data, "r", CONVERSATIONS);
    const std::uint16_t port = free_port();
    Child app =
        start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port), "NUSK_LOG=nusk_lib=info"});
    ASSERT_TRUE(wait_listening(port));
    const std::string token = home_file("token");
    std::map<std::string, std::string> updated;  // id -> the file its update went to
    // Killed, the program gets a few updates, of the files its refill reaches last, and no time
    // to end the refill.
    for (int i = 0; i < (killed ? 30 : CONVERSATIONS); i += 10) {
      const std::string id = "r" + std::to_string(i);
      const std::string answer =
          post_json(port, token, "/api/ingest", update_body(id, "更新 " + id + " ✓"));
      ASSERT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
      updated[id] = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4))
                        .at("file_path")
                        .get<std::string>();
    }
    if (killed) {
      ::kill(app.pid, SIGKILL);
      EXPECT_EQ(wait_status(app.pid), 128 + SIGKILL);
      ::close(app.out);
      ::close(app.err);
    } else {
      read_until(app.err, "Startup reindex: ");
      stop(app);
    }
    start_and_reindex(port);
    const VaultFiles found = vault_files(data / "vault");
    EXPECT_EQ(found.files, static_cast<std::size_t>(CONVERSATIONS));
    EXPECT_EQ(found.aside, 0u);
    for (const auto& [id, files] : found.by_id) EXPECT_EQ(files.size(), 1u) << id;
    for (const auto& [id, file] : updated) {
      const auto of = found.by_id.find(id);
      ASSERT_NE(of, found.by_id.end()) << id;
      EXPECT_EQ(of->second, std::vector<std::string>{file}) << id;
    }
  }
  std::filesystem::remove_all(data);
}

// An update captured while the search table is damaged (a shadow table dropped by another
// connection while the program runs), under a new title: after the repair, and after the next
// start, the conversation has one file, the update's, which the index holds and search finds.
TEST(Program, AnUpdateCapturedWhileTheSearchTableIsDamagedStaysWithItsConversation) {
  const auto data = std::filesystem::path(std::getenv("HOME")) / ".nusk";
  constexpr int CONVERSATIONS = 30;
  write_vault(data, "d", CONVERSATIONS);
  const std::uint16_t port = free_port();
  Child app =
      start({}, false, {"NUSK_INGEST_PORT=" + std::to_string(port), "NUSK_LOG=nusk_lib=info"});
  read_until(app.err, "Startup reindex: ");
  ASSERT_TRUE(wait_listening(port));
  // The start-up check reads its snapshot of the index beside the re-index and may end after
  // it: the table is dropped once that check has kept the search table's print, so that the
  // capture, not the check, meets the damage.
  const auto checked = data / "index.db.search-checked";
  const auto check_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(checked) && std::chrono::steady_clock::now() < check_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(checked));
  const auto sql = [&](const std::string& statement) {
    sqlite3* handle = nullptr;
    std::int64_t n = -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2((data / "index.db").c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) ==
            SQLITE_OK &&
        sqlite3_busy_timeout(handle, 10000) == SQLITE_OK &&
        sqlite3_prepare_v2(handle, statement.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
      if (rc == SQLITE_DONE) n = 0;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return n;
  };
  ASSERT_EQ(sql("DROP TABLE messages_fts_idx"), 0);
  const std::string answer =
      post_json(port, home_file("token"), "/api/ingest", update_body("d7", "更新 repaired ✓"));
  ASSERT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  const std::string file = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4))
                               .at("file_path")
                               .get<std::string>();
  // The repair runs beside the capture: awaited until the search table is whole again and the
  // conversation's row is on the update's file.
  const std::string repaired =
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'messages_fts_idx') AND "
      "EXISTS (SELECT 1 FROM conversations WHERE conversation_id = 'd7' AND file_path = '" +
      file + "')";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sql(repaired) != 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(wait_status(app.pid), 0);
  const std::string err = read_until(app.err, "");
  EXPECT_NE(err.find("without indexing it"), std::string::npos) << err;
  ::close(app.out);
  ::close(app.err);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "after the repair" : "after the next start");
    VaultFiles found = vault_files(data / "vault");
    EXPECT_EQ(found.files, static_cast<std::size_t>(CONVERSATIONS));
    EXPECT_EQ(found.aside, 0u);
    EXPECT_EQ(found.by_id["d7"], std::vector<std::string>{file});
    {
      auto db = nusk::open_index_db(data / "index.db");
      ASSERT_TRUE(db) << db.error();
      EXPECT_EQ(nusk::check_search_table(**db), nusk::SearchHealth::sound);
      auto held = nusk::indexed_file(**db, "d7");
      ASSERT_TRUE(held);
      EXPECT_EQ(held->file_path, file);
      auto hits = nusk::search_messages(**db, "repaired", -1);
      ASSERT_TRUE(hits) << hits.error();
      EXPECT_EQ(hits->size(), 1u);
      auto listed = nusk::list_indexed_conversations(**db, std::nullopt);
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_EQ(listed->size(), static_cast<std::size_t>(CONVERSATIONS));
    }
    if (run == 0) start_and_reindex(port);
  }
  std::filesystem::remove_all(data);
}

}  // namespace
