#include "db/index_db.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "common/set_aside.hpp"
#include "config/paths.hpp"
#include "db/cjk_tokenizer.hpp"

namespace nusk {

bool is_damage_error(std::string_view text) {
  return text.find("database disk image is malformed") != std::string_view::npos ||
         text.find("malformed database schema") != std::string_view::npos ||
         text.find("file is not a database") != std::string_view::npos ||
         // FTS5 could not read its own records (our tokenizer is always registered first).
         text.find("vtable constructor failed") != std::string_view::npos;
}

bool is_broken_table_error(std::string_view text) {
  return text.ends_with("SQL logic error") || text.find("no such table") != std::string_view::npos;
}

bool is_repair_text(std::string_view text) {
  return text == REBUILDING_TEXT || text == SEARCH_REBUILDING_TEXT || text == REPAIRING_TEXT;
}

const char* IndexDb::repair_text() const {
  switch (repair_.load()) {
    case Repair::search_table:
      return SEARCH_REBUILDING_TEXT;
    case Repair::whole:
      return REBUILDING_TEXT;
    case Repair::none:
    case Repair::checking:
      break;
  }
  return REPAIRING_TEXT;
}

void IndexDb::note_unindexed(const std::string& conversation_id, const std::string& file_path) {
  std::lock_guard lock(unindexed_mutex_);
  unindexed_[conversation_id] = file_path;
  unindexed_grown_ = true;
}

void IndexDb::keep_unindexed(const std::string& conversation_id, const std::string& file_path) {
  std::lock_guard lock(unindexed_mutex_);
  unindexed_.try_emplace(conversation_id, file_path);  // a capture since has the newer file
}

std::optional<std::string> IndexDb::unindexed_file(const std::string& conversation_id) const {
  std::lock_guard lock(unindexed_mutex_);
  const auto found = unindexed_.find(conversation_id);
  if (found == unindexed_.end()) return std::nullopt;
  return found->second;
}

void IndexDb::forget_unindexed(const std::string& conversation_id) {
  std::lock_guard lock(unindexed_mutex_);
  unindexed_.erase(conversation_id);
}

std::map<std::string, std::string> IndexDb::take_unindexed() {
  std::lock_guard lock(unindexed_mutex_);
  unindexed_grown_ = false;
  return std::exchange(unindexed_, {});
}

std::map<std::string, std::string> IndexDb::unindexed_files() const {
  std::lock_guard lock(unindexed_mutex_);
  return unindexed_;
}

bool IndexDb::unindexed_grown() const {
  std::lock_guard lock(unindexed_mutex_);
  return unindexed_grown_;
}

bool IndexDb::has_unindexed() const {
  std::lock_guard lock(unindexed_mutex_);
  return !unindexed_.empty();
}

bool is_resource_error(std::string_view text) {
  return text.find("database or disk is full") != std::string_view::npos ||
         text.find("database is locked") != std::string_view::npos ||
         text.find("database table is locked") != std::string_view::npos ||
         text.find("out of memory") != std::string_view::npos;
}

namespace {

// The schema of index.db. Every object is guarded by IF NOT EXISTS, so an existing file keeps
// what it has; columns added later are probed and added below.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversations (
    id INTEGER PRIMARY KEY,
    conversation_id TEXT NOT NULL UNIQUE,
    platform TEXT NOT NULL,
    title TEXT NOT NULL,
    model TEXT,
    message_count INTEGER DEFAULT 0,
    file_path TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    created_at TEXT,
    updated_at TEXT,
    indexed_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY,
    conversation_id INTEGER REFERENCES conversations(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp TEXT,
    position INTEGER NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
    content, role UNINDEXED, conversation_id UNINDEXED,
    tokenize='cjk_pairs porter unicode61'
);
CREATE INDEX IF NOT EXISTS idx_messages_conv_role_pos
    ON messages(conversation_id, role, position);
CREATE TABLE IF NOT EXISTS digest_items (
    id INTEGER PRIMARY KEY,
    conversation_id TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL DEFAULT 'active',
    reason TEXT NOT NULL DEFAULT 'stale',
    summary TEXT,
    last_role TEXT,
    days_inactive INTEGER,
    snoozed_until TEXT,
    is_unresolved INTEGER,
    attention_reason TEXT,
    seen_at TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_digest_items_status
    ON digest_items(status);
)sql";

// The layout of the file, kept in its user_version: 1 since each messages_fts row bears the
// row id of its message, 2 since messages_fts splits Chinese, Japanese and Korean text into
// pairs of characters (cjk_tokenizer.hpp), 3 since it also keeps each of those characters
// alone and reads ß as "ss".
constexpr std::int64_t kLayout = 3;

constexpr const char* kRefillSearchRows = R"sql(
INSERT INTO messages_fts (rowid, content, role, conversation_id)
    SELECT id, content, role, CAST(conversation_id AS TEXT) FROM messages;
PRAGMA user_version = 3;)sql";

struct ColumnMigration {
  const char* name;
  const char* type;
};

// Columns that later versions added to digest_items, probed and added in this order.
constexpr std::array<ColumnMigration, 6> kDigestColumns = {{
    {"is_unresolved", "INTEGER"},
    {"attention_reason", "TEXT"},
    {"seen_at", "TEXT"},
    {"next_retry_at", "TEXT"},
    {"error_kind", "TEXT"},
    {"failure_count", "INTEGER"},
}};

constexpr const char* kBackfillPreviews = R"sql(
UPDATE conversations SET preview = SUBSTR(
    (SELECT m.content FROM messages m
     WHERE m.conversation_id = conversations.id AND m.role = 'user'
     ORDER BY m.position LIMIT 1), 1, 200
) WHERE preview IS NULL;)sql";

