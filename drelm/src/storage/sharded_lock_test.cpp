// The sharded lock: readers share it and writers exclude everyone under many threads with nested
// reads; a waiting writer goes before readers that come after it, while a reader already inside
// may read again; readers that waited for a writer go before the next writer.
#include "storage/sharded_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace drelm {
namespace {

using namespace std::chrono_literals;

// Waits until `ready` holds, failing the test after a long while instead of hanging on.
template <class F>
void wait_until(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lock never got there";
    std::this_thread::sleep_for(1ms);
  }
}

class Log {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(ShardedLock, WritersExcludeEveryoneUnderManyThreads) {
  ShardedLock lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> faults{0};
  std::atomic<int> writes{0};
  std::int64_t a = 0, b = 0;  // written only by writers, always equal outside them
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 16 == 0) {
          ShardedLock::WriteGuard write(lock);
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++faults;
          ++a;
          std::this_thread::yield();
          ++b;
          ++writes;
          writers_inside.fetch_sub(1);
          continue;
        }
        ShardedLock::ReadGuard read(lock);
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0 || a != b) ++faults;
        if (i % 3 == 0) {
          ShardedLock::ReadGuard again(lock);  // nested: never waits
          if (writers_inside.load() != 0 || a != b) ++faults;
        }
        if (writers_inside.load() != 0 || a != b) ++faults;
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, writes.load());
}

// A reader inside, then a writer waits, then a second reader arrives: the second waits for the
// writer, while the first may take the lock again (it would deadlock if it waited behind the
// writer) and is the one the writer waits for.
TEST(ShardedLock, WaitingWriterGoesBeforeLaterReaders) {
  ShardedLock lock;
  Log log;
  std::atomic<bool> release{false};
  std::thread first([&] {
    ShardedLock::ReadGuard read(lock);
    log.add("first in");
    wait_until([&] { return lock.writers() == 1; });
    {
      ShardedLock::ReadGuard again(lock);
      log.add("first again");
    }
    wait_until([&] { return release.load(); });
    log.add("first out");
  });
  wait_until([&] { return log.entries().size() == 1; });
  std::thread writer([&] {
    ShardedLock::WriteGuard write(lock);
    log.add("writer");
  });
  wait_until([&] { return log.entries().size() == 2; });
  std::thread second([&] {
    ShardedLock::ReadGuard read(lock);
    log.add("second");
  });
  wait_until([&] { return lock.waiting_readers() == 1; });
  std::this_thread::sleep_for(20ms);  // room for a reader that jumps the queue to show
  release = true;
  first.join();
  writer.join();
  second.join();
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{"first in", "first again", "first out", "writer", "second"}));
}

// Readers that wait for one writer are let in together when it ends, before the writer queued
// behind it: neither readers nor writers starve.
TEST(ShardedLock, ReadersWaitingForAWriterGoBeforeTheNextWriter) {
  ShardedLock lock;
  Log log;
  std::atomic<int> readers_inside{0};
  std::atomic<int> most_readers{0};
  auto writer = [&](const char* name) {
    return std::thread([&, name] {
      ShardedLock::WriteGuard write(lock);
      log.add(name);
    });
  };
  std::optional<ShardedLock::ReadGuard> held(std::in_place, lock);
  std::thread w1 = writer("w1");
  wait_until([&] { return lock.writers() == 1; });
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      ShardedLock::ReadGuard read(lock);
      const int inside = readers_inside.fetch_add(1) + 1;
      for (int m = most_readers.load();
           inside > m && !most_readers.compare_exchange_weak(m, inside);) {
      }
      log.add("reader");
      wait_until([&] { return most_readers.load() == 3; });
      readers_inside.fetch_sub(1);
    });
  }
  wait_until([&] { return lock.waiting_readers() == 3; });
  std::thread w2 = writer("w2");
  wait_until([&] { return lock.writers() == 2; });
  held.reset();
  w1.join();
  for (auto& r : readers) r.join();
  w2.join();
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"w1", "reader", "reader", "reader", "w2"}));
  EXPECT_EQ(most_readers.load(), 3) << "the readers let in did not read together";
}

}  // namespace
}  // namespace drelm
