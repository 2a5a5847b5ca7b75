/*
 * Runs the built program as a child process, talks to it over loopback HTTP and reads back what it
 * left on disk. Program::start passes the child the number from port(), and the ping and post
 * helpers build their URLs from that same number, so both ends meet. The token, vault and index
 * readers find their paths through data_folder(), which follows HOME; the child inherits HOME too,
 * so a test must set it before start. Posts need the token from read_token, and the readers can
 * run while the child is still up.
 */
#include "reliability/harness.hpp"

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "http/client.hpp"
#include "ports.hpp"
#include "vault/front_matter.hpp"
#include "vault/stale_files.hpp"

extern char** environ;

namespace nusk::reliability {

namespace {

std::string base() { return "http://127.0.0.1:" + std::to_string(port()); }

// One client for all test threads; a short total limit so a killed server fails posts fast.
const http::Client& client() {
  // A function-local static is built once even when several test threads arrive here together.
  static const http::Client c(http::Limits{std::chrono::milliseconds(2000),
                                           std::chrono::milliseconds(20000),
                                           std::chrono::milliseconds(20000), 0});
  return c;
}

// 1x1 transparent PNG.
constexpr const char* PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

}  // namespace

int port() {
  // The lambda runs on the first call only, so the child and the client agree on the port for the
  // whole process. A result of 0 from the search selects 18241.
  static const int chosen = [] {
    const std::uint16_t found = nusk::testing::free_loopback_port();
    return found ? static_cast<int>(found) : 18241;
  }();
  return chosen;
}

Program::~Program() {
  // Covers a test that returns early on a failed assertion: the child does not outlive the object.
  if (pid_ > 0) kill_hard();
}

void Program::start(const std::filesystem::path& log) {
  std::vector<std::string> env_text = {"NUSK_LOG=nusk_lib=info",
                                       "NUSK_INGEST_PORT=" + std::to_string(port())};
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // rfind with position 0 is a starts-with test, so "DISPLAY=" does not match "WAYLAND_DISPLAY="
    // and each needs its own check. The two NUSK entries are dropped because the list already
    // begins with the harness's own values.
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("NUSK_LOG=", 0) == 0 || entry.rfind("NUSK_INGEST_PORT=", 0) == 0) {
      continue;
    }
    env_text.push_back(entry);
  }
  std::vector<char*> env, argv;
  // These pointers lead into the strings of env_text, which must not change or go away until the
  // spawn is done. Both arrays end in a null pointer, as posix_spawn requires.
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string program = NUSK_PROGRAM;
  argv.push_back(program.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier starts on the same log, so wait_for_reindex can count
  // reports across restarts.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
    // With -1 after a failed spawn, running() is false and kill_hard and stop do nothing.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

void Program::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Once the child is reaped the system may reuse its pid, so forgetting it keeps a later call
  // from signalling another process.
  pid_ = -1;
}

int Program::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A normal exit gives its own code and a death by signal gives 128 plus the signal, so SIGTERM
  // (15) shows as 143. With no child the result is -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool wait_for_reindex(const std::filesystem::path& log, int count) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    // The log is read from its beginning on each attempt; one that does not exist yet counts as
    // zero reports and is tried again.
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int seen = 0;
    for (auto at = text.find("Startup reindex: "); at != std::string::npos;
         at = text.find("Startup reindex: ", at + 1)) {
      ++seen;
    }
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<std::chrono::microseconds> ping_once() {
  const auto began = std::chrono::steady_clock::now();
  auto answer = client().send({.method = "GET", .url = base() + "/api/ping"});
  if (!answer || answer->status != 200) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               began);
}

std::optional<std::chrono::milliseconds> wait_for_ping(std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    // Taken before the ping, so the result leaves out the duration of the ping that succeeded. The
    // limit is checked only after a failed ping, so even a zero limit gets one attempt.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    if (ping_once()) return waited;
    if (waited > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string conversation_json(const std::string& id, const std::string& title, int messages,
                              int images) {
  // The id and title go in unescaped, so they must not contain quotes or backslashes.
  std::string json = R"({"conversation_id":")" + id + R"(","platform":"claude","title":")" +
                     title + R"(","model":"m","created_at":"2026-01-15T10:00:00Z","messages":[)";
  for (int i = 0; i < messages; ++i) {
    if (i) json += ",";
    json += R"({"role":")" + std::string(i % 2 ? "assistant" : "user") +
            R"(","content":"Message )" + std::to_string(i) + " of " + id;
    // In a raw string \n stays a backslash and an n, which the JSON parser then turns into a line
    // break.
    if (images && i == 0) json += R"(\n\n![image](image-0.png))";
    json += R"("})";
  }
  json += R"(],"images":[)";
  for (int i = 0; i < images; ++i) {
    if (i) json += ",";
    json += R"({"filename":")" + id + "-" + std::to_string(i) +
            R"(.png","content_type":"image/png","base64_data":")" + PNG_BASE64 + R"("})";
  }
  return json + "]}";
}

bool post_conversation(const std::string& token, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.url = base() + "/api/ingest";
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = body;
  auto answer = client().send(request);
  // False means only that no 200 arrived; it does not prove that the server stored nothing.
  return answer && answer->status == 200;
}

std::filesystem::path data_folder() {
  return std::filesystem::path(std::getenv("HOME")) / ".nusk";
}

std::string read_token() {
  std::ifstream in(data_folder() / "token");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::map<std::string, std::vector<std::filesystem::path>> vault_files() {
  std::map<std::string, std::vector<std::filesystem::path>> files;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(data_folder() / "vault", error)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
    if (is_temporary_file_name(entry.path().filename().string())) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Files with the same id share one entry, so a duplicate shows as a vector of two. Files
    // without an id gather under the empty key instead of being dropped.
    files[front_matter_id(text).value_or("")].push_back(entry.path());
  }
  return files;
}

std::vector<std::filesystem::path> temporary_files() {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(data_folder() / "vault", error)) {
    if (is_temporary_file_name(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

std::map<std::string, std::string> index_rows() {
  std::map<std::string, std::string> rows;
  sqlite3* db = nullptr;
  const std::string path = (data_folder() / "index.db").string();
  // Without SQLITE_OPEN_CREATE a missing index fails to open and gives an empty map, rather than
  // leaving a new empty database behind.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // The program may be writing at the same time, so a locked database is retried for up to five
    // seconds.
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_prepare_v2(db, "SELECT conversation_id, file_path FROM conversations", -1,
                           &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        rows[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      }
    }
    sqlite3_finalize(statement);
  }
  // SQLite can hand back a handle even when opening fails, so the close runs on both paths. The
  // statement has to be finalized first, or the close would be refused.
  sqlite3_close(db);
  return rows;
}

}  // namespace nusk::reliability
