// The SQL index of conversations: one SQLite connection to index.db behind a mutex of its own.
//
// Every store operation locks the IndexDb once for its whole run, so operations never
// interleave; the lock serves its lockers in the order they asked (FairMutex), so a long task
// made of short locked steps (a merge, a refill) lets each waiting capture in after one step; a
// holder that failed with an exception poisons the lock and later operations fail with "Lock error:
// poisoned lock: another task failed inside". Where the shell's DbState mutex is held too, it is
// taken first and this mutex second.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/fair_mutex.hpp"
#include "common/guarded.hpp"
#include "db/search_chain.hpp"
#include "db/sqlite.hpp"

namespace nusk {

// True when an SQLite error text tells of a damaged file ("database disk image is malformed",
// "malformed database schema", "file is not a database"): the texts of SQLITE_CORRUPT and
// SQLITE_NOTADB, which every layer passes on inside its own message; and "vtable constructor
// failed", FTS5's when its own records cannot be read.
bool is_damage_error(std::string_view text);

// True when an SQLite error text tells of a table of the index that cannot be read as the schema
// has it: "no such table", or FTS5's bare "SQL logic error" when one of its shadow tables is gone
// (a user's sqlite3 session dropped it). Met by an operation, it asks for the repair as damage
// does.
bool is_broken_table_error(std::string_view text);

// True when an SQLite error text tells of a want of room, memory or a lock ("database or disk is
// full", "database is locked", "database table is locked", "out of memory"): failures of the
// moment that say nothing of the file's state.
bool is_resource_error(std::string_view text);

// Owned by a std::shared_ptr (open_index_db), so that background upkeep of the full-text index
// (search.hpp's merge) can hold it while it runs.
class IndexDb : public std::enable_shared_from_this<IndexDb> {
 public:
  // `chain`, when given, was attached to `conn` (open_index_db); otherwise the index keeps no
  // fingerprint of its search table.
  explicit IndexDb(sql::Connection conn, std::filesystem::path path = {},
                   std::unique_ptr<SearchChain> chain = nullptr)
      : chain_(chain ? std::move(chain) : std::make_unique<SearchChain>()),
        conn_(std::move(conn)),
        path_(std::move(path)) {}
  IndexDb(const IndexDb&) = delete;
  IndexDb& operator=(const IndexDb&) = delete;
  // Keeps the search table's fingerprint (keep_search_print).
  ~IndexDb();

  // Runs `f(connection)` under the lock. `f` returns std::expected<T, std::string>; a poisoned
  // lock gives "Lock error: " and the cause without running `f`. An error that tells of a
  // damaged file or a broken table calls the damage hook (after the lock is let go).
  template <typename F>
  auto locked(F&& f) -> std::invoke_result_t<F, sql::Connection&> {
    auto result = [&]() -> std::invoke_result_t<F, sql::Connection&> {
      auto guard = conn_.lock();
      if (!guard) return std::unexpected("Lock error: " + guard.error());
      auto done = std::forward<F>(f)(**guard);
      if (chain_->unsettled()) chain_->settle((*guard)->get());
      return done;
    }();
    if (!result && (is_damage_error(result.error()) || is_broken_table_error(result.error()))) {
      note_damage();
    }
    return result;
  }

  bool is_poisoned() const { return conn_.is_poisoned(); }
  // The tasks waiting for the lock behind its holder: a long task of locked steps (a refill, a
  // re-index batch) that sees one ends its step early, so the waiter goes next.
  std::uint64_t lock_waiters() const { return conn_.waiting(); }

  // The file it was opened from; empty for one a test made.
  const std::filesystem::path& path() const { return path_; }

  // What a repair is doing, which searches answer meanwhile (repair_text): checking the index after
  // damage was met, making the search table anew from the index's messages, or filling a new
  // index from the vault.
  enum class Repair { none, checking, search_table, whole };
  void set_repair(Repair repair) { repair_.store(repair); }
  Repair repair() const { return repair_.load(); }
  bool rebuilding() const { return repair_.load() != Repair::none; }
  void set_rebuilding(bool on) { set_repair(on ? Repair::whole : Repair::none); }
  // REPAIRING_TEXT, SEARCH_REBUILDING_TEXT or REBUILDING_TEXT, as the repair stands.
  const char* repair_text() const;

