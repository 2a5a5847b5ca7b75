// A thin RAII layer over the SQLite C API: an owning connection, an owning prepared statement
// with numbered binds and type-checked column reads. Every statement text is fixed by its caller;
// values always travel as bound parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace nusk::sql {

// The owner of one open connection; closes it when it goes. Not thread-safe: IndexDb
// serialises its use.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  sqlite3* get() const { return handle_; }

  // Runs one or more statements without parameters; the error is SQLite's message.
  std::expected<void, std::string> exec(std::string_view sql);

  // The connection's current error message.
  std::string error() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

 private:
  sqlite3* handle_ = nullptr;
};

enum class Step { row, done };

// A prepared statement. Binds are numbered from 1 as in the SQL text ("?1").
class Statement {
 public:
  // Compiles the first statement of `sql`; the error is SQLite's message.
  static std::expected<Statement, std::string> prepare(const Connection& conn,
                                                       std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Each bind gives SQLite's message when the parameter cannot be bound.
  std::expected<void, std::string> bind(int index, std::string_view text);
  std::expected<void, std::string> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, std::string> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, std::string> bind(int index, std::int64_t value);
  std::expected<void, std::string> bind(int index, const std::optional<std::string>& text);
  std::expected<void, std::string> bind(int index, std::optional<std::int64_t> value);
  std::expected<void, std::string> bind_null(int index);

  // Makes the statement ready to run again and clears its bindings.
  std::expected<void, std::string> reset();

  // Advances to the next row; the error is SQLite's message.
  std::expected<Step, std::string> step();
  // Steps until the statement is done, ignoring rows.
  std::expected<void, std::string> run();

  // Column reads of the current row with the types the store's records take. A value of any
  // other storage class gives an error naming the column.
  std::expected<std::string, std::string> text(int col) const;
  std::expected<std::optional<std::string>, std::string> optional_text(int col) const;
  std::expected<std::int64_t, std::string> integer(int col) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(int col) const;
  // A REAL or an INTEGER value as a float.
  std::expected<double, std::string> real(int col) const;
  bool is_null(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string type_error(int col, const char* wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads the columns of the current row into record fields, in any order; the first column
// that does not have its field's type is the error and the reads after it do nothing.
//
//   sql::RowReader r(stmt);
//   r.get(0, row.id).get(1, row.title).get(2, row.model);
//   if (!r.ok()) return std::unexpected(r.error());
class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}
  RowReader& get(int col, std::string& out);
  RowReader& get(int col, std::optional<std::string>& out);
  RowReader& get(int col, std::int64_t& out);
  RowReader& get(int col, std::optional<std::int64_t>& out);
  RowReader& get(int col, double& out);  // REAL or INTEGER
  // NULL gives none, 0 false, any other integer true.
  RowReader& get(int col, std::optional<bool>& out);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  template <typename T>
  RowReader& take(std::expected<T, std::string> value, T& out);

  const Statement& stmt_;
  std::string error_;
};

// Compiles `sql` and binds `args` to ?1, ?2, ... in order.
template <typename... Args>
std::expected<Statement, std::string> prepare_bound(const Connection& conn, std::string_view sql,
                                                    const Args&... args) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt;
  int index = 0;
  std::expected<void, std::string> bound;
  ((bound = bound ? stmt->bind(++index, args) : bound), ...);
  if (!bound) return std::unexpected(bound.error());
  return stmt;
}

// Compiles, binds and runs `sql`; gives the number of rows it changed.
template <typename... Args>
std::expected<std::int64_t, std::string> run_bound(const Connection& conn, std::string_view sql,
                                                   const Args&... args) {
  auto stmt = prepare_bound(conn, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return conn.changes();
}

// An error text: the step's fixed words and the cause.
inline std::unexpected<std::string> fail(std::string_view step, const std::string& cause) {
  return std::unexpected(std::string(step) + cause);
}

// Runs `sql` with no parameters inside a fresh statement and gives the changed-row count.
std::expected<std::int64_t, std::string> execute(const Connection& conn, std::string_view sql);

// A transaction begun with "BEGIN DEFERRED" that rolls back unless committed.
class Transaction {
 public:
  static std::expected<Transaction, std::string> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  std::expected<void, std::string> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace nusk::sql
