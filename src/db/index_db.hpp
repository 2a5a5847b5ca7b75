// The SQL index of conversations: one SQLite connection to index.db behind a mutex of its own.
//
// Every store operation locks the IndexDb once for its whole run, so operations never
// interleave; a holder that failed with an exception poisons the lock and later operations fail
// with "Lock error: poisoned lock: another task failed inside". Where the shell's DbState mutex
// is held too, it is taken first and this mutex second.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "common/guarded.hpp"
#include "db/sqlite.hpp"

namespace nusk {

// Owned by a std::shared_ptr (open_index_db), so that background upkeep of the full-text index
// (search.hpp's merge) can hold it while it runs.
class IndexDb : public std::enable_shared_from_this<IndexDb> {
 public:
  explicit IndexDb(sql::Connection conn) : conn_(std::move(conn)) {}
  IndexDb(const IndexDb&) = delete;
  IndexDb& operator=(const IndexDb&) = delete;

  // Runs `f(connection)` under the lock. `f` returns std::expected<T, std::string>; a poisoned
  // lock gives "Lock error: " and the cause without running `f`.
  template <typename F>
  auto locked(F&& f) -> std::invoke_result_t<F, sql::Connection&> {
    auto guard = conn_.lock();
    if (!guard) return std::unexpected("Lock error: " + guard.error());
    return std::forward<F>(f)(**guard);
  }

  bool is_poisoned() const { return conn_.is_poisoned(); }

  // Conversations written since the full-text index was last merged (search.hpp); thread-safe.
  std::size_t note_search_write() { return ++search_writes_; }
  void search_merged() { search_writes_ = 0; }
  // True for the one caller that may merge now, until it calls end_merge().
  bool begin_merge() { return !merging_.exchange(true); }
  void end_merge() { merging_ = false; }

 private:
  Guarded<sql::Connection> conn_;
  std::atomic<std::size_t> search_writes_{0};
  std::atomic<bool> merging_{false};
};

// Opens (creating when missing) the index at `path`: WAL journal, foreign keys on, busy timeout
// 5000 ms, the schema created and migrated, message counts recomputed. Errors name the failed
// step ("Failed to open database at {}: {}", "Failed to create schema: {}", ...); after a failed
// step the connection is closed.
std::expected<std::shared_ptr<IndexDb>, std::string> open_index_db(
    const std::filesystem::path& path);

// The same at index.db in the data folder; the data folder's error is passed on unchanged.
std::expected<std::shared_ptr<IndexDb>, std::string> open_index_db();

}  // namespace nusk