  // `hook` is called, on the thread that met it and without the lock, for the first damage
  // error seen after the last damage_handled(), and for the first request_repair(). Set once,
  // before the index is shared.
  void on_damage(std::function<void()> hook) { damage_hook_ = std::move(hook); }
  // The repair that the hook started has ended: the next damage calls the hook again.
  void damage_handled() { damage_seen_.store(false); }
  // Asks for the repair as damage does: `suspect_damage` when the failure that asks may tell of
  // damage (the repair then checks the index), false for a want of room or a lock (the repair then
  // only indexes the files below).
  void request_repair(bool suspect_damage) {
    if (suspect_damage) suspected_.store(true);
    call_hook();
  }
  // True once after damage was met or suspected since the last call.
  bool take_suspicion() { return suspected_.exchange(false); }

  // The files that captures wrote while the index could not take their rows, by conversation id
  // (the latest for each), for the repair to index. Thread-safe. note_unindexed marks the list as
  // grown since it was last taken (unindexed_grown); keep_unindexed, for a file the repair could
  // not index either, does not.
  void note_unindexed(const std::string& conversation_id, const std::string& file_path);
  void keep_unindexed(const std::string& conversation_id, const std::string& file_path);
  std::optional<std::string> unindexed_file(const std::string& conversation_id) const;
  void forget_unindexed(const std::string& conversation_id);
  std::map<std::string, std::string> take_unindexed();
  std::map<std::string, std::string> unindexed_files() const;  // a copy, the list kept
  bool unindexed_grown() const;
  bool has_unindexed() const;

  // Moves the damaged file aside (move_broken_aside, with its "-wal" and "-shm") and puts a new,
  // empty index in its place, under the lock, so every operation after it sees the new file. The
  // kept file's path, or the error (then the old connection is closed and every operation fails
  // until a later replacement works).
  std::expected<std::filesystem::path, std::string> replace_file();

  // True while the index is known to name the file of every conversation the vault held when it
  // was last filled: it held conversations when it was opened, or a re-index of it has since
  // recorded every file it found (CaptureWatch). False for a new, replaced or cleared index, whose
  // rows come from captures alone until a re-index fills it: a capture then looks for its
  // conversation's earlier file in the vault. Thread-safe; callers that decide by it hold
  // vault_files_mutex() (vault/save.hpp).
  bool vault_known() const { return vault_known_.load(); }
  void set_vault_known(bool known) { vault_known_.store(known); }
  // Moved on by each replace_file(): what a re-index learnt of the vault holds for the file it ran
  // over only while this stays as it was.
  std::uint64_t file_generation() const { return file_generation_.load(); }

  // The search table's fingerprint carried through this connection's writes since a check found
  // the table sound (search_chain.hpp); check_index starts it.
  SearchChain& search_chain() { return *chain_; }
  // Keeps the carried fingerprint beside the file ("<index>.search-checked"), under the lock,
  // while the chain holds: the next check that finds the tables so needs no whole check. Called
  // where the program stops, and when the index closes. A failed write leaves the next check
  // whole.
  void keep_search_print();

  // Conversations written since the full-text index was last merged (search.hpp); thread-safe.
  std::size_t note_search_write() { return ++search_writes_; }
  void search_merged() { search_writes_ = 0; }
  std::size_t search_writes() const { return search_writes_.load(); }
  // True for the one caller that may merge now, until it calls end_merge().
  bool begin_merge() { return !merging_.exchange(true); }
  void end_merge() { merging_ = false; }

 private:
  void note_damage() { request_repair(true); }
  void call_hook() {
    if (damage_hook_ && !damage_seen_.exchange(true)) damage_hook_();
  }

