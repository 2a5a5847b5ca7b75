#include "common/fair_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nusk {
namespace {

// Waits until `count` lockers are queued behind the holder.
void until_queued(FairMutex& m, std::uint64_t count) {
  while (m.waiting() < count) std::this_thread::yield();
}

TEST(FairMutex, LockersAreServedInTheOrderTheyAsked) {
  FairMutex m;
  std::string order;  // written only with `m` held
  m.lock();
  std::thread b([&] {
    std::lock_guard hold(m);
    order += 'b';
  });
  until_queued(m, 1);
  std::thread c([&] {
    std::lock_guard hold(m);
    order += 'c';
  });
  until_queued(m, 2);
  EXPECT_FALSE(m.try_lock());
  // Releasing and locking again at once queues behind both.
  m.unlock();
  m.lock();
  order += 'a';
  m.unlock();
  b.join();
  c.join();
  EXPECT_EQ(order, "bca");
  EXPECT_EQ(m.waiting(), 0u);
  ASSERT_TRUE(m.try_lock());
  m.unlock();
}

TEST(FairMutex, SerialisesWriters) {
  FairMutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard hold(m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace nusk
