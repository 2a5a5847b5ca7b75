// Crash consistency of the program: bursts of conversations (with images, from several
// clients) are posted to a headless `nusk` that is killed with SIGKILL at a random moment, ten
// rounds (NUSK_CRASH_ROUNDS for more). After each kill every acknowledged conversation is in the
// vault and the index; after each restart the server answers, files and index rows agree one to
// one, and no temporary file is left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "reliability/harness.hpp"

namespace nusk::reliability {
namespace {

using namespace std::chrono_literals;

constexpr int CLIENTS = 4;

int rounds() {
  const char* text = std::getenv("NUSK_CRASH_ROUNDS");
  return text ? std::max(1, std::atoi(text)) : 10;
}

// After a restart's re-index, which rebuilds the index from the vault: one row per file.
void expect_vault_and_index_agree(const std::set<std::string>& acknowledged) {
  const auto files = vault_files();
  auto rows = index_rows();
  ASSERT_EQ(rows.size(), files.size());
  for (const auto& [id, paths] : files) {
    ASSERT_EQ(paths.size(), 1u) << "one file per conversation: " << id;
    ASSERT_TRUE(rows.count(id)) << id;
    EXPECT_EQ(std::filesystem::path(rows[id]), paths[0]) << id;
  }
  for (const auto& id : acknowledged) EXPECT_TRUE(rows.count(id)) << id;
  EXPECT_EQ(temporary_files(), std::vector<std::filesystem::path>{});
}

TEST(Crash, AcknowledgedConversationsSurviveSigkill) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto log = data_folder().parent_path() / "nusk.log";
  std::set<std::string> acknowledged;
  std::mutex acknowledged_mutex;
  std::atomic<int> next_id{0};
  std::string token;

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
        while (!stop) {
          const std::string id = "crash-" + std::to_string(next_id++);
          const std::string body = conversation_json(id, "Burst " + id, 2 + own() % 20,
                                                     static_cast<int>(own() % 3));
          if (!post_conversation(token, body)) continue;
          std::lock_guard lock(acknowledged_mutex);
          acknowledged.insert(id);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 700));
    program.kill_hard();
    stop = true;
    for (auto& client : clients) client.join();

    // Before the restart: what was acknowledged is on disk in both stores.
    const auto files = vault_files();
    const auto rows = index_rows();
    for (const auto& id : acknowledged) {
      EXPECT_TRUE(files.count(id)) << "acknowledged but not in the vault: " << id;
      EXPECT_TRUE(rows.count(id)) << "acknowledged but not in the index: " << id;
    }
  }
  std::printf("rounds %d, acknowledged %zu, found %zu\n", total_rounds, acknowledged.size(),
              index_rows().size());
}

}  // namespace
}  // namespace nusk::reliability
