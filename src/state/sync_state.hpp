// The extension sync state: five process-wide atomics shared by the ingest server's routes and
// four commands. No lock guards them; relaxed ordering suffices since no other data is
// published through them. Taking the sync request is one exchange and counting an ingested
// conversation one increment, so a request reaches exactly one ping and no count is lost.
// Header-only: the ingest server and the commands use it without linking anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace nusk::sync_state {

inline std::atomic<std::uint64_t> EXTENSION_LAST_SEEN_MS{0};
inline std::atomic<bool> SYNC_REQUESTED{false};
inline std::atomic<bool> SYNC_STOPPED{false};
inline std::atomic<std::uint32_t> SYNC_LIMIT{0};  // 0: no limit
inline std::atomic<std::uint32_t> SYNC_COUNT{0};

inline constexpr std::uint64_t CONNECTED_WINDOW_MS = 900000;  // 15 minutes

// Milliseconds since 1970 on the system clock; 0 when the clock reads earlier.
inline std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The extension ping route, after its token check: records the contact and takes the request
// (the value returned is what the reply's `sync_requested` carries).
inline bool on_extension_ping(std::uint64_t now = now_ms()) {
  EXTENSION_LAST_SEEN_MS.store(now, std::memory_order_relaxed);
  return SYNC_REQUESTED.exchange(false, std::memory_order_relaxed);
}

// The ingest route, after its token check: records the contact; false when the post must be
// refused (sync stopped, or the limit reached).
inline bool on_ingest_admit(std::uint64_t now = now_ms()) {
  EXTENSION_LAST_SEEN_MS.store(now, std::memory_order_relaxed);
  if (SYNC_STOPPED.load(std::memory_order_relaxed)) return false;
  const auto limit = SYNC_LIMIT.load(std::memory_order_relaxed);
  return limit == 0 || SYNC_COUNT.load(std::memory_order_relaxed) < limit;
}

// The ingest route, once a conversation was written (not skipped) and indexed.
inline void on_ingest_counted() { SYNC_COUNT.fetch_add(1, std::memory_order_relaxed); }

// cmd_request_extension_sync's writes, in their order.
inline void request_sync(std::uint32_t limit) {
  SYNC_REQUESTED.store(true, std::memory_order_relaxed);
  SYNC_COUNT.store(0, std::memory_order_relaxed);
  SYNC_LIMIT.store(limit, std::memory_order_relaxed);
  SYNC_STOPPED.store(false, std::memory_order_relaxed);
}

// cmd_stop_extension_sync's write.
inline void stop_sync() { SYNC_STOPPED.store(true, std::memory_order_relaxed); }

// cmd_refresh_token's write: the extension counts as not connected until its next contact.
inline void forget_contact() { EXTENSION_LAST_SEEN_MS.store(0, std::memory_order_relaxed); }

struct ExtensionStatus {
  bool connected = false;
  std::optional<std::uint64_t> last_seen_ms;
};

// cmd_extension_status: connected when the last contact is at most 15 minutes old; a contact
// in the future counts as age 0.
inline ExtensionStatus extension_status(std::uint64_t now = now_ms()) {
  const auto last = EXTENSION_LAST_SEEN_MS.load(std::memory_order_relaxed);
  if (last == 0) return {};
  const auto age = now > last ? now - last : 0;
  return {age <= CONNECTED_WINDOW_MS, last};
}

// Back to the start-of-process values; for tests.
inline void reset_for_tests() {
  EXTENSION_LAST_SEEN_MS.store(0);
  SYNC_REQUESTED.store(false);
  SYNC_STOPPED.store(false);
  SYNC_LIMIT.store(0);
  SYNC_COUNT.store(0);
}

}  // namespace nusk::sync_state
