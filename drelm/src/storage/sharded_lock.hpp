// A sharded read-write lock: a reader locks only the shard of its own thread, a writer locks
// every shard in index order. Any number of readers run at once; a writer excludes every reader
// and every other writer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

namespace drelm {

class ShardedLock {
 public:
  static constexpr std::size_t SHARDS = 8;

  class ReadGuard {
   public:
    explicit ReadGuard(ShardedLock& lock) : lock_(lock.shards_[thread_shard()].mu) {}

   private:
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(ShardedLock& lock) {
      for (std::size_t i = 0; i < SHARDS; ++i) locks_[i] = std::unique_lock(lock.shards_[i].mu);
    }
    ~WriteGuard() {
      for (std::size_t i = SHARDS; i-- > 0;) locks_[i].unlock();
    }

   private:
    std::array<std::unique_lock<std::shared_mutex>, SHARDS> locks_;
  };

 private:
  // The shard of the calling thread: the thread's index, drawn once, modulo the shard count.
  static std::size_t thread_shard() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
    return index % SHARDS;
  }

  struct alignas(64) Shard {
    std::shared_mutex mu;
  };
  std::array<Shard, SHARDS> shards_;
};

}  // namespace drelm
