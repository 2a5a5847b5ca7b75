// A sharded read-write lock that serves a waiting writer before readers that come after it.
//
// Contract:
// - Any number of readers hold it at once; a writer excludes every reader and every other writer.
// - A reader marks itself in the shard of its own thread only, so readers do not contend on one
//   cache line while no writer waits.
// - A writer that waits is served before every reader that arrives after it: those readers wait,
//   the readers already inside finish, then the writer runs. Readers that waited for a writer are
//   let in together when it ends, before the next writer, so neither side starves: a reader waits
//   for at most the writer in front of it, a writer for the readers inside and those let in by
//   the writer before it.
// - A thread that already reads under the lock may take it again for reading (the inner guard
//   never waits, even behind a waiting writer, whose turn cannot come before the outer guard
//   ends). A thread that holds it for writing must not take it again in either mode (deadlock).
// - A guard ends on the thread that took it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace drelm {

class ShardedLock {
 public:
  static constexpr std::size_t SHARDS = 8;

  ShardedLock() = default;
  ShardedLock(const ShardedLock&) = delete;
  ShardedLock& operator=(const ShardedLock&) = delete;

  class ReadGuard {
   public:
    explicit ReadGuard(ShardedLock& lock) : lock_(lock) { lock_.lock_shared(); }
    ~ReadGuard() { lock_.unlock_shared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    ShardedLock& lock_;
  };

  // For tests: writers that wait or hold the lock, and readers waiting for a writer to end.
  std::uint32_t writers() const { return writers_.load(); }
  std::size_t waiting_readers() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  class WriteGuard {
   public:
    explicit WriteGuard(ShardedLock& lock) : lock_(lock) { lock_.lock(); }
    ~WriteGuard() { lock_.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

   private:
    ShardedLock& lock_;
  };

 private:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

  // Enters as a reader in `shard`: at once while no writer waits or holds the lock, else after
  // the next writer's end.
  void enter(std::size_t shard);
  void leave(std::size_t shard);

  struct alignas(64) Shard {
    std::atomic<std::uint32_t> readers{0};  // inside, entered through this shard
  };
  std::array<Shard, SHARDS> shards_;
  // Writers that wait or hold the lock; readers look at it before and after marking their shard.
  alignas(64) std::atomic<std::uint32_t> writers_{0};

  mutable std::mutex mu_;
  std::condition_variable readers_cv_;  // a writer ended (phase_ moved on)
  std::condition_variable writers_cv_;  // the lock is free for the next writer
  bool held_ = false;                   // GUARDED_BY(mu_): a writer holds it or drains readers
  std::uint64_t phase_ = 0;             // GUARDED_BY(mu_): writers ended so far
  std::size_t waiting_ = 0;             // GUARDED_BY(mu_): readers waiting for phase_ to move
  std::size_t admitted_ = 0;  // GUARDED_BY(mu_): readers let in by the last writer, not yet in
};

}  // namespace drelm
