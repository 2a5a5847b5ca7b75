/*
 * Checks the lock and the show socket from both sides within one process: each test takes the lock
 * in a folder of its own under HOME and also plays the other start against it.
 */
#include "lib/instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace nusk::lib {
namespace {

std::filesystem::path fresh_folder(const char* name) {
  auto folder = std::filesystem::path(std::getenv("HOME")) / name / ".nusk";
  // The parent goes too, so for "lock" both HOME/lock and HOME/lock/.nusk are missing when the
  // lock is first asked for.
  std::filesystem::remove_all(folder.parent_path());
  return folder;
}

TEST(Instance, TheFirstHoldsTheLockAndALaterOneSeesItsPid) {
  const auto folder = fresh_folder("lock");
  auto first = acquire_instance_lock(folder);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(*first, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // flock ties a lock to the open file, not to the process, so a second attempt is refused even
  // here and reads our own pid.
  auto second = acquire_instance_lock(folder);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().pid, ::getpid());
  EXPECT_EQ(already_running_text(second.error()),
            "Nusk is already running (pid " + std::to_string(::getpid()) + ")");

  first->reset();  // released: the next start takes it
  EXPECT_TRUE(acquire_instance_lock(folder).has_value());
}

TEST(Instance, AShowRequestReachesTheRunningInstance) {
  const auto folder = fresh_folder("show");
  EXPECT_FALSE(request_show(folder)) << "no instance answers yet";
  auto lock = acquire_instance_lock(folder);
  ASSERT_TRUE(lock && *lock);
  std::atomic<int> shown{0};
  ASSERT_TRUE((*lock)->listen_for_show([&] { ++shown; }));
  struct stat info {};
  ASSERT_EQ(::stat((folder / "nusk.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(request_show(folder));
  // The callback runs on the listener's thread, hence the atomic counter and this wait of at most
  // 200 times 10 ms, 2 seconds.
  for (int i = 0; i < 200 && shown == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace nusk::lib
