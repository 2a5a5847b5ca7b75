#include "db/search_chain.hpp"

#include <sqlite3.h>
#include <strings.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace nusk {

namespace {

// Fixed: the text kept in the fingerprint file begins so (SearchPrint::text).
constexpr const char* kPrintForm = "rows-xxh3 ";
constexpr const char* kSearchTable = "messages_fts";

// The place of `name` in SEARCH_TABLES, or -1.
int search_table_index(const char* name) {
  if (!name || std::strncmp(name, "messages_fts_", 13) != 0) return -1;
  for (int i = 0; i < static_cast<int>(std::size(SEARCH_TABLES)); ++i) {
    if (std::strcmp(name, SEARCH_TABLES[i]) == 0) return i;
  }
  return -1;
}

bool is_search_table(const char* name) { return search_table_index(name) >= 0; }

bool is_main(const char* db_name) { return db_name && std::strcmp(db_name, "main") == 0; }

void put_word(std::string& row, std::uint64_t word) {
  char bytes[8];
  std::memcpy(bytes, &word, 8);
  row.append(bytes, 8);
}

// Appends one value's type and bytes (`bytes` and `size` for a text or a blob).
void put_value(std::string& row, int type, std::int64_t integer, double real, const void* bytes,
               int size) {
  row.push_back(static_cast<char>(type));
  if (type == SQLITE_INTEGER) {
    put_word(row, static_cast<std::uint64_t>(integer));
  } else if (type == SQLITE_FLOAT) {
    std::uint64_t word;
    std::memcpy(&word, &real, 8);
    put_word(row, word);
  } else if (type != SQLITE_NULL) {
    put_word(row, static_cast<std::uint64_t>(size));
    if (size > 0) row.append(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
  }
}

void put_value(std::string& row, sqlite3_value* value) {
  const int type = sqlite3_value_type(value);
  const void* bytes = nullptr;
  if (type == SQLITE_TEXT) bytes = sqlite3_value_text(value);
  if (type == SQLITE_BLOB) bytes = sqlite3_value_blob(value);
  put_value(row, type, type == SQLITE_INTEGER ? sqlite3_value_int64(value) : 0,
            type == SQLITE_FLOAT ? sqlite3_value_double(value) : 0.0, bytes,
            bytes ? sqlite3_value_bytes(value) : 0);
}

void put_column(std::string& row, sqlite3_stmt* stmt, int i) {
  const int type = sqlite3_column_type(stmt, i);
  const void* bytes = nullptr;
  if (type == SQLITE_TEXT) bytes = sqlite3_column_text(stmt, i);
  if (type == SQLITE_BLOB) bytes = sqlite3_column_blob(stmt, i);
  put_value(row, type, type == SQLITE_INTEGER ? sqlite3_column_int64(stmt, i) : 0,
            type == SQLITE_FLOAT ? sqlite3_column_double(stmt, i) : 0.0, bytes,
            bytes ? sqlite3_column_bytes(stmt, i) : 0);
}

SearchPrint hash_row(const std::string& row) {
  const XXH128_hash_t hash = XXH3_128bits(row.data(), row.size());
  return {hash.low64, hash.high64};
}

SearchPrint layout_print(std::int64_t layout) {
  std::string row = "layout";
  row.push_back('\0');
  put_word(row, static_cast<std::uint64_t>(layout));
  return hash_row(row);
}

// True while any statement of `handle` runs: a statement prepared then is one FTS5 prepares
// inside the statement that wrote messages_fts (or reads it).
bool statement_running(sqlite3* handle) {
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr); stmt;
       stmt = sqlite3_next_stmt(handle, stmt)) {
    if (sqlite3_stmt_busy(stmt)) return true;
  }
  return false;
}

}  // namespace

std::string SearchPrint::text() const {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text = kPrintForm;
  for (std::uint64_t lane : {high, low}) {
    for (int shift = 60; shift >= 0; shift -= 4) text += DIGITS[(lane >> shift) & 0xf];
  }
  return text;
}

std::expected<SearchPrint, std::string> scan_search_print(const sql::Connection& conn,
                                                          std::int64_t layout) {
  SearchPrint print = layout_print(layout);
  std::string row;
  for (const char* table : SEARCH_TABLES) {
    const std::string text = std::string("SELECT * FROM ") + table;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn.get(), text.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(conn.error());
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    const int columns = sqlite3_column_count(raw);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
      row.assign(table);
      row.push_back('\0');
      for (int i = 0; i < columns; ++i) put_column(row, raw, i);
      print += hash_row(row);
    }
    if (step != SQLITE_DONE) return std::unexpected(conn.error());
  }
  return print;
}

