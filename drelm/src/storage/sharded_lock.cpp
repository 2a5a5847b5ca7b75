// A reader marks its shard and then looks for writers; a writer counts itself in `writers_` and
// then looks at every shard. Both sides use sequentially consistent operations, so of a reader
// and a writer that arrive together at least one sees the other: the reader then steps back.
#include "storage/sharded_lock.hpp"

#include <utility>
#include <vector>

namespace drelm {

namespace {

// The read holds of the calling thread: lock, depth and the shard it entered through.
struct Held {
  const ShardedLock* lock;
  std::uint32_t depth;
  std::size_t shard;
};
thread_local std::vector<Held> held_here;

Held* find_held(const ShardedLock* lock) {
  for (Held& h : held_here) {
    if (h.lock == lock) return &h;
  }
  return nullptr;
}

// The shard of the calling thread: the thread's index, drawn once, modulo the shard count.
std::size_t thread_shard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index % ShardedLock::SHARDS;
}

}  // namespace

void ShardedLock::lock_shared() {
  if (Held* h = find_held(this)) {
    ++h->depth;
    return;
  }
  held_here.reserve(held_here.size() + 1);  // so that noting the hold cannot fail once inside
  const std::size_t shard = thread_shard();
  enter(shard);
  held_here.push_back({this, 1, shard});
}

void ShardedLock::unlock_shared() {
  Held* h = find_held(this);
  if (h == nullptr || --h->depth > 0) return;
  const std::size_t shard = h->shard;
  *h = held_here.back();
  held_here.pop_back();
  leave(shard);
}

void ShardedLock::enter(std::size_t shard) {
  std::atomic<std::uint32_t>& readers = shards_[shard].readers;
  if (writers_.load() == 0) {
    readers.fetch_add(1);
    if (writers_.load() == 0) return;
    leave(shard);  // a writer came meanwhile and may not have seen this reader: it goes first
  }
  std::unique_lock lock(mu_);
  while (writers_.load() == 0) {
    // The writers ended before this reader waited.
    readers.fetch_add(1);
    if (writers_.load() == 0) return;
    leave(shard);
  }
  ++waiting_;
  const std::uint64_t phase = phase_;
  readers_cv_.wait(lock, [&] { return phase_ != phase; });
  // Let in by that writer's end: no writer holds the lock until every reader it let in is in.
  readers.fetch_add(1);
  if (--admitted_ == 0) writers_cv_.notify_all();
}

void ShardedLock::leave(std::size_t shard) {
  std::atomic<std::uint32_t>& readers = shards_[shard].readers;
  if (readers.fetch_sub(1) == 1 && writers_.load() != 0) readers.notify_all();
}

void ShardedLock::lock() {
  writers_.fetch_add(1);
  {
    std::unique_lock lock(mu_);
    writers_cv_.wait(lock, [&] { return !held_ && admitted_ == 0; });
    held_ = true;
  }
  // Readers arriving from now on wait; those inside finish.
  for (Shard& s : shards_) {
    for (std::uint32_t n = s.readers.load(); n != 0; n = s.readers.load()) s.readers.wait(n);
  }
}

void ShardedLock::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
    ++phase_;
    admitted_ += std::exchange(waiting_, 0);
    writers_.fetch_sub(1);
  }
  readers_cv_.notify_all();
  writers_cv_.notify_all();
}

}  // namespace drelm
