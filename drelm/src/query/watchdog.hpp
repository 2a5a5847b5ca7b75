// The query time-out watchdog: one timer thread for every query of the process, holding a heap
// of deadlines. When a deadline passes it sets that query's cancel flag; a query that ends first
// drops its ticket, which removes the deadline and wakes the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace drelm {

class QueryWatchdog;

// Keeps one deadline armed while it lives.
class WatchdogTicket {
 public:
  WatchdogTicket(QueryWatchdog* owner, std::uint64_t id) : owner_(owner), id_(id) {}
  WatchdogTicket(const WatchdogTicket&) = delete;
  WatchdogTicket& operator=(const WatchdogTicket&) = delete;
  WatchdogTicket(WatchdogTicket&& o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }
  WatchdogTicket& operator=(WatchdogTicket&&) = delete;
  ~WatchdogTicket();

 private:
  QueryWatchdog* owner_;
  std::uint64_t id_;
};

class QueryWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's watchdog; its thread starts with the first deadline.
  static QueryWatchdog& instance();

  QueryWatchdog() = default;
  ~QueryWatchdog();
  QueryWatchdog(const QueryWatchdog&) = delete;
  QueryWatchdog& operator=(const QueryWatchdog&) = delete;

  // Sets `*flag` once `deadline` passes, unless the ticket is dropped before.
  WatchdogTicket watch(Clock::time_point deadline, std::shared_ptr<std::atomic<bool>> flag);
  // Deadlines still armed.
  std::size_t pending() const;

 private:
  friend class WatchdogTicket;
  struct Entry {
    Clock::time_point deadline;
    std::uint64_t id;
    std::shared_ptr<std::atomic<bool>> flag;
  };
  void cancel(std::uint64_t id);
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> heap_;  // earliest deadline at the front
  std::uint64_t next_id_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace drelm
