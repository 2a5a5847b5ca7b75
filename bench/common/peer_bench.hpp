#pragma once
// What the benchmarks that set the engine beside another system share: scripts run through the
// database object as the application runs them, medians over repetitions, SQLite statements and
// outside programs timed from start to end.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "drelm/db.hpp"

namespace drelm::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The script's rows; a failure ends the benchmark program with the engine's message.
inline NamedRows must(std::expected<NamedRows, ErrorReport> result, const char* what = "script") {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().message().c_str());
    std::abort();
  }
  return std::move(*result);
}

inline double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const std::size_t n = xs.size();
  return n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// The median time of `reps` runs of `run`, after `warmups` runs that are not timed.
inline double median_seconds(int warmups, int reps, const std::function<void()>& run) {
  for (int i = 0; i < warmups; ++i) run();
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(seconds_since(start));
  }
  return median(std::move(times));
}

// The single integer a script answers (a count).
inline std::int64_t single_int(const NamedRows& rows) {
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1 || !rows.rows[0][0].is_int()) {
    std::fprintf(stderr, "expected one integer, got %s\n", named_rows_debug_text(rows).c_str());
    std::abort();
  }
  return rows.rows[0][0].get_int();
}

// Pairs of integers as the list-of-rows parameter of a script.
inline DataValue int_rows(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  std::vector<DataValue> rows;
  rows.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    rows.push_back(DataValue::list({DataValue::from_int(a), DataValue::from_int(b)}));
  }
  return DataValue::list(std::move(rows));
}

// An SQLite connection that fails loudly.
class Sqlite {
 public:
  explicit Sqlite(const std::string& path = ":memory:") {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("open");
  }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql.c_str());
  }
  // Runs `sql` with integer or text parameters bound in order; the first column of every row
  // goes to `on_row`.
  void each(const std::string& sql, const std::vector<std::string>& texts,
            const std::function<void(sqlite3_stmt*)>& on_row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) fail(sql.c_str());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].data(),
                        static_cast<int>(texts[i].size()), SQLITE_STATIC);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) on_row(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) fail(sql.c_str());
  }
  std::int64_t count(const std::string& sql, const std::vector<std::string>& texts = {}) {
    std::int64_t n = 0;
    each(sql, texts, [&](sqlite3_stmt* s) { n = sqlite3_column_int64(s, 0); });
    return n;
  }
  sqlite3* handle() const { return db_; }

 private:
  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sqlite: %s: %s\n", what, sqlite3_errmsg(db_));
    std::abort();
  }
  sqlite3* db_ = nullptr;
};

// Runs `argv` (found on PATH) with standard output into `out_file`; the exit status, or none
// when the program could not be started.
inline std::optional<int> run_program(const std::vector<std::string>& argv,
                                      const std::filesystem::path& out_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// A size in KiB from /proc/self/status ("VmRSS:", "VmHWM:"), 0 when unreadable.
inline double status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::atof(line.c_str() + field.size());
  }
  return 0;
}

// How far the process's peak resident memory rose above its resident memory while `run` ran,
// in MiB: free memory is handed back first, so that `run` cannot hide its own in it, and the
// peak is reset.
inline double peak_growth_mb(const std::function<void()>& run) {
  malloc_trim(0);
  const double before = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  run();
  return std::max(0.0, status_kib("VmHWM:") - before) / 1024.0;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace drelm::bench
