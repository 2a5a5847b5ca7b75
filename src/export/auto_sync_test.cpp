// The automatic Obsidian export on a clock of the test's own: when it runs after a burst of
// writes, a write during an export, the settings that turn it off, and a thread that cannot
// start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/test_home.hpp"
#include "common/time_source.hpp"
#include "config/data_dirs.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "export/auto_sync.hpp"

namespace nusk {
namespace {

using namespace std::chrono_literals;

class AutoSync : public testing::TempHomeFolder {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_data_dirs());
    ASSERT_TRUE(update_config([](AppConfig& c) { c.obsidian_vault_path = "/obsidian/vault"; }));
  }
  void TearDown() override {
    gate.set_value();  // an export still held lets its thread end
    for (auto& t : threads) t.join();
  }

  AutoSyncSeams seams() {
    AutoSyncSeams s;
    s.clock = &clock;
    s.run_export =
        [this](const std::string& path) -> std::expected<ObsidianExportResult, std::string> {
      EXPECT_EQ(path, "/obsidian/vault");
      std::unique_lock lock(mutex);
      export_times.push_back(clock.wall_millis());
      if (throw_first && export_times.size() == 1) throw std::runtime_error("std::bad_alloc");
      if (hold_first && export_times.size() == 1) {
        lock.unlock();
        exporting.set_value();
        held.wait();
      }
      return ObsidianExportResult{};
    };
    s.start_thread = [this](std::function<void()> body) -> std::expected<void, std::string> {
      ++starts;
      if (refuse_start) return std::unexpected(std::string("Resource temporarily unavailable"));
      // As the real threads do: an exception that leaves the body is caught there and logged.
      threads.emplace_back([body = std::move(body)] {
        try {
          body();
        } catch (...) {
        }
      });
      return {};
    };
    return s;
  }
  std::size_t exports() {
    std::lock_guard lock(mutex);
    return export_times.size();
  }
  // Moves the clock a second at a time, each time once the thread sleeps, until the thread has
  // exported `count` times and ended (the pending flag clear).
  void run_until_exported(ObsidianAutoSync& sync, std::size_t count) {
    for (int step = 0; step < 60 && (exports() < count || sync.pending()); ++step) {
      const std::size_t sleeps = clock.sleeps_begun();
      clock.advance(1s);
      for (int spin = 0; spin < 10000 && clock.sleeps_begun() == sleeps && sync.pending(); ++spin) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  ManualTime clock{1'700'000'000'000};
  std::mutex mutex;
  std::vector<std::int64_t> export_times;  // GUARDED_BY(mutex)
  bool hold_first = false;
  bool refuse_start = false;
  bool throw_first = false;
  std::promise<void> exporting;
  std::promise<void> gate;
  std::shared_future<void> held = gate.get_future().share();
  std::atomic<int> starts{0};
  std::vector<std::thread> threads;
};

TEST_F(AutoSync, TenWritesWithinTwoSecondsGiveOneExportFiveSecondsAfterTheLast) {
  ObsidianAutoSync sync(seams());
  const std::int64_t start = clock.wall_millis();
  sync.schedule();
  clock.wait_for_sleeps(1);
  for (int i = 1; i < 10; ++i) {
    clock.advance(200ms);
    sync.schedule();
  }
  const std::int64_t last_write = start + 1800;
  run_until_exported(sync, 1);
  ASSERT_EQ(exports(), 1u);
  EXPECT_EQ(starts, 1);
  EXPECT_GE(export_times[0] - last_write, 5000);
  EXPECT_LT(export_times[0] - last_write, 6000);
  EXPECT_FALSE(sync.pending());
}

TEST_F(AutoSync, AWriteDuringAnExportGivesExactlyOneMore) {
  hold_first = true;
  ObsidianAutoSync sync(seams());
  auto began = exporting.get_future();
  sync.schedule();
  for (int step = 0; step < 60 && began.wait_for(0s) != std::future_status::ready; ++step) {
    const std::size_t sleeps = clock.sleeps_begun();
    clock.advance(1s);
    while (clock.sleeps_begun() == sleeps && began.wait_for(1ms) != std::future_status::ready) {
    }
  }
  ASSERT_EQ(exports(), 1u);  // the first export runs, held
  sync.schedule();           // a write meanwhile: the running thread takes it on
  gate.set_value();
  gate = std::promise<void>();  // nothing left for TearDown to release
  run_until_exported(sync, 2);
  EXPECT_EQ(exports(), 2u);
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(sync.pending());
}

TEST_F(AutoSync, OnlyAConfiguredVaultWithTheSyncNotOffIsSynced) {
  struct Case {
    std::optional<std::string> path;
    std::optional<bool> on;
    bool scheduled;
  };
  const Case cases[] = {
      {"/obsidian/vault", std::nullopt, true},  // absent counts as on
      {"/obsidian/vault", true, true},         {"/obsidian/vault", false, false},
      {"  \t", std::nullopt, false},           {std::nullopt, true, false},
  };
  refuse_start = true;  // counts the attempts, runs nothing
  for (const auto& c : cases) {
    ASSERT_TRUE(update_config([&](AppConfig& config) {
      config.obsidian_vault_path = c.path;
      config.obsidian_auto_sync = c.on;
    }));
    ObsidianAutoSync sync(seams());
    const int before = starts;
    sync.schedule();
    EXPECT_EQ(starts - before, c.scheduled ? 1 : 0) << c.path.value_or("(none)");
  }
  put(*config_path(), "obsidian_vault_path = [");
  ObsidianAutoSync unreadable(seams());
  const int before = starts;
  unreadable.schedule();
  EXPECT_EQ(starts, before);
}

TEST_F(AutoSync, AThreadThatCannotStartLeavesTheFlagClearForTheNextWrite) {
  refuse_start = true;
  ObsidianAutoSync sync(seams());
  sync.schedule();
  EXPECT_FALSE(sync.pending());
  sync.schedule();
  EXPECT_EQ(starts, 2);  // the next write tried again
  refuse_start = false;
  sync.schedule();
  EXPECT_TRUE(sync.pending());
  run_until_exported(sync, 1);
  EXPECT_EQ(exports(), 1u);
}

// An export that throws ends that export only: the flag is clear, and the next write is synced.
TEST_F(AutoSync, AnExportThatThrowsLeavesTheSyncOnForTheNextWrite) {
  throw_first = true;
  ObsidianAutoSync sync(seams());
  sync.schedule();
  for (int step = 0; step < 60 && exports() == 0; ++step) {
    const std::size_t sleeps = clock.sleeps_begun();
    clock.advance(1s);
    for (int spin = 0; spin < 1000 && clock.sleeps_begun() == sleeps && exports() == 0; ++spin) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(exports(), 1u);
  for (int spin = 0; spin < 2000 && sync.pending(); ++spin) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(sync.pending());
  sync.schedule();
  EXPECT_TRUE(sync.pending());
  run_until_exported(sync, 2);
  EXPECT_EQ(exports(), 2u);
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace nusk
