#pragma once
// What the benchmarks that set the engine beside SQLite share: the calling thread's processor
// time (which the load of a shared machine leaves alone, as long as both sides run on the
// calling thread), medians of repeated runs, a SQLite query run to its last row, the join data
// (relations r, s and t of (a, b) pairs drawn from [0, n/10), in SQLite with an index on a), and
// the first run of a question over newly written rows and its runs right after a one-row write,
// each beside SQLite asked the same way.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu_time.hpp"

namespace drelm::bench {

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

// A question's first run over newly written rows and its runs right after a one-row write, in
// seconds of the calling thread's processor time, medians over the fixtures made; `agree` is
// false when an answer differed from SQLite's.
struct ColdRuns {
  double first = 0;
  double sqlite_first = 0;
  double after_write = 0;
  double sqlite_after_write = 0;
  bool agree = true;
};

// The one row written before each run after a write: a new b (none of s's or t's a) under an a
// that every question reads (below 100, which the three-way join asks for).
inline std::pair<std::int64_t, std::int64_t> written_row(std::size_t n, std::size_t round) {
  return {static_cast<std::int64_t>(round % 100), static_cast<std::int64_t>(n / 10 + round)};
}

// For each of `fixtures` fixtures from `make()` (a pointer to a fixture whose rows were just
// written, SQLite's in its member `sql`): the first run of `run(fixture)` (our rows) beside
// SQLite's first run of `query`, then `writes` rounds of one row put into r by
// `write(fixture, a, b)` (and inserted into SQLite's r), each followed by a run of both.
template <class Make, class Run, class Write>
ColdRuns cold_runs(std::size_t fixtures, std::size_t writes, std::size_t n, const char* query,
                   Make&& make, Run&& run, Write&& write) {
  std::vector<double> first, sqlite_first, after, sqlite_after;
  ColdRuns out;
  for (std::size_t i = 0; i < fixtures; ++i) {
    auto f = make();
    decltype(run(*f)) rows;
    first.push_back(cpu_seconds_of([&] { rows = run(*f); }));
    sqlite_first.push_back(cpu_seconds_of([&] { sqlite_run(f->sql, query); }));
    out.agree = out.agree && int_rows_of(rows) == sqlite_int_rows(f->sql, query);
    for (std::size_t w = 0; w < writes; ++w) {
      const auto [a, b] = written_row(n, i * writes + w);
      write(*f, a, b);
      const std::string insert =
          "INSERT INTO r VALUES (" + std::to_string(a) + ", " + std::to_string(b) + ")";
      sqlite3_exec(f->sql, insert.c_str(), nullptr, nullptr, nullptr);
      after.push_back(cpu_seconds_of([&] { rows = run(*f); }));
      sqlite_after.push_back(cpu_seconds_of([&] { sqlite_run(f->sql, query); }));
    }
    out.agree = out.agree && int_rows_of(rows) == sqlite_int_rows(f->sql, query);
  }
  out.first = median(std::move(first));
  out.sqlite_first = median(std::move(sqlite_first));
  out.after_write = median(std::move(after));
  out.sqlite_after_write = median(std::move(sqlite_after));
  return out;
}

// The figures of `cold` as a benchmark's counters, in ms, with their ratios to SQLite's.
template <class State>
void cold_counters(State& state, const ColdRuns& cold) {
  state.counters["first_ms"] = cold.first * 1e3;
  state.counters["sqlite_first_ms"] = cold.sqlite_first * 1e3;
  state.counters["first_vs_sqlite"] = cold.first / cold.sqlite_first;
  state.counters["after_write_ms"] = cold.after_write * 1e3;
  state.counters["sqlite_after_write_ms"] = cold.sqlite_after_write * 1e3;
  state.counters["after_write_vs_sqlite"] = cold.after_write / cold.sqlite_after_write;
}

}  // namespace drelm::bench
