// The search table's fingerprint, and the chain that carries it through the index's own writes.
//
// A SearchPrint is the sum, lane by lane modulo 2^64, of one 128-bit hash (XXH3) per row of the
// tables FTS5 keeps messages_fts in (the table's name, then each column's type and bytes as
// SELECT * gives them) and one of the file's layout: equal for two reads of tables that hold the
// same rows, in whatever order they are read, and moved by a row's change by the difference of
// its two hashes. Not made to resist a forger: whoever can write the file can damage it at will.
//
// A SearchChain, attached to the index's writer connection, follows every change of those rows
// made through that connection (SQLite's preupdate hook) into a pending delta, which joins the
// committed sum once its transaction is in the WAL (the WAL hook, which also makes the automatic
// checkpoint it replaces) and is dropped when the transaction rolls back. A check that found the
// table sound in a snapshot starts the chain (mark, then start); from then on trusted() is the
// print of the tables as that snapshot and the connection's later commits made them. Whatever
// the chain cannot follow breaks it (no trusted print until a check starts it again): the table
// or one of its tables made, dropped or altered; a write to its tables that FTS5 did not make
// (one prepared while no statement of the connection runs); a rollback to a savepoint; a
// setting of the automatic checkpoint or the journal mode (either ends the WAL hook); a row
// whose values cannot be read; a new connection. A row that an incremental blob write changes
// (FTS5's merge does) is seen before the write only: its new bytes are read when the connection's
// holder lets it go (settle). Writes through
// other connections are not seen: the print they leave differs from the tables, so whoever
// compares it with them checks the table whole; so does a print that counted a change a failed
// statement's rollback undid.
//
// Thread safety: the hooks run on the thread that uses the connection; mark, start, break_chain
// and trusted may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/annotations.hpp"
#include "db/sqlite.hpp"

struct sqlite3;

namespace nusk {

struct SearchPrint {
  std::uint64_t low = 0;
  std::uint64_t high = 0;

  SearchPrint& operator+=(const SearchPrint& other) {
    low += other.low;
    high += other.high;
    return *this;
  }
  SearchPrint& operator-=(const SearchPrint& other) {
    low -= other.low;
    high -= other.high;
    return *this;
  }
  friend SearchPrint operator+(SearchPrint a, const SearchPrint& b) { return a += b; }
  friend SearchPrint operator-(SearchPrint a, const SearchPrint& b) { return a -= b; }
  friend bool operator==(const SearchPrint&, const SearchPrint&) = default;

  // The form kept in "<index>.search-checked": "rows-xxh3 " and 32 hexadecimal digits. Fixed:
  // a file of another form (an earlier build's) matches no print, so the next check is whole.
  std::string text() const;
};

// The tables FTS5 keeps messages_fts in, in the order a scan reads them.
inline constexpr const char* SEARCH_TABLES[] = {"messages_fts_data", "messages_fts_idx",
                                                "messages_fts_content", "messages_fts_docsize",
                                                "messages_fts_config"};

// The print of every row of SEARCH_TABLES as `conn` reads them (its open read transaction, if
// any) and of `layout`. Errors: SQLite's (a table missing or damaged).
std::expected<SearchPrint, std::string> scan_search_print(const sql::Connection& conn,
                                                          std::int64_t layout);

class SearchChain {
 public:
  SearchChain() = default;
  SearchChain(const SearchChain&) = delete;
  SearchChain& operator=(const SearchChain&) = delete;

  // Installs the hooks and the authorizer on `handle`, before anything else uses it (a statement
  // prepared before could skip the hook), and breaks the chain. This object must outlive the
  // connection. Errors: SQLite's, when the automatic checkpoint's threshold cannot be read.
  std::expected<void, std::string> attach(sqlite3* handle);

  // Where a snapshot stands in the connection's commits.
  struct Mark {
    std::uint64_t epoch;
    SearchPrint committed;
  };
  // Runs `begin` (it opens the snapshot: the first read of a read transaction of another
  // connection to the file; false when that failed) between two commits of this connection, none
  // of whose transactions had then changed the search tables, and gives where the snapshot stands.
  // A try that a commit overlapped is ended with `end` and made again. None when `begin` failed
  // or no such moment came within `wait` (writes without pause): the snapshot, if open, stands
  // but has no mark.
  std::optional<Mark> mark(const std::function<bool()>& begin, const std::function<void()>& end,
                           std::chrono::milliseconds wait = std::chrono::seconds(2));
  // Starts the chain from a snapshot found sound, whose print is `snapshot`; nothing when the
  // chain broke since `mark` was taken.
  void start(const Mark& mark, const SearchPrint& snapshot);
  void break_chain();
  // The print of the tables as the connection's commits left them, while the chain holds.
  std::optional<SearchPrint> trusted() const;

  // True while rows that an incremental blob write changed wait to be read (settle). FTS5's
  // merge writes so; the preupdate hook sees such a row before the write only.
  bool unsettled() const { return unsettled_.load(); }
  // Reads those rows through `handle`, when no transaction of it is open, and adds their
  // hashes; breaks the chain when they cannot be read. Called by the connection's holder
  // outside SQLite's calls, before it lets the connection go.
  void settle(sqlite3* handle);

 private:
  friend struct SearchChainHooks;
  void follow(int op, const char* db_name, const char* table, std::int64_t old_key,
              std::int64_t new_key);
  void committed(sqlite3* handle, const char* db_name, int frames);
  void rolled_back();
  bool breaks(int action, const char* first, const char* second, const char* db_name) const;

  sqlite3* handle_ = nullptr;  // the connection attached last; used by its hooks only
  int checkpoint_frames_ = 0;  // the automatic checkpoint's threshold, as SQLite had it
  std::string row_;            // the hook's buffer for one row's bytes

  mutable std::mutex mutex_;
  std::condition_variable settled_;  // a transaction that changed the tables ended
  SearchPrint pending_ GUARDED_BY(mutex_);
  bool changing_ GUARDED_BY(mutex_) = false;  // the open transaction changed the tables
  SearchPrint committed_ GUARDED_BY(mutex_);
  std::uint64_t commits_ GUARDED_BY(mutex_) = 0;        // of transactions that changed the tables
  std::uint64_t epoch_ GUARDED_BY(mutex_) = 0;          // moved on by each break
  std::optional<SearchPrint> base_ GUARDED_BY(mutex_);  // trusted() minus committed_
  // Rows (the table's place in SEARCH_TABLES, row id) whose old bytes were taken off before an
  // incremental write, whose new ones settle adds.
  std::vector<std::pair<int, std::int64_t>> unread_ GUARDED_BY(mutex_);
  std::atomic<bool> unsettled_{false};  // !unread_.empty()
};

}  // namespace nusk
