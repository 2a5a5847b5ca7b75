/*
 * Callers and the timer thread share the heap and the stop flag under one mutex, and each change
 * to them wakes the thread, which looks at the front deadline afresh. An entry leaves the heap
 * either when it fires or when its ticket is destroyed, whichever comes first.
 */
#include "query/watchdog.hpp"

#include <algorithm>

namespace drelm {

namespace {

// The standard heap functions put the greatest element in front, so the reversed comparison puts
// the earliest deadline there.
bool later(const auto& a, const auto& b) { return a.deadline > b.deadline; }

}  // namespace

WatchdogTicket::~WatchdogTicket() {
  if (owner_ != nullptr) owner_->cancel(id_);
}

QueryWatchdog& QueryWatchdog::instance() {
  static QueryWatchdog dog;
  return dog;
}

QueryWatchdog::~QueryWatchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined with the mutex released, since the loop needs it to wake and see stop_.
  if (thread_.joinable()) thread_.join();
}

WatchdogTicket QueryWatchdog::watch(Clock::time_point deadline,
                                    std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  heap_.push_back({deadline, id, std::move(flag)});
  std::ranges::push_heap(heap_, [](const Entry& a, const Entry& b) { return later(a, b); });
  // Started lazily and once; a failure to start a thread throws std::system_error here, before
  // the query runs, and leaves the deadline removed by the ticket it never got.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (...) {
      // Without a running thread no earlier deadline is armed, so the last entry is the one just
      // pushed.
      heap_.pop_back();
      throw;
    }
  }
  cv_.notify_all();
  return WatchdogTicket(this, id);
}

std::size_t QueryWatchdog::pending() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

void QueryWatchdog::cancel(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(heap_, id, &Entry::id);
  // Already fired: the loop has removed the entry.
  if (it == heap_.end()) return;
  heap_.erase(it);
  // Erasing from the middle breaks the heap order, so it is rebuilt.
  std::ranges::make_heap(heap_, [](const Entry& a, const Entry& b) { return later(a, b); });
  cv_.notify_all();
}

void QueryWatchdog::loop() {
  std::unique_lock lock(mu_);
  auto cmp = [](const Entry& a, const Entry& b) { return later(a, b); };
  while (!stop_) {
    if (heap_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto now = Clock::now();
    if (heap_.front().deadline <= now) {
      std::ranges::pop_heap(heap_, cmp);
      heap_.back().flag->store(true);
      heap_.pop_back();
      continue;
    }
    cv_.wait_until(lock, heap_.front().deadline);
  }
}

}  // namespace drelm