// Only the rows whose count is wrong are written: an index that is right (as at nearly every
// start) is read, not rewritten, so opening a large one writes nothing before the window shows.
constexpr const char* kRecount = R"sql(
UPDATE conversations SET message_count = counted.n
FROM (SELECT c.id AS id, (SELECT COUNT(*) FROM messages m
                          WHERE m.conversation_id = c.id
                          AND m.role IN ('user', 'assistant')) AS n
      FROM conversations c) AS counted
WHERE counted.id = conversations.id AND conversations.message_count IS NOT counted.n;)sql";

// What a rebuild from the files knows of the file each conversation's rows were read from (its
// size, modification and change time in nanoseconds and message count), so that an unchanged
// file is neither read nor written again; it goes with its conversation's row.
constexpr const char* kFileStamps = R"sql(
CREATE TABLE IF NOT EXISTS conversation_files (
    conversation_row INTEGER PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE,
    file_size INTEGER NOT NULL,
    file_mtime INTEGER NOT NULL,
    file_messages INTEGER NOT NULL,
    file_ctime INTEGER
);)sql";

// True when `sql` compiles: the probe for a column's presence. It is never run.
bool compiles(const sql::Connection& conn, const std::string& sql) {
  return sql::Statement::prepare(conn, sql).has_value();
}

std::expected<std::int64_t, std::string> stored_layout(const sql::Connection& conn) {
  auto version = sql::Statement::prepare(conn, "PRAGMA user_version;");
  if (!version) return std::unexpected(version.error());
  auto read = version->step();
  if (!read) return std::unexpected(read.error());
  if (*read != sql::Step::row) return 0;
  return version->integer(0);
}