// The C hooks, handing each call to its SearchChain.
struct SearchChainHooks {
  static void preupdate(void* chain, sqlite3*, int op, const char* db_name, const char* table,
                        sqlite3_int64 old_key, sqlite3_int64 new_key) {
    static_cast<SearchChain*>(chain)->follow(op, db_name, table, old_key, new_key);
  }
  static int wal(void* chain, sqlite3* handle, const char* db_name, int frames) {
    static_cast<SearchChain*>(chain)->committed(handle, db_name, frames);
    return SQLITE_OK;
  }
  static void rollback(void* chain) { static_cast<SearchChain*>(chain)->rolled_back(); }
  static int authorize(void* chain, int action, const char* first, const char* second,
                       const char* db_name, const char*) {
    auto* self = static_cast<SearchChain*>(chain);
    if (self->breaks(action, first, second, db_name)) self->break_chain();
    return SQLITE_OK;
  }
};

std::expected<void, std::string> SearchChain::attach(sqlite3* handle) {
  // Setting a WAL hook takes the place of the automatic checkpoint: its threshold is kept.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, "PRAGMA wal_autocheckpoint;", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(std::string(sqlite3_errmsg(handle)));
  }
  const int stepped = sqlite3_step(raw);
  const int frames = stepped == SQLITE_ROW ? sqlite3_column_int(raw, 0) : 0;
  sqlite3_finalize(raw);
  if (stepped != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(handle)));
  break_chain();
  handle_ = handle;
  checkpoint_frames_ = frames;
  sqlite3_preupdate_hook(handle, &SearchChainHooks::preupdate, this);
  sqlite3_wal_hook(handle, &SearchChainHooks::wal, this);
  sqlite3_rollback_hook(handle, &SearchChainHooks::rollback, this);
  sqlite3_set_authorizer(handle, &SearchChainHooks::authorize, this);
  return {};
}

void SearchChain::follow(int op, const char* db_name, const char* table, std::int64_t old_key,
                         std::int64_t new_key) {
  const int index = search_table_index(table);
  if (index < 0 || !is_main(db_name)) return;
  const bool blob_write = sqlite3_preupdate_blobwrite(handle_) >= 0;
  const int columns = sqlite3_preupdate_count(handle_);
  bool followed = op == SQLITE_DELETE || op == SQLITE_UPDATE || op == SQLITE_INSERT;
  // Each side of the change as SELECT * reads it: SQLite gives the row id in a column that
  // names it (INTEGER PRIMARY KEY), and the columns of a WITHOUT ROWID table in their order.
  const auto side = [&](int (*read)(sqlite3*, int, sqlite3_value**)) {
    row_.assign(table);
    row_.push_back('\0');
    for (int i = 0; i < columns && followed; ++i) {
      sqlite3_value* value = nullptr;
      if (read(handle_, i, &value) != SQLITE_OK || !value) {
        followed = false;
      } else {
        put_value(row_, value);
      }
    }
    return hash_row(row_);
  };
  const std::pair old_row(index, old_key);
  const std::pair new_row(index, new_key);
  // Rows an incremental write changed are few and wait for settle: while there are none (as
  // nearly always), the change is hashed without the lock.
  const bool unsettled = unsettled_.load();
  SearchPrint delta;
  if (!unsettled && !blob_write) {
    if (op != SQLITE_INSERT) delta -= side(sqlite3_preupdate_old);
    if (op != SQLITE_DELETE) delta += side(sqlite3_preupdate_new);
  }
  std::unique_lock lock(mutex_);
  if (unsettled || blob_write) {
    const auto unread = std::find(unread_.begin(), unread_.end(), old_row);
    if (followed && op != SQLITE_INSERT) {
      // A row whose old bytes were taken off before an incremental write is taken off once;
      // the bytes the write leaves are read when the connection's holder lets it go (settle).
      if (unread != unread_.end()) {
        if (!blob_write) unread_.erase(unread);
      } else {
        delta -= side(sqlite3_preupdate_old);
        if (blob_write) unread_.push_back(old_row);
      }
    }
    if (followed && op != SQLITE_DELETE) {
      if (std::find(unread_.begin(), unread_.end(), new_row) != unread_.end()) {
        followed = false;
      } else {
        delta += side(sqlite3_preupdate_new);
      }
    }
    unsettled_.store(!unread_.empty());
  }
  if (!followed) {
    lock.unlock();
    break_chain();
    return;
  }
  pending_ += delta;
  changing_ = true;
}

