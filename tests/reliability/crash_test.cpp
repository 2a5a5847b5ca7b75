// Crash consistency of the program: bursts of conversations (with images, from several
// clients), new ones and later captures of known ones under new titles, are posted to a
// headless `nusk` that is killed with SIGKILL at a random moment, ten rounds (NUSK_CRASH_ROUNDS
// for more). After each kill every acknowledged capture is in the vault and the index (its
// latest acknowledged version or a later one); after each restart the server answers, there is
// one file per conversation, files and index rows agree one to one, and no temporary file is
// left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "reliability/harness.hpp"
#include "vault/front_matter.hpp"

namespace nusk::reliability {
namespace {

using namespace std::chrono_literals;

constexpr int CLIENTS = 4;

int rounds() {
  const char* text = std::getenv("NUSK_CRASH_ROUNDS");
  return text ? std::max(1, std::atoi(text)) : 10;
}

// The title of capture `version` of conversation `id`; each version gives another file name.
std::string title_of(const std::string& id, int version) {
  return "Burst " + id + " v" + std::to_string(version);
}

// The version that the title of the file at `path` names, or -1.
int version_in(const std::filesystem::path& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto title = parse_front_matter(text).title.value_or("");
  const auto v = title.rfind(" v");
  return v == std::string::npos ? -1 : std::atoi(title.c_str() + v + 2);
}

// Every acknowledged conversation is in both stores, its file at its latest acknowledged
// version or a later one.
void expect_acknowledged(const std::map<std::string, int>& acknowledged) {
  const auto files = vault_files();
  const auto rows = index_rows();
  for (const auto& [id, version] : acknowledged) {
    ASSERT_TRUE(files.count(id)) << "acknowledged but not in the vault: " << id;
    EXPECT_TRUE(rows.count(id)) << "acknowledged but not in the index: " << id;
    int newest = -1;
    for (const auto& path : files.at(id)) newest = std::max(newest, version_in(path));
    EXPECT_GE(newest, version) << "an acknowledged capture is lost: " << id;
  }
}

// After a restart's re-index, which rebuilds the index from the vault: one file per
// conversation, one row per file.
void expect_vault_and_index_agree(const std::map<std::string, int>& acknowledged) {
  const auto files = vault_files();
  auto rows = index_rows();
  ASSERT_EQ(rows.size(), files.size());
  for (const auto& [id, paths] : files) {
    ASSERT_EQ(paths.size(), 1u) << "one file per conversation: " << id;
    ASSERT_TRUE(rows.count(id)) << id;
    EXPECT_EQ(std::filesystem::path(rows[id]), paths[0]) << id;
  }
  expect_acknowledged(acknowledged);
  EXPECT_EQ(temporary_files(), std::vector<std::filesystem::path>{});
}

TEST(Crash, AcknowledgedConversationsSurviveSigkill) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto log = data_folder().parent_path() / "nusk.log";
  std::map<std::string, int> acknowledged;  // id -> its latest acknowledged version
  std::mutex acknowledged_mutex;
  std::atomic<int> next_id{0};
  std::atomic<int> updates{0};
  std::string token;
  // Each client's conversations and the version it posts next; a conversation is only ever
  // posted by the client that made it, one capture at a time.
  std::vector<std::map<std::string, int>> owned(CLIENTS);

  const int total_rounds = rounds();
  for (int round = 0; round <= total_rounds; ++round) {
    Program program;
    program.start(log);
    auto answered = wait_for_ping(10s);
    ASSERT_TRUE(answered) << "the server did not answer after restart " << round;
    std::printf("round %d: server answered after %lld ms\n", round,
                static_cast<long long>(answered->count()));
    if (token.empty()) token = read_token();
    ASSERT_TRUE(wait_for_reindex(log, round + 1)) << "no re-index report after restart " << round;
    expect_vault_and_index_agree(acknowledged);
    if (round == total_rounds) {
      EXPECT_EQ(program.stop(), 0);
      break;
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 own(seed + c + round * CLIENTS);
        auto& mine = owned[c];
        while (!stop) {
          std::string id;
          if (!mine.empty() && own() % 3 == 0) {  // a later capture of a known conversation
            id = std::next(mine.begin(), own() % mine.size())->first;
            ++updates;
          } else {
            id = "crash-" + std::to_string(next_id++);
            mine[id] = 0;
          }
          const int version = mine[id]++;
          const std::string body = conversation_json(id, title_of(id, version), 2 + own() % 20,
                                                     static_cast<int>(own() % 3));
          if (!post_conversation(token, body)) continue;
          std::lock_guard lock(acknowledged_mutex);
          acknowledged[id] = version;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 700));
    program.kill_hard();
    stop = true;
    for (auto& client : clients) client.join();

    // Before the restart: what was acknowledged is on disk in both stores.
    expect_acknowledged(acknowledged);
  }
  std::printf("rounds %d, acknowledged %zu, updates posted %d, found %zu\n", total_rounds,
              acknowledged.size(), updates.load(), index_rows().size());
}

}  // namespace
}  // namespace nusk::reliability
