// Runs the built program as the browser extension meets it, for the crash and load tests: a
// headless `nusk` child with the test's HOME, conversations posted over loopback with the
// token, and readers of what landed in the vault and the index.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nusk::reliability {

// The ingest port the program is started on: a free loopback port chosen once per test process
// (passed as NUSK_INGEST_PORT), so these tests run beside others and beside a running Nusk.
int port();

// The program as a child process, without a display.
class Program {
 public:
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  // Starts it; standard error goes to `log`.
  void start(const std::filesystem::path& log);
  // SIGKILL, then waits for it.
  void kill_hard();
  // SIGTERM, then its exit status.
  int stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Waits until the program's log holds `count` start-up re-index reports (the program logs them
// at info level, which the harness asks for); false after twenty seconds.
bool wait_for_reindex(const std::filesystem::path& log, int count);

// How long until GET /api/ping answers 200; none within `limit`.
std::optional<std::chrono::milliseconds> wait_for_ping(std::chrono::milliseconds limit);

// One GET /api/ping; its latency when it answered 200.
std::optional<std::chrono::microseconds> ping_once();

// A conversation as the extension posts it; `images` adds that many small PNG images.
std::string conversation_json(const std::string& id, const std::string& title, int messages,
                              int images);

// POST /api/ingest with the token; true when the server acknowledged it (200).
bool post_conversation(const std::string& token, const std::string& body);

std::filesystem::path data_folder();
std::string read_token();

// The vault's Markdown files by the conversation id of their front matter.
std::map<std::string, std::vector<std::filesystem::path>> vault_files();
// Files under the vault whose names are those of the writers' temporary files.
std::vector<std::filesystem::path> temporary_files();
// conversation_id -> file_path of the index's conversations.
std::map<std::string, std::string> index_rows();

}  // namespace nusk::reliability