  std::unique_ptr<SearchChain> chain_;  // outlives the connection its hooks are set on
  Guarded<sql::Connection, FairMutex> conn_;
  std::filesystem::path path_;  // the file it was opened from; empty for one a test made
  std::atomic<Repair> repair_ = Repair::none;
  std::atomic<bool> damage_seen_ = false;
  std::atomic<bool> suspected_ = false;
  mutable std::mutex unindexed_mutex_;
  std::map<std::string, std::string> unindexed_;  // GUARDED_BY(unindexed_mutex_)
  bool unindexed_grown_ = false;                  // GUARDED_BY(unindexed_mutex_)
  std::function<void()> damage_hook_;
  std::atomic<bool> vault_known_{false};
  std::atomic<std::uint64_t> file_generation_{0};
  std::atomic<std::size_t> search_writes_{0};
  std::atomic<bool> merging_{false};
};

// What searches answer while the index is made anew from the vault, while its search table is made
// anew from its messages, and while damage just met is looked into.
inline constexpr const char* REBUILDING_TEXT =
    "The index is being rebuilt from the vault; search again in a moment";
inline constexpr const char* SEARCH_REBUILDING_TEXT =
    "The search index is being made anew from the index's messages; search again in a moment";
inline constexpr const char* REPAIRING_TEXT =
    "The index is damaged and is being repaired; search again in a moment";

// True for the three texts above.
bool is_repair_text(std::string_view text);

// Opens (creating when missing) the index at `path`: WAL journal, foreign keys on, busy timeout
// 5000 ms, the schema created and migrated, message counts recomputed. Errors name the failed
// step ("Failed to open database at {}: {}", "Failed to create schema: {}", ...); after a failed
// step the connection is closed.
std::expected<std::shared_ptr<IndexDb>, std::string> open_index_db(
    const std::filesystem::path& path);

// The same at index.db in the data folder; the data folder's error is passed on unchanged.
std::expected<std::shared_ptr<IndexDb>, std::string> open_index_db();

// open_index_db, and when whatever stands at `path` cannot be opened (damaged past opening, a
// folder, a pipe, a file SQLite refuses) for any cause but is_resource_error, that thing moved
// aside (move_broken_aside, with its "-wal" and "-shm") and a new index made in its place.
// `notice` then says so, naming the kept copy ("The index could not be opened (…); it was moved to
// … in the data folder"); the caller fills the new index from the vault. When nothing stands there
// (the data folder cannot be written) or it cannot be moved, the error.
struct OpenedIndex {
  std::shared_ptr<IndexDb> db;
  std::optional<std::string> notice;
};
std::expected<OpenedIndex, std::string> open_or_replace_index_db(const std::filesystem::path& path);

// How the full-text table was found: sound, made anew from the message rows, or past repair
// (the message rows themselves are damaged, or the table could not be made anew): then only a
// new file filled from the vault helps.
enum class SearchHealth { sound, rebuilt, damaged };

// What the checks that read the whole file found: FTS5's integrity-check of messages_fts (its
// error, none when sound) and PRAGMA quick_check of the b-trees ("ok", its first finding, or the
// error that stopped it).
struct IndexFindings {
  std::optional<std::string> search;
  std::expected<std::string, std::string> file = std::string("ok");
};

// Runs both checks on a copy of the file as one read transaction saw it, taken beside the live
// index (a connection of its own; WAL lets it read while others write), so no store operation
// waits for the seconds a check of a large index takes; only the copy's few page reads share the
// disk with them. A file that cannot be copied for damage gives that damage as both findings.
// A check that finds the search table sound and the pages whole starts the fingerprint that the
// index carries through its own writes (search_chain.hpp); one that finds either damaged breaks
// it. An index a test made without a file is checked under its lock. Errors: the copy's (a full
// disk), "Failed to copy the index for its check: " and the cause.
std::expected<IndexFindings, std::string> check_index(IndexDb& db);

// Drops messages_fts and makes it anew from the messages, in steps of some thousand messages,
// each one transaction under the lock on its own, so a capture waits for one step at most;
// searches answer SEARCH_REBUILDING_TEXT until the last step. The file is marked as of the earlier
// layout until then, so an open after a run cut short refills the table whole. `rebuilt`, or
// `damaged` when a step failed otherwise than for want of room, memory or a lock (damage of the
// message rows, pages or shadow tables the drop cannot read); those wants are returned as errors.
std::expected<SearchHealth, std::string> rebuild_search_table(IndexDb& db);

// Checks messages_fts (check_index); when it finds damage or cannot run (a shadow table dropped),
// for any cause but is_resource_error, makes it anew (rebuild_search_table) and checks again;
// `finding`, when given, receives what the first check said. The wants of is_resource_error are
// returned as errors.
std::expected<SearchHealth, std::string> check_search_table(IndexDb& db,
                                                            std::string* finding = nullptr);

}  // namespace nusk
