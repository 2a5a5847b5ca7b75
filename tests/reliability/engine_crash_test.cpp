// Crash consistency of the engine: a drelm-run child stores batches of rows into a RocksDB
// database, one script per batch, and is killed with SIGKILL at a random moment, five rounds.
// After reopening, every batch whose script returned is there whole, and no batch is there in
// part.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

// The test talks to each child over two pipes, one JSON line per script and one line per answer,
// so answers match scripts by order alone. Each round starts a child, feeds it until it is killed,
// then starts a second one on the same folder to count what was stored. The table and the set of
// returned batches carry over from round to round.
extern char** environ;

namespace {

constexpr int ROWS = 50;

struct Child {
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;
};

Child start(const std::filesystem::path& db) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child drops its copies of the parent's ends. If it kept the write end of its own input, it
  // would not see end of file when finish closes the parent's.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = DRELM_RUN, engine = "--engine", rocks = "rocksdb", flag = "--path",
              path = db.string();
  char* argv[] = {program.data(), engine.data(), rocks.data(), flag.data(), path.data(), nullptr};
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = ::fdopen(out[0], "r");
  return child;
}

void send(const Child& child, const std::string& script) {
  const std::string line = nlohmann::json{{"script", script}}.dump() + "\n";
  ASSERT_EQ(::write(child.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// An empty string means end of file or a read error, since an answered line keeps at least its
// newline. The buffer is freed even when getline fails, as it may have been allocated.
std::string receive(const Child& child) {
  char* line = nullptr;
  std::size_t size = 0;
  const ssize_t got = ::getline(&line, &size, child.out);
  std::string text = got > 0 ? std::string(line, static_cast<std::size_t>(got)) : "";
  std::free(line);
  return text;
}

// Closing the input comes before the wait, because a child that was not killed may still be
// reading it.
void finish(Child& child, bool kill) {
  if (kill) ::kill(child.pid, SIGKILL);
  ::close(child.in);
  ::waitpid(child.pid, nullptr, 0);
  std::fclose(child.out);
}

std::string put_batch(int batch) {
  return "?[batch, i] := i in int_range(" + std::to_string(ROWS) + "), batch = " +
         std::to_string(batch) + " :put t {batch, i}";
}

TEST(EngineCrash, ScriptsThatReturnedAreThereWholeAndNoneInPart) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto db = std::filesystem::path(std::getenv("HOME")) / "engine-crash";
  std::filesystem::remove_all(db);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int next_batch = 0;
  int acknowledged = 0;
  std::set<int> returned;
  for (int round = 0; round < 5; ++round) {
    Child child = start(db);
    if (round == 0) {
      send(child, ":create t {batch: Int, i: Int}");
      ASSERT_NE(receive(child).find("\"ok\":true"), std::string::npos);
    }
    const int first = next_batch;
    // Each round has its own range, so the third starts at 2000 and no batch number is sent twice.
    next_batch += 1000;
    std::thread killer([&, delay = 5 + random() % 150] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(child.pid, SIGKILL);
    });
    // Writes fail with EPIPE once the child is gone; the kill is what ends the round.
    std::thread writer([&] {
      for (int b = first; b < first + 1000; ++b) {
        const std::string line = nlohmann::json{{"script", put_batch(b)}}.dump() + "\n";
        if (::write(child.in, line.data(), line.size()) < 0) break;
      }
    });
    for (int b = first; b < next_batch; ++b) {
      const std::string answer = receive(child);
      if (answer.empty()) break;
      ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
      returned.insert(b);
      ++acknowledged;
    }
    // The killer is joined before finish reaps the child, so its signal cannot hit a reused
    // process id.
    killer.join();
    writer.join();
    finish(child, false);

    Child check = start(db);
    send(check, "?[batch, count(i)] := *t[batch, i]");
    const auto rows = nlohmann::json::parse(receive(check))["rows"];
    finish(check, false);
    std::map<int, int> counts;
    for (const auto& row : rows) counts[row[0].get<int>()] = row[1].get<int>();
    for (const auto& [batch, count] : counts) EXPECT_EQ(count, ROWS) << "batch " << batch;
    // A batch may be stored though its answer was lost in the kill, so only returned batches must
    // be present, while those found must have all 50 rows.
    for (int batch : returned) EXPECT_TRUE(counts.count(batch)) << "returned batch " << batch;
  }
  std::printf("rounds 5, scripts returned %d of %d\n", acknowledged, next_batch);
}

}  // namespace
