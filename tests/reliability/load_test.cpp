// Load: 8 clients post 100 conversations each to a headless `nusk` while two others ping; none
// is lost or duplicated. It prints the conversations per second and the ping latency's p99
// (figures only: timing is asserted by no test).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "reliability/harness.hpp"

namespace nusk::reliability {
namespace {

using namespace std::chrono_literals;

TEST(Load, EightClientsPostWhileOthersPing) {
  constexpr int CLIENTS = 8, EACH = 100, PINGERS = 2;
  Program program;
  program.start(data_folder().parent_path() / "nusk.log");
  // A failed ASSERT returns from the test, so it stands before any thread is started: destroying a
  // joinable std::thread ends the process.
  ASSERT_TRUE(wait_for_ping(10s));
  const std::string token = read_token();

  std::atomic<int> acknowledged{0};
  std::atomic<bool> posting{true};
  std::mutex latency_mutex;
  std::vector<std::chrono::microseconds> latencies;
  std::atomic<int> unanswered_pings{0};

  std::vector<std::thread> pingers;
  for (int p = 0; p < PINGERS; ++p) {
    pingers.emplace_back([&] {
      // The flag drops only after every client is joined, so the pings span the whole time of
      // posting.
      while (posting) {
        auto took = ping_once();
        if (!took) {
          ++unanswered_pings;
          continue;
        }
        std::lock_guard lock(latency_mutex);
        latencies.push_back(*took);
      }
    });
  }
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    // The client number is copied because the loop variable moves on; the rest can be references,
    // as the threads are joined before those variables go away.
    clients.emplace_back([&, c] {
      for (int i = 0; i < EACH; ++i) {
        const std::string id = "load-" + std::to_string(c) + "-" + std::to_string(i);
        // Sizes cycle through 20, 40, 60, 80 and 100 messages, and odd numbers carry one image: i
        // = 7 gives 60 messages and an image.
        const std::string body = conversation_json(id, "Load " + id, 20 + (i % 5) * 20, i % 2);
        if (post_conversation(token, body)) ++acknowledged;
      }
    });
  }
  for (auto& client : clients) client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  posting = false;
  for (auto& pinger : pingers) pinger.join();

  EXPECT_EQ(acknowledged, CLIENTS * EACH);
  EXPECT_EQ(unanswered_pings, 0);
  const auto rows = index_rows();
  const auto files = vault_files();
  int found = 0;
  for (int c = 0; c < CLIENTS; ++c) {
    for (int i = 0; i < EACH; ++i) {
      const std::string id = "load-" + std::to_string(c) + "-" + std::to_string(i);
      found += rows.count(id) > 0;
      // A missing id counts as 0 files and a duplicated one as 2 or more, so this one check
      // catches both loss and duplication.
      EXPECT_EQ(files.count(id) ? files.at(id).size() : 0u, 1u) << id;
    }
  }
  EXPECT_EQ(found, CLIENTS * EACH);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(CLIENTS * EACH)) << "no duplicates";
  // Zero requires the program to handle SIGTERM and exit by itself; dying from the signal would
  // give 143.
  EXPECT_EQ(program.stop(), 0);

  std::sort(latencies.begin(), latencies.end());
  // With 250 samples the index is 250 * 99 / 100 = 247, and it stays below the size for any count
  // above zero.
  const auto p99 = latencies.empty() ? std::chrono::microseconds(0)
                                     : latencies[latencies.size() * 99 / 100];
  std::printf("%d conversations in %.2f s: %.0f per second; %zu pings, p99 %.1f ms\n",
              CLIENTS * EACH, seconds, CLIENTS * EACH / seconds, latencies.size(),
              p99.count() / 1000.0);
}

}  // namespace
}  // namespace nusk::reliability
