#pragma once
// What the benchmarks that set the engine beside SQLite share: the calling thread's processor
// time (which the load of a shared machine leaves alone, as long as both sides run on the
// calling thread), medians of repeated runs, a SQLite query run to its last row, and the join
// data: relations r, s and t of (a, b) pairs drawn from [0, n/10), in SQLite with an index on a.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace drelm::bench {

inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The calling thread's processor time of `f`.
template <class F>
double cpu_seconds_of(F&& f) {
  const double start = thread_seconds();
  f();
  return thread_seconds() - start;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Steps `query` to its last row.
inline void sqlite_run(sqlite3* db, const char* query) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, query, -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
}

// The median processor time of `query` over `runs` runs after one untimed run.
inline double sqlite_warm_seconds(sqlite3* db, const char* query, std::size_t runs) {
  sqlite_run(db, query);
  std::vector<double> times;
  for (std::size_t i = 0; i < runs; ++i)
    times.push_back(cpu_seconds_of([&] { sqlite_run(db, query); }));
  return median(std::move(times));
}

using JoinRows = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The rows of r, s and t, n drawn for each and each pair once, in the order drawn (a stored
// relation holds a row once, so SQLite's tables hold the same rows); the same on every call.
inline std::array<JoinRows, 3> join_rows(std::size_t n) {
  std::mt19937_64 rng(7);
  std::array<JoinRows, 3> out;
  for (JoinRows& rows : out) {
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    for (std::size_t i = 0; i < n; ++i) {
      const auto a = static_cast<std::int64_t>(rng() % (n / 10));
      const auto b = static_cast<std::int64_t>(rng() % (n / 10));
      if (seen.emplace(a, b).second) rows.emplace_back(a, b);
    }
  }
  return out;
}

using IntRows = std::vector<std::vector<std::int64_t>>;

// Rows of the engine's integer values (each with get_int()) as integers, sorted.
template <class Rows>
IntRows int_rows_of(const Rows& rows) {
  IntRows out;
  for (const auto& row : rows) {
    std::vector<std::int64_t> ints;
    for (const auto& v : row) ints.push_back(v.get_int());
    out.push_back(std::move(ints));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every row of `query` as integers, sorted.
inline IntRows sqlite_int_rows(sqlite3* db, const char* query) {
  IntRows out;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, query, -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::int64_t> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i)
      row.push_back(sqlite3_column_int64(stmt, i));
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  std::sort(out.begin(), out.end());
  return out;
}

inline constexpr std::array<const char*, 3> JOIN_RELATIONS = {"r", "s", "t"};

// The questions asked of r, s and t, as a script and as SQL; `target` is the ratio to SQLite's
// time to stay within, 0 where none is set.
struct JoinCase {
  const char* name;
  const char* script;
  const char* sql;
  double target;
};
inline constexpr std::array<JoinCase, 3> JOIN_CASES = {{
    {"two_way_join", "?[count(a)] := *r[a, b], *s[b, c]",
     "SELECT COUNT(*) FROM r JOIN s ON r.b = s.a", 2.0},
    {"three_way_join", "?[count(a)] := *r[a, b], *s[b, c], *t[c, d], a < 100",
     "SELECT COUNT(*) FROM r JOIN s ON r.b = s.a JOIN t ON s.b = t.a WHERE r.a < 100", 2.0},
    {"grouped_count", "?[a, count(b)] := *r[a, b]", "SELECT a, COUNT(*) FROM r GROUP BY a", 2.0},
}};

// Creates r, s and t(a INTEGER, b INTEGER) in `db` with `rows`, each indexed on a.
inline void sqlite_join_tables(sqlite3* db, const std::array<JoinRows, 3>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string name = JOIN_RELATIONS[i];
    sqlite3_exec(db, ("CREATE TABLE " + name + "(a INTEGER, b INTEGER); BEGIN").c_str(), nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + name + " VALUES (?, ?)").c_str(), -1, &ins, nullptr);
    for (const auto& [a, b] : rows[i]) {
      sqlite3_bind_int64(ins, 1, a);
      sqlite3_bind_int64(ins, 2, b);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, ("COMMIT; CREATE INDEX " + name + "_a ON " + name + "(a)").c_str(), nullptr,
                 nullptr, nullptr);
  }
}

}  // namespace drelm::bench