void SearchChain::committed(sqlite3* handle, const char* db_name, int frames) {
  if (is_main(db_name)) {
    {
      std::lock_guard lock(mutex_);
      if (changing_) {
        committed_ += std::exchange(pending_, {});
        ++commits_;
      }
      changing_ = false;
    }
    settled_.notify_all();
  }
  // The automatic checkpoint, as SQLite's own hook makes it.
  if (checkpoint_frames_ > 0 && frames >= checkpoint_frames_) {
    (void)sqlite3_wal_checkpoint(handle, db_name);
  }
}

void SearchChain::rolled_back() {
  bool unread = false;
  {
    std::lock_guard lock(mutex_);
    pending_ = {};
    changing_ = false;
    unread = !unread_.empty();
  }
  // Rows written in part before the rollback may or may not stand.
  if (unread) break_chain();
  settled_.notify_all();
}

void SearchChain::settle(sqlite3* handle) {
  if (!sqlite3_get_autocommit(handle)) return;  // the transaction's end comes first
  std::vector<std::pair<int, std::int64_t>> rows;
  {
    std::lock_guard lock(mutex_);
    rows = unread_;
  }
  SearchPrint now;
  bool read = true;
  std::string row;
  for (const auto& [table, key] : rows) {
    const std::string text =
        std::string("SELECT * FROM ") + SEARCH_TABLES[table] + " WHERE rowid = ?1";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle, text.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      read = false;
      break;
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    sqlite3_bind_int64(raw, 1, key);
    const int step = sqlite3_step(raw);
    if (step == SQLITE_ROW) {
      row.assign(SEARCH_TABLES[table]);
      row.push_back('\0');
      for (int i = 0; i < sqlite3_column_count(raw); ++i) put_column(row, raw, i);
      now += hash_row(row);
    } else if (step != SQLITE_DONE) {
      read = false;
      break;
    }
  }
  if (!read) {
    break_chain();
  } else {
    std::lock_guard lock(mutex_);
    committed_ += now;
    unread_.clear();
    unsettled_.store(false);
  }
  settled_.notify_all();
}

bool SearchChain::breaks(int action, const char* first, const char* second,
                         const char* db_name) const {
  const auto ours = [](const char* name) {
    return name && (is_search_table(name) || std::strcmp(name, kSearchTable) == 0);
  };
  switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_VTABLE:
      return is_main(db_name) && ours(first);
    case SQLITE_ALTER_TABLE:  // the database's name, then the table's
      return is_main(first) && ours(second);
    case SQLITE_PRAGMA:  // a setting that takes the WAL hook's place or ends the WAL
      return first && second &&
             (strcasecmp(first, "wal_autocheckpoint") == 0 ||
              strcasecmp(first, "journal_mode") == 0);
    case SQLITE_SAVEPOINT:  // the undone rows are not seen
      return first && std::strcmp(first, "ROLLBACK") == 0;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return is_main(db_name) && is_search_table(first) && !statement_running(handle_);
    default:
      return false;
  }
}

std::optional<SearchChain::Mark> SearchChain::mark(const std::function<bool()>& begin,
                                                   const std::function<void()>& end,
                                                   std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::unique_lock lock(mutex_);
    if (!settled_.wait_until(lock, deadline, [&] { return !changing_ && unread_.empty(); })) {
      return std::nullopt;
    }
    const Mark before{epoch_, committed_};
    const std::uint64_t commits = commits_;
    lock.unlock();
    if (!begin()) return std::nullopt;
    lock.lock();
    // No transaction that changed the tables was open or ended meanwhile: the snapshot holds
    // every commit counted in `before` and no other that changed them (a change is counted
    // before its commit is in the WAL, and the commit after).
    if (!changing_ && unread_.empty() && commits_ == commits) return before;
    lock.unlock();
    end();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

void SearchChain::start(const Mark& mark, const SearchPrint& snapshot) {
  std::lock_guard lock(mutex_);
  if (mark.epoch != epoch_) return;
  base_ = snapshot - mark.committed;
}

void SearchChain::break_chain() {
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
    base_.reset();
    // What the sum lacks no longer counts: a start comes after a mark, which comes after this.
    unread_.clear();
    unsettled_.store(false);
  }
  settled_.notify_all();
}

std::optional<SearchPrint> SearchChain::trusted() const {
  std::lock_guard lock(mutex_);
  if (!base_) return std::nullopt;
  return *base_ + committed_;
}

}  // namespace nusk
