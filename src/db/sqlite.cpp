/*
 * Wraps SQLite's C interface in owning types that report failures as std::expected values with a
 * message. A Connection owns the database handle and a Statement one prepared query: prepare it,
 * bind its parameters, then step through its rows or run it to the end. RowReader chains column
 * reads and keeps the first error, so a row needs one check after the last read. A Transaction
 * rolls back on destruction unless commit succeeded. Parameters are numbered from 1, columns from
 * 0.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace nusk::sql {

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // With close_v2 SQLite puts off freeing the connection until its last statement is finalized,
    // so a Statement may be destroyed after its Connection.
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (handle_) sqlite3_close_v2(handle_);
}

std::expected<void, std::string> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // SQLite may leave the message null, so the text for the code stands in. The text is copied
  // before the message is freed.
  std::string error = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

std::string Connection::error() const { return sqlite3_errmsg(handle_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

// SQLite counts the rows of the latest INSERT, UPDATE or DELETE; other statements leave the number
// as it was.
std::int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

// Compiles the first statement in the text and ignores what follows it. The Statement keeps the
// raw handle, not the Connection, so moving the Connection does not disturb it.
std::expected<Statement, std::string> Statement::prepare(const Connection& conn,
                                                         std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(conn.error());
  }
  // Blank text or a lone comment compiles without error but yields no statement.
  if (!stmt) return std::unexpected(std::string("empty statement"));
  return Statement(conn.get(), stmt);
}

// A null stmt_ marks the moved-from object as owning nothing; finalizing null does nothing, so the
// destructor needs no check.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {
std::expected<void, std::string> bind_result(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(std::string(sqlite3_errmsg(db)));
}
}  // namespace

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
  return bind_result(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                              SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
  return bind_result(db_, sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, std::string> Statement::bind(int index,
                                                 const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

std::expected<void, std::string> Statement::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

std::expected<void, std::string> Statement::bind_null(int index) {
  return bind_result(db_, sqlite3_bind_null(stmt_, index));
}

// Needed before binding again once the statement has been stepped. sqlite3_reset repeats the error
// of the last step, which step() has already reported, so its result is dropped.
std::expected<void, std::string> Statement::reset() {
  sqlite3_reset(stmt_);
  return bind_result(db_, sqlite3_clear_bindings(stmt_));
}

std::expected<Step, std::string> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) return Step::done;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

// Steps to the end and discards any rows.
std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto s = step();
    if (!s) return std::unexpected(s.error());
    if (*s == Step::done) return {};
  }
}

std::string Statement::type_error(int col, const char* wanted) const {
  static constexpr const char* kNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  int type = sqlite3_column_type(stmt_, col);
  // SQLite numbers its column types 1 to 5, in the order of kNames; the empty entry fills index 0.
  const char* found = (type >= 1 && type <= 5) ? kNames[type] : "unknown";
  const char* name = sqlite3_column_name(stmt_, col);
  return std::string("Invalid column type ") + found + " at index: " + std::to_string(col) +
         ", name: " + (name ? name : "") + " (expected " + wanted + ")";
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// Refuses other types where SQLite would convert: an integer 5 is an error, not "5". The type is
// read first because a conversion would make it unreliable.
std::expected<std::string, std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return std::unexpected(type_error(col, "TEXT"));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The size is asked for after the text, so it counts the bytes of that UTF-8 form, and zero
  // bytes inside the text are kept.
  int size = sqlite3_column_bytes(stmt_, col);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

// Only NULL gives an empty optional; a value of another type is still an error.
std::expected<std::optional<std::string>, std::string> Statement::optional_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  auto value = text(col);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

std::expected<std::int64_t, std::string> Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return std::unexpected(type_error(col, "INTEGER"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

std::expected<std::optional<std::int64_t>, std::string> Statement::optional_integer(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>();
  auto value = integer(col);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

std::expected<double, std::string> Statement::real(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  // Integers pass as well, so a stored 3 reads as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return std::unexpected(type_error(col, "REAL"));
  }
  return sqlite3_column_double(stmt_, col);
}

// Writes to out only on success. The get methods call it only while no error is set, so the first
// error stays and later columns are not read.
template <typename T>
RowReader& RowReader::take(std::expected<T, std::string> value, T& out) {
  if (value) {
    out = std::move(*value);
  } else {
    error_ = std::move(value.error());
  }
  return *this;
}

RowReader& RowReader::get(int col, std::string& out) {
  return ok() ? take(stmt_.text(col), out) : *this;
}

RowReader& RowReader::get(int col, std::optional<std::string>& out) {
  return ok() ? take(stmt_.optional_text(col), out) : *this;
}

RowReader& RowReader::get(int col, std::int64_t& out) {
  return ok() ? take(stmt_.integer(col), out) : *this;
}

RowReader& RowReader::get(int col, std::optional<std::int64_t>& out) {
  return ok() ? take(stmt_.optional_integer(col), out) : *this;
}

RowReader& RowReader::get(int col, double& out) {
  return ok() ? take(stmt_.real(col), out) : *this;
}

RowReader& RowReader::get(int col, std::optional<bool>& out) {
  std::optional<std::int64_t> value;
  get(col, value);
  // NULL gives an empty optional, 0 false and any other integer true. After an error out keeps its
  // old value.
  if (ok()) out = value ? std::optional<bool>(*value != 0) : std::nullopt;
  return *this;
}

std::expected<std::int64_t, std::string> execute(const Connection& conn, std::string_view sql) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return conn.changes();
}

// DEFERRED takes no lock until the first read or write. The Transaction refers to this Connection
// object, which must stay in place until the Transaction ends.
std::expected<Transaction, std::string> Transaction::begin(Connection& conn) {
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  // A destructor cannot report a failure, and SQLite may already have rolled back by itself after
  // some errors, so the result is ignored.
  if (conn_) (void)conn_->exec("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  // Only a successful COMMIT lets go of the connection. After a failed one, such as on a busy
  // database, the caller can try again or leave the rollback to the destructor. Do not call commit
  // again after success, as conn_ is null by then.
  if (r) conn_ = nullptr;
  return r;
}

}  // namespace nusk::sql