std::expected<void, std::string> prepare_schema(sql::Connection& conn) {
  if (auto r = conn.exec("PRAGMA journal_mode=WAL;"); !r) {
    return std::unexpected("Failed to set WAL mode: " + r.error());
  }
  if (auto r = conn.exec("PRAGMA foreign_keys=ON;"); !r) {
    return std::unexpected("Failed to enable foreign keys: " + r.error());
  }
  // Files of an earlier layout have search rows whose row ids are not their messages', or that
  // were split by another tokenizer: their full-text table is made anew and filled from the
  // messages, in one transaction, so a failure leaves the file as it was.
  auto layout = stored_layout(conn);
  if (!layout) return std::unexpected("Failed to create schema: " + layout.error());
  const bool old_layout = *layout < kLayout;
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected("Failed to create schema: " + tx.error());
  if (old_layout) {
    if (auto r = conn.exec("DROP TABLE IF EXISTS messages_fts;"); !r) {
      return std::unexpected("Failed to create schema: " + r.error());
    }
  }
  if (auto r = conn.exec(kSchema); !r) {
    return std::unexpected("Failed to create schema: " + r.error());
  }
  if (auto r = conn.exec(kFileStamps); !r) {
    return std::unexpected("Failed to create schema: " + r.error());
  }
  if (old_layout) {
    if (auto r = conn.exec(kRefillSearchRows); !r) {
      return std::unexpected("Failed to create schema: " + r.error());
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected("Failed to create schema: " + r.error());
  for (const auto& column : kDigestColumns) {
    if (compiles(conn, std::string("SELECT ") + column.name + " FROM digest_items LIMIT 0")) {
      continue;
    }
    auto alter =
        std::string("ALTER TABLE digest_items ADD COLUMN ") + column.name + " " + column.type + ";";
    if (auto r = conn.exec(alter); !r) {
      return std::unexpected(std::string("Failed to add digest column ") + column.name + ": " +
                             r.error());
    }
  }
  if (!compiles(conn, "SELECT preview FROM conversations LIMIT 0")) {
    if (auto r = conn.exec("ALTER TABLE conversations ADD COLUMN preview TEXT;"); !r) {
      return std::unexpected("Failed to add preview column: " + r.error());
    }
    if (auto r = conn.exec(kBackfillPreviews); !r) {
      return std::unexpected("Failed to backfill previews: " + r.error());
    }
  }
  // The change time joined the stamp later: a file of the build before has none, and its files
  // are read once more at the next re-index, which sets it.
  if (!compiles(conn, "SELECT file_ctime FROM conversation_files LIMIT 0")) {
    if (auto r = conn.exec("ALTER TABLE conversation_files ADD COLUMN file_ctime INTEGER;"); !r) {
      return std::unexpected("Failed to add file change time column: " + r.error());
    }
  }
  if (auto r = conn.exec(kRecount); !r) {
    return std::unexpected("Failed to recount messages: " + r.error());
  }
  return {};
}

// FTS5's own check of messages_fts against its stored content.
constexpr const char* kCheckSearch =
    "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check');";

// `chain` is attached to the connection first, so every statement sees its hooks.
std::expected<sql::Connection, std::string> open_connection(const std::filesystem::path& path,
                                                            SearchChain& chain) {
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  sql::Connection conn(handle);  // closes the handle on every early return
  if (rc != SQLITE_OK) {
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    return std::unexpected("Failed to open database at " + path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, 5000);
  if (auto r = chain.attach(handle); !r) {
    return std::unexpected("Failed to open database at " + path.string() + ": " + r.error());
  }
  // The message index's tokenizer, before the schema names it.
  if (auto r = sql::register_cjk_tokenizer(handle); !r) {
    return std::unexpected("Failed to create schema: " + r.error());
  }
  if (auto r = prepare_schema(conn); !r) return std::unexpected(r.error());
  logger("nusk_lib::db")->info("Database initialized at {}", path.string());
  return conn;
}

}  // namespace

std::expected<std::shared_ptr<IndexDb>, std::string> open_index_db(
    const std::filesystem::path& path) {
  auto chain = std::make_unique<SearchChain>();
  auto conn = open_connection(path, *chain);
  if (!conn) return std::unexpected(conn.error());
  // An index that holds conversations when it opens was filled by an earlier run; one holding
  // none (or whose rows cannot be read: the start-up check looks into that) waits for its first
  // re-index, and a capture meanwhile looks in the vault.
  bool filled = false;
  if (auto any = sql::Statement::prepare(*conn, "SELECT 1 FROM conversations LIMIT 1")) {
    auto step = any->step();
    filled = step && *step == sql::Step::row;
  }
  auto db = std::make_shared<IndexDb>(std::move(*conn), path, std::move(chain));
  db->set_vault_known(filled);
  return db;
}

std::expected<std::filesystem::path, std::string> IndexDb::replace_file() {
  auto guard = conn_.lock();
  if (!guard) return std::unexpected("Lock error: " + guard.error());
  // SQLite keeps the file open until the connection closes: close first, then move.
  **guard = sql::Connection();
  auto moved = move_broken_aside(path_, {"-wal", "-shm"});
  if (!moved) return std::unexpected("Failed to move the damaged index aside: " + moved.error());
  auto fresh = open_connection(path_, *chain_);
  if (!fresh) return std::unexpected(fresh.error());
  **guard = std::move(*fresh);
  vault_known_.store(false);
  ++file_generation_;
  return *moved;
}

std::expected<OpenedIndex, std::string> open_or_replace_index_db(
    const std::filesystem::path& path) {
  // Only a regular file is handed to SQLite: a folder, a pipe or a device in its place is moved
  // aside unopened (a pipe would be read from).
  std::error_code error;
  const auto kind = std::filesystem::status(path, error).type();
  std::expected<std::shared_ptr<IndexDb>, std::string> opened =
      kind == std::filesystem::file_type::regular || kind == std::filesystem::file_type::not_found
          ? open_index_db(path)
          : std::unexpected("Failed to open database at " + path.string() + ": not a file");
  if (opened) return OpenedIndex{*opened, std::nullopt};
  // What SQLite could not open is moved aside, unless it failed for want of room, memory or the
  // file's lock (the file may be sound) or nothing stands there to move (the data folder itself
  // cannot be written): then the error is returned.
  const bool present =
      std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
  if (is_resource_error(opened.error()) || !present) {
    return std::unexpected(opened.error());
  }
  auto moved = move_broken_aside(path, {"-wal", "-shm"});
  if (!moved) {
    return std::unexpected(opened.error() + " (it could not be moved aside: " + moved.error() +
                           ")");
  }
  auto fresh = open_index_db(path);
  if (!fresh) return std::unexpected(fresh.error());
  std::string notice = "The index could not be opened (" + opened.error() + "); it was moved to " +
                       moved->filename().string() + " in the data folder";
  logger("nusk_lib::db")->warn("{}; a new index is being filled from the vault", notice);
  return OpenedIndex{*fresh, std::move(notice)};
}

namespace {

// Messages refilled into the search table per step of its rebuild (one transaction), in parts:
// a step that another task waits for ends after its part, so the waiter has the lock after a
// few milliseconds of work and one commit.
constexpr std::int64_t REFILL_STEP_MESSAGES = 400;
constexpr std::int64_t REFILL_PART_MESSAGES = 100;

constexpr const char* kRefillRange = R"sql(
DELETE FROM messages_fts WHERE rowid >= ?1 AND rowid < ?2;)sql";
constexpr const char* kRefillRangeInsert = R"sql(
INSERT INTO messages_fts (rowid, content, role, conversation_id)
    SELECT id, content, role, CAST(conversation_id AS TEXT) FROM messages
    WHERE id >= ?1 AND id < ?2;)sql";

// The connection's secure-delete setting (0 off, 1 on, 2 fast).
std::expected<std::int64_t, std::string> secure_delete(const sql::Connection& conn) {
  auto stmt = sql::Statement::prepare(conn, "PRAGMA secure_delete;");
  if (!stmt) return std::unexpected(stmt.error());
  auto read = stmt->step();
  if (!read) return std::unexpected(read.error());
  if (*read != sql::Step::row) return std::unexpected(std::string("no secure_delete setting"));
  return stmt->integer(0);
}

// The row id after the REFILL_PART_MESSAGES messages from `from` on, or none past the last.
std::expected<std::optional<std::int64_t>, std::string> step_end(sql::Connection& conn,
                                                                 std::int64_t from) {
  auto stmt = sql::prepare_bound(conn,
                                 "SELECT id FROM messages WHERE id >= ?1 ORDER BY id "
                                 "LIMIT 1 OFFSET ?2",
                                 from, REFILL_PART_MESSAGES);
  if (!stmt) return std::unexpected(stmt.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  if (*step == sql::Step::done) return std::optional<std::int64_t>();
  auto id = stmt->integer(0);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::int64_t>(*id);
}

// A failed step of the rebuild: a want of room, memory or a lock is passed on; any other error
// (damage, a shadow table the drop cannot read) makes the table past repair.
std::expected<SearchHealth, std::string> rebuild_failed(const std::string& error) {
  if (is_resource_error(error))
    return std::unexpected("Failed to rebuild the search index: " + error);
  logger("nusk_lib::db")->warn("The search index could not be made anew: {}", error);
  return SearchHealth::damaged;
}

// The copy the checks read: the file as one read transaction of a connection of its own saw it
// (WAL lets it read beside the writer), written page by page (SQLite's backup) to "<index>.check"
// beside the index, so damage in any page is copied as it stands. Removed when it goes.
class CheckCopy {
 public:
  // The copy of what `source` (a connection of its own to `index`) reads: the snapshot of its
  // open read transaction, if it has one.
  static std::expected<CheckCopy, std::string> take(const std::filesystem::path& index,
                                                    const sql::Connection& source) {
    CheckCopy copy(std::filesystem::path(index.string() + ".check"));
    copy.remove();
    sqlite3* source_handle = source.get();
    sqlite3* copy_handle = nullptr;
    const int copy_rc =
        sqlite3_open_v2(copy.path_.c_str(), &copy_handle,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    copy.conn_ = sql::Connection(copy_handle);
    if (copy_rc != SQLITE_OK) return std::unexpected(copy.conn_.error());
    sqlite3_extended_result_codes(copy_handle, 1);
    if (auto r = copy.conn_.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"); !r) {
      return std::unexpected(r.error());
    }
    sqlite3_backup* backup = sqlite3_backup_init(copy_handle, "main", source_handle, "main");
    if (!backup) return std::unexpected(copy.conn_.error());
    const int stepped = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errstr(stepped)));
    if (auto r = sql::register_cjk_tokenizer(copy_handle); !r) return std::unexpected(r.error());
    return copy;
  }
  CheckCopy(CheckCopy&& other) noexcept
      : path_(std::exchange(other.path_, {})), conn_(std::move(other.conn_)) {}
  CheckCopy& operator=(CheckCopy&&) = delete;
  ~CheckCopy() {
    conn_ = sql::Connection();
    remove();
  }
  sql::Connection& connection() { return conn_; }

 private:
  explicit CheckCopy(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove(path_, error);
    std::filesystem::remove(path_.string() + "-journal", error);
  }
  std::filesystem::path path_;
  sql::Connection conn_;
};

// quick_check's first finding ("ok" when sound), or the error that stopped it.
std::expected<std::string, std::string> quick_check(sql::Connection& conn) {
  auto stmt = sql::Statement::prepare(conn, "PRAGMA quick_check(1);");
  if (!stmt) return std::unexpected(stmt.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  if (*step != sql::Step::row) return std::string("ok");
  return stmt->text(0);
}

// Where the fingerprint of the search table's own tables is kept (SearchPrint::text), as the
// last check that found it sound saw them or as the index's own writes carried it since (the
// index keeps it when it closes): beside the index, "<index>.search-checked". While the tables
// hold those bytes a check would find them sound, so it is not made again. A file of
// its own, not a row: a write to the index from beside would end the transaction of a writer that
// read first.
std::filesystem::path fingerprint_path(const std::filesystem::path& index) {
  return index.string() + ".search-checked";
}

// Keeps `print` (a failure leaves the next check to check the table whole).
void keep_fingerprint(const std::filesystem::path& index, const std::string& print) {
  const auto path = fingerprint_path(index);
  auto folder = OpenedPath::open(path.parent_path());
  if (!folder || !folder->is_directory()) return;
  (void)write_file_atomic_at(folder->descriptor(), path.filename().string(), print, 0600);
}

// The fingerprint kept, or none.
std::optional<std::string> kept_fingerprint(const std::filesystem::path& index) {
  auto folder = OpenedPath::open(fingerprint_path(index).parent_path());
  if (!folder || !folder->is_directory()) return std::nullopt;
  auto file = folder->open_entry(fingerprint_path(index).filename().string(), false);
  if (!file || !file->is_regular_file()) return std::nullopt;
  auto text = file->read_all(64);
  if (!text) return std::nullopt;
  return *text;
}

// A read-only connection of its own to the file at `index` (WAL lets it read beside the writer).
std::expected<sql::Connection, std::string> open_reader(const std::filesystem::path& index) {
  sqlite3* handle = nullptr;
  const int rc =
      sqlite3_open_v2(index.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sql::Connection conn(handle);
  if (rc != SQLITE_OK) return std::unexpected(conn.error());
  sqlite3_busy_timeout(handle, 5000);
  return conn;
}

// Opens the read transaction of `conn` (open_reader) whose snapshot the checks read: the
// snapshot begins at its first read. False, with no transaction left open, when it failed.
bool begin_snapshot(sql::Connection& conn) {
  if (!conn.exec("BEGIN")) return false;
  if (conn.exec("SELECT 1 FROM sqlite_master LIMIT 1")) return true;
  (void)conn.exec("ROLLBACK");
  return false;
}

// The findings without FTS5's check, and the tables' print, when `conn` finds in its open read
// transaction the search tables as the last check that found them sound left them, or as the
// index's own writes carried them since (kept_fingerprint): then only the b-trees are checked
// (quick_check reads every page), beside the writers, with no copy. None when the tables differ,
// or no fingerprint was kept, or they cannot be read; the read transaction then stays open, so a
// copy taken through `conn` is of the file as it was when the check began.
struct UnchangedSearch {
  IndexFindings found;
  SearchPrint print;
};
std::optional<UnchangedSearch> check_unchanged_search(sql::Connection& conn,
                                                      const std::filesystem::path& index) {
  const auto kept = kept_fingerprint(index);
  if (!kept) return std::nullopt;
  auto now = scan_search_print(conn, kLayout);
  if (!now || now->text() != *kept) return std::nullopt;
  UnchangedSearch unchanged{IndexFindings{}, *now};
  unchanged.found.file = quick_check(conn);
  (void)conn.exec("COMMIT");
  return unchanged;
}

bool sound(const IndexFindings& found) {
  return !found.search && found.file && *found.file == "ok";
}

// FTS5's check of the search table and quick_check's first finding, read from `conn`.
IndexFindings run_checks(sql::Connection& conn) {
  IndexFindings found;
  if (auto checked = conn.exec(kCheckSearch); !checked) found.search = checked.error();
  found.file = quick_check(conn);
  return found;
}

}  // namespace

std::expected<IndexFindings, std::string> check_index(IndexDb& db) {
  if (db.path().empty()) {
    return db.locked([](sql::Connection& conn) -> std::expected<IndexFindings, std::string> {
      return run_checks(conn);
    });
  }
  auto reader = open_reader(db.path());
  if (!reader) {
    if (is_damage_error(reader.error())) return IndexFindings{reader.error(), reader.error()};
    return std::unexpected("Failed to copy the index for its check: " + reader.error());
  }
  // The snapshot, placed between two of the index's commits that changed the search table, so
  // that a table found sound in it starts the chain of the index's writes (search_chain.hpp).
  SearchChain& chain = db.search_chain();
  const auto mark =
      chain.mark([&] { return begin_snapshot(*reader); }, [&] { (void)reader->exec("COMMIT"); });
  if (mark || begin_snapshot(*reader)) {
    if (auto unchanged = check_unchanged_search(*reader, db.path())) {
      if (mark && sound(unchanged->found)) {
        chain.start(*mark, unchanged->print);
      } else {
        chain.break_chain();
      }
      return unchanged->found;
    }
  }
  auto copy = CheckCopy::take(db.path(), *reader);
  if (!copy) {
    // A file that cannot even be copied page by page is damaged past the checks.
    if (is_damage_error(copy.error())) return IndexFindings{copy.error(), copy.error()};
    return std::unexpected("Failed to copy the index for its check: " + copy.error());
  }
  IndexFindings found = run_checks(copy->connection());
  // A sound search table's fingerprint, as the copy holds it, for the next check to compare;
  // written through a connection of its own, so the check never waits for the index's lock.
  // The index keeps it anew as its writes carry it when it closes.
  std::optional<SearchPrint> print;
  if (!found.search) {
    if (auto scanned = scan_search_print(copy->connection(), kLayout)) {
      print = *scanned;
      keep_fingerprint(db.path(), print->text());
    }
  }
  if (mark && print && sound(found)) {
    chain.start(*mark, *print);
  } else {
    chain.break_chain();
  }
  return found;
}

IndexDb::~IndexDb() { keep_search_print(); }

void IndexDb::keep_search_print() {
  if (path_.empty()) return;
  auto guard = conn_.lock();
  if (!guard || !(*guard)->get()) return;
  if (chain_->unsettled()) chain_->settle((*guard)->get());
  if (auto print = chain_->trusted()) keep_fingerprint(path_, print->text());
}

std::expected<SearchHealth, std::string> rebuild_search_table(IndexDb& db) {
  const auto before = db.repair();
  if (before != IndexDb::Repair::whole) db.set_repair(IndexDb::Repair::search_table);
  auto rebuilt = [&]() -> std::expected<SearchHealth, std::string> {
    // The table made empty, and the file marked as of the earlier layout until the last step:
    // an open after a run cut short refills the table whole (prepare_schema). The dropped
    // table's pages go to the free list as they stand: with secure delete (on in Debian's
    // SQLite) each would be written again as zeros, a write of the whole table that held the
    // index, and every capture, for a tenth of a second at 5,000 conversations. What they hold
    // is the messages' text, which the index keeps in their rows.
    auto emptied = db.locked([](sql::Connection& conn) -> std::expected<void, std::string> {
      auto secure = secure_delete(conn);
      if (!secure) return std::unexpected(secure.error());
      if (auto r = conn.exec("PRAGMA secure_delete = 0;"); !r) return std::unexpected(r.error());
      auto dropped = [&]() -> std::expected<void, std::string> {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        const std::string mark = "PRAGMA user_version = " + std::to_string(kLayout - 1) + ";";
        for (const std::string& step :
             {mark, std::string("DROP TABLE IF EXISTS messages_fts;"), std::string(kSchema)}) {
          if (auto done = conn.exec(step); !done) return std::unexpected(done.error());
        }
        return tx->commit();
      }();
      auto restored = conn.exec("PRAGMA secure_delete = " + std::to_string(*secure) + ";");
      if (!dropped) return dropped;
      return restored;
    });
    if (!emptied) return rebuild_failed(emptied.error());
    // Then the message rows in steps of ids, each a transaction of its own: a capture between
    // two steps writes its own search rows, and a step over rows a capture wrote deletes and
    // writes them again as the messages give them. A step is made of parts and ends after the
    // first part that another task waits behind (IndexDb::lock_waiters).
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    for (bool last = false; !last;) {
      auto stepped = db.locked([&](sql::Connection& conn) -> std::expected<bool, std::string> {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        std::int64_t at = from;
        std::optional<std::int64_t> end;
        for (std::int64_t done = 0; done < REFILL_STEP_MESSAGES; done += REFILL_PART_MESSAGES) {
          auto part_end = step_end(conn, at);
          if (!part_end) return std::unexpected(part_end.error());
          end = *part_end;
          const std::int64_t to = end.value_or(std::numeric_limits<std::int64_t>::max());
          for (const char* step : {kRefillRange, kRefillRangeInsert}) {
            if (auto r = sql::run_bound(conn, step, at, to); !r) return std::unexpected(r.error());
          }
          at = to;
          if (!end || db.lock_waiters() > 0) break;
        }
        if (!end) {
          auto r = conn.exec("PRAGMA user_version = " + std::to_string(kLayout) + ";");
          if (!r) return std::unexpected(r.error());
        }
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
        from = at;
        return !end;
      });
      if (!stepped) return rebuild_failed(stepped.error());
      last = *stepped;
    }
    return SearchHealth::rebuilt;
  }();
  db.set_repair(before);
  return rebuilt;
}

std::expected<SearchHealth, std::string> check_search_table(IndexDb& db, std::string* finding) {
  auto found = check_index(db);
  if (!found) return std::unexpected(found.error());
  if (!found->search) return SearchHealth::sound;
  // A table that cannot be checked (a shadow table dropped gives "SQL logic error") is as damaged
  // as one whose check fails; only a want of room, memory or a lock says nothing of it.
  if (is_resource_error(*found->search)) {
    return std::unexpected("Failed to check the search index: " + *found->search);
  }
  if (finding) *finding = *found->search;
  logger("nusk_lib::db")
      ->warn(
          "The search index is damaged or cannot be checked ({}); making it anew from the "
          "messages",
          *found->search);
  auto rebuilt = rebuild_search_table(db);
  if (!rebuilt || *rebuilt != SearchHealth::rebuilt) return rebuilt;
  auto again = check_index(db);
  if (!again) return std::unexpected(again.error());
  if (!again->search) return SearchHealth::rebuilt;
  if (is_resource_error(*again->search)) {
    return std::unexpected("Failed to check the search index: " + *again->search);
  }
  return SearchHealth::damaged;
}

std::expected<std::shared_ptr<IndexDb>, std::string> open_index_db() {
  auto dir = data_dir();
  if (!dir) return std::unexpected(dir.error());
  return open_index_db(*dir / "index.db");
}

}  // namespace nusk
